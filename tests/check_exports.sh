#!/bin/sh
# The cache library exports exactly the thirteen wqcache_* functions.
set -eu
lib=$1
expected="wqcache_cleanup wqcache_delete_dir wqcache_generate_desc wqcache_get_desc wqcache_init wqcache_open wqcache_query_status wqcache_read wqcache_read_raw_data wqcache_reference wqcache_release wqcache_write wqcache_write_raw_data"
actual=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TDBRVW]$/ {print $3}' | sort | tr '\n' ' ' | sed 's/ $//')
if [ "$actual" != "$expected" ]; then
  echo "exported: $actual"
  echo "expected: $expected"
  exit 1
fi
