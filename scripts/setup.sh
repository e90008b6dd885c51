#!/usr/bin/env bash
# Installs what building, testing, the stand-in box and the benchmarks need (Debian), and the
# packages named as arguments (scripts/cross.sh adds a cross compiler and the box tests' tools).
set -euo pipefail
packages=(cmake g++ make libgtest-dev googletest clang libclang-rt-14-dev ffmpeg curl systemd time
  xinetd man-db dpkg-dev mpv vlc-bin vlc-plugin-base nginx chromium chromium-driver python3-selenium openssl "$@")
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  # Another install on the machine holds the lock for a while: wait for it rather than fail.
  apt-get -o DPkg::Lock::Timeout=900 update -qq
  apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "${missing[@]}"
fi
