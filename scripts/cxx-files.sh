#!/usr/bin/env bash
# Lists the C++ files of the tree (tracked ones), one per line, for the format
# and naming scripts.
set -euo pipefail
cd "$(dirname "$0")/.."
git ls-files -- '*.cpp' '*.h' '*.cc' '*.hpp'
