#!/usr/bin/env bash
# Runs the built Zephrin in the foreground on its default listen address
# ([::1]:8009), watching the discovery directory given as the first argument
# (made when missing). Further arguments go to zephrin as they are, e.g. -v 2.
# Log lines go to standard error.
# Usage: run-zephrin.sh DISCOVERY_DIR [zephrin options...]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}
if [ $# -lt 1 ]; then
  echo "usage: $0 DISCOVERY_DIR [zephrin options...]" >&2
  exit 2
fi
dir=$1
shift
exec "$build/zephrin/zephrin" -virtio-discovery-dir "$dir" -logtostderr "$@"
