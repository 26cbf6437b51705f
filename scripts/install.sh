#!/usr/bin/env bash
# Installs what is needed, builds the libraries in Release and installs libraries, headers,
# programs and decoder plug-ins into PREFIX (default ./dist).
#   scripts/install.sh [PREFIX]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
prefix=$(realpath -m "${1:-$root/dist}")
bash "$root/scripts/build.sh" "$root/build-release" -DCMAKE_BUILD_TYPE=Release \
  -DNORIX_TESTS=OFF -DNORIX_BENCH=OFF -DCMAKE_INSTALL_PREFIX="$prefix"
cmake --install "$root/build-release"
echo "installed into $prefix"
find "$prefix" -maxdepth 2 -mindepth 1 | sort
