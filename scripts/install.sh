#!/usr/bin/env bash
# Installs everything the build, the tests and the demo need: Debian packages and the
# npm packages of js/. Idempotent; quick when everything is already present.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  libmozjs-102-dev
  libboost1.81-dev
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  libpaho-mqttpp-dev libpaho-mqtt-dev libmosquitto-dev
  librabbitmq-dev librdkafka-dev
  libyaml-cpp-dev libcli11-dev libre2-dev zlib1g-dev libssl-dev openssl
  libgoogle-perftools-dev
  clang lld libfuzzer-14-dev
  dpkg-dev adduser systemd chromium
  mosquitto rabbitmq-server prometheus
  nodejs npm
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# node and npm may come from outside Debian's packages; accept them when present.
if command -v node >/dev/null && command -v npm >/dev/null; then
  filtered=()
  for p in "${missing[@]}"; do [[ $p == nodejs || $p == npm ]] || filtered+=("$p"); done
  missing=("${filtered[@]}")
fi
if ((${#missing[@]})); then
  echo "install: apt-get install ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  # The packaged services must not hold the ports the tests use.
  for svc in mosquitto rabbitmq-server prometheus prometheus-node-exporter; do
    $SUDO systemctl disable --now "$svc" >/dev/null 2>&1 || $SUDO service "$svc" stop >/dev/null 2>&1 || true
  done
  pkill -x epmd 2>/dev/null || true
fi

if [ -f js/package-lock.json ]; then
  stamp=js/node_modules/.install-stamp
  if [ ! -f "$stamp" ] || [ js/package-lock.json -nt "$stamp" ]; then
    (cd js && npm ci --no-audit --no-fund --loglevel=error)
    touch "$stamp"
  fi
fi
