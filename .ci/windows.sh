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
pkgs=(cmake make g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev wine wine64 googletest)
missing=()
for p in "${pkgs[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${missing[@]}"
fi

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
# thousands. A test that fails twice fails the run.
ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 300 --repeat until-pass:2
