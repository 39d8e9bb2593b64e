#!/usr/bin/env bash
# Builds Zephrin and the common libraries with sanitizers and runs their
# tests (not part of scripts/test.sh: the builds and runs take long).
#
#   scripts/sanitize.sh [address|thread|both] [ctest arguments...]
#
# address: AddressSanitizer with UndefinedBehaviorSanitizer (and leak
# checks) in build-asan/; thread: ThreadSanitizer in build-tsan/; both (the
# default): one after the other. The tests of zephrin/ and common/ run
# (ctest in those build folders), with the ctest arguments given. The programs the tests start (zephrin, the fake
# radios) are built the same way; their reports go to files under
# <build>/sanitizer-reports/, which are listed at the end, so that a report
# from a child process whose output a test only keeps in a file is not
# missed. The exit status is non-zero when a test failed or a report was
# written. JOBS sets the build's and ctest's parallelism (default 4).
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
which=${1:-both}
[ $# -gt 0 ] && shift
jobs=${JOBS:-4}
tests=("$@")

run() {
  local kind=$1 dir=$2 flags=$3 status=0
  local build=$top/$dir reports=$top/$dir/sanitizer-reports
  echo "== $kind: $build"
  cmake -G Ninja -S "$top" -B "$build" -DSANITIZE="$flags" >/dev/null || return 1
  ninja -C "$build" -j "$jobs" zephrin/all common/all || return 1
  rm -rf "$reports" && mkdir -p "$reports"
  export DOCKER_API_VERSION=${DOCKER_API_VERSION:-1.41}
  export ASAN_OPTIONS="log_path=$reports/asan:detect_leaks=1:strict_string_checks=1"
  export UBSAN_OPTIONS="log_path=$reports/ubsan:print_stacktrace=1"
  export TSAN_OPTIONS="log_path=$reports/tsan:second_deadlock_stack=1"
  for sub in common zephrin; do
    (cd "$build/$sub" && ctest --output-on-failure --timeout 900 -j "$jobs" "${tests[@]}") || status=1
  done
  if compgen -G "$reports/*" >/dev/null; then
    echo "== $kind: sanitizer reports in $reports:"
    ls -l "$reports"
    status=1
  else
    echo "== $kind: no sanitizer reports"
  fi
  return $status
}

rc=0
case $which in
  address) run address build-asan address,undefined || rc=1 ;;
  thread) run thread build-tsan thread || rc=1 ;;
  both)
    run address build-asan address,undefined || rc=1
    run thread build-tsan thread || rc=1
    ;;
  *) echo "usage: $0 [address|thread|both] [ctest arguments...]" >&2; exit 2 ;;
esac
exit $rc
