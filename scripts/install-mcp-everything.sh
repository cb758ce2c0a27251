#!/usr/bin/env bash
# Installs the reference "everything" MCP server, pinned by
# testing/mcp_server/everything/package-lock.json, into the build folder
# (BUILD_DIR, default build) for the MCP client's interoperability test.
# Tests never fetch it themselves. Needs Node.js and npm; without them, or
# when the install fails, it says so and the test skips with a message.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
src=testing/mcp_server/everything
target="$BUILD_DIR/mcp-everything"

if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  echo "install-mcp-everything: node or npm not found; the MCP interoperability test will be skipped" >&2
  exit 0
fi
if cmp -s "$src/package-lock.json" "$target/package-lock.json" &&
  [ -f "$target/node_modules/@modelcontextprotocol/server-everything/dist/index.js" ]; then
  exit 0
fi
mkdir -p "$target"
cp "$src/package.json" "$src/package-lock.json" "$target/"
if ! (cd "$target" && npm ci --no-audit --no-fund --ignore-scripts --loglevel=error); then
  echo "install-mcp-everything: npm ci failed; the MCP interoperability test will be skipped" >&2
fi
