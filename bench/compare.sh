#!/usr/bin/env bash
# Byte-for-byte check of a changed server against a reference build: runs both on the same
# requests (every coordinate type, steps, windows partly outside the granule, every unit and
# value size, several bands, STYPE=VISR, the whole granule) over synthetic granules with
# missing values and over the real granules when they are present, and compares the image
# streams, the exit statuses and the trace files.
#   bench/compare.sh REFERENCE_HAZEVIEW NEW_HAZEVIEW [MKGRANULE]
# MKGRANULE defaults to hazeview-mkgranule beside NEW_HAZEVIEW; hazeview-bench-addfield is
# taken from beside MKGRANULE. Exit status 0 when every stream matches, 1 otherwise.
set -euo pipefail

if [ $# -lt 2 ]; then
  echo "usage: bench/compare.sh REFERENCE_HAZEVIEW NEW_HAZEVIEW [MKGRANULE]" >&2
  exit 2
fi
ref=$(realpath "$1")
new=$(realpath "$2")
mkgranule=$(realpath "${3:-$(dirname "$new")/hazeview-mkgranule}")
root=$(cd "$(dirname "$0")/.." && pwd)
modis="$root/../shared/data/modis"

work=$(mktemp -d /tmp/hazeview-compare-XXXXXX)
trap 'rm -rf "$work"' EXIT

# make_site NAME: a directory with RESOLV.SRV whose mask names the granules in NAME/granules.
make_site() {
  local name=$1
  mkdir -p "$work/$name/granules"
  printf 'N1=MODIS,N2=AEROSOL,MASK=%s/granules/MOD04*.hdf\n' "$work/$name" > "$work/$name/RESOLV.SRV"
}

sites=()
make_site holes
"$mkgranule" --dir "$work/holes/granules" --name-form long-mod --day 2005123 --time 1635 \
  --missing-geo-every 13 --hole-every 5 --seed 4 > /dev/null
sites+=(holes)
make_site odd
"$mkgranule" --dir "$work/odd/granules" --name-form long-mod --day 2005123 --time 1700 \
  --lines 50 --elements 37 --lat0 10 --lon0 170 --lat-step 0.05 --lon-step 0.3 \
  --missing-geo-every 7 --hole-every 3 --seed 9 > /dev/null
sites+=(odd)
if [ -d "$modis" ]; then
  make_site real
  ln -s "$modis"/MOD04_L2.A2001066.0000.004.2003078090622.hdf "$work/real/granules/"
  sites+=(real)
  # A real 3 km granule; its product version lacks one served field, added to a copy.
  addfield="$(dirname "$mkgranule")/hazeview-bench-addfield"
  granule3k=MOD04_3K.A2015001.0400.006.2015033055728.hdf
  if [ -x "$addfield" ] && [ -f "$modis/$granule3k" ]; then
    make_site real3k
    cp "$modis/$granule3k" "$work/real3k/granules/"
    chmod u+w "$work/real3k/granules/$granule3k"
    "$addfield" "$work/real3k/granules/$granule3k" Optical_Depth_Ratio_Small_Land \
      Optical_Depth_Ratio_Small_Land_And_Ocean
    sites+=(real3k)
  fi
fi

requests=(
  "MODIS AEROSOL 0 AU 0 0 X 99999 99999 BAND=ALL SPACE=4"
  "MODIS AEROSOL 0 AU 0 0 X 99999 99999 BAND=ALL SPACE=2 UNIT=SCAL"
  "MODIS AEROSOL 0 AU 0 0 X 99999 99999 BAND=ALL SPACE=1 UNIT=BRIT"
  "MODIS AEROSOL 0 AU -5 -7 X 20 30 BAND=1 SPACE=2 UNIT=RAW"
  "MODIS AEROSOL 0 AU 190 120 X 30 30 BAND=2 3 SPACE=4 UNIT=BRIT"
  "MODIS AEROSOL 0 AC 25 20 X 11 13 BAND=12 1 6 SPACE=2"
  "MODIS AEROSOL 0 IC 30 30 X 17 9 LMAG=-2 EMAG=-3 BAND=1 1 SPACE=4 UNIT=SCAL"
  "MODIS AEROSOL 0 IU 1 1 X 40 41 LMAG=-3 EMAG=-2 BAND=4 5 SPACE=1"
  "MODIS AEROSOL 0 AC 0 0 X 30 22 LMAG=-50 EMAG=-7 BAND=3 SPACE=4 UNIT=BRIT"
  "MODIS AEROSOL 0 IU 45 -10 X 1 1 BAND=7 SPACE=2"
  "MODIS AEROSOL 0 AU 49 0 X 1 99999 BAND=8 SPACE=4"
  "MODIS AEROSOL 0 AU 0 36 X 99999 1 BAND=9 10 11 SPACE=2 UNIT=BRIT"
  "MODIS AEROSOL 0 AU 10 10 X 8 8 BAND=1 STYPE=VISR SPACE=1 UNIT=BRIT"
  "MODIS AEROSOL 0 AU 100000 0 X 10 10 BAND=1"
  "MODIS AEROSOL 0 AU 0 0 X 99999 99999 BAND=ALL SPACE=4 TRACE=1"
)
earth=(
  "EC LAT LON X 21 33 BAND=1 SPACE=2"
  "EU LAT LON X 10 10 BAND=ALL SPACE=4 UNIT=BRIT"
  "EC LAT LON X 7 5 LMAG=-3 EMAG=-2 BAND=2 6 SPACE=1 UNIT=SCAL TRACE=2"
)

failures=0
runs=0
run_one() {
  local site=$1 request=$2 bin=$3 out=$4
  rm -f "$work/$site/trce"
  set +e
  (cd "$work/$site" && VXPATH="$work/$site" "$bin" 16777343 0 0 0 0 0 "$request" \
    < /dev/null > "$out" 2> /dev/null)
  echo $? > "$out.status"
  set -e
  if [ -f "$work/$site/trce" ]; then mv "$work/$site/trce" "$out.trce"; else : > "$out.trce"; fi
}

compare() {
  local site=$1 request=$2
  run_one "$site" "$request" "$ref" "$work/ref.bin"
  run_one "$site" "$request" "$new" "$work/new.bin"
  runs=$((runs + 1))
  local file
  for file in "" .status .trce; do
    if ! cmp -s "$work/ref.bin$file" "$work/new.bin$file"; then
      echo "DIFFERENT ($site${file:+, $file}): $request"
      failures=$((failures + 1))
      return
    fi
  done
}

# "lat lon" near granule row r, column c (the request's longitude is west-positive), from
# the navigation block of the reference server's image of a small window there.
position_of() {
  local site=$1 r=$2 c=$3
  run_one "$site" "MODIS AEROSOL 0 AU $r $c X 1 4 BAND=1" "$ref" "$work/pos.bin"
  # The navigation block holds the window's smallest latitude and longitude.
  local lat lon
  lat=$(od -An -tf4 --endian=big -j $((4 + 256 + 67 * 4)) -N4 "$work/pos.bin" | tr -d ' ')
  lon=$(od -An -tf4 --endian=big -j $((4 + 256 + 68 * 4)) -N4 "$work/pos.bin" | tr -d ' ')
  awk -v la="$lat" -v lo="$lon" 'BEGIN { printf "%.5f %.5f\n", la, -lo }'
}

for site in "${sites[@]}"; do
  for request in "${requests[@]}"; do compare "$site" "$request"; done
  for rc in "20 15" "2 2" "40 30"; do
    # shellcheck disable=SC2086
    pos=$(position_of "$site" $rc)
    for e in "${earth[@]}"; do compare "$site" "MODIS AEROSOL 0 ${e/LAT LON/$pos}"; done
  done
done

echo "compare: $runs requests, $failures different"
[ "$failures" -eq 0 ]
