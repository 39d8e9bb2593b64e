#!/usr/bin/env bash
# Installs what is missing, builds, starts a Docker engine when none runs,
# and runs every test through CTest. Run as root.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
INSTALL_BROWSER=1 "$top/scripts/install-deps.sh"
"$top/scripts/build.sh"
"$top/scripts/ensure-docker.sh"
# The engine from Debian's docker.io speaks API 1.41.
export DOCKER_API_VERSION=${DOCKER_API_VERSION:-1.41}
cd "${BUILD_DIR:-$top/build}"
ctest --output-on-failure --timeout 600 -j "$(nproc)" "$@"
