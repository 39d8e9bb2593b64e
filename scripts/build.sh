#!/usr/bin/env bash
# Configures and builds into build/ (or $BUILD_DIR): the targets given as
# arguments, or the whole tree.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}
cmake -G Ninja -S "$top" -B "$build" ${CMAKE_ARGS:-} >/dev/null
ninja -C "$build" "$@"
