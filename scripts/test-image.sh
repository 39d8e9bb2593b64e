#!/usr/bin/env bash
# Makes the small test image the engine tests use: a root file system holding
# Debian's static busybox, imported with `docker import` (no registry needed).
# Usage: test-image.sh [REFERENCE [MARKER [MAIN-COMMAND]]]   (default orrery-test/busybox:latest)
# With MARKER the root also holds a file /marker with that text, so that the
# image gets a layer and an id of its own. MAIN-COMMAND is the image's command
# as a JSON list, ["/bin/sleep","86400"] by default (console tests use ["/bin/sh"]).
set -euo pipefail
ref=${1:-orrery-test/busybox:latest}
marker=${2:-}
cmd=${3:-'["/bin/sleep","86400"]'}
# Test binaries running side by side make the same image at once on a new
# machine: one at a time, or a second import would move the reference to an
# image of its own while the first one's containers run.
exec 9>/tmp/orrery-test-image.lock
flock 9
if /usr/bin/docker image inspect "$ref" >/dev/null 2>&1; then exit 0; fi
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root"/bin "$root"/etc "$root"/tmp "$root"/proc "$root"/sys "$root"/dev
cp /bin/busybox "$root"/bin/busybox
for app in sh ls cat echo sleep true false ip ifconfig hostname id env ps; do
  ln -s busybox "$root/bin/$app"
done
echo "root:x:0:0:root:/:/bin/sh" > "$root"/etc/passwd
echo "root:x:0:" > "$root"/etc/group
if [[ -n "$marker" ]]; then printf '%s\n' "$marker" > "$root"/marker; fi
tar -C "$root" -cf - . | /usr/bin/docker import \
  --change "CMD $cmd" --change 'ENV PATH=/bin' - "$ref" >/dev/null
