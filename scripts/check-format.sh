#!/usr/bin/env bash
# Fails when a C++ file of the tree differs from what .clang-format makes of it
# (clang-format 19); names each such place. scripts/format.sh fixes them.
set -euo pipefail
cd "$(dirname "$0")/.."
FORMAT=${CLANG_FORMAT:-clang-format-19}
if ! command -v "$FORMAT" >/dev/null; then
  echo "check-format: $FORMAT is missing (scripts/install-deps.sh installs it)" >&2
  exit 2
fi
if ! bash scripts/cxx-files.sh | xargs -r -P "${JOBS:-$(nproc)}" -n 32 "$FORMAT" --dry-run --Werror; then
  echo "check-format: files differ from .clang-format; run scripts/format.sh" >&2
  exit 1
fi
echo "check-format: every C++ file follows .clang-format"
