#!/usr/bin/env bash
# The Windows flavours: cross-built with Debian's mingw-w64 for x64 and for x86
# (orb_conf_wqcache.dll, orb_conf_wqutilc.dll, wqcache.exe, the import libraries
# and the test programs, GoogleTest built from /usr/src/googletest), each with its
# whole test suite run under wine (the x86 one under wine's 32-bit half), the zip
# and its consumers included, in a wine prefix of its own that is removed afterwards.
#   WQ_BUILD_DIR   build directory of the x64 flavour (default build-windows;
#                  the x86 one is the same with -x86)
#   WQ_BUILD_TYPE  build type (default Debug)
#   WQ_JOBS        parallel build jobs and tests (default: the number of processors)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${WQ_BUILD_DIR:-$top/build-windows}
type=${WQ_BUILD_TYPE:-Debug}
jobs=${WQ_JOBS:-$(nproc 2>/dev/null || echo 2)}

# Both halves of mingw-w64 (posix threads), wine with its 32-bit half (from the
# i386 architecture, added if need be), GoogleTest's sources, and clang, lld and
# llvm-dlltool for the import library and the Microsoft-ABI consumer.
if [ "$(dpkg --print-architecture 2>/dev/null)" = amd64 ] && ! grep -qx i386 <<<"$(dpkg --print-foreign-architectures)"; then
  if [ "$(id -u)" -eq 0 ]; then dpkg --add-architecture i386; else sudo dpkg --add-architecture i386; fi
fi
"$top/scripts/install-packages" cmake make g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 \
  mingw-w64-x86-64-dev g++-mingw-w64-i686-posix binutils-mingw-w64-i686 mingw-w64-i686-dev \
  wine wine64 wine32:i386 googletest clang lld llvm

# A fresh 64-bit prefix (which runs 32-bit programs too) in a temporary folder;
# no Mono or Gecko, which nothing needs. Wine keeps its server's directory under
# TMPDIR: that goes into the folder too.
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

figures=()
# suite NAME BUILD_DIR TOOLCHAIN: builds one flavour and runs its suite; its
# figures go to `figures`. (Called in a condition, where set -e does not hold:
# every step says when it fails.)
suite() {
  local name=$1 build=$2 toolchain=$3
  echo "== $name: build"
  # The build runs wine too: the tests are listed by running the test programs.
  cmake -S "$top" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$top/cmake/$toolchain" -DCMAKE_BUILD_TYPE="$type" || return 1
  cmake --build "$build" -j "$jobs" || return 1
  # Wine without the half a program needs ends with 0 and says nothing (with
  # WINEDEBUG=-all): the tool must answer with its version, or nothing ran.
  local said
  said=$(wine "$build/bin/wqcache.exe" --version 2>&1 || true)
  case $said in
    "wqcache "*) echo "$name: $said" ;;
    *) echo "$name: wqcache.exe did not run under wine (it said: '$said')"; return 1 ;;
  esac

  # A failed test fails the run; it is not run again. A test program that never
  # started under wine is told apart by the launcher (tests/wine_launch.sh), and a
  # helper that a test could not start by the test support: both are noted in the
  # start-failure log, named here as such, and the tests they hit run once more
  # (that is wine's fault under load, not the test's). So is wine killed by a
  # signal on its way out of a program that had passed its tests. A test that
  # fails again, and one that failed without such a note, fail the run.
  echo "== $name: tests"
  export WQ_START_FAILURES=$work/start-failures-$name.log
  : >"$WQ_START_FAILURES"
  local failed_log=$build/Testing/Temporary/LastTestsFailed.log log=$work/ctest-$name.log status=0
  ctest --test-dir "$build" -j "$jobs" --output-on-failure >"$log" 2>&1 || status=$?
  cat "$log"
  local failed=() not_started=() real=() t
  [ "$status" -ne 0 ] && [ -s "$failed_log" ] && mapfile -t failed < <(cut -d: -f2- "$failed_log")
  for t in "${failed[@]}"; do
    # (The names are read whole first: grep -q stops early, and pipefail would
    # count the writer's broken pipe.)
    if grep -qxF -- "$t:" <<<"$(cut -d' ' -f1 "$WQ_START_FAILURES")"; then
      not_started+=("$t")
    else
      real+=("$t")
    fi
  done
  if [ -s "$WQ_START_FAILURES" ]; then
    echo "== $name: start failures (a process that never ran, or wine dying after a passed run; not a failed test):"
    sed 's/^/   /' "$WQ_START_FAILURES"
  fi
  echo "$name: tests failed: ${#real[@]}${real[*]:+ (${real[*]})}"
  echo "$name: tests hit by a start failure: ${#not_started[@]}${not_started[*]:+ (${not_started[*]})}"
  local total skipped
  total=$(sed -n 's/.* tests failed out of \([0-9]*\)$/\1/p' "$log" | tail -1)
  skipped=$(grep -c '(Skipped)$' "$log" || true)
  if [ ${#real[@]} -gt 0 ]; then
    figures+=("$name: $((total - ${#failed[@]} - skipped)) passed, ${skipped} skipped, ${#failed[@]} failed")
    return 1
  fi
  if [ ${#not_started[@]} -gt 0 ]; then
    echo "== $name: run once more: ${not_started[*]}"
    : >"$WQ_START_FAILURES"
    status=0
    ctest --test-dir "$build" -j "$jobs" --output-on-failure --rerun-failed || status=$?
    [ -s "$WQ_START_FAILURES" ] && sed 's/^/   start failure again: /' "$WQ_START_FAILURES"
    echo "$name: tests rerun after a start failure: ${#not_started[@]}${not_started[*]:+ (${not_started[*]})}"
    if [ "$status" -ne 0 ]; then
      figures+=("$name: $((total - ${#failed[@]} - skipped)) passed, ${skipped} skipped, ${#failed[@]} failed at first")
      return "$status"
    fi
  elif [ "$status" -ne 0 ]; then
    echo "$name: ctest failed without a failed test (exit status $status)"
    return "$status"
  fi
  figures+=("$name: $((total - skipped)) passed, ${skipped} skipped, 0 failed (${#not_started[@]} rerun after a start failure)")
}

result=0
suite x64 "$dir" mingw-w64-x86_64.cmake || result=$?
if [ "$result" -eq 0 ]; then
  suite x86 "$dir-x86" mingw-w64-i686.cmake || result=$?
fi
echo
echo "== Windows suites"
printf '   %s\n' "${figures[@]}"
exit "$result"
