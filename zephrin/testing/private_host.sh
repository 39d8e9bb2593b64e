#!/bin/sh
# Runs a test program on a private copy of the host's fixed places: a network
# namespace of its own with the loopback up (port 443 and the listen ports
# are its own) and a mount namespace with a tmpfs over /var/local (the
# capture sockets and files). Everything the program starts runs inside too
# and goes away with it. Needs root, as in CI.
exec unshare --mount --net --propagation private sh -c '
  ip link set lo up && mount -t tmpfs -o mode=0755 tmpfs /var/local && exec "$0" "$@"' "$@"
