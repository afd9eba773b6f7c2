#!/usr/bin/env bash
# The quickstart: installs, builds and starts, all on 127.0.0.1, a mosquitto broker, a demo
# device server (power meters speaking JSON, boiler controllers speaking Modbus frames), a
# stand-in for the platform that sends demo/instance.json and a command every few seconds,
# and the driver. Every point, alarm and command log the driver publishes is printed as one
# line. Edit demo/*.json and demo/*.js and run it again. Ctrl-C stops everything.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
# DEMO_SKIP_SETUP=1: use what $BUILD_DIR holds (the demo's own test does).
if [ -z "${DEMO_SKIP_SETUP:-}" ]; then
  bash scripts/install.sh
  bash scripts/build.sh wsdriver wsdriver-demo-platform wsdriver-demo-devices wsdriver-demo-watch
fi

work=$(mktemp -d /tmp/wsdriver-demo.XXXXXX)
mqtt_port=${DEMO_MQTT_PORT:-18830}
platform_port=${DEMO_PLATFORM_PORT:-19224}
metrics_port=${DEMO_METRICS_PORT:-19102}
export DEVICES_PORT=${DEMO_DEVICES_PORT:-18080}
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 0' INT TERM

wait_port() { for _ in $(seq 100); do (echo > /dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0; sleep 0.1; done; return 1; }

mosquitto_bin=$(command -v mosquitto || echo /usr/sbin/mosquitto)
printf 'listener %s 127.0.0.1\nallow_anonymous true\n' "$mqtt_port" > "$work/mosquitto.conf"
"$mosquitto_bin" -c "$work/mosquitto.conf" > "$work/mosquitto.log" 2>&1 &
pids+=($!)
"$build"/tools/devices/wsdriver-demo-devices --port "$DEVICES_PORT" > "$work/devices.log" 2>&1 &
pids+=($!)
"$build"/tools/platform/wsdriver-demo-platform "$platform_port" demo/instance.json "${DEMO_RUN_EVERY:-5}" > "$work/platform.log" 2>&1 &
pids+=($!)
wait_port "$mqtt_port"
wait_port "$DEVICES_PORT"
"$build"/tools/watch/wsdriver-demo-watch "$mqtt_port" ${DEMO_RAW:+--raw} &
pids+=($!)

mkdir -p "$work/etc"
cat > "$work/etc/config.yaml" <<YAML
serviceId: demo-service
driver:
  id: demo-driver
  name: WebSocket demo driver
driverGrpc:
  host: 127.0.0.1
  port: $platform_port
  waitTime: 1s
log:
  level: 4
  output: file
  outputFile: $work/wsdriver.log
mq:
  type: mqtt
  mqtt:
    host: 127.0.0.1
    port: $mqtt_port
metrics:
  enable: true
  host: 127.0.0.1
  port: $metrics_port
YAML
cat >&2 <<INFO
demo: broker 127.0.0.1:$mqtt_port, devices ws://127.0.0.1:$DEVICES_PORT, platform stand-in 127.0.0.1:$platform_port
demo: driver log $work/wsdriver.log, platform replies $work/platform.log, devices $work/devices.log
demo: metrics http://127.0.0.1:$metrics_port/metrics, readiness http://127.0.0.1:$metrics_port/readyz
demo: points appear below within a few seconds (DEMO_RAW=1 shows raw JSON); Ctrl-C stops everything
INFO
"$build"/wsdriver --config "$work/etc" --project demo &
pids+=($!)
wait "${pids[-1]}"
