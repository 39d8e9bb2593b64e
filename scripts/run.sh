#!/usr/bin/env bash
# Installs what is missing, builds the programs, starts a Docker engine when
# none runs, and runs Kavrin and Zephrin in the foreground, each logging to a
# file under .local/logs/ that is shown on the terminal too. Ctrl-C stops the
# two services (the nodes, their X and VNC servers keep running; README.md,
# "Stopping and cleaning up"). Run as root. Arguments go to kavrin; they come
# after the script's own, so they can override them (-level debug).
#
# Environment:
#   KAVRIN_BASE        the node directories (/var/lib/orrery/base; at most 24 bytes)
#   KAVRIN_PORT        Kavrin's port on [::1] (8090)
#   ZEPHRIN_DISCOVERY  Zephrin's discovery directory (/run/orrery/discovery; at most 28 bytes)
#   ZEPHRIN_LISTEN     Zephrin's HTTP address ([::1]:8009)
#   KAVRIN_EVENTS      Kavrin's event socket (/run/orrery/kavrin-event.sock; at most 107 bytes)
#   ORRERY_STATE       image definitions and logs (.local in the checkout)
#   BUILD_DIR          the build tree (build in the checkout)
#   RUN_SH_NO_BUILD=1  neither install nor build when both programs are built
#                      (for the script's own test)
#
# Exit status: 0 after Ctrl-C or SIGTERM; 1 when the script refuses to start
# (not root, a directory or socket path too long, another run.sh with the same state
# directory), or when a service ended by itself (it could not start, e.g. its port was
# taken, or it failed later); the other service is then stopped too.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

if ((EUID != 0)); then
  echo "run.sh: run it as root (sudo $0): it installs packages, starts the Docker engine, and Kavrin" \
    "builds the nodes' network links in their namespaces" >&2
  exit 1
fi

# A UNIX socket address holds at most 107 bytes, wherever the checkout lies.
bytes() {
  local LC_ALL=C
  echo "${#1}"
}
# A node's line sockets are <base>/<lab id>/<node id>/con.sock and aux.sock:
# 83 bytes after the base directory.
base=${KAVRIN_BASE:-/var/lib/orrery/base}
if (($(bytes "$base") > 24)); then
  echo "run.sh: base directory $base is longer than 24 bytes: node sockets would not fit a UNIX socket address (set KAVRIN_BASE)" >&2
  exit 1
fi
# A lab's radio sockets are <dir>/<lab id>/<node id>.sock: 79 bytes after the
# discovery directory.
discovery=${ZEPHRIN_DISCOVERY:-/run/orrery/discovery}
if (($(bytes "$discovery") > 28)); then
  echo "run.sh: discovery directory $discovery is longer than 28 bytes: a lab's radio sockets would not fit a UNIX socket address (set ZEPHRIN_DISCOVERY)" >&2
  exit 1
fi

# The event socket lies outside the checkout, which may be anywhere: its
# path must fit as it is.
events=${KAVRIN_EVENTS:-/run/orrery/kavrin-event.sock}
if (($(bytes "$events") > 107)); then
  echo "run.sh: event socket $events is longer than 107 bytes: it would not fit a UNIX socket address (set KAVRIN_EVENTS)" >&2
  exit 1
fi

state=${ORRERY_STATE:-$top/.local}
logs=$state/logs
mkdir -p "$state"
# One run per state directory: a second would take over the first one's logs
# and event socket. The lock is this script's alone (whatever it starts gets
# no copy of its descriptor), so it goes with the script.
exec 9>"$state/run.lock"
if ! flock -n 9; then
  echo "run.sh: another run.sh runs with $state; stop it first (Ctrl-C in its terminal)" >&2
  exit 1
fi

build=${BUILD_DIR:-$top/build}
if [[ "${RUN_SH_NO_BUILD:-}" == 1 && -x "$build/kavrin/kavrin" && -x "$build/zephrin/zephrin" ]]; then
  :
