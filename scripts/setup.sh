#!/usr/bin/env bash
# Installs every Debian package HAZEVIEW needs to build, test and run, when it is missing.
# Idempotent: runs apt-get only when a package is absent. Needs root (or sudo) for the install.
set -euo pipefail

packages=(
  g++ cmake make pkg-config
  libgtest-dev
  libhdf4-dev hdf4-tools zlib1g-dev libjpeg-dev
  libpng-dev
  procps
)
# Extra packages a caller asks for (benchmarks, fuzzing): scripts/setup.sh gdal-bin clang ...
packages+=("$@")

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "setup: installing ${missing[*]}" >&2
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
