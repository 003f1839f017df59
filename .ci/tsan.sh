#!/usr/bin/env bash
# Builds under ThreadSanitizer and runs the tests where threads of one process
# share the cache (handles referenced, read and released from several threads,
# the mutexes, the trace output) and the short form of the reliability stress.
# Fails on any data race report.
#   WQ_BUILD_DIR  build directory (default build-tsan)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${WQ_BUILD_DIR:-$top/build-tsan}
jobs=$(nproc 2>/dev/null || echo 2)

# halt_on_error: the first race ends the test as a failure.
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
WQ_BUILD_DIR=$dir WQ_BUILD_TYPE=RelWithDebInfo WQ_SANITIZE=thread "$top/scripts/build"

tests='^(ApiThreads|UtilMutex|UtilCriticalSection|UtilTrace|UtilTraceInProcess|ReliabilityStress)\.'
ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 300 -R "$tests"
