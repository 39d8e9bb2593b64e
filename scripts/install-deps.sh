#!/usr/bin/env bash
# Installs what the build, the services and the tests need on a Debian 12 machine.
# Idempotent: packages already present are not fetched again.
set -euo pipefail

APT_PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git
  libboost1.81-dev libssl-dev libfmt-dev libyaml-cpp-dev libsqlite3-dev libpcap-dev
  libnl-3-dev libnl-route-3-dev libnl-genl-3-dev zlib1g-dev
  libgtest-dev libgmock-dev
  python3-dev python3-fastapi python3-pytest python3-httpx python3-websockets
  docker.io iproute2 ethtool procps psmisc curl socat tshark
  xvfb x11vnc busybox-static docker-registry
  )
# npm comes with the machine's Node.js; Debian's own packages only where it is missing.
if ! command -v npm >/dev/null; then APT_PACKAGES+=(nodejs npm); fi
# The browser test needs Chromium; it is large, so it is only installed for the test run.
if [[ "${INSTALL_BROWSER:-0}" == 1 ]]; then
  APT_PACKAGES+=(chromium)
fi

missing=()
for p in "${APT_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q >/dev/null
  apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null
fi

# The API browser bundle, pinned by the lock file, embedded at build time.
top=$(cd "$(dirname "$0")/.." && pwd)
if [[ -f "$top/kavrin/apidoc/ui/package-lock.json" && ! -d "$top/kavrin/apidoc/ui/node_modules/swagger-ui-dist" ]]; then
  (cd "$top/kavrin/apidoc/ui" && npm ci --no-audit --no-fund --silent)
fi
