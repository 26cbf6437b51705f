#!/usr/bin/env bash
# Checks what a user installs: builds and installs the Release package as scripts/install.sh does
# (into a temporary prefix), then
#   - finds no __wrap_ name (defined or referenced) in any installed library or program (nm -D),
#     and no NORIX_TIMING_NOISE in any of them: the timing noise is test machinery;
#   - builds tests/install/wrap_probe.c against the installed package (pkg-config) with its own
#     -Wl,--wrap=pthread_mutex_lock and runs it: its wrapper sees its own calls, none of the SDK's.
#   scripts/check-install.sh [BUILD_DIR]
# BUILD_DIR defaults to ./build-release (the one scripts/install.sh uses); ccache makes a second
# build of it cheap. Exits non-zero on any finding.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$root/build-release}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
start=$(date +%s)
NORIX_BUILD_DIR=$build bash "$root/scripts/install.sh" "$prefix" >"$work/install.log" 2>&1 || {
  tail -40 "$work/install.log"; echo "check-install: the Release build or its install failed"; exit 1; }
echo "check-install: built and installed in $(( $(date +%s) - start )) s"

failed=0
elves=0
while IFS= read -r -d '' f; do
  [ "$(head -c 4 "$f" | od -An -c | tr -d ' ')" = '177ELF' ] || continue
  elves=$((elves + 1))
  if nm -D "$f" 2>/dev/null | grep -q '__wrap_'; then
    echo "check-install: ${f#"$prefix"/} has __wrap_ names:"; nm -D "$f" | grep '__wrap_' | head -20
    failed=1
  fi
  if grep -q NORIX_TIMING_NOISE "$f"; then
    echo "check-install: ${f#"$prefix"/} reads NORIX_TIMING_NOISE"
    failed=1
  fi
done < <(find "$prefix" -type f -print0)
if [ "$elves" -lt 3 ]; then
  echo "check-install: only $elves libraries and programs installed under $prefix"; failed=1
fi
echo "check-install: $elves installed libraries and programs checked with nm -D"

export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
# shellcheck disable=SC2046
cc -std=c11 -Wall -Wextra -o "$work/wrap_probe" "$root/tests/install/wrap_probe.c" \
  $(pkg-config --cflags --libs norix-sdk) -pthread -Wl,--wrap=pthread_mutex_lock
NORIX_LOG_DIR=$work/log "$work/wrap_probe" none || {
  echo "check-install: an application's own -Wl,--wrap=pthread_mutex_lock sees the SDK's lock calls"; failed=1; }
[ "$failed" = 0 ] && echo "check-install: passed"
exit "$failed"
