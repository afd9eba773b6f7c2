#!/usr/bin/env bash
# Runs the driver against a local mosquitto, with a throwaway configuration. Stop it with
# Ctrl-C. Set DRIVERGRPC.HOST / DRIVERGRPC.PORT-style variables to reach a real platform.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install.sh
bash scripts/build.sh wsdriver

work=$(mktemp -d /tmp/wsdriver-demo.XXXXXX)
port=${DEMO_MQTT_PORT:-18830}
mosquitto_bin=$(command -v mosquitto || echo /usr/sbin/mosquitto)
printf 'listener %s 127.0.0.1\nallow_anonymous true\n' "$port" > "$work/mosquitto.conf"
"$mosquitto_bin" -c "$work/mosquitto.conf" > "$work/mosquitto.log" 2>&1 &
broker=$!
trap 'kill $broker 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 50); do (echo > /dev/tcp/127.0.0.1/$port) 2>/dev/null && break; sleep 0.1; done

mkdir -p "$work/etc"
cat > "$work/etc/config.yaml" <<YAML
serviceId: demo-service
driver:
  id: demo-driver
  name: WebSocket demo driver
driverGrpc:
  host: 127.0.0.1
log:
  level: 5
mq:
  type: mqtt
  mqtt:
    host: 127.0.0.1
    port: $port
YAML
echo "demo: mosquitto on 127.0.0.1:$port, configuration in $work/etc (Ctrl-C stops)" >&2
set +e
./build/wsdriver --config "$work/etc" --project demo