else
  "$top/scripts/install-deps.sh" 9>&-
  # The programs only; ./scripts/test.sh builds the tests as well.
  "$top/scripts/build.sh" kavrin zephrin zephrin_fake_radio_cli tunkett valdrum 9>&-
fi
# A Docker engine started here must not hold the lock either.
"$top/scripts/ensure-docker.sh" 9>&-

mkdir -p "$base" "$discovery" "$state/images" "$(dirname "$events")" "$logs"
if [[ -z "${DOCKER_API_VERSION:-}" ]]; then
  DOCKER_API_VERSION=$(/usr/bin/docker version --format '{{.Server.APIVersion}}')
  export DOCKER_API_VERSION
fi
# Each run's logs start afresh; the previous run's stay beside them as *.log.1.
for s in kavrin zephrin; do
  if [[ -f "$logs/$s.log" ]]; then mv -f "$logs/$s.log" "$logs/$s.log.1"; fi
  : >"$logs/$s.log"
done

port=${KAVRIN_PORT:-8090}
echo "run.sh: kavrin http://[::1]:$port/api/v0/ui/  events $events  base $base" >&2
echo "run.sh: zephrin http://${ZEPHRIN_LISTEN:-[::1]:8009}/api/v0/wireless/  discovery $discovery" >&2
echo "run.sh: logs $logs/kavrin.log and $logs/zephrin.log (the previous run's: *.log.1)" >&2

# The services run in sessions of their own and write only to their log
# files: Ctrl-C reaches the script alone, which stops each service with one
# SIGTERM (a second signal would stop it at once), and a terminal that is
# slow or gone never holds up their logging. tail shows the logs here.
# -sync makes a restarted Kavrin take over the nodes that still run.
setsid "$build/kavrin/kavrin" -base "$base" -images "$state/images" -socket "$events" \
  -port "$port" -level info -sync "$@" >>"$logs/kavrin.log" 2>&1 9>&- &
kavrin_pid=$!
BUILD_DIR=$build setsid "$top/scripts/run-zephrin.sh" "$discovery" >>"$logs/zephrin.log" 2>&1 9>&- &
zephrin_pid=$!
tail -n +1 -F "$logs/kavrin.log" "$logs/zephrin.log" 9>&- &
tail_pid=$!

# Should the script itself fail from here on, the services do not outlive it.
trap 'kill -TERM "$kavrin_pid" "$zephrin_pid" "$tail_pid" 2>/dev/null || true' EXIT

stopping=0
on_signal() {
  if ((stopping)); then
    echo "run.sh: stopping them at once" >&2
  else
    echo "run.sh: stopping kavrin and zephrin (a second Ctrl-C stops them at once)" >&2
  fi
  stopping=1
  kill -TERM "$kavrin_pid" "$zephrin_pid" 2>/dev/null || true
}
trap on_signal INT TERM

# Until the first service ends; a signal only interrupts the wait.
ended=""
status=0
while [[ -z "${ended:-}" ]]; do
  status=0
  wait -n -p ended "$kavrin_pid" "$zephrin_pid" || status=$?
done
result=0
if ((!stopping)); then
  name=kavrin
  if [[ "$ended" == "$zephrin_pid" ]]; then name=zephrin; fi
  echo "run.sh: $name ended by itself with status $status; see $logs/$name.log. Stopping the other service." >&2
  stopping=1
  result=1
  kill -TERM "$kavrin_pid" "$zephrin_pid" 2>/dev/null || true
fi
for p in "$kavrin_pid" "$zephrin_pid"; do
  while kill -0 "$p" 2>/dev/null; do wait "$p" || true; done
done
# Let tail show the last lines before it goes.
sleep 0.5
kill "$tail_pid" 2>/dev/null || true
wait "$tail_pid" 2>/dev/null || true
trap - EXIT
exit "$result"
