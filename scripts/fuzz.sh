#!/usr/bin/env bash
# Fuzzes the decoders of outside input with libFuzzer, under AddressSanitizer
# and UndefinedBehaviorSanitizer.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]
#
# SECONDS: how long each target runs (default 60). TARGET: target names as
# the folders of fuzz/ call them (common_json, kavrin_dhcp, ...); default:
# every target. JOBS: fuzzing processes per target (default: every core);
# PARALLEL: targets fuzzed side by side (default 1; PARALLEL=4 JOBS=2 keeps
# eight cores busy and takes a quarter of the time);
# BUILD_JOBS: the build's parallelism (default 4).
#
# Installs Debian's clang 16 and its libFuzzer runtime when no clang of 15 or
# later with its runtime is there, builds the targets with -DFUZZ=ON into
# build-fuzz/, and runs each in
# libFuzzer's fork mode with its dictionary (fuzz/<target>.dict) on a working
# corpus in build-fuzz/corpus/<target>/ that starts from the seeds and
# reproducers in fuzz/<target>/. Per target it prints the executions, the
# coverage of the seeds and of the corpus at the end (edges covered, "cov",
# and libFuzzer's features, "ft", both measured the same way), and every
# crash, leak, timeout and out-of-memory with the file that reproduces it.
# Reproducers are copied into fuzz/<target>/crashes/, which the normal
# build's test <target>_fuzz replays: mend the decoder, then commit them.
# The exit status is 1 when a target found something.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$top/build-fuzz
seconds=${1:-60}
[ $# -gt 0 ] && shift
jobs=${JOBS:-$(nproc)}
parallel=${PARALLEL:-1}
[ "$parallel" != 0 ] || parallel=1
build_jobs=${BUILD_JOBS:-4}

case $seconds$parallel in
  '' | *[!0-9]*) echo "usage: $0 [SECONDS] [TARGET...]" >&2; exit 2 ;;
esac

# ---- clang and libFuzzer. The tree needs clang 15 or later (libstdc++'s
# std::source_location rests on a built-in that clang 14, Debian 12's
# default, lacks); Debian 12 has clang-16 with its runtime libclang-rt-16-dev.
fuzzer_runtime() {
  local cxx=$1 lib
  command -v "$cxx" >/dev/null || return 1
  lib=$("$cxx" -print-file-name=libclang_rt.fuzzer-x86_64.a 2>/dev/null)
  [ -f "$lib" ] || lib="$("$cxx" -print-resource-dir 2>/dev/null)/lib/linux/libclang_rt.fuzzer-x86_64.a"
  [ -f "$lib" ]
}
pick_clang() {
  local v
  for v in 19 18 17 16 15; do
    if fuzzer_runtime "clang++-$v"; then
      cc=clang-$v cxx=clang++-$v
      return 0
    fi
  done
  return 1
}
if ! pick_clang; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q >/dev/null
  apt-get install -y -q --no-install-recommends clang-16 libclang-rt-16-dev >/dev/null
  pick_clang || { echo "no clang 15 or later with its libFuzzer runtime" >&2; exit 1; }
fi

# ---- build
cmake -G Ninja -S "$top" -B "$build" -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DFUZZ=ON -DSANITIZE=address,undefined >/dev/null || exit 1
declare -A program corpus
while read -r name prog dir; do
  [ -n "$name" ] || continue
  program[$name]=$prog
  corpus[$name]=$dir
done <"$build/fuzz_targets.txt"
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  mapfile -t targets < <(printf '%s\n' "${!program[@]}" | sort)
fi
for t in "${targets[@]}"; do
  [ -n "${program[$t]:-}" ] || { echo "unknown target $t; known: ${!program[*]}" >&2; exit 2; }
done
ninja -C "$build" -j "$build_jobs" "${targets[@]/%/_fuzz}" || exit 1

# ---- run
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# "<cov> <ft>" of the inputs in the given folders, from one pass over them.
coverage() {
  local prog=$1
  shift
  "$prog" -runs=0 "$@" 2>&1 | sed -n 's/.*INITED cov: \([0-9]*\) ft: \([0-9]*\).*/\1 \2/p' | tail -1
}

