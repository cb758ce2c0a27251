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
# Without -c and without an installed configuration, run on the built-in
# template (SQLite under .output/, the mock model endpoint).
if [ $# -eq 0 ] && [ -z "${TALVERON_CONFIG:-}" ] && [ ! -f "$HOME/.talveron/configs/talveron-server.yaml" ]; then
  set -- -c configs/talveron-server.yaml
fi
exec "$BUILD_DIR/bin/talveron-server" "$@"
