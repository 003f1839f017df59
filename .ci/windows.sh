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
# A failed test fails the run; it is not run again. A test program that never
# started under wine is told apart by the launcher (tests/wine_launch.sh), and a
# helper that a test could not start by the test support: both are noted in the
# start-failure log, named here as such, and the tests they hit run once more
# (that is wine's fault under load, not the test's). A test that fails again,
# and one that failed without a start failure, fail the run.
export WQ_START_FAILURES=$work/start-failures.log
: >"$WQ_START_FAILURES"
failed_log=$dir/Testing/Temporary/LastTestsFailed.log
status=0
ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 300 || status=$?
failed=()
[ "$status" -ne 0 ] && [ -s "$failed_log" ] && mapfile -t failed < <(cut -d: -f2- "$failed_log")
not_started=()
real=()
for t in "${failed[@]}"; do
  if cut -d' ' -f1 "$WQ_START_FAILURES" | grep -qxF -- "$t:"; then
    not_started+=("$t")
  else
    real+=("$t")
  fi
done
if [ -s "$WQ_START_FAILURES" ]; then
  echo "== start failures (a process that never ran, not a failed test):"
  sed 's/^/   /' "$WQ_START_FAILURES"
fi
echo "tests failed: ${#real[@]}${real[*]:+ (${real[*]})}"
echo "tests hit by a start failure: ${#not_started[@]}${not_started[*]:+ (${not_started[*]})}"
if [ ${#real[@]} -gt 0 ]; then
  exit 1
fi
if [ ${#not_started[@]} -gt 0 ]; then
  echo "== run once more: ${not_started[*]}"
  : >"$WQ_START_FAILURES"
  status=0
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 300 --rerun-failed || status=$?
  [ -s "$WQ_START_FAILURES" ] && sed 's/^/   start failure again: /' "$WQ_START_FAILURES"
  echo "tests rerun after a start failure: ${#not_started[@]}"
  exit "$status"
fi
[ "$status" -eq 0 ] || echo "ctest failed without a failed test (exit status $status)"
exit "$status"
