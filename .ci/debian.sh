#!/usr/bin/env bash
# Builds the Debian packages (runtime, -dev, tool) from a copy of the tree with
# dpkg-buildpackage, checks them with lintian (no error, no warning), and builds a
# program with find_package against the runtime and -dev packages alone, without
# the tool's package.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-packages" debhelper dpkg-dev fakeroot lintian cmake libssl-dev pkgconf g++
work=$(mktemp -d "${TMPDIR:-/tmp}/wqdeb.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/src"
# The tree as git knows it, without build directories.
(cd "$top" && git ls-files -z --cached --others --exclude-standard | grep -zv '^build' |
    tar --null -T - -cf -) | tar -xf - -C "$work/src"
(cd "$work/src" && dpkg-buildpackage -us -uc) >"$work/build.log" 2>&1 || { tail -50 "$work/build.log"; exit 1; }
ls "$work"/*.deb
lintian --fail-on error,warning "$work"/*.changes

root=$work/root
for p in "$work"/liborb-conf-wqcache1_*.deb "$work"/liborb-conf-wqcache-dev_*.deb; do dpkg-deb -x "$p" "$root"; done
[ ! -e "$root/usr/bin/wqcache" ] || { echo "the library's packages hold the tool" >&2; exit 1; }
mkdir "$work/app"
cat >"$work/app/CMakeLists.txt" <<'APP'
cmake_minimum_required(VERSION 3.16)
project(app LANGUAGES C)
find_package(orb_conf_wqcache 1.3 REQUIRED)
add_executable(app app.c)
target_link_libraries(app PRIVATE orb_conf_wqcache::orb_conf_wqcache)
APP
cat >"$work/app/app.c" <<'APP'
#include <orb_conf_wqcache.h>
int main(void) {
    unsigned char d[32];
    return wqcache_generate_desc("abc", 3, d) == 0 && d[0] == 0xba ? 0 : 1;
}
APP
cmake -S "$work/app" -B "$work/app-build" -DCMAKE_PREFIX_PATH="$root/usr" >/dev/null
cmake --build "$work/app-build" >/dev/null
LD_LIBRARY_PATH=$(dirname "$(find "$root" -name 'liborb_conf_wqcache.so.1' | head -1)") "$work/app-build/app"
echo "debian: packages built, lintian clean, find_package works without the tool's package"
