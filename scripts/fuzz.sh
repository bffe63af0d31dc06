#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, fuzz/) and runs each one for SECONDS seconds:
#
#   scripts/fuzz.sh SECONDS [TARGET...]      e.g. scripts/fuzz.sh 60, scripts/fuzz.sh 600 header
#
# Targets: request resolv lwpath accounting header layout granule (default: all). Each
# starts from its seeds (fuzz/corpus/TARGET) and crash regressions (fuzz/regressions/TARGET)
# and grows a working corpus in BUILD/corpus/TARGET; crash inputs land in
# BUILD/artifacts/TARGET (emptied when the target runs again) and the engine's output in
# BUILD/logs/TARGET.log.
#
# The granule target feeds mutated HDF4 files to the HDF4 library, which faults on many of
# them before the server's code gets control (docs/security.md). A crash whose faulting frame
# lies inside that library is counted and listed, and the target is restarted on its corpus
# for the rest of its time; a crash anywhere else is a finding and ends the target's run.
#
# Prints one line per target (executions, seconds, result); exits 1 when a target found a
# fault outside the HDF4 library, 2 for bad usage.
#
# Environment: HAZEVIEW_FUZZ_BUILD_DIR (default build-fuzz), FUZZ_JOBS (targets run at once,
# default 1).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

all_targets=(request resolv lwpath accounting header layout granule)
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
# The HDF4 library's process-wide tables are never freed; leaks of the project stay reported.
export LSAN_OPTIONS="suppressions=$root/fuzz/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"

scripts/setup.sh clang libclang-rt-14-dev

CC=clang CXX=clang++ cmake -S fuzz -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
build_targets=()
for t in "${targets[@]}"; do build_targets+=("fuzz_$t"); done
cmake --build "$build" -j 2 --target "${build_targets[@]}"

# Engine options per target: the longest input worth trying. The granule target's library
# also loses track of what it allocated for files it gives up on, so per-input leak checks
# are off there.
target_options() {
  case $1 in
    request) echo "-max_len=4200" ;;
    resolv | lwpath) echo "-max_len=8192" ;;
    accounting) echo "-max_len=4096" ;;
    header) echo "-max_len=5200" ;;
    layout) echo "-max_len=2048" ;;
    granule) echo "-max_len=16384 -detect_leaks=0" ;;
  esac
}

# Sanitizer options per target. For the granule target a huge allocation asked for by the
# HDF4 library fails as it would in production (a null pointer the library may handle)
# instead of ending the run.
target_asan_options() {
  local base=${ASAN_OPTIONS:-}
  case $1 in
    granule) echo "allocator_may_return_null=1${base:+:$base}" ;;
    *) echo "$base" ;;
  esac
}

# Reads the report of one crashed or hung run and prints "library" when its first frame
# outside the sanitizer, the engine, the allocator and the C library lies in the HDF4 library
# (libdf, libmfhdf), else "project". A smashed stack leaves no trace to read; in this build only the
# uninstrumented libraries carry the stack protector that reports it (the project's code has
# AddressSanitizer's checks instead), so it counts as the library's.
crash_origin() {
  awk '
    /\*\*\* stack smashing detected \*\*\*/ { print "library"; found = 1; exit }
    /^ *#[0-9]+ 0x[0-9a-f]+ / {
      fn = ($3 == "in") ? $4 : ""
      where = ($3 == "in") ? $5 : $3
      if (fn ~ /^(__sanitizer|__asan|__ubsan|__interceptor|__lsan|fuzzer::|MemcmpInterceptor)/) next
      if (fn ~ /^(__pthread|raise|abort|__libc|__GI|__stack_chk_fail|__fortify_fail|__mem|__str)/) next
      if (fn ~ /^(malloc|calloc|realloc|free)$/) next
      if (where ~ /libc\.so|libstdc\+\+|sysdeps|^(string|nptl|signal|stdlib|csu)\//) next
      print (where ~ /lib(df|mfhdf)\.so/) ? "library" : "project"; found = 1; exit
    }
    END { if (!found) print "project" }' "$1"
}

# Runs one target for the whole time, restarting it after each crash inside the HDF4
# library. Writes "executions seconds library-faults finding" to BUILD/logs/TARGET.result.
run_target() {
  local t=$1
  local work="$build/corpus/$t" artifacts="$build/artifacts/$t" log="$build/logs/$t.log"
  local run_log="$build/logs/$t.run.log"
  rm -rf "$artifacts"
  mkdir -p "$work" "$artifacts" "$build/logs"
  : > "$log"
  local inputs=("$work" "fuzz/corpus/$t")
  [ -d "fuzz/regressions/$t" ] && inputs+=("fuzz/regressions/$t")
  local start=$SECONDS executions=0 library=0 finding=-
  while :; do
    local left=$((start + seconds - SECONDS))
    [ "$left" -gt 0 ] || break
    local rc=0
    # shellcheck disable=SC2046
    ASAN_OPTIONS=$(target_asan_options "$t") "$build/bin/fuzz_$t" -max_total_time="$left" \
      -print_final_stats=1 -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$artifacts/" \
      $(target_options "$t") "${inputs[@]}" > "$run_log" 2>&1 || rc=$?
    cat "$run_log" >> "$log"
    local n
    n=$(sed -n 's/^stat::number_of_executed_units: *//p' "$run_log" | tail -1)
    executions=$((executions + ${n:-0}))
    [ "$rc" -ne 0 ] || break
    local artifact
    artifact=$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$run_log" | tail -1)
    if [ "$(crash_origin "$run_log")" = library ]; then
      library=$((library + 1))
    else
      finding=${artifact:-$log}
      break
    fi
  done
  rm -f "$run_log"
  echo "$executions $((SECONDS - start)) $library $finding" > "$build/logs/$t.result"
}

for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  echo "fuzz: $t for ${seconds}s" >&2
  run_target "$t" &
done
wait

failed=0
printf '%-12s %12s %8s  %s\n' target executions seconds result
for t in "${targets[@]}"; do
  read -r executions took library finding < "$build/logs/$t.result"
  if [ "$finding" != - ]; then
    result="FINDING: $finding"
    failed=1
  else
    result="no finding"
  fi
  if [ "$library" -gt 0 ]; then
    result="$result; $library HDF4 library faults in $build/artifacts/$t (docs/security.md)"
  fi
  printf '%-12s %12s %8s  %s\n' "$t" "$executions" "$took" "$result"
done
exit $failed
