#!/usr/bin/env bash
# The long form of the reliability suite: many processes under a small eviction
# limit, killed at random, some with a file-size limit as on a full disk, and the
# index and data files faulted between operations. Appends one line of figures per
# run to the report and prints the totals; fails on any wrong byte, wrong result,
# hang or failed test. Stays within ten minutes on a 2-core machine.
#   WQ_BUILD_DIR           build directory (default build-reliability)
#   WQ_BUILD_TYPE          Release (default) or Debug
#   WQ_RELIABILITY_REPORT  report file (default: reliability-report.txt in the build directory)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${WQ_BUILD_DIR:-$top/build-reliability}
type=${WQ_BUILD_TYPE:-Release}
jobs=$(nproc 2>/dev/null || echo 2)
report=${WQ_RELIABILITY_REPORT:-$dir/reliability-report.txt}

cmake -S "$top" -B "$dir" -DCMAKE_BUILD_TYPE="$type" -DWQ_SANITIZE="${WQ_SANITIZE:-}" >/dev/null
cmake --build "$dir" -j "$jobs" --target wqcache_unit_tests

mkdir -p "$(dirname "$report")"
: >"$report"
export WQ_RELIABILITY_LONG=1 WQ_RELIABILITY_REPORT=$report
status=0
timeout --signal=KILL 570 "$dir/bin/wqcache_unit_tests" \
  --gtest_filter='ReliabilityStress.*:FaultsInProcess.*:Faults/IndexFaults.*' || status=$?

# Totals over every run of the report: "reliability NAME: key=value ...".
awk '
  /^reliability / {
    runs++
    for (i = 3; i <= NF; i++) { split($i, kv, "="); sum[kv[1]] += kv[2] }
  }
  END {
    printf "reliability totals over %d runs:", runs
    n = split("processes calls killed faults bytes_checked wrong_bytes wrong_results hangs", keys, " ")
    for (i = 1; i <= n; i++) printf " %s=%.0f", keys[i], sum[keys[i]]
    printf "\n"
    if (runs == 0 || sum["wrong_bytes"] != 0 || sum["wrong_results"] != 0 || sum["hangs"] != 0) exit 1
  }' "$report" | tee -a "$report" || status=1
echo "report: $report"
exit $status
