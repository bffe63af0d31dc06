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
# The library also keeps state from one file to the next, so some files fault only after
# others: that target runs in spells of at most a minute, and a corpus file that faults is
# taken out of the working corpus (all of it when the faulting file cannot be told).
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
# The targets' scratch files (a crashing process leaves its own behind) go to one directory,
# removed at the end.
scratch_parent=/dev/shm
[ -d "$scratch_parent" ] || scratch_parent=${TMPDIR:-/tmp}
HAZEVIEW_FUZZ_SCRATCH=$(mktemp -d "$scratch_parent/hazeview-fuzz-run-XXXXXX")
export HAZEVIEW_FUZZ_SCRATCH
trap 'rm -rf "$HAZEVIEW_FUZZ_SCRATCH"' EXIT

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

# Reads the report of one crashed or hung run and prints "library" when the first frame that
# lies either in the HDF4 library (libdf, libmfhdf) or in a source file of this repository
# is the library's, else "project"; frames of the sanitizer, the engine and the C library
# are passed over. A report without frames (an exhausted stack cannot be unwound) is placed
# by its faulting address: all of the project's code is in the fuzz program itself, whose
# place the engine prints at start ("Loaded 1 PC tables"); an address among the shared
# libraries (HDF4 and the libraries under it) counts as the library's. Two reports leave no
# address: a smashed stack caught by the stack protector, and a failed internal check of the
# sanitizer (its own records overwritten). Both mean memory written out of bounds by code
# the sanitizer does not watch; only the uninstrumented libraries carry the stack protector
# or can write out of bounds unseen (every access of the project's code is checked), so both
# count as the library's.
crash_origin() {
  awk -v root="$root/" '
    function region(hex) {  # the address above its low 40 bits, as padded hex digits
      sub(/^0x/, "", hex)
      while (length(hex) < 16) hex = "0" hex
      return substr(tolower(hex), 1, 6)
    }
    /Loaded 1 PC tables/ && program == "" {
      program = $0; sub(/.*\[/, "", program); sub(/,.*/, "", program); program = region(program)
    }
    /\*\*\* stack smashing detected \*\*\*|AddressSanitizer: CHECK failed/ { unseen = 1 }
    /ERROR: AddressSanitizer: .*\(pc 0x[0-9a-f]+/ && pc == "" {
      pc = $0; sub(/.*\(pc /, "", pc); sub(/ .*/, "", pc); pc = region(pc)
    }
    /^ *#[0-9]+ 0x[0-9a-f]+ / && origin == "" {
      if ($0 ~ /\(\/[^ ]*lib(df|mfhdf)\.so/) origin = "library"
      else if (index($0, " " root) > 0 && index($0, " " root "build") == 0) origin = "project"
    }
    END {
      if (origin == "" && pc != "" && program != "") {
        origin = (pc == program) ? "project" : "library"
      }
      if (origin == "" && unseen) origin = "library"
      print (origin == "") ? "project" : origin
    }' "$1"
}

# A granule crash that its report does not place in the library is replayed alone in a
# fresh process: the library corrupts its own state and memory unseen, so a later file can
# fault anywhere. Prints the origin of the replayed crash ("library" or "project"), or
# "state" when the input does not fault on its own (or no input was saved).
replay_origin() {
  local t=$1 input=$2
  [ -n "$input" ] && [ -f "$input" ] || { echo state; return; }
  local replay_log="$build/logs/$t.replay.log" rc=0
  ASAN_OPTIONS=$(target_asan_options "$t") "$build/bin/fuzz_$t" -runs=1 -detect_leaks=0 \
    -timeout=10 -rss_limit_mb=2048 "$input" > "$replay_log" 2>&1 || rc=$?
  if [ "$rc" -eq 0 ]; then echo state; else crash_origin "$replay_log"; fi
  rm -f "$replay_log"
}

# Longest spell of one engine process, in seconds.
target_spell() {
  case $1 in
    granule) echo 60 ;;
    *) echo "$seconds" ;;
  esac
}

# Runs one target for the whole time, restarting it after each crash inside the HDF4
# library. Writes "executions seconds library-faults state-faults finding" to
# BUILD/logs/TARGET.result.
run_target() {
  local t=$1
  local work="$build/corpus/$t" artifacts="$build/artifacts/$t" log="$build/logs/$t.log"
  local run_log="$build/logs/$t.run.log"
  rm -rf "$artifacts" "$build/logs/$t.result"
  mkdir -p "$work" "$artifacts" "$build/logs"
  : > "$log"
  local inputs=("$work" "fuzz/corpus/$t")
  [ -d "fuzz/regressions/$t" ] && inputs+=("fuzz/regressions/$t")
  local start=$SECONDS executions=0 library=0 state=0 finding=-
  while :; do
    local left=$((start + seconds - SECONDS))
    [ "$left" -gt 0 ] || break
    local spell
    spell=$(target_spell "$t")
    [ "$left" -le "$spell" ] || left=$spell
    local rc=0
    # shellcheck disable=SC2046
    ASAN_OPTIONS=$(target_asan_options "$t") "$build/bin/fuzz_$t" -max_total_time="$left" \
      -print_final_stats=1 -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$artifacts/" \
      $(target_options "$t") "${inputs[@]}" > "$run_log" 2>&1 || rc=$?
    cat "$run_log" >> "$log"
    local n
    n=$(sed -n 's/^stat::number_of_executed_units: *//p' "$run_log" | tail -1)
    executions=$((executions + ${n:-0}))
    [ "$rc" -ne 0 ] || continue  # the spell ended without a crash
    local artifact origin
    artifact=$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$run_log" | tail -1)
    origin=$(crash_origin "$run_log")
    if [ "$t" = granule ] && [ "$origin" = project ]; then
      origin=$(replay_origin "$t" "$artifact")
    fi
    case $origin in
      library) library=$((library + 1)) ;;
      state) state=$((state + 1)) ;;
      *)
        finding=${artifact:-$log}
        break
        ;;
    esac
    # A working corpus file that faults (after the files before it) would fault again at
    # every restart; crash inputs are named KIND-HASH, corpus files HASH. A fault while the
    # corpus is being loaded, with no input named, starts over from the seeds.
    if [ -n "$artifact" ]; then
      local base=${artifact##*/}
      rm -f "$work/${base#*-}"
    elif ! grep -q 'INITED' "$run_log"; then
      find "$work" -type f -delete
    fi
  done
  rm -f "$run_log"
  echo "$executions $((SECONDS - start)) $library $state $finding" > "$build/logs/$t.result"
}

for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  echo "fuzz: $t for ${seconds}s" >&2
  run_target "$t" &
done
while [ -n "$(jobs -rp)" ]; do wait -n || true; done

failed=0
printf '%-12s %12s %8s  %s\n' target executions seconds result
for t in "${targets[@]}"; do
  if [ ! -f "$build/logs/$t.result" ]; then
    printf '%-12s %12s %8s  %s\n' "$t" "?" "?" "FAILED: the run did not finish (see $build/logs)"
    failed=1
    continue
  fi
  read -r executions took library state finding < "$build/logs/$t.result"
  if [ "$finding" != - ]; then
    result="FINDING: $finding"
    failed=1
  else
    result="no finding"
  fi
  if [ "$library" -gt 0 ] || [ "$state" -gt 0 ]; then
    result="$result; HDF4 library faults: $library, and $state more only after earlier files"
    result="$result (docs/security.md; inputs in $build/artifacts/$t)"
  fi
  printf '%-12s %12s %8s  %s\n' "$t" "$executions" "$took" "$result"
done
exit $failed
