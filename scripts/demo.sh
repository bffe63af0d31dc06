#!/usr/bin/env bash
# One-command demo: installs what is missing, builds, makes a small site with two days of
# synthetic aerosol granules, starts hazeview-listen on a free loopback port, fetches one
# image with hazeview-get as a PNG, prints its summary, stops the listener, and says where
# the PNG is. Build directory: $HAZEVIEW_BUILD_DIR (default build/).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${HAZEVIEW_BUILD_DIR:-build}
case $build in /*) ;; *) build="$root/$build" ;; esac
jobs=$(nproc 2>/dev/null || echo 2)

say() { printf '\n== %s\n' "$*"; }

say "Installing missing packages"
scripts/setup.sh

say "Building in $build"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build "$build" -j "$jobs" --target hazeview hazeview-listen hazeview-get hazeview-mkgranule
bin="$build/bin"

site="$build/demo"
say "Making a sample site in $site"
rm -rf "$site"
mkdir -p "$site/granules"
# Two days of granules; the dataset table maps MODIS/AEROSOL to them.
"$bin/hazeview-mkgranule" --dir "$site/granules" --name-form long-mod --day 2005123 --time 1635
"$bin/hazeview-mkgranule" --dir "$site/granules" --name-form long-mod --day 2005123 --time 1810 \
  --seed 2 --lat0 42 --lon0 -104
"$bin/hazeview-mkgranule" --dir "$site/granules" --name-form long-mod --day 2005124 --time 1720 \
  --seed 3 --lat0 38 --lon0 -98
# The mask is relative to the site (the servers' working directory): granule paths are split
# at periods to find the day and time, so they must not pass through a dotted directory name.
printf 'N1=MODIS,N2=AEROSOL,MASK=granules/MOD04*.hdf\n' > "$site/RESOLV.SRV"

say "Starting hazeview-listen on a free loopback port"
port_file="$site/listener.port"
"$bin/hazeview-listen" --bind 127.0.0.1 --port 0 --port-file "$port_file" \
  --workdir "$site" 2> "$site/listener.log" &
listener=$!
stop_listener() {
  if [ -n "${listener:-}" ] && kill -0 "$listener" 2> /dev/null; then
    kill -TERM "$listener"
    wait "$listener" || true
  fi
  listener=
}
trap stop_listener EXIT
for _ in $(seq 100); do
  [ -s "$port_file" ] && break
  kill -0 "$listener" 2> /dev/null || { cat "$site/listener.log" >&2; exit 1; }
  sleep 0.1
done
[ -s "$port_file" ] || { echo "demo: the listener did not start" >&2; exit 1; }
port=$(cat "$port_file")
echo "listening on 127.0.0.1:$port"

# 180 lines by 128 elements of aerosol optical depth (band 1, 2-byte raw values) centred on
# 32N 93W (the request's longitude is west-positive), from the first granule of day 2005123;
# missing values show grey (samples outside a granule would show black).
request='MODIS AEROSOL 0 EC 32 93 X 180 128 BAND=1 SPACE=2 UNIT=RAW DAY=2005123'
png="$site/aerosol.png"
say "hazeview-get 127.0.0.1:$port '$request' --info --png $png"
"$bin/hazeview-get" "127.0.0.1:$port" "$request" -u DEMO -p 1 --info --png "$png" \
  -o "$site/image.bin"

say "Stopping the listener"
stop_listener
cat "$site/listener.log"

say "Done"
echo "PNG:   $png"
echo "image: $site/image.bin (as received, directory onward)"
