#!/usr/bin/env bash
# Installs what is missing, builds, starts a Docker engine when none runs,
# and runs the services in the foreground on a local default set-up under
# .local/ in the checkout, with the node directories in /var/lib/orrery/base
# (KAVRIN_BASE to choose another). Ctrl-C stops them. Run as root.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
# A node's line sockets are <base>/<lab id>/<node id>/con.sock and aux.sock,
# and a UNIX socket address holds 107 bytes: the base directory may have at
# most 24 characters, wherever the checkout lies.
base=${KAVRIN_BASE:-/var/lib/orrery/base}
if (( ${#base} > 24 )); then
  echo "run.sh: base directory $base is longer than 24 characters: node sockets would not fit a UNIX socket address (set KAVRIN_BASE)" >&2
  exit 1
fi
"$top/scripts/install-deps.sh"
"$top/scripts/build.sh"
"$top/scripts/ensure-docker.sh"

local_dir="$top/.local"
mkdir -p "$base" "$local_dir/images" "$local_dir/socks" "$local_dir/discovery"
if [[ -z "${DOCKER_API_VERSION:-}" ]]; then
  DOCKER_API_VERSION=$(/usr/bin/docker version --format '{{.Server.APIVersion}}')
  export DOCKER_API_VERSION
fi
build=${BUILD_DIR:-$top/build}

pids=()
stop() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  wait || true
}
trap stop INT TERM

echo "kavrin: http://[::1]:${KAVRIN_PORT:-8090}/api/v0/ui/  events: $local_dir/socks/kavrin-event.sock" >&2
"$build/kavrin/kavrin" -base "$base" -images "$local_dir/images" \
  -socket "$local_dir/socks/kavrin-event.sock" -port "${KAVRIN_PORT:-8090}" -level info "$@" &
pids+=($!)
if [[ -x "$build/zephrin/zephrin" && -x "$top/scripts/run-zephrin.sh" ]]; then
  "$top/scripts/run-zephrin.sh" "$local_dir/discovery" &
  pids+=($!)
fi
wait -n || true
stop
