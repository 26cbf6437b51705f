#!/usr/bin/env bash
# Installs what is needed, builds the libraries in Release and installs libraries, headers,
# programs and decoder plug-ins into PREFIX (default ./dist). The build has no timing noise
# (NORIX_TIMING_NOISE is off without the tests): its libraries call the lock functions directly.
#   scripts/install.sh [PREFIX]
# NORIX_BUILD_DIR: the build tree (default ./build-release).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
prefix=$(realpath -m "${1:-$root/dist}")
build=${NORIX_BUILD_DIR:-$root/build-release}
bash "$root/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=Release \
  -DNORIX_TESTS=OFF -DNORIX_BENCH=OFF -DNORIX_TIMING_NOISE=OFF -DCMAKE_INSTALL_PREFIX="$prefix"
cmake --install "$build"
echo "installed into $prefix"
find "$prefix" -maxdepth 2 -mindepth 1 | sort
