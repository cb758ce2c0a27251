#!/usr/bin/env bash
# Formats every C++ file of the tree in place with .clang-format
# (clang-format 19). scripts/check-format.sh checks the same files.
set -euo pipefail
cd "$(dirname "$0")/.."
FORMAT=${CLANG_FORMAT:-clang-format-19}
bash scripts/cxx-files.sh | xargs -r -P "${JOBS:-$(nproc)}" -n 32 "$FORMAT" -i
