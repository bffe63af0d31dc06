#!/usr/bin/env bash
# Load test over loopback (not a unit test):
#
#   scripts/load.sh [REQUESTS [CONCURRENCY]]        defaults: 1000 requests, 32 at a time
#
# Builds the server, the listener and the load client (hazeview-load), makes a site with two
# synthetic granules, a dataset table and a SERVER.USR that admits the initials LOAD, starts
# hazeview-listen on a free port of 127.0.0.1 with ORVE_LOGGING set, and sends the requests
# from the source address 127.0.0.2 (not the local host, so every request is accounted and
# logged). The mix: images of several shapes and units, and requests that fail (a bad band,
# an unknown dataset, an unparsable text, initials not in SERVER.USR). Afterwards SERVER.LOG
# must hold exactly one whole, parseable 256-byte record per request, agreeing with what its
# client received. Prints requests per second and the p50/p99 latency.
#
# Build directory: $HAZEVIEW_BUILD_DIR (default build/, configured as Release when new).
# Exit status: 0 when every reply was as expected and no record is lost or torn.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
requests=${1:-1000}
concurrency=${2:-32}
build=${HAZEVIEW_BUILD_DIR:-build}
case $build in /*) ;; *) build="$root/$build" ;; esac

scripts/setup.sh
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release > /dev/null
fi
cmake --build "$build" -j 2 --target hazeview hazeview-listen hazeview-mkgranule hazeview-load
bin="$build/bin"

# No period in the site's path: granule paths are split into their fields at periods.
site=$(mktemp -d "${TMPDIR:-/tmp}/hazeview-load-XXXXXX")
listener=
cleanup() {
  if [ -n "$listener" ] && kill -0 "$listener" 2> /dev/null; then
    kill -TERM "$listener"
    wait "$listener" || true
  fi
  rm -rf "$site"
}
trap cleanup EXIT

mkdir -p "$site/granules"
"$bin/hazeview-mkgranule" --dir "$site/granules" --name-form long-mod --day 2005123 \
  --time 1635 > /dev/null
"$bin/hazeview-mkgranule" --dir "$site/granules" --name-form long-mod --day 2005124 \
  --time 1720 --seed 3 --lat0 38 --lon0 -98 > /dev/null
printf 'N1=MODIS,N2=AEROSOL,MASK=%s/granules/MOD04*.hdf\n' "$site" > "$site/RESOLV.SRV"
printf 'LOAD\n' > "$site/SERVER.USR"

ORVE_LOGGING=1 VXPATH="$site" "$bin/hazeview-listen" --bind 127.0.0.1 --port 0 \
  --port-file "$site/listener.port" --workdir "$site" --max-clients "$concurrency" \
  2> "$site/listener.log" &
listener=$!
for _ in $(seq 100); do
  [ -s "$site/listener.port" ] && break
  kill -0 "$listener" 2> /dev/null || { cat "$site/listener.log" >&2; exit 1; }
  sleep 0.1
done
[ -s "$site/listener.port" ] || { echo "load: the listener did not start" >&2; exit 1; }
port=$(cat "$site/listener.port")

status=0
"$bin/hazeview-load" --port "$port" --source 127.0.0.2 --requests "$requests" \
  --concurrency "$concurrency" --log "$site/SERVER.LOG" || status=$?

kill -TERM "$listener"
wait "$listener" || true
listener=
if grep -q 'ended by signal' "$site/listener.log"; then
  echo "load: server processes died:" >&2
  grep 'ended by signal' "$site/listener.log" | head -5 >&2
  status=1
fi
exit $status
