#!/bin/sh
# Every test has a short, stable name that `ctest -R` can select: no parameter
# printed as bytes, no spaces, no parameterised case known only by its index.
set -eu
ctest=$1
build=$2
names=$("$ctest" --test-dir "$build" -N | sed -n 's/^ *Test *#[0-9]*: //p')
[ -n "$names" ] || { echo "no tests listed"; exit 1; }
bad=$(printf '%s\n' "$names" | grep -E '[[:space:]#<>]|/[0-9]+$' || true)
if [ -n "$bad" ]; then
  echo "test names that are not short and stable:"
  printf '%s\n' "$bad"
  exit 1
fi
echo "$(printf '%s\n' "$names" | wc -l) test names, all readable"
