#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang into build-fuzz/ (or $FUZZ_BUILD_DIR) and
# runs each for a bounded time on a copy of its seed corpus (fuzz/corpus/<target>/), so the
# repository is never changed. Exits non-zero when any target crashes, hangs, runs out of
# memory or fails a check, and prints where the input that did it was saved.
#
#   scripts/fuzz.sh [--ci] [--time SECONDS] [TARGET...]
#
# --ci runs each target 15 s instead of 60 s, from a fixed seed; --time sets the time per target. TARGET names
# a folder of fuzz/corpus (json_config, publish, ...); all of them by default.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=60
seed=()
targets=()
while (($#)); do
  case $1 in
    --ci) seconds=15; seed=(-seed=1) ;;  # the same inputs on every CI run
    --time) seconds=$2; shift ;;
    -h|--help) sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "fuzz: unknown option $1" >&2; exit 2 ;;
    *) targets+=("$1") ;;
  esac
  shift
done
if ((${#targets[@]} == 0)); then
  for d in fuzz/corpus/*/; do targets+=("$(basename "$d")"); done
fi

BUILD_DIR=${FUZZ_BUILD_DIR:-build-fuzz}
JOBS=${JOBS:-$(nproc)}
for tool in clang++ ld.lld; do
  command -v $tool >/dev/null || { echo "fuzz: $tool missing; run scripts/install.sh" >&2; exit 1; }
done

# -O1 with line tables: quicker to build than the default build type, still precise stacks;
# no NDEBUG, so the libraries' own assertions stay on.
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DWSD_FUZZ=ON -DWSD_TESTS=OFF -DWSD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only" \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only" >/dev/null
cmake --build "$BUILD_DIR" -j "$JOBS" --target "${targets[@]/#/fuzz_}"

# Inputs that fail are kept here (the build directory is not part of the repository).
artifacts=$BUILD_DIR/fuzz/artifacts
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export TMPDIR=$work  # what the targets write goes away with the run
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

failed=()
for t in "${targets[@]}"; do
  bin=$BUILD_DIR/fuzz/fuzz_$t
  [ -d "fuzz/corpus/$t" ] || { echo "fuzz: no corpus fuzz/corpus/$t" >&2; exit 2; }
  mkdir -p "$work/$t" "$artifacts/$t"
  cp -r "fuzz/corpus/$t/." "$work/$t/"
  before=$(ls "$artifacts/$t" | wc -l)
  log=$work/$t.log
  status=0
  # -timeout: one input running this long is a hang; -rss_limit_mb bounds memory.
  "$bin" "${seed[@]}" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=3072 -print_final_stats=1 \
    -artifact_prefix="$artifacts/$t/" "$work/$t" >"$log" 2>&1 || status=$?
  runs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*$' || echo 0)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*$' || echo 0)
  if ((status != 0)) || (($(ls "$artifacts/$t" | wc -l) > before)); then
    failed+=("$t")
    echo "fuzz: $t FAILED (status $status) after $runs runs"
    grep -E 'ERROR:|check failed|runtime error|SUMMARY' "$log" | head -20 || true
    grep -o "Test unit written to .*" "$log" | sed 's/^Test unit written to /fuzz: input saved at /' || true
    echo "fuzz: full output of $t:"
    tail -60 "$log"
  else
    echo "fuzz: $t ok, $runs runs in ${seconds}s, coverage $cov"
  fi
done

if ((${#failed[@]})); then
  echo "fuzz: failing targets: ${failed[*]}; reproduce with $BUILD_DIR/fuzz/fuzz_<target> <saved input>" >&2
  exit 1
fi
