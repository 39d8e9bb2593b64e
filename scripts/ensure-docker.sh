#!/usr/bin/env bash
# Starts a Docker engine when none answers on the default socket. An engine
# that was already running is left alone (and never stopped by us).
set -euo pipefail
sock=/var/run/docker.sock
if DOCKER_HOST=unix://$sock /usr/bin/docker version --format '{{.Server.APIVersion}}' >/dev/null 2>&1; then
  exit 0
fi
echo "starting dockerd" >&2
mkdir -p /var/log
# A session of its own: the end of the job or terminal that started it (its
# Ctrl-C, its process group's end) does not take the engine and its
# containers down with it. The log keeps earlier engines' lines.
setsid nohup /usr/sbin/dockerd </dev/null >>/var/log/orrery-dockerd.log 2>&1 &
for _ in $(seq 1 120); do
  if DOCKER_HOST=unix://$sock /usr/bin/docker version >/dev/null 2>&1; then exit 0; fi
  sleep 0.5
done
echo "dockerd did not come up; see /var/log/orrery-dockerd.log" >&2
tail -20 /var/log/orrery-dockerd.log >&2 || true
exit 1
