#!/bin/sh
# The cache DLL exports exactly the thirteen wqcache_* functions, by their plain
# names, at the ordinals of the .def file.
set -eu
objdump=$1
dll=$2
def=$3
expected=$(awk '$2 ~ /^@[0-9]+$/ {sub("@", "", $2); print $2, $1}' "$def" | sort -n)
# objdump lists "[index] name" with index = ordinal - base.
actual=$("$objdump" -p "$dll" | awk '
  /Export Address Table -- Ordinal Base/ {base = $NF}
  /^\[Ordinal\/Name Pointer\] Table/ {names = 1; next}
  names && /^[ \t]*$/ {names = 0}
  names {gsub(/[][]/, " "); print $1 + base, $2}' | sort -n)
if [ -z "$actual" ] || [ "$actual" != "$expected" ]; then
  echo "exported (ordinal name):"; echo "$actual"
  echo "expected:"; echo "$expected"
  exit 1
fi
echo "$(echo "$actual" | wc -l) exports at their ordinals"
