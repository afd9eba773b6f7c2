#!/usr/bin/env bash
# package_test.sh BUILD_DIR WORK_DIR
set -euo pipefail
build=$1 work=$2

if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: installing a package needs root"
  exit 77
fi
if dpkg-query -W -f='${Status}' wsdriver 2>/dev/null | grep -q installed; then
  echo "skipped: a wsdriver package is installed already; not touching it"
  exit 77
fi

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

user_existed=0
getent passwd wsdriver >/dev/null && user_existed=1
installed=0
cleanup() {
  local rc=$?
  if [ "$installed" = 1 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq wsdriver >/dev/null || echo "purge failed" >&2
  fi
  # Debian keeps a package's system user on purge; this one was made for the test.
  if [ "$user_existed" = 0 ] && getent passwd wsdriver >/dev/null; then
    deluser --system --quiet wsdriver >/dev/null 2>&1 || userdel wsdriver || true
    if getent group wsdriver >/dev/null; then
      delgroup --system --quiet wsdriver >/dev/null 2>&1 || groupdel wsdriver || true
    fi
  fi
  exit "$rc"
}
trap cleanup EXIT

rm -rf "$work"
mkdir -p "$work"
cpack --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1 || {
  cat "$work/cpack.log"
  fail "cpack"
}
debs=("$work"/wsdriver_*.deb)
[ -f "${debs[0]}" ] || fail "no .deb in $work"
deb=${debs[0]}
echo "built $(basename "$deb")"

# The dependencies come from the shared libraries the executables link.
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for lib in libc6 libstdc++6 libgrpc++ libmosquitto1 librdkafka libmozjs-102 adduser; do
  [[ $depends == *"$lib"* ]] || fail "Depends lacks $lib"
done
contents=$(dpkg-deb -c "$deb")
for f in ./usr/bin/wsdriver ./usr/bin/wsdriver-script ./usr/share/wsdriver/config.yaml \
  ./usr/lib/systemd/system/wsdriver.service; do
  grep -q " $f\$" <<<"$contents" || fail "package lacks $f"
done

installed=1
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$deb" >"$work/apt.log" 2>&1 || {
  cat "$work/apt.log"
  fail "apt-get install"
}

/usr/bin/wsdriver --help >"$work/help.txt" || fail "wsdriver --help"
grep -q -- "--check-config" "$work/help.txt" || fail "--help does not list --check-config"
/usr/bin/wsdriver-script --help >/dev/null 2>&1 || fail "wsdriver-script --help"

getent passwd wsdriver >/dev/null || fail "postinst did not create the user wsdriver"
perm=$(stat -c '%a %U %G' /etc/wsdriver/config.yaml)
[ "$perm" = "640 root wsdriver" ] || fail "/etc/wsdriver/config.yaml is $perm"

# As shipped, the configuration lacks the identity the operator must fill in ...
set +e
/usr/bin/wsdriver --check-config --config /etc/wsdriver/ >"$work/check.out" 2>"$work/check.err"
code=$?
set -e
[ "$code" = 2 ] || fail "check of the shipped configuration exited $code"
grep -q "服务id不能为空" "$work/check.err" || fail "check did not name the missing service id"
# ... and with it (here from the environment, as a systemd drop-in names it) it is valid,
# passwords masked.
SERVICEID=s1 DRIVER_ID=d1 DRIVER_NAME=n1 /usr/bin/wsdriver --check-config --config /etc/wsdriver/ \
  >"$work/check.out" || fail "check with the identity set: $(cat "$work/check.out")"
grep -q '^mq.mqtt.password: "\*\*\*\*\*\*"$' "$work/check.out" || fail "password not masked"
! grep -q "change-me" "$work/check.out" || fail "a password shows"

systemd-analyze verify /usr/lib/systemd/system/wsdriver.service >"$work/verify.log" 2>&1 || {
  cat "$work/verify.log"
  fail "systemd-analyze verify"
}
# Warnings about the unit itself also count (verify exits 0 on some of them).
if grep -i "wsdriver.service" "$work/verify.log"; then fail "systemd-analyze verify reported the unit"; fi
echo "package: built, installed, checked and purged"
