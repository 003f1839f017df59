#!/usr/bin/env bash
# The long form of the reliability suite: many processes under a small eviction
# limit, killed at random, some with a file-size limit as on a full disk, some
# stopped for less or more than the lock timeout (2 s here), some forking after
# init or leaving an unreaped child that was writing, the root removed under them,
# and the index and data files faulted between operations. Appends one line of
# figures per run to the report and prints the totals; fails on any wrong byte,
# wrong result, hang (a worker that never ends, or a call that takes longer than
# the lock timeout and a margin) or failed test. Stuck objects (records without a
# whole data file), orphaned data files, objects held for a zombie writer and a
# forked child's answered calls on its parent's handles are reported, and fail
# the run only with WQ_REL_STRICT=1. Stays within five minutes on a 2-core machine.
#   WQ_BUILD_DIR           build directory (default build-reliability)
#   WQ_BUILD_TYPE          Release (default) or Debug
#   WQ_RELIABILITY_REPORT  report file (default: reliability-report.txt in the build directory)
#   WQ_REL_STRICT          1: the figures above must be 0 as well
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
  --gtest_filter='ReliabilityStress.*:FaultsInProcess.*:Faults/IndexFaults.*:Faults/StateFileFaults.*' || status=$?

# Totals over every run of the report: "reliability NAME: key=value ..."
# (max_ keys: the largest).
strict=${WQ_REL_STRICT:-0}
awk -v strict="$strict" '
  /^reliability / {
    runs++
    for (i = 3; i <= NF; i++) {
      split($i, kv, "=")
      if (kv[1] ~ /^max_/) { if (kv[2] > sum[kv[1]]) sum[kv[1]] = kv[2] } else sum[kv[1]] += kv[2]
    }
  }
  END {
    printf "reliability totals over %d runs:", runs
    n = split("processes calls killed faults stops stopped_holding forks zombies bytes_checked " \
              "wrong_bytes wrong_results hangs lock_hangs max_call_ms stuck orphans zombie_pending " \
              "fork_child_accepted fork_second_writers stuck_by_faults orphans_by_faults " \
              "extra_workers", keys, " ")
    for (i = 1; i <= n; i++) printf " %s=%.0f", keys[i], sum[keys[i]]
    printf "\n"
    if (runs == 0 || sum["wrong_bytes"] != 0 || sum["wrong_results"] != 0 || sum["hangs"] != 0 ||
        sum["lock_hangs"] != 0) exit 1
    if (strict == "1" && (sum["stuck"] != 0 || sum["orphans"] != 0 || sum["zombie_pending"] != 0 ||
                          sum["fork_child_accepted"] != 0 || sum["fork_second_writers"] != 0)) exit 1
  }' "$report" | tee -a "$report" || status=1
echo "report: $report"
exit $status
