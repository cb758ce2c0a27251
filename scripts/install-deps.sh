#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent; run as root (or through sudo) on Debian 12.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache mold pkg-config git python3
  # scripts/check-thread-safety.sh: clang's lock analysis over the tree.
  clang-19
  libsqlite3-dev sqlite3
  nlohmann-json3-dev
  libyaml-cpp-dev libfyaml-dev
  libboost1.81-dev libboost-url1.81-dev
  libcurl4-openssl-dev
  libssl-dev
  libcrypt-dev
  libvalijson-dev json-schema-test-suite
  libzip-dev
  libarchive-dev libzstd-dev
  libre2-dev
  libmupdf-dev
  libfmt-dev
  libcli11-dev
  libedit-dev
  # DNS-SD: the server's announcement and the launcher's discovery go through
  # the host's mDNS daemon (libavahi-client); the tests start dbus-daemon and
  # avahi-daemon when none runs and use avahi-browse/avahi-publish as peers.
  libavahi-client-dev avahi-daemon avahi-utils dbus
  zlib1g-dev
  googletest libgtest-dev libgmock-dev
  libbenchmark-dev
  procps time
  # scripts/check-format.sh and scripts/check-naming.sh (.clang-format, .clang-tidy)
  clang-format-19 clang-tidy-19
  # bench/http_vs_nginx.sh: nginx answers the same bodies on the same cores
  # as the reference, wrk is the load client; taskset (util-linux) pins both.
  nginx-light wrk util-linux
  # bench_chat_latency --count-syncs: the fdatasync/fsync calls of the server
  # are counted with perf stat (strace -c where perf cannot attach).
  linux-perf strace
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

install_mcp_everything() {
  # The reference MCP server for the MCP client's interoperability test.
  bash "$(dirname "$0")/install-mcp-everything.sh"
}

if [ ${#missing[@]} -eq 0 ]; then
  install_mcp_everything
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi

export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
install_mcp_everything
