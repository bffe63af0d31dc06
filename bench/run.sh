#!/usr/bin/env bash
# HAZEVIEW performance benchmarks. Builds the Release configuration, prepares granules and
# site directories in a temporary directory, and measures, side by side in the same run:
#   1  the whole granule (SIZE 99999 99999, BAND=ALL, SPACE=4) against the read floor
#      (hazeview-bench-floor: open the granule and read the six datasets, nothing else), on
#      the real 10 km granule of 2001, a real 3 km granule (its product version lacks one
#      served field, so a copy gets it added) and 2030x1354 synthetic granules;
#   2  an EC 100x100 one-band cut-out against the same floor;
#   3  gdal_translate cutting the same window of the same band to a raw file;
#   4  requests per second and latency through hazeview-listen on loopback with 2 and 16
#      concurrent clients, against the bound of this machine (cores / processor time of one
#      direct server run of the same request);
#   5  the peak resident memory of the whole-granule request against the arrays it holds.
# Every pair of programs runs alternately, several times; the table shows medians (of
# processor time, user + system, and of the ratio of each adjacent pair) because shared
# machines are noisy. Wall-clock ratios are shown beside the processor-time ones.
#
#   bench/run.sh [--runs N] [--build DIR] [--keep]
#     --runs N     alternations per pair (default 7; more gives steadier medians)
#     --build DIR  build directory (default build/), configured as Release
#     --keep       keep the temporary directory with the granules and outputs
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

runs=7
build=build
keep=0
while [ $# -gt 0 ]; do
  case $1 in
    --runs) runs=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    -h|--help) sed -n '2,25p' "$0"; exit 0 ;;
    *) echo "bench/run.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
