#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test. The tests start their own
# brokers and servers on 127.0.0.1.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install.sh
bash scripts/build.sh
ctest --test-dir "${BUILD_DIR:-build}" --output-on-failure -j 2 --timeout 600
bash scripts/fuzz.sh --ci
