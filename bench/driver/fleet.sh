#!/usr/bin/env bash
# The driver as a plant runs it, every part a process of its own on 127.0.0.1: mosquitto,
# the demo device server (a meter table receives two JSON frames a second), the demo
# platform sending one start request of N meter tables, and wsdriver. Prints wsdriver's
# resident memory (now and peak) and CPU every 5 s, so that the driver's own figures are
# seen without a device server or a bench in the same process.
#
#   bench/driver/fleet.sh [TABLES=1000] [SECONDS=60]
#
# Uses what build/ (or $BUILD_DIR) holds: wsdriver and the demo tools must be built.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${BUILD_DIR:-build}
tables=${1:-1000}
seconds=${2:-60}
mqtt_port=${FLEET_MQTT_PORT:-18930}
platform_port=${FLEET_PLATFORM_PORT:-19324}
devices_port=${FLEET_DEVICES_PORT:-18180}
metrics_port=${FLEET_METRICS_PORT:-19202}

work=$(mktemp -d /tmp/wsdriver-fleet.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
wait_port() { for _ in $(seq 100); do (echo > /dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0; sleep 0.1; done; return 1; }

mosquitto_bin=$(command -v mosquitto || echo /usr/sbin/mosquitto)
printf 'listener %s 127.0.0.1\nallow_anonymous true\n' "$mqtt_port" > "$work/mosquitto.conf"
"$mosquitto_bin" -c "$work/mosquitto.conf" > "$work/mosquitto.log" 2>&1 &
pids+=($!)
"$build"/tools/devices/wsdriver-demo-devices --port "$devices_port" > "$work/devices.log" 2>&1 &
pids+=($!)

# N copies of the demo's meter table, one device each, its scripts inlined.
python3 - "$tables" "$devices_port" "$work/instance.json" <<'PY'
import json, sys
n, port, out = int(sys.argv[1]), sys.argv[2], sys.argv[3]
demo = json.load(open('demo/instance.json'))
meters = next(t for t in demo['tables'] if t['id'] == 'meters')
def inline(v):
    return open('demo/' + v[len('@file:'):]).read() if isinstance(v, str) and v.startswith('@file:') else v
s = meters['device']['settings']
for k in ('parseHandler', 'connectionHandler', 'commandHandler'):
    s[k] = inline(s[k])
for t in s.get('timers', []):
    t['script'] = inline(t['script'])
s['address'] = s['address'].replace('{{DEVICES_PORT}}', port)
tables = []
for i in range(n):
    t = json.loads(json.dumps(meters))
    t['id'] = 'meters-%d' % i
    t['devices'] = t['devices'][:1]
    tables.append(t)
demo['tables'] = tables
demo.pop('demoRuns', None)
json.dump(demo, open(out, 'w'))
PY
"$build"/tools/platform/wsdriver-demo-platform "$platform_port" "$work/instance.json" 3600 > "$work/platform.log" 2>&1 &
pids+=($!)
wait_port "$mqtt_port"
wait_port "$devices_port"

mkdir -p "$work/etc"
cat > "$work/etc/config.yaml" <<YAML
serviceId: fleet-service
driver:
  id: fleet-driver
  name: fleet bench driver
driverGrpc:
  host: 127.0.0.1
  port: $platform_port
  waitTime: 1s
log:
  level: 3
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
"$build"/wsdriver --config "$work/etc" --project demo > "$work/wsdriver.out" 2>&1 &
driver=$!
pids+=($driver)

ticks=$(getconf CLK_TCK)
echo "fleet: $tables meter tables, wsdriver pid $driver"
for ((t = 5; t <= seconds; t += 5)); do
  sleep 5
  kill -0 "$driver" 2>/dev/null || { echo "fleet: wsdriver ended"; tail -5 "$work/wsdriver.out"; exit 1; }
  read -r rss hwm < <(awk '/^VmRSS/{r=$2} /^VmHWM/{h=$2} END{print r, h}' /proc/"$driver"/status)
  cpu=$(awk -v k="$ticks" '{printf "%.1f", ($14 + $15) / k}' /proc/"$driver"/stat)
  conns=$(ss -Htn state established "( dport = :$devices_port )" | wc -l)
  # The script heaps, the spool's points in memory, the points published.
  read -r heap spool published < <(curl -s "http://127.0.0.1:$metrics_port/metrics" | awk '
    /^wsdriver_script_heap_bytes /{h=$2} /^wsdriver_spool_bytes /{s=$2} /^wsdriver_points_published_total/{p+=$2}
    END{printf "%.1f %.1f %d\n", h / 1048576, s / 1048576, p}')
  printf '  %3d s: VmRSS %6.1f MiB  peak %6.1f MiB  CPU %6.1f s  connections %d  script heaps %s MiB  spool %s MiB  published %s\n' \
    "$t" "$(echo "$rss / 1024" | bc -l)" "$(echo "$hwm / 1024" | bc -l)" "$cpu" "$conns" "$heap" "$spool" "$published"
done
