#!/bin/sh
# The cache library exports exactly the thirteen wqcache_* functions, each as the
# default version of the symbol version node NODE (and nothing else defined).
#   check_exports.sh LIBRARY NODE
set -eu
lib=$1
node=$2
expected="wqcache_cleanup wqcache_delete_dir wqcache_generate_desc wqcache_get_desc wqcache_init wqcache_open wqcache_query_status wqcache_read wqcache_read_raw_data wqcache_reference wqcache_release wqcache_write wqcache_write_raw_data"
status=0
defined=$(nm -D --defined-only "$lib")
actual=$(echo "$defined" | awk '$2 ~ /^[TDBRVWiu]$/ {sub(/@.*/, "", $3); print $3}' | sort | tr '\n' ' ' | sed 's/ $//')
if [ "$actual" != "$expected" ]; then
  echo "exported: $actual"
  echo "expected: $expected"
  status=1
fi
unversioned=$(echo "$defined" | awk -v node="$node" '$2 ~ /^[TDBRVWiu]$/ && $3 !~ ("@@" node "$") {print $3}')
if [ -n "$unversioned" ]; then
  echo "not in version node $node:" $unversioned
  status=1
fi
nodes=$(echo "$defined" | awk '$2 == "A" {print $3}' | tr '\n' ' ' | sed 's/ $//')
if [ "$nodes" != "$node" ]; then
  echo "version nodes: $nodes (expected $node)"
  status=1
fi
exit $status
