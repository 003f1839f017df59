#!/usr/bin/env bash
# The Windows flavour: cross-built with Debian's mingw-w64 (orb_conf_wqcache.dll,
# orb_conf_wqutilc.dll, wqcache.exe and the test programs, GoogleTest built from
# /usr/src/googletest) and its whole test suite run under wine, cross-process
# tests included, in a wine prefix of its own that is removed afterwards.
#   WQ_BUILD_DIR   build directory (default build-windows)
#   WQ_BUILD_TYPE  build type (default Debug)
#   WQ_JOBS        parallel build jobs and tests (default: the number of processors)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${WQ_BUILD_DIR:-$top/build-windows}
type=${WQ_BUILD_TYPE:-Debug}
jobs=${WQ_JOBS:-$(nproc 2>/dev/null || echo 2)}

# The 64-bit half of mingw-w64 (posix threads), wine, and GoogleTest's sources.
"$top/scripts/install-packages" cmake make g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 \
  mingw-w64-x86-64-dev wine wine64 googletest

# A fresh 64-bit prefix in a temporary folder; no Mono or Gecko, which nothing needs.
# Wine keeps its server's directory under TMPDIR: that goes into the folder too.
work=$(mktemp -d "${TMPDIR:-/tmp}/wqcache-wine.XXXXXX")
export WINEPREFIX=$work/prefix WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export TMPDIR=$work/tmp
mkdir -p "$WINEPREFIX" "$TMPDIR"
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
# One server and the prefix's services, started before any test and with their
# output going nowhere: otherwise the first test would start them, and its output
# pipe would stay open behind them until the last test had ended.
wineserver -p >/dev/null 2>&1 </dev/null
timeout 600 wineboot --init >/dev/null 2>&1 </dev/null

# The build runs wine too: the tests are listed by running the test programs.
cmake -S "$top" -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-w64-x86_64.cmake" -DCMAKE_BUILD_TYPE="$type"
cmake --build "$dir" -j "$jobs"
# A failed test runs once more: under load wine now and then fails to start a
# process (the test program itself, or a helper it starts), and the suite starts
# thousands. A test that fails twice fails the run, and so does one that needed
# its rerun in the previous run too (the build directory remembers which did).
status=0
ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 300 || status=$?
failed_log=$dir/Testing/Temporary/LastTestsFailed.log
history=$dir/tests-rerun-last-run.txt
reruns=()
if [ "$status" -ne 0 ] && [ -s "$failed_log" ]; then
  mapfile -t reruns < <(cut -d: -f2- "$failed_log")
  echo "== ${#reruns[@]} failed, run once more: ${reruns[*]}"
  status=0
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 300 --rerun-failed || status=$?
fi
echo "tests that needed a rerun: ${#reruns[@]}"
again=()
if [ ${#reruns[@]} -gt 0 ] && [ -f "$history" ]; then
  for t in "${reruns[@]}"; do
    grep -qxF -- "$t" "$history" && again+=("$t")
  done
fi
printf '%s\n' "${reruns[@]}" | sed '/^$/d' >"$history"
if [ ${#again[@]} -gt 0 ]; then
  echo "needed a rerun in two runs in a row: ${again[*]}"
  status=1
fi
exit "$status"
