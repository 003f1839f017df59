#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer and runs each one for a bounded time from its seed
# corpus. Fails on the first crash, leak, sanitizer report or timeout.
#   WQ_BUILD_DIR     build directory (default build-fuzz)
#   WQ_FUZZ_SECONDS  time per target (default 60)
#   WQ_FUZZ_TARGETS  targets to run (default: index_load format)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${WQ_BUILD_DIR:-$top/build-fuzz}
seconds=${WQ_FUZZ_SECONDS:-60}
targets=${WQ_FUZZ_TARGETS:-index_load format}
jobs=$(nproc 2>/dev/null || echo 2)

# clang and its runtime libraries (libFuzzer, the sanitizers), when missing.
"$top/scripts/install-packages" cmake make clang libclang-rt-dev libssl-dev

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

CC=clang CXX=clang++ cmake -S "$top" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DWQ_BUILD_TESTS=OFF -DWQ_BUILD_FUZZ=ON -DWQ_SANITIZE=address,undefined,fuzzer-no-link >/dev/null
fuzz_targets=()
for t in $targets; do fuzz_targets+=("wqfuzz_$t"); done
cmake --build "$dir" -j "$jobs" --target "${fuzz_targets[@]}"

work=$(mktemp -d "${TMPDIR:-/tmp}/wqcache-fuzz-run.XXXXXX")
trap 'rm -rf "$work"' EXIT
status=0
for t in $targets; do
  echo "== fuzz $t for ${seconds}s"
  mkdir -p "$work/$t/corpus" "$dir/fuzz-artifacts/$t"
  # New inputs go to a corpus of the run's own; the seeds in the tree stay as they are.
  if ! "$dir/bin/wqfuzz_$t" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
       -artifact_prefix="$dir/fuzz-artifacts/$t/" "$work/$t/corpus" "$top/tests/fuzz/corpus/$t" \
       >"$work/$t/log" 2>&1; then
    tail -n 60 "$work/$t/log"
    echo "fuzz $t: FAILED (reproducer in $dir/fuzz-artifacts/$t/)"
    status=1
    continue
  fi
  grep -E "^(stat::number_of_executed_units|stat::peak_rss_mb|#[0-9]+.*DONE)" "$work/$t/log" || true
  echo "fuzz $t: no crash, $(ls "$work/$t/corpus" | wc -l) corpus inputs found"
done
exit $status
