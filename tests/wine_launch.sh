#!/bin/sh
# Runs a test program of the Windows flavour under wine, for ctest (the build's
# crosscompiling emulator): tests/wine_launch.sh WINE PROGRAM ARGS...
#
# A test that ends at once with no output at all was never run: wine did not
# get as far as the program's first instruction (with WINEDEBUG=-all, which the
# CI sets, wine says nothing about why). To tell that from a failed test, the
# test support makes the file WQ_TEST_STARTED names as the program's first act
# (tests/support/test_support.cpp). Without it, this prints what wine's exit
# code says, notes a line in the file WQ_START_FAILURES names (when set) and
# exits 125; with it, the program's own exit code passes through. The test
# programs also note there a helper of theirs that did not start.
#
# One more case is wine's, not the test's: wine itself killed by a signal after
# the program had passed all its tests and returned from main (the test support
# then writes "passed" into the file). That is noted in the same file, as wine
# dying on the way out, and exits 125 too, so that the test runs once more.
wine=$1
shift
mark=$(mktemp "${TMPDIR:-/tmp}/wq-started.XXXXXX") || exit 125
rm -f "$mark"
log=${WQ_START_FAILURES:-}
# The program sees the files through wine's drive Z:, the whole Unix tree.
winpath() { printf 'Z:%s' "$1" | tr / '\\'; }
WQ_TEST_STARTED=$(winpath "$mark")
export WQ_TEST_STARTED
if [ -n "$log" ]; then
  WQ_START_FAILURES=$(winpath "$log")
  export WQ_START_FAILURES
fi
started=$(date +%s.%N)
"$wine" "$@"
code=$?
if [ -e "$mark" ]; then
  verdict=$(cat "$mark" 2>/dev/null || true)
  rm -f "$mark"
  if [ "$code" -gt 128 ] && [ "$verdict" = passed ]; then
    why="wine was killed by signal $((code - 128)) after the program had passed its tests and returned from main"
    echo "wine failure: $why: $*"
    if [ -n "$log" ]; then
      test=$*
      for a in "$@"; do
        case $a in --gtest_filter=*) test=${a#--gtest_filter=} ;; esac
      done
      echo "$test: $why" >>"$log"
    fi
    exit 125
  fi
  exit "$code"
fi
ended=$(date +%s.%N)
# Wine passes on the low byte of the Windows status a process ended with.
case $code in
  53) why="a library it needs was not found (STATUS_DLL_NOT_FOUND, 0xC0000135)" ;;
  66) why="a library failed its initialisation (STATUS_DLL_INIT_FAILED, 0xC0000142)" ;;
  123) why="its image is not valid (STATUS_INVALID_IMAGE_FORMAT, 0xC000007B)" ;;
  5) why="it faulted before its first line (STATUS_ACCESS_VIOLATION, 0xC0000005)" ;;
  23) why="no memory for it (STATUS_NO_MEMORY, 0xC0000017)" ;;
  0) why="wine ended with 0 without running it" ;;
  *) if [ "$code" -gt 128 ]; then why="wine was killed by signal $((code - 128))"; else why="wine's exit code $code"; fi ;;
esac
secs=$(echo "$started $ended" | awk '{printf "%.2f", $2 - $1}')
echo "start failure: the program never ran under wine, after ${secs} s: $why: $*"
if [ -n "$log" ]; then
  # Named as ctest names the test: by its filter.
  test=$*
  for a in "$@"; do
    case $a in --gtest_filter=*) test=${a#--gtest_filter=} ;; esac
  done
  echo "$test: program did not start after ${secs} s: $why" >>"$log"
fi
exit 125
