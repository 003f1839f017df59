#!/usr/bin/env bash
# Builds the library and the tool with clang's thread-safety analysis as errors:
# every rule of which lock a function needs (REQUIRES), what a member is guarded
# by (GUARDED_BY) and where a lock is taken and released is checked at compile
# time. Build only; the tests are not built (they call the locked operations the
# way a holder of the mutex would, without telling the analysis).
#   WQ_BUILD_DIR  build directory (default build-tsa)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${WQ_BUILD_DIR:-$top/build-tsa}
jobs=$(nproc 2>/dev/null || echo 2)
CC=clang CXX=clang++ cmake -S "$top" -B "$dir" -DCMAKE_BUILD_TYPE=Debug -DWQ_BUILD_TESTS=OFF \
  -DCMAKE_CXX_FLAGS="-Wthread-safety -Werror" >/dev/null
cmake --build "$dir" -j "$jobs"
