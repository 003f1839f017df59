#!/usr/bin/env bash
# Installs the build into a temporary prefix, builds the examples against the
# installed package (CMake's find_package, then pkg-config), and runs them and
# the installed tool in temporary cache roots.
#
#   tool_examples.sh BUILD_DIR SOURCE_DIR CMAKE GENERATOR C_COMPILER CXX_COMPILER [SANITIZERS]
set -uo pipefail

build=${1:?build dir}
src=${2:?source dir}
cmake=${3:?cmake}
generator=${4:?generator}
cc=${5:?C compiler}
cxx=${6:?C++ compiler}
sanitize=${7:-}

tmp=$(mktemp -d "${TMPDIR:-/tmp}/wqexamples.XXXXXX") || exit 2
trap 'rm -rf "$tmp"' EXIT
unset WQCACHE_DIR
export HOME=$tmp/home XDG_CACHE_HOME=$tmp/xdg

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
step() {
    local what=$1
    shift
    if ! "$@" >"$tmp/log" 2>&1; then
        fail "$what"
        sed 's/^/  /' "$tmp/log" >&2
        return 1
    fi
}

prefix=$tmp/prefix
step "install into $prefix" "$cmake" --install "$build" --prefix "$prefix" || exit 1

# What the package holds.
libdir=$(dirname "$(find "$prefix" -name 'orb_conf_wqcache.pc' | head -n 1)")/..
[ -f "$prefix/include/orb_conf_wqcache.h" ] || fail "no public header"
[ -x "$prefix/bin/wqcache" ] || fail "no tool"
for doc in CHANGELOG.md README.md; do
    [ -f "$prefix/share/doc/orb_conf_wqcache/$doc" ] || fail "no $doc in share/doc/orb_conf_wqcache"
done
# The licence where packagers look for it, not among the documents.
[ -f "$prefix/share/licenses/orb_conf_wqcache/LICENSE" ] || fail "no LICENSE in share/licenses/orb_conf_wqcache"
[ ! -e "$prefix/share/doc/orb_conf_wqcache/LICENSE" ] || fail "LICENSE among the documents"
[ -f "$prefix/lib/cmake/orb_conf_wqcache/orb_conf_wqcacheToolTargets.cmake" ] ||
    [ -n "$(find "$prefix" -name orb_conf_wqcacheToolTargets.cmake)" ] || fail "no export set of the tool"