# Fuzzes one target; its report goes to $build/reports/<target>.txt, its
# summary row to $build/reports/<target>.row, and its status says whether it
# found something.
fuzz_one() {
  local t=$1 prog dir work art log inputs dict seed_cov seed_ft status execs end_cov end_ft findings f kind
  prog=${program[$t]} dir=${corpus[$t]}
  work=$build/corpus/$t art=$build/artifacts/$t log=$build/logs/$t.log
  mkdir -p "$work" "$art" "$(dirname "$log")" "$dir/seeds"
  rm -f "$art"/*
  inputs=("$dir/seeds")
  [ -d "$dir/crashes" ] && inputs+=("$dir/crashes")
  dict=()
  [ -f "$top/fuzz/$t.dict" ] && dict=("-dict=$top/fuzz/$t.dict")

  read -r seed_cov seed_ft <<<"$(coverage "$prog" "${inputs[@]}")"
  echo "== $t: ${seconds}s on $jobs jobs (seeds: cov ${seed_cov:-?} ft ${seed_ft:-?})"
  (cd "$build" && "$prog" -fork="$jobs" -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 -print_final_stats=1 \
    "${dict[@]}" -artifact_prefix="$art/" "$work" "${inputs[@]}") >"$log" 2>&1
  status=$(grep -E '^#[0-9]+: cov:' "$log" | tail -1)
  execs=$(sed -n 's/^#\([0-9]*\): cov:.*/\1/p' <<<"$status")
  read -r end_cov end_ft <<<"$(coverage "$prog" "$work" "${inputs[@]}")"

  findings=()
  for f in "$art"/crash-* "$art"/leak-* "$art"/timeout-* "$art"/oom-*; do
    [ -e "$f" ] || continue
    findings+=("$f")
  done
  # A sanitizer report that the fork mode could not attach to an input.
  if [ ${#findings[@]} -eq 0 ] && grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer|UndefinedBehaviorSanitizer|libFuzzer)|runtime error:' "$log"; then
    findings+=("(report in $log)")
  fi
  echo "   executions ${execs:-?}, cov ${seed_cov:-?} -> ${end_cov:-?}, ft ${seed_ft:-?} -> ${end_ft:-?}, findings ${#findings[@]}"
  if [ ${#findings[@]} -gt 0 ]; then
    mkdir -p "$dir/crashes"
    for f in "${findings[@]}"; do
      [ -f "$f" ] || { echo "   $f"; continue; }
      kind=$(basename "$f" | cut -d- -f1)
      cp "$f" "$dir/crashes/"
      echo "   $kind: $dir/crashes/$(basename "$f")  (reproduce: $prog $dir/crashes/$(basename "$f"))"
    done
    echo "   log: $log"
  fi
  printf '%-24s %6ss %12s %7s -> %-7s %7s -> %-7s %s\n' "$t" "$seconds" "${execs:-?}" \
    "${seed_cov:-?}" "${end_cov:-?}" "${seed_ft:-?}" "${end_ft:-?}" "${#findings[@]}" >"$build/reports/$t.row"
  [ ${#findings[@]} -eq 0 ]
}

# PARALLEL targets at a time (default 1); each report is printed whole once
# its target is done.
mkdir -p "$build/reports"
found_any=0
running=()
wait_oldest() {
  local t=${running[0]}
  wait "${pid[$t]}" || found_any=1
  cat "$build/reports/$t.txt"
  running=("${running[@]:1}")
}
declare -A pid
for t in "${targets[@]}"; do
  [ ${#running[@]} -lt "$parallel" ] || wait_oldest
  fuzz_one "$t" >"$build/reports/$t.txt" 2>&1 &
  pid[$t]=$!
  running+=("$t")
done
while [ ${#running[@]} -gt 0 ]; do wait_oldest; done

echo
printf '%-24s %7s %12s %18s %18s %s\n' target time executions "cov seeds -> end" "ft seeds -> end" findings
for t in "${targets[@]}"; do cat "$build/reports/$t.row"; done
exit $found_any
