#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test suite.
#   scripts/test.sh [BUILD_DIR] [extra cmake arguments...]
# NORIX_CTEST_ARGS passes further arguments to ctest (for example "-L Base").
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
shift || true
bash "$root/scripts/build.sh" "$build" -DNORIX_TESTS=ON "$@"
jobs=${NORIX_JOBS:-$(nproc)}
cd "$build"
# shellcheck disable=SC2086
ctest --output-on-failure --no-tests=error -j "$jobs" ${NORIX_CTEST_ARGS:-}
