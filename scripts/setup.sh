#!/usr/bin/env bash
# Installs every Debian package that the build, the tests, the sanitizer and fuzz runs and the
# benchmarks need. Idempotent: when everything is already there it returns after one dpkg query.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git
  clang libclang-rt-14-dev
  libprotobuf-dev protobuf-compiler
  libjsoncpp-dev libtinyxml-dev libexpat1-dev libjpeg-dev zlib1g-dev libminizip-dev
  libasio-dev libcurl4-openssl-dev libssl-dev
  libnats-dev nats-server libcpp-httplib-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libavcodec-dev libavutil-dev libswscale-dev libavformat-dev
  libfreetype-dev libfontconfig-dev libx11-dev libxext-dev libxrender-dev libxtst-dev libxdamage-dev libasound2-dev xvfb xauth
  fonts-arphic-ukai
  xdg-utils zenity
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
