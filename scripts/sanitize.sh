#!/usr/bin/env bash
# Builds and runs the tests under sanitizers, in a build directory of their own.
#   scripts/sanitize.sh            AddressSanitizer + UndefinedBehaviorSanitizer, every test
#   scripts/sanitize.sh thread     ThreadSanitizer, over the modules whose dependencies are
#                                  all instrumented (core, metrics, logger, contract, publish)
# Extra arguments go to ctest (for example -R Client). JOBS bounds the build's parallelism;
# TARGETS="core_test publish_test" builds and runs only those test executables.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-address}
shift || true
common="-O1 -g -fno-omit-frame-pointer"
case $mode in
  address)
    dir=build-asan
    flags="$common -fsanitize=address,undefined -fno-sanitize-recover=undefined"
    read -r -a targets <<< "${TARGETS:-}"
    ;;
  thread)
    dir=build-tsan
    flags="$common -fsanitize=thread"
    read -r -a targets <<< "${TARGETS:-core_test metrics_test logger_test contract_test publish_test}"
    ;;
  *) echo "usage: $0 [address|thread] [ctest arguments]" >&2; exit 2 ;;
esac
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DWSD_BENCH=OFF -DWSD_WERROR=OFF -DWSD_TCMALLOC=OFF \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="${flags}" -DCMAKE_SHARED_LINKER_FLAGS="${flags}" >/dev/null
cmake --build "$dir" -j "${JOBS:-$(nproc)}" ${targets[@]:+--target "${targets[@]}"}
# Leak checking is off: the engine and the RPC library keep process-lifetime allocations.
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=0:halt_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=0:second_deadlock_stack=1
if ((${#targets[@]})); then
  status=0
  for t in "${targets[@]}"; do
    bin=$(find "$dir/tests" -type f -name "$t" -perm -u+x | head -n 1)
    echo "== $t"
    "$bin" --gtest_brief=1 "$@" || status=1
  done
  exit $status
fi
ctest --test-dir "$dir" --output-on-failure -j 2 --timeout 900 "$@"
