#!/usr/bin/env bash
# The quickstart end to end: scripts/demo.sh (without its install and build steps) must show
# points of both demo tables, complete a command round trip, and leave nothing running
# after Ctrl-C.
set -uo pipefail
root=$1
build=$2
out=$(mktemp -d /tmp/wsdriver-demo-test.XXXXXX)
port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
export DEMO_MQTT_PORT=$(port) DEMO_PLATFORM_PORT=$(port) DEMO_DEVICES_PORT=$(port) DEMO_METRICS_PORT=$(port)
export DEMO_SKIP_SETUP=1 BUILD_DIR=$build DEMO_RUN_EVERY=1

cd "$root"
setsid bash scripts/demo.sh > "$out/stdout" 2> "$out/stderr" < /dev/null &
demo=$!
fail() {
  echo "demo test: $*"
  echo "--- demo output"; tail -n 40 "$out/stdout"; echo "--- demo errors"; cat "$out/stderr"
  [ -n "${platform_log:-}" ] && { echo "--- platform"; tail -n 20 "$platform_log"; }
  kill -TERM -- -"$demo" 2>/dev/null; sleep 1; kill -KILL -- -"$demo" 2>/dev/null
  exit 1
}

# Within the bound: a meter point, a boiler point, and a command answered with success.
platform_log=""
deadline=$((SECONDS + 60))
while :; do
  ((SECONDS < deadline)) || fail "no data of both tables and no command round trip within 60 s"
  [ -z "$platform_log" ] && platform_log=$(sed -n 's/.*platform replies \([^,]*\),.*/\1/p' "$out/stderr")
  if grep -q "  meters/pm-" "$out/stdout" && grep -q "  boilers/blr-" "$out/stdout" &&
     [ -n "$platform_log" ] && grep -q 'run-[0-9]* reply: .*"code":200' "$platform_log" 2>/dev/null; then
    break
  fi
  sleep 0.5
done
grep -q "^LOG info .*指令发送成功" "$out/stdout" || sleep 2
grep -q "^LOG info .*指令发送成功" "$out/stdout" || fail "the command's success log was not published"
metrics=$(curl -sf "http://127.0.0.1:$DEMO_METRICS_PORT/metrics")
grep -q '^wsdriver_points_published_total{table="meters"} [1-9]' <<< "$metrics" ||
  fail "the demo's metrics do not show published points"

# Ctrl-C: everything the demo started ends.
kill -INT -- -"$demo"
deadline=$((SECONDS + 20))
while pgrep -s "$demo" > /dev/null; do
  ((SECONDS < deadline)) || { pgrep -a -s "$demo"; fail "processes left running 20 s after Ctrl-C"; }
  sleep 0.2
done
echo "demo test: both tables published, a command completed, everything stopped"
rm -rf "$out"
