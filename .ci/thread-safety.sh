#!/usr/bin/env bash
# Builds the library and the tool with clang's thread-safety analysis as errors:
# every rule of which lock a function needs (REQUIRES), what a member is guarded
# by (GUARDED_BY) and where a lock is taken and released is checked at compile
# time, in the library, the tool and the tests. Build only. The entry table and
# the pending list are members guarded by the index mutex, so every use of them
# is checked where the index makes it; the tests reach the index's single steps
# and its state only through the arrange and observer helpers.
#   WQ_BUILD_DIR  build directory (default build-tsa)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${WQ_BUILD_DIR:-$top/build-tsa}
jobs=$(nproc 2>/dev/null || echo 2)
CC=clang CXX=clang++ cmake -S "$top" -B "$dir" -DCMAKE_BUILD_TYPE=Debug -DWQ_BUILD_TESTS=ON \
  -DCMAKE_CXX_FLAGS="-Wthread-safety -Werror" >/dev/null
cmake --build "$dir" -j "$jobs"
