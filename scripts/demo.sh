#!/usr/bin/env bash
# Runs the driver against a local mosquitto and a demo stand-in for the platform's driver
# service (which sends it a sample instance configuration), with a throwaway configuration.
# Stop it with Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install.sh
bash scripts/build.sh wsdriver wsdriver-demo-platform

work=$(mktemp -d /tmp/wsdriver-demo.XXXXXX)
port=${DEMO_MQTT_PORT:-18830}
mosquitto_bin=$(command -v mosquitto || echo /usr/sbin/mosquitto)
printf 'listener %s 127.0.0.1\nallow_anonymous true\n' "$port" > "$work/mosquitto.conf"
"$mosquitto_bin" -c "$work/mosquitto.conf" > "$work/mosquitto.log" 2>&1 &
broker=$!
platform_port=${DEMO_PLATFORM_PORT:-19224}
cat > "$work/instance.json" <<JSON
{"id":"demo-instance","groupId":"demo-group","debug":true,
 "tables":[{"id":"demo-table","devices":[{"id":"demo-device"}]}]}
JSON
./build/tools/platform/wsdriver-demo-platform "$platform_port" "$work/instance.json" &
platform=$!
trap 'kill $broker $platform 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 50); do (echo > /dev/tcp/127.0.0.1/$port) 2>/dev/null && break; sleep 0.1; done

mkdir -p "$work/etc"
cat > "$work/etc/config.yaml" <<YAML
serviceId: demo-service
driver:
  id: demo-driver
  name: WebSocket demo driver
driverGrpc:
  host: 127.0.0.1
  port: $platform_port
log:
  level: 5
mq:
  type: mqtt
  mqtt:
    host: 127.0.0.1
    port: $port
YAML
echo "demo: mosquitto on 127.0.0.1:$port, platform stand-in on 127.0.0.1:$platform_port, configuration in $work/etc (Ctrl-C stops)" >&2
set +e
./build/wsdriver --config "$work/etc" --project demo