case $runs in ''|*[!0-9]*) echo "bench/run.sh: --runs takes a number" >&2; exit 2 ;; esac
[ "$runs" -ge 1 ] || runs=1
case $build in /*) ;; *) build="$root/$build" ;; esac
jobs=$(nproc 2>/dev/null || echo 2)
cores=$jobs
modis="$root/../shared/data/modis"
real10_name=MOD04_L2.A2001066.0000.004.2003078090622.hdf
real3k_name=MOD04_3K.A2015001.0400.006.2015033055728.hdf

say() { printf '== %s\n' "$*" >&2; }

say "Installing what is missing (gdal-bin for the comparison)"
if ! scripts/setup.sh gdal-bin >&2; then
  echo "bench/run.sh: could not install gdal-bin; the gdal_translate row is skipped" >&2
fi

say "Building the Release configuration in $build"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build "$build" -j "$jobs" --target hazeview hazeview-listen hazeview-mkgranule \
  hazeview-bench-floor hazeview-bench-addfield hazeview-bench-measure hazeview-bench-load >&2
bin="$build/bin"
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")

work=$(mktemp -d /tmp/hazeview-bench-XXXXXX)
listener=
cleanup() {
  if [ -n "$listener" ] && kill -0 "$listener" 2> /dev/null; then
    kill -TERM "$listener" 2> /dev/null || true
    wait "$listener" 2> /dev/null || true
  fi
  if [ "$keep" -eq 1 ]; then echo "kept $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT

# ---- granules and sites ------------------------------------------------------------------

# make_site NAME: a site directory whose dataset table maps MODIS AEROSOL to NAME/granules.
# Granule paths are split at full stops, so the temporary directory has none.
make_site() {
  mkdir -p "$work/$1/granules"
  printf 'N1=MODIS,N2=AEROSOL,MASK=%s/granules/MOD04*.hdf\n' "$work/$1" > "$work/$1/RESOLV.SRV"
}

granule_of() { ls "$work/$1"/granules/*.hdf; }

sites=()
labels=()
if [ -f "$modis/$real10_name" ]; then
  make_site real10
  ln -s "$modis/$real10_name" "$work/real10/granules/"
  sites+=(real10); labels+=("real 10 km, 2001")
fi
if [ -f "$modis/$real3k_name" ]; then
  say "Adding the missing served field to a copy of the real 3 km granule"
  make_site real3k
  cp "$modis/$real3k_name" "$work/real3k/granules/"
  chmod u+w "$work/real3k/granules/$real3k_name"
  "$bin/hazeview-bench-addfield" "$work/real3k/granules/$real3k_name" \
    Optical_Depth_Ratio_Small_Land Optical_Depth_Ratio_Small_Land_And_Ocean
  sites+=(real3k); labels+=("real 3 km, field added")
fi
say "Writing the synthetic 2030x1354 granules"
make_site synplain
"$bin/hazeview-mkgranule" --dir "$work/synplain/granules" --name-form long-mod \
  --day 2005123 --time 1635 --lines 2030 --elements 1354 --lat-step -0.009 --lon-step 0.011 \
  > /dev/null
sites+=(synplain); labels+=("synthetic, uncompressed")
make_site syndeflate
"$bin/hazeview-mkgranule" --dir "$work/syndeflate/granules" --name-form long-mod \
  --day 2005123 --time 1635 --lines 2030 --elements 1354 --lat-step -0.009 --lon-step 0.011 \
  --deflate > /dev/null
sites+=(syndeflate); labels+=("synthetic, DEFLATE")
# The cut-out, gdal_translate and listener benchmarks use the real 10 km granule, or a
# synthetic one of that size on a machine without the real granules.
if [ -f "$modis/$real10_name" ]; then
  cut_site=real10; cut_label="real 10 km, 2001"
else
  make_site small
  "$bin/hazeview-mkgranule" --dir "$work/small/granules" --name-form long-mod \
    --day 2005123 --time 1635 --deflate > /dev/null
  cut_site=small; cut_label="synthetic 203x135"
fi

# ---- running and measuring ---------------------------------------------------------------

whole_request="MODIS AEROSOL 0 AU 0 0 X 99999 99999 BAND=ALL SPACE=4"

# Each run prints "wall_us cpu_us maxrss_kb exit_status minor_faults" (hazeview-bench-measure).
floor_run() { "$bin/hazeview-bench-measure" -- "$bin/hazeview-bench-floor" "$(granule_of "$1")"; }
server_run() {
  VXPATH="$work/$1" "$bin/hazeview-bench-measure" --cwd "$work/$1" --stdout "$work/$1.out" \
    -- "$bin/hazeview" 16777343 0 0 0 0 0 "$2"
}

# pair OUT FIRST... -- SECOND...: runs the two commands alternately $runs times after one
# untimed run of each; their lines go to OUT.a and OUT.b. Fails when a run fails.
pair() {
  local out=$1; shift
  local first=() second=()
  while [ "$1" != "--" ]; do first+=("$1"); shift; done
  shift
  second=("$@")
  "${first[@]}" > /dev/null
  "${second[@]}" > /dev/null
  : > "$out.a"; : > "$out.b"
  local i
  for ((i = 0; i < runs; i++)); do
    "${first[@]}" >> "$out.a"
    "${second[@]}" >> "$out.b"
  done
  if awk '$4 != 0 { bad = 1 } END { exit !bad }' "$out.a" "$out.b"; then
    echo "bench/run.sh: a run failed ($out): $(cat "$out.a" "$out.b" | tr '\n' ' ')" >&2
    exit 1
  fi
}

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print 0; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# field FILE N: the N-th field of every line (1 wall, 2 processor time, 3 peak memory).
field() { awk -v n="$2" '{ print $n }' "$1"; }
# ratio_median OUT N: median over the runs of second/first in field N.
ratio_median() { paste -d ' ' "$1.b" "$1.a" | awk -v n="$2" '{ print $n / $(n + NF / 2) }' | median; }
ms() { awk -v us="$1" 'BEGIN { printf "%.1f", us / 1000 }'; }
fmt() { awk -v x="$1" -v d="${2:-2}" 'BEGIN { printf "%.*f", d, x }'; }
# meets VALUE OP LIMIT: "yes" or "NO".
meets() { awk -v v="$1" -v op="$2" -v l="$3" 'BEGIN { ok = (op == "<=") ? v <= l : v >= l; print ok ? "yes" : "NO" }'; }

rows=()
notes=()
row() { rows+=("$(printf '%-4s %-44s %-27s %-10s %s' "$@")"); }

# Big-endian 32-bit word N of a directory-onward image stream file (after the size word).
stream_word() { od -An -t d4 --endian=big -j $((4 + $2 * 4)) -N4 "$1" | tr -d ' '; }

# ---- 1 and 5: whole granule against the floor; peak memory ------------------------------

memory_rows=()
for i in "${!sites[@]}"; do
  site=${sites[$i]}
  label=${labels[$i]}
  say "Whole granule, $label ($runs alternations)"
  pair "$work/whole-$site" floor_run "$site" -- server_run "$site" "$whole_request"
  floor_cpu=$(field "$work/whole-$site.a" 2 | median)
  server_cpu=$(field "$work/whole-$site.b" 2 | median)
  cpu_ratio=$(ratio_median "$work/whole-$site" 2)
  wall_ratio=$(ratio_median "$work/whole-$site" 1)
  row "1" "whole granule, $label" "$(ms "$floor_cpu") ms -> $(ms "$server_cpu") ms" \
    "$(fmt "$cpu_ratio") (wall $(fmt "$wall_ratio"))" "<= 1.15  $(meets "$cpu_ratio" "<=" 1.15)"

  # The arrays a whole-granule request holds: latitude, longitude and twelve bands as
  # float32, the 7-layer int16 read buffer, and one image line (12 bands, 4 bytes, prefix).
  lines=$(stream_word "$work/$site.out" $((64 + 65)))
  elements=$(stream_word "$work/$site.out" $((64 + 66)))
  rounded=$(( (elements + 3) / 4 * 4 ))
  arrays_kb=$(( (14 * lines * elements * 4 + 7 * lines * elements * 2 + 12 * rounded * 4 + 12) / 1024 ))
  server_run "$site" "MODIS AEROSOL 0 AU 0 0 X 10 12 BAND=1 DAY=1972001" > "$work/base-$site"
  base_kb=$(field "$work/base-$site" 3)
  peak_kb=$(field "$work/whole-$site.b" 3 | median)
  memory_ratio=$(awk -v p="$peak_kb" -v b="$base_kb" -v a="$arrays_kb" 'BEGIN { print (p - b) / a }')
  memory_rows+=("$(printf '%-4s %-44s %-27s %-10s %s' "5" "peak memory, $label ${lines}x$elements" \
    "$((peak_kb / 1024)) MiB: base $((base_kb / 1024)), arrays $((arrays_kb / 1024)), floor $(( $(field "$work/whole-$site.a" 3 | median) / 1024 ))" \
    "$(fmt "$memory_ratio")" "<= 1.30  $(meets "$memory_ratio" "<=" 1.30)")")
done

# ---- 2: the cut-out against the floor ------------------------------------------------------

# The granule's middle sample, from the navigation block of a small area image there.
say "Cut-out EC 100x100, $cut_label ($runs alternations)"
server_run "$cut_site" "$whole_request" > /dev/null
mid_line=$(( $(stream_word "$work/$cut_site.out" $((64 + 65))) / 2 ))
mid_element=$(( $(stream_word "$work/$cut_site.out" $((64 + 66))) / 2 ))
server_run "$cut_site" "MODIS AEROSOL 0 AU $mid_line $mid_element X 1 4 BAND=1" > /dev/null
lat=$(od -An -t f4 --endian=big -j $((4 + 256 + 67 * 4)) -N4 "$work/$cut_site.out" | tr -d ' ')
lon=$(od -An -t f4 --endian=big -j $((4 + 256 + 68 * 4)) -N4 "$work/$cut_site.out" | tr -d ' ')
# The request's longitude is west-positive.
cut_request=$(awk -v la="$lat" -v lo="$lon" \
  'BEGIN { printf "MODIS AEROSOL 0 EC %.4f %.4f X 100 100 BAND=1 SPACE=2", la, -lo }')
pair "$work/cut" floor_run "$cut_site" -- server_run "$cut_site" "$cut_request"
floor_cpu=$(field "$work/cut.a" 2 | median)
cut_cpu=$(field "$work/cut.b" 2 | median)
cpu_ratio=$(ratio_median "$work/cut" 2)
wall_ratio=$(ratio_median "$work/cut" 1)
row "2" "cut-out EC 100x100 band 1, $cut_label" "$(ms "$floor_cpu") ms -> $(ms "$cut_cpu") ms" \
  "$(fmt "$cpu_ratio") (wall $(fmt "$wall_ratio"))" "<= 1.15  $(meets "$cpu_ratio" "<=" 1.15)"

# ---- 3: gdal_translate on the same window --------------------------------------------------

gdal=$(command -v gdal_translate || true)
if [ -n "$gdal" ]; then
  say "gdal_translate of the same window ($runs alternations)"
  # The window's upper-left sample: directory words 5 and 6 (1-based image line, element).
  server_run "$cut_site" "$cut_request" > /dev/null
  first_line=$(stream_word "$work/$cut_site.out" 5)
  first_element=$(stream_word "$work/$cut_site.out" 6)
  gdal_window="$((first_element - 1)) $((first_line - 1)) 100 100"
  # shellcheck disable=SC2206
  gdal_window_args=($gdal_window)
  gdal_source="HDF4_EOS:EOS_SWATH:\"$(granule_of "$cut_site")\":mod04:Optical_Depth_Land_And_Ocean"
  gdal_run() {
    "$bin/hazeview-bench-measure" -- "$gdal" -q -of ENVI -srcwin "${gdal_window_args[@]}" \
      "$gdal_source" "$work/gdal.raw"
  }
  pair "$work/gdal" server_run "$cut_site" "$cut_request" -- gdal_run
  gdal_cpu=$(field "$work/gdal.b" 2 | median)
  cpu_ratio=$(ratio_median "$work/gdal" 2)
  wall_ratio=$(ratio_median "$work/gdal" 1)
  row "3" "gdal_translate, same window, raw file" \
    "$(ms "$gdal_cpu") ms vs $(ms "$(field "$work/gdal.a" 2 | median)") ms" \
    "$(fmt "$cpu_ratio")x (wall $(fmt "$wall_ratio"))" ">= 4     $(meets "$cpu_ratio" ">=" 4)"
else
  row "3" "gdal_translate: not installed, skipped" "" "" ""
fi

# ---- 4: through the listener ---------------------------------------------------------------

# start_listener: starts hazeview-listen on a free loopback port under the measurer (which
# reports, once the listener stops, the processor time of the listener and of every server
# it started); sets listener and port.
start_listener() {
  rm -f "$work/listener.port"
  VXPATH="$work/$cut_site" "$bin/hazeview-bench-measure" --stdout /dev/null -- \
    "$bin/hazeview-listen" --bind 127.0.0.1 --port 0 --port-file "$work/listener.port" \
    --workdir "$work/$cut_site" --max-clients 64 > "$work/listener.cost" \
    2> "$work/listener.log" &
  listener=$!
  local _
  for _ in $(seq 100); do
    [ -s "$work/listener.port" ] && break
    sleep 0.1
  done
  if [ ! -s "$work/listener.port" ]; then
    cat "$work/listener.log" >&2
    echo "bench/run.sh: the listener did not start" >&2
    exit 1
  fi
  port=$(cat "$work/listener.port")
}

stop_listener() {
  kill -TERM "$listener" 2> /dev/null || true
  wait "$listener" 2> /dev/null || true
  listener=
}

# Processor time all processes spent so far (user, nice, system, interrupts), in clock ticks.
busy_ticks() { awk '/^cpu / { print $2 + $3 + $4 + $7 + $8 }' /proc/stat; }
ticks_per_second=$(getconf CLK_TCK)

# now_ns: a monotonic-enough clock reading for elapsed times of seconds.
now_ns() { date +%s%N; }

say "Through hazeview-listen on loopback"
# The bound: every core busy with nothing but servers, each taking the processor time of a
# direct run of the same request (benchmark 2).
bound=$(awk -v c="$cores" -v us="$cut_cpu" 'BEGIN { print c / (us / 1e6) }')
# What the machine really gives: one stream of direct server runs per core, side by side.
say "  direct servers, $cores streams side by side"
direct_stream() (
  cd "$work/$cut_site"
  export VXPATH="$work/$cut_site"
  for ((i = 0; i < runs * 6; i++)); do
    "$bin/hazeview" 16777343 0 0 0 0 0 "$cut_request" < /dev/null > /dev/null
  done
)
start_ns=$(now_ns)
for ((i = 0; i < cores; i++)); do direct_stream & done
wait
parallel_rps=$(awk -v n=$((cores * runs * 6)) -v ns=$(($(now_ns) - start_ns)) 'BEGIN { print n / (ns / 1e9) }')
notes+=("4: direct server runs, one stream per core side by side: $(fmt "$parallel_rps" 1)/s, $(fmt "$(awk -v p="$parallel_rps" -v b="$bound" 'BEGIN { print p / b }')") of the bound")
for clients in 2 16; do
  requests=$((runs * 30 * (clients > 2 ? 2 : 1)))
  say "  $clients clients, $requests requests"
  start_listener
  ticks_before=$(busy_ticks)
  "$bin/hazeview-bench-measure" --stdout "$work/load-$clients" -- "$bin/hazeview-bench-load" \
    --port "$port" --clients "$clients" --requests "$requests" "$cut_request" \
    > "$work/load-$clients.cost"
  ticks_after=$(busy_ticks)
  stop_listener
  read -r _ done _ failures _ seconds _ rps _ p50 _ p99 < "$work/load-$clients"
  fraction=$(awk -v r="$rps" -v b="$bound" 'BEGIN { print r / b }')
  spread=$(awk -v a="$p99" -v b="$p50" 'BEGIN { print a / b }')
  # Processor time per request of the listener with its servers, and of the clients,
  # against a direct server run: what the bound leaves out.
  per_request=$(awk -v n="$done" -v d="$cut_cpu" 'FNR == 1 { t += $2 } END { print t / n / d }' \
    "$work/listener.cost" "$work/load-$clients.cost")
  goal=">= 0.85  $(meets "$fraction" ">=" 0.85)"
  if [ "$clients" -eq 2 ]; then
    goal="$goal; p99/p50 $(fmt "$spread") <= 3 $(meets "$spread" "<=" 3)"
  fi
  row "4" "listener, $clients clients ($done requests, $failures failed)" \
    "$(fmt "$rps" 1)/s of $(fmt "$bound" 1)/s, p50 $(fmt "$p50" 0) p99 $(fmt "$p99" 0) ms" \
    "$(fmt "$fraction")" "$goal"
  # What other processes on the machine took meanwhile, in cores.
  others=$(awk -v b="$ticks_before" -v a="$ticks_after" -v hz="$ticks_per_second" -v s="$seconds" \
    'FNR == 1 { ours += $2 / 1e6 } END { o = ((a - b) / hz - ours) / s; print o < 0 ? 0 : o }' \
    "$work/listener.cost" "$work/load-$clients.cost")
  notes+=("4: with $clients clients: $(fmt "$(awk -v r="$rps" -v p="$parallel_rps" 'BEGIN { print r / p }')") of the side-by-side direct rate; the listener, servers and clients took $(fmt "$per_request") x the processor time of a direct run per request; other processes used $(fmt "$others" 1) of the $cores cores meanwhile")
done

# ---- the table -----------------------------------------------------------------------------

echo
echo "HAZEVIEW benchmarks: $(date -u '+%Y-%m-%d %H:%M UTC'), $cores cores, $(uname -r),"
echo "build $build_type, $runs alternations per pair; load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "Times are medians of processor time (user + system); ratios are medians of adjacent pairs."
echo
printf '%-4s %-44s %-27s %-10s %s\n' "#" "benchmark" "floor -> HAZEVIEW" "figure" "goal  met"
printf '%s\n' "${rows[@]}" "${memory_rows[@]}"
echo
printf '%s\n' "${notes[@]}"
