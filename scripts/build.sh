#!/usr/bin/env bash
# Configures and builds the project.
#   scripts/build.sh [BUILD_DIR] [extra cmake arguments...]
# BUILD_DIR defaults to ./build. Installs the Debian packages first (quick when present).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
build=${1:-$root/build}
shift || true
cmake -S "$root" -B "$build" -G Ninja "$@"
jobs=${NORIX_JOBS:-$(nproc)}
cmake --build "$build" -j "$jobs" ${NORIX_TARGETS:+--target $NORIX_TARGETS}
