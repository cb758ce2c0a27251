#!/usr/bin/env bash
# Installs the dependencies, builds talveron-server and starts it on its
# built-in defaults (SQLite database under .output/, mock model endpoint).
# Extra arguments go to the server, for example: -c talveron-server.yaml
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$BUILD_DIR" -j "$(nproc)" --target talveron-server
exec "$BUILD_DIR/bin/talveron-server" "$@"
