#!/bin/sh
# The README's usage snippet (its first C block) compiles as C89 with every
# warning made an error, against the public header.
#
#   tool_readme_snippet.sh C_COMPILER SOURCE_DIR
set -u
cc=${1:?C compiler}
src=${2:?source dir}
tmp=$(mktemp -d "${TMPDIR:-/tmp}/wqreadme.XXXXXX") || exit 2
trap 'rm -rf "$tmp"' EXIT
awk '/^```c$/ { inside = 1; next } inside && /^```$/ { exit } inside { print }' "$src/README.md" >"$tmp/snippet.c"
[ -s "$tmp/snippet.c" ] || { echo "FAIL: no C block in README.md" >&2; exit 1; }
"$cc" -std=c89 -pedantic -Wall -Wextra -Werror -I"$src/include" -c "$tmp/snippet.c" -o "$tmp/snippet.o" ||
    { echo "FAIL: the README's snippet does not compile as C89:" >&2; cat -n "$tmp/snippet.c" >&2; exit 1; }
echo "README snippet: ok"