ls "$libdir"/liborb_conf_wqcache.so* >/dev/null 2>&1 || fail "no liborb_conf_wqcache"
# One public library: the utility library is linked into the cache and the tool.
! ls "$libdir"/liborb_conf_wqutilc* >/dev/null 2>&1 || fail "a utility library is installed: $(ls "$libdir"/liborb_conf_wqutilc*)"
[ "$(readelf -d "$libdir/liborb_conf_wqcache.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')" = "liborb_conf_wqcache.so.1" ] ||
    fail "SONAME: $(readelf -d "$libdir/liborb_conf_wqcache.so" | grep SONAME)"
# No run path in anything installed: the libraries are found where the system looks.
for f in "$prefix/bin/wqcache" "$libdir"/liborb_conf_wqcache.so.*; do
    if [ -f "$f" ] && [ ! -L "$f" ]; then
        ! readelf -d "$f" | grep -Eq '\((RUNPATH|RPATH)\)' || fail "run path in $f: $(readelf -d "$f" | grep -E 'RUNPATH|RPATH')"
    fi
done
# The default build installs its programs stripped, bound at start and with a
# read-only relocation table; a Debug build keeps its symbols.
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")
for f in "$prefix/bin/wqcache" "$libdir"/liborb_conf_wqcache.so.*.*; do
    [ -f "$f" ] || continue
    if [ "$build_type" != "Debug" ]; then
        ! readelf -S "$f" | grep -q '\.symtab' || fail "$f is not stripped"
        ! readelf -S "$f" | grep -q '\.debug_' || fail "$f keeps debugging sections"
    fi
    if [ -z "$sanitize" ]; then
        readelf -d "$f" | grep -Eq 'BIND_NOW|FLAGS.*NOW' || fail "$f is not linked with -z now"
        readelf -l "$f" | grep -q GNU_RELRO || fail "$f has no read-only relocations"
    fi
done
# The pkg-config file names the prefix it was installed into, and plain paths below it.
pc=$libdir/pkgconfig/orb_conf_wqcache.pc
grep -qx "prefix=$prefix" "$pc" || fail "pkg-config prefix: $(grep '^prefix=' "$pc")"
! grep -Eq '\.\.|pcfiledir' "$pc" || fail "pkg-config file with relative paths: $(cat "$pc")"
[ -f "$libdir/cmake/orb_conf_wqcache/orb_conf_wqcacheConfig.cmake" ] || fail "no CMake package config"
# Nothing but the public header is installed for callers.
[ "$(find "$prefix/include" -type f | wc -l)" -eq 1 ] || fail "headers: $(find "$prefix/include" -type f)"

flags=()
sanitize_flags=""
if [ -n "$sanitize" ]; then
    sanitize_flags="-fsanitize=$sanitize -fno-omit-frame-pointer"
    flags=(-DCMAKE_C_FLAGS="$sanitize_flags" -DCMAKE_CXX_FLAGS="$sanitize_flags"
           -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=$sanitize")
fi

# The examples through find_package(orb_conf_wqcache).
ex=$tmp/examples
step "configure the examples" "$cmake" -S "$src/examples" -B "$ex" -G "$generator" \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" "${flags[@]}" &&
    step "build the examples" "$cmake" --build "$ex"

if [ -x "$ex/wqcache_example_c" ] && [ -x "$ex/wqcache_example_cpp" ]; then
    # The root on the command line; a second run finds the object cached.
    step "C example" "$ex/wqcache_example_c" "$tmp/root-c" && grep -q "^stored 39 bytes" "$tmp/log" ||
        fail "C example: $(cat "$tmp/log")"
    step "C example, again" "$ex/wqcache_example_c" "$tmp/root-c" && grep -q "cached already" "$tmp/log" ||
        fail "C example, again: $(cat "$tmp/log")"
    # The root from WQCACHE_DIR.
    step "C++ example" env WQCACHE_DIR="$tmp/root-cpp" "$ex/wqcache_example_cpp" &&
        grep -q "read back 256 bytes, all as written" "$tmp/log" || fail "C++ example: $(cat "$tmp/log")"
    [ -f "$tmp/root-cpp/wqcache.idx" ] || fail "the C++ example did not use WQCACHE_DIR"

    # The installed tool sees what the examples stored.
    step "installed tool" "$prefix/bin/wqcache" get --root "$tmp/root-c" examples/c/greeting &&
        grep -q "^Hello from C, kept by orb_conf_wqcache.$" "$tmp/log" || fail "installed tool: $(cat "$tmp/log")"
    step "installed tool, verify" "$prefix/bin/wqcache" verify --root "$tmp/root-cpp"
else
    fail "the examples were not built"
fi

# The C example through pkg-config.
if command -v pkg-config >/dev/null 2>&1; then
    export PKG_CONFIG_PATH=$libdir/pkgconfig
    if step "pkg-config" pkg-config --cflags --libs orb_conf_wqcache; then
        pc_flags=$(pkg-config --cflags --libs orb_conf_wqcache)
        # shellcheck disable=SC2086
        step "build with pkg-config" "$cc" $sanitize_flags "$src/examples/c/store_and_read.c" $pc_flags \
            -o "$tmp/example_pc" &&
            step "run the pkg-config build" env LD_LIBRARY_PATH="$libdir" "$tmp/example_pc" "$tmp/root-pc"
        [ "$(pkg-config --modversion orb_conf_wqcache)" = "1.3.0" ] || fail "pkg-config version"
    fi
fi

# A tiny C89 program against the installed package, through pkg-config and
# through find_package: the header's version macros agree with the package's.
cat >"$tmp/tiny.c" <<'TINY'
#include <stdio.h>
#include <string.h>
#include <orb_conf_wqcache.h>

int main(void) {
    static const char expected[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    WQCacheDesc desc;
    char hex[65];
    int i;
    if (wqcache_generate_desc("abc", 3, desc.file_id) != 0) return 1;
    for (i = 0; i < 32; ++i) sprintf(hex + 2 * i, "%02x", desc.file_id[i]);
    if (strcmp(hex, expected) != 0) return 2;
    printf("%d.%d.%d %ld\n", ORB_CONF_WQCACHE_VERSION_MAJOR, ORB_CONF_WQCACHE_VERSION_MINOR,
           ORB_CONF_WQCACHE_VERSION_PATCH, (long)ORB_CONF_WQCACHE_VERSION);
    return 0;
}
TINY
version=$(sed -n 's/^Version: //p' "$pc")
IFS=. read -r major minor patch <<EOF_VERSION
$version
EOF_VERSION
want="$version $((major * 10000 + minor * 100 + patch))"
if command -v pkg-config >/dev/null 2>&1; then
    # shellcheck disable=SC2046
    step "tiny C program with pkg-config" "$cc" -std=c89 -pedantic -Wall -Wextra -Werror $sanitize_flags "$tmp/tiny.c" \
        $(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --cflags --libs orb_conf_wqcache) -o "$tmp/tiny_pc" &&
        step "run the tiny pkg-config program" env LD_LIBRARY_PATH="$libdir" "$tmp/tiny_pc" &&
        { [ "$(cat "$tmp/log")" = "$want" ] || fail "tiny pkg-config program: $(cat "$tmp/log"), expected $want"; }
fi
mkdir -p "$tmp/tiny-cmake"
cat >"$tmp/tiny-cmake/CMakeLists.txt" <<'TINY'
cmake_minimum_required(VERSION 3.16)
project(tiny LANGUAGES C)
find_package(orb_conf_wqcache 1.2 REQUIRED)
add_executable(tiny tiny.c)
set_target_properties(tiny PROPERTIES C_STANDARD 90 C_EXTENSIONS OFF)
target_compile_options(tiny PRIVATE -pedantic -Wall -Wextra -Werror)
target_link_libraries(tiny PRIVATE orb_conf_wqcache::orb_conf_wqcache)
TINY
cp "$tmp/tiny.c" "$tmp/tiny-cmake/"
step "configure the tiny program with find_package" "$cmake" -S "$tmp/tiny-cmake" -B "$tmp/tiny-build" -G "$generator" \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc" "${flags[@]}" &&
    step "build the tiny program with find_package" "$cmake" --build "$tmp/tiny-build" &&
    step "run the tiny find_package program" "$tmp/tiny-build/tiny" &&
    { [ "$(cat "$tmp/log")" = "$want" ] || fail "tiny find_package program: $(cat "$tmp/log"), expected $want"; }

# The library's components alone, as a development package without the tool
# holds them: find_package still loads, and nothing of the tool is there.
dev=$tmp/dev-prefix
step "install runtime and dev into $dev" "$cmake" --install "$build" --prefix "$dev" --component runtime &&
    step "install dev into $dev" "$cmake" --install "$build" --prefix "$dev" --component dev &&
    { [ ! -e "$dev/bin/wqcache" ] || fail "the dev component holds the tool"; } &&
    { [ -z "$(find "$dev" -name 'orb_conf_wqcacheToolTargets*')" ] || fail "the dev component holds the tool's targets"; } &&
    step "configure the tiny program against the library's components only" "$cmake" -S "$tmp/tiny-cmake" \
        -B "$tmp/tiny-build-dev" -G "$generator" -DCMAKE_PREFIX_PATH="$dev" -DCMAKE_C_COMPILER="$cc" "${flags[@]}" &&
    step "build the tiny program against the library's components only" "$cmake" --build "$tmp/tiny-build-dev" &&
    step "run it" "$tmp/tiny-build-dev/tiny" &&
    { [ "$(cat "$tmp/log")" = "$want" ] || fail "tiny program of the components: $(cat "$tmp/log"), expected $want"; }
step "install the tool component into $tmp/tool-prefix" "$cmake" --install "$build" --prefix "$tmp/tool-prefix" \
    --component tool &&
    { [ -x "$tmp/tool-prefix/bin/wqcache" ] || fail "the tool component lacks the tool"; } &&
    { [ -z "$(find "$tmp/tool-prefix" -name '*.so*' -o -name '*.h')" ] || fail "the tool component holds the library"; }

if [ "$failures" -ne 0 ]; then
    echo "tool_examples: $failures failed checks" >&2
    exit 1
fi
echo "tool_examples: ok"
