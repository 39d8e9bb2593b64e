#!/usr/bin/env bash
# Node lifecycle benchmark: creates, starts, stops and deletes COUNT nodes
# (20 by default) through the REST API of a kavrin, then does the same work
# with the docker program directly (create, start, stop, rm), and prints both
# wall times and their ratio, and each phase's time. Each phase handles the
# nodes one after the other, as a client that drives a lab node by node does.
# Between start and stop, the statistics of all running nodes are read once
# (GET /containers/stats; directly: docker stats --no-stream), and while
# that REST request runs a listing (GET /containers) is timed.
#
# Usage: bench/lifecycle.sh [-n COUNT] [-u URL] [-b BUILD_DIR] [-i IMAGE]
#   -n COUNT      nodes per run (default 20)
#   -u URL        the API of a running kavrin, e.g. http://[::1]:8090/api/v0;
#                 without it the script starts BUILD_DIR/kavrin/kavrin on a
#                 free port with a private base directory, and stops it after
#   -b BUILD_DIR  where kavrin was built (default: build beside this folder)
#   -i IMAGE      node image (default orrery-test/busybox:latest, made with
#                 scripts/test-image.sh when missing)
# Needs curl and python3. The direct docker run uses the arguments kavrin
# gives its containers (no network, a terminal, the memory and CPU limits,
# NET_ADMIN, the resolver bind mount) and the same stop timeout (1 s).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
count=20
url=
build="$here/build"
image=orrery-test/busybox:latest
while getopts "n:u:b:i:h" opt; do
  case $opt in
    n) count=$OPTARG ;;
    u) url=$OPTARG ;;
    b) build=$OPTARG ;;
    i) image=$OPTARG ;;
    *) sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'; exit 2 ;;
  esac
done

docker=/usr/bin/docker
# The engine's own API version, for a kavrin started here (its client does
# not negotiate).
export DOCKER_API_VERSION=${DOCKER_API_VERSION:-$($docker version --format '{{.Server.APIVersion}}')}
if [ "$image" = orrery-test/busybox:latest ]; then "$here/scripts/test-image.sh" "$image"; fi

work=$(mktemp -d /tmp/orrery-bench.XXXXXX)
run=$(basename "$work")
kpid=
names=()
cleanup() {
  if [ ${#names[@]} -gt 0 ]; then $docker rm -f "${names[@]}" >/dev/null 2>&1 || true; fi
  $docker ps -aq --filter "label=orrery-bench=$run" | xargs -r $docker rm -f >/dev/null 2>&1 || true
  if [ -n "$kpid" ]; then kill "$kpid" 2>/dev/null || true; wait "$kpid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

if [ -z "$url" ]; then
  port=$(python3 -c 'import socket; s=socket.socket(socket.AF_INET6); s.bind(("::1",0)); print(s.getsockname()[1])')
  mkdir -p "$work/base"
  "$build/kavrin/kavrin" -base "$work/base" -socket "$work/events.sock" -port "$port" -level warn \
    2>"$work/kavrin.log" &
  kpid=$!
  url="http://[::1]:$port/api/v0"
  for _ in $(seq 100); do
    if curl -sf "$url/ready" >/dev/null 2>&1; then break; fi
    sleep 0.05
  done
fi

now() { date +%s.%N; }
uuid() { cat /proc/sys/kernel/random/uuid; }

# call METHOD PATH WANT_STATUS [BODY]
call() {
  local status
  if [ $# -ge 4 ]; then
    status=$(curl -s -o "$work/answer" -w '%{http_code}' -X "$1" -H 'Content-Type: application/json' \
      --data "$4" "$url$2")
  else
    status=$(curl -s -o "$work/answer" -w '%{http_code}' -X "$1" "$url$2")
  fi
  if [ "$status" != "$3" ]; then
    echo "$1 $2: status $status, wanted $3: $(cat "$work/answer")" >&2
    exit 1
  fi
}

lab=$(uuid)
ids=()
for _ in $(seq "$count"); do
  id=$(uuid)
  ids+=("$id")
  names+=("$id")
done

t0=$(now)
for id in "${ids[@]}"; do
  call POST /containers 200 "{\"id\":\"$id\",\"labid\":\"$lab\",\"busybox\":false,\"docker\":{\"image\":\"$image\",\"memory\":64,\"cpus\":0.5}}"
done
r_create=$(now)
for id in "${ids[@]}"; do call PUT "/containers/$id/start" 200; done
r_start=$(now)
# The statistics, and a listing sent while they are being gathered.
curl -s -o "$work/stats" -w '%{http_code}' "$url/containers/stats" >"$work/stats.status" &
spid=$!
sleep 0.05
l0=$(now)
call GET /containers 200
l1=$(now)
wait "$spid"
r_stats=$(now)
if [ "$(cat "$work/stats.status")" != 200 ]; then echo "GET /containers/stats: $(cat "$work/stats")" >&2; exit 1; fi
for id in "${ids[@]}"; do call PUT "/containers/$id/stop" 200; done
r_stop=$(now)
for id in "${ids[@]}"; do call DELETE "/containers/$id" 204; done
t1=$(now)

direct=()
for _ in $(seq "$count"); do
  id=$(uuid)
  direct+=("$id")
  names+=("$id")
  mkdir -p "$work/direct/$id"
  : >"$work/direct/$id/resolv.conf"
done

t2=$(now)
for id in "${direct[@]}"; do
  $docker create --name "$id" --label "orrery-bench=$run" --network none -it -m 64m --cpus=0.50 \
    --cap-add NET_ADMIN --mount "type=bind,source=$work/direct/$id/resolv.conf,target=/etc/resolv.conf" \
    --env "ORRERY_BENCH=$lab/$id" "$image" >/dev/null
done
d_create=$(now)
for id in "${direct[@]}"; do $docker start "$id" >/dev/null; done
d_start=$(now)
$docker stats --no-stream "${direct[@]}" >/dev/null
d_stats=$(now)
for id in "${direct[@]}"; do $docker stop -t 1 "$id" >/dev/null; done
d_stop=$(now)
for id in "${direct[@]}"; do $docker rm "$id" >/dev/null; done
t3=$(now)

python3 - "$count" "$t0" "$r_create" "$r_start" "$r_stats" "$r_stop" "$t1" \
  "$t2" "$d_create" "$d_start" "$d_stats" "$d_stop" "$t3" "$l0" "$l1" <<'EOF'
import sys
n = int(sys.argv[1])
r = list(map(float, sys.argv[2:8]))
d = list(map(float, sys.argv[8:14]))
l0, l1 = map(float, sys.argv[14:16])
rest, direct = r[-1] - r[0], d[-1] - d[0]
print(f"nodes: {n} (create, start, stop, delete each)")
print(f"kavrin REST API:  {rest:8.2f} s")
print(f"docker program:   {direct:8.2f} s")
print(f"ratio REST/docker: {rest / direct:.2f}")
print(f"{'phase':8} {'REST s':>9} {'docker s':>9} {'ratio':>6}")
for i, name in enumerate(["create", "start", "stats", "stop", "delete"]):
    a, b = r[i + 1] - r[i], d[i + 1] - d[i]
    print(f"{name:8} {a:9.2f} {b:9.2f} {a / b:6.2f}")
print(f"listing sent during the statistics: {1000 * (l1 - l0):.1f} ms")
EOF
