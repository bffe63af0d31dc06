#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, fuzz/) and runs each one for SECONDS seconds:
#
#   scripts/fuzz.sh SECONDS [TARGET...]      e.g. scripts/fuzz.sh 60, scripts/fuzz.sh 600 header
#
# Targets: request resolv lwpath accounting header granule (default: all). Each starts from
# its seeds (fuzz/corpus/TARGET) and crash regressions (fuzz/regressions/TARGET) and grows a
# working corpus in BUILD/corpus/TARGET; a crash input lands in BUILD/artifacts/TARGET.
# Prints one line per target (executions, seconds, result); exits 1 when a target found
# something, 2 for bad usage.
#
# Environment: HAZEVIEW_FUZZ_BUILD_DIR (default build-fuzz), FUZZ_JOBS (targets run at once,
# default 1), FUZZ_SKIP_KNOWN_LIBRARY_FAULTS=1 (a crash whose faulting frame lies inside the
# HDF4 library is reported but does not fail the run; see docs/security.md).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

all_targets=(request resolv lwpath accounting header granule)
usage() {
  echo "usage: scripts/fuzz.sh SECONDS [TARGET...]   targets: ${all_targets[*]}" >&2
  exit 2
}
[ $# -ge 1 ] || usage
seconds=$1
shift
[[ $seconds =~ ^[1-9][0-9]*$ ]] || usage
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${all_targets[@]}")
for t in "${targets[@]}"; do
  [[ " ${all_targets[*]} " == *" $t "* ]] || usage
done

build=${HAZEVIEW_FUZZ_BUILD_DIR:-build-fuzz}
case $build in /*) ;; *) build="$root/$build" ;; esac
jobs=${FUZZ_JOBS:-1}
skip_library_faults=${FUZZ_SKIP_KNOWN_LIBRARY_FAULTS:-0}

scripts/setup.sh clang libclang-rt-14-dev

CC=clang CXX=clang++ cmake -S fuzz -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
build_targets=()
for t in "${targets[@]}"; do build_targets+=("fuzz_$t"); done
cmake --build "$build" -j 2 --target "${build_targets[@]}"

# Per-target engine options: the longest input worth trying, and leak checking off for the
# granule reader, whose HDF4 library keeps allocations of files it gave up on.
target_options() {
  case $1 in
    request) echo "-max_len=4200" ;;
    resolv) echo "-max_len=8192" ;;
    lwpath) echo "-max_len=8192" ;;
    accounting) echo "-max_len=4096" ;;
    header) echo "-max_len=5200" ;;
    granule) echo "-max_len=16384 -detect_leaks=0" ;;
  esac
}

# Runs one target; its log goes to BUILD/logs/TARGET.log.
run_target() {
  local t=$1
  local work="$build/corpus/$t" artifacts="$build/artifacts/$t" log="$build/logs/$t.log"
  mkdir -p "$work" "$artifacts" "$build/logs"
  local inputs=("$work" "fuzz/corpus/$t")
  [ -d "fuzz/regressions/$t" ] && inputs+=("fuzz/regressions/$t")
  # shellcheck disable=SC2046
  "$build/bin/fuzz_$t" -max_total_time="$seconds" -print_final_stats=1 -timeout=10 \
    -rss_limit_mb=2048 -artifact_prefix="$artifacts/" $(target_options "$t") \
    "${inputs[@]}" > "$log" 2>&1
}

# A crash whose first frame of project code is preceded by a frame in libdf/libmfhdf.
library_fault() {
  grep -E '^ *#0 .* in .* (/usr/lib/.*/)?lib(df|mfhdf)\.so' "$1" > /dev/null
}

declare -A status
pids=()
names=()
for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  echo "fuzz: $t for ${seconds}s" >&2
  run_target "$t" &
  pids+=($!)
  names+=("$t")
done
for i in "${!pids[@]}"; do
  if wait "${pids[$i]}"; then status[${names[$i]}]=0; else status[${names[$i]}]=1; fi
done

failed=0
printf '%-12s %14s %8s  %s\n' target executions seconds result
for t in "${targets[@]}"; do
  log="$build/logs/$t.log"
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  took=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -1)
  result="no finding"
  if [ "${status[$t]}" -ne 0 ]; then
    artifact=$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log" | tail -1)
    if [ "$skip_library_faults" = 1 ] && library_fault "$log"; then
      result="known HDF4 library fault (not counted): ${artifact:-see $log}"
    else
      result="FINDING: ${artifact:-see $log}"
      failed=1
    fi
  fi
  printf '%-12s %14s %8s  %s\n' "$t" "${execs:-?}" "${took:-?}" "$result"
done
exit $failed
