#!/usr/bin/env bash
# Runs the built Zephrin in the foreground, watching the discovery directory
# given as the first argument (made when missing; without one
# $ZEPHRIN_DISCOVERY, or /run/orrery/discovery), listening on
# $ZEPHRIN_LISTEN ([::1]:8009 without it). Further arguments go to zephrin as
# they are, e.g. -v 2. Log lines go to standard error, access lines to
# standard output. Zephrin's exit status is the script's.
# Usage: run-zephrin.sh [DISCOVERY_DIR] [zephrin options...]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}
dir=${ZEPHRIN_DISCOVERY:-/run/orrery/discovery}
if [[ $# -gt 0 && "$1" != -* ]]; then
  dir=$1
  shift
fi
# A lab's radio sockets are <dir>/<lab id>/<node id>.sock, 79 bytes after the
# directory, and a UNIX socket address holds at most 107.
len=$(LC_ALL=C; echo "${#dir}")
if ((len > 28)); then
  echo "run-zephrin.sh: discovery directory $dir is longer than 28 bytes: a lab's radio sockets would not fit a UNIX socket address (set ZEPHRIN_DISCOVERY)" >&2
  exit 1
fi
mkdir -p "$dir"
listen=()
if [[ -n "${ZEPHRIN_LISTEN:-}" ]]; then listen=(-listen "$ZEPHRIN_LISTEN"); fi
exec "$build/zephrin/zephrin" -virtio-discovery-dir "$dir" "${listen[@]}" -logtostderr "$@"
