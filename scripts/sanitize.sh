#!/usr/bin/env bash
# Builds the common libraries, Zephrin and Kavrin with sanitizers and runs
# their tests (not part of scripts/test.sh: the builds and runs take long).
#
#   scripts/sanitize.sh [address|thread|both] [ctest arguments...]
#
# address: AddressSanitizer with UndefinedBehaviorSanitizer (and leak
# checks) in build-asan/; thread: ThreadSanitizer in build-tsan/; both (the
# default): one after the other. The tests of common/, zephrin/ and kavrin/
# run (ctest in those build folders), with the ctest arguments given;
# PARTS names fewer of them (e.g. PARTS=kavrin). The programs the tests
# start (zephrin, kavrin, the fake radios and stand-ins) are built the same
# way; their reports go to files under <build>/sanitizer-reports/, which are
# listed at the end, so that a report from a child process whose output a
# test only keeps in a file is not missed. The exit status is non-zero when
# a test failed or a report was written. JOBS sets the build's and ctest's
# parallelism (default 4). Kavrin's tests need what scripts/test.sh needs:
# the Docker engine, Xvfb, x11vnc, root for the network namespaces.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
which=${1:-both}
[ $# -gt 0 ] && shift
jobs=${JOBS:-4}
read -r -a parts <<<"${PARTS:-common zephrin kavrin}"
tests=("$@")

run() {
  local kind=$1 dir=$2 flags=$3 status=0
  local build=$top/$dir reports=$top/$dir/sanitizer-reports
  echo "== $kind: $build"
  cmake -G Ninja -S "$top" -B "$build" -DSANITIZE="$flags" >/dev/null || return 1
  local targets=() sub
  for sub in "${parts[@]}"; do
    case $sub in
      common | zephrin | kavrin) targets+=("$sub/all") ;;
      *) echo "unknown part: $sub (common, zephrin or kavrin)" >&2; return 2 ;;
    esac
  done
  ninja -C "$build" -j "$jobs" "${targets[@]}" || return 1
  # Tests run some programs as users of their own: they write here too.
  rm -rf "$reports" && mkdir -p "$reports" && chmod 1777 "$reports"
  export DOCKER_API_VERSION=${DOCKER_API_VERSION:-1.41}
  export ASAN_OPTIONS="log_path=$reports/asan:detect_leaks=1:strict_string_checks=1"
  export UBSAN_OPTIONS="log_path=$reports/ubsan:print_stacktrace=1"
  export TSAN_OPTIONS="log_path=$reports/tsan:second_deadlock_stack=1"
  for sub in "${parts[@]}"; do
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
