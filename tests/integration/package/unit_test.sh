#!/usr/bin/env bash
# unit_test.sh SOURCE_DIR WSDRIVER WORK_DIR: the packaged unit, with its commented credential
# lines taken in, passes systemd-analyze verify. Skipped without systemd-analyze.
set -euo pipefail
src=$1 bin=$2 work=$3

if ! command -v systemd-analyze >/dev/null; then
  echo "skipped: no systemd-analyze"
  exit 77
fi
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

unit=$src/packaging/wsdriver.service
for name in mq.mqtt.password mq.rabbit.password; do
  grep -q "^#LoadCredential=$name:" "$unit" || fail "the unit shows no LoadCredential line for $name"
done

rm -rf "$work"
mkdir -p "$work"
# verify checks that ExecStart names an executable: the one just built.
sed -e 's|^#LoadCredential=|LoadCredential=|' -e "s|^ExecStart=/usr/bin/wsdriver |ExecStart=$bin |" "$unit" \
  >"$work/wsdriver.service"
grep -q "^LoadCredential=mq.mqtt.password:" "$work/wsdriver.service" || fail "no credential line taken in"
systemd-analyze verify "$work/wsdriver.service" >"$work/verify.log" 2>&1 || {
  cat "$work/verify.log"
  fail "systemd-analyze verify"
}
# verify exits 0 on some complaints (an unknown key, a bad value): those count too.
if grep -i "wsdriver.service" "$work/verify.log"; then fail "systemd-analyze verify reported the unit"; fi

# The unit as shipped, with the README's drop-in beside it (verify reads <unit>.d/ too).
mkdir -p "$work/shipped/wsdriver.service.d"
sed -e "s|^ExecStart=/usr/bin/wsdriver |ExecStart=$bin |" "$unit" >"$work/shipped/wsdriver.service"
printf '[Service]\nLoadCredential=mq.mqtt.password:/etc/wsdriver/mqtt.password\n' \
  >"$work/shipped/wsdriver.service.d/credentials.conf"
systemd-analyze verify "$work/shipped/wsdriver.service" >"$work/verify-dropin.log" 2>&1 || {
  cat "$work/verify-dropin.log"
  fail "systemd-analyze verify with the drop-in"
}
if grep -i "wsdriver.service" "$work/verify-dropin.log"; then fail "systemd-analyze verify reported the drop-in"; fi
echo "unit: verified with its credential lines and with the drop-in"
