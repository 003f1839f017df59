#!/bin/sh
# The public header compiles on its own, warnings as errors, in every C standard
# from C89 and every C++ standard from C++98 to C++20, and its version macros
# give VERSION.
#   check_header.sh C_COMPILER CXX_COMPILER INCLUDE_DIR VERSION
set -eu
cc=$1
cxx=$2
inc=$3
version=$4
major=${version%%.*}
rest=${version#*.}
minor=${rest%%.*}
patch=${rest#*.}
tmp=$(mktemp -d "${TMPDIR:-/tmp}/wqheader.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
cat >"$tmp/use.c" <<EOF_SRC
#include <orb_conf_wqcache.h>
#if ORB_CONF_WQCACHE_VERSION_MAJOR != $major || ORB_CONF_WQCACHE_VERSION_MINOR != $minor || \\
    ORB_CONF_WQCACHE_VERSION_PATCH != $patch
#error "version macros do not give $version"
#endif
#if ORB_CONF_WQCACHE_VERSION != $((major * 10000 + minor * 100 + patch))
#error "ORB_CONF_WQCACHE_VERSION does not give $version"
#endif
typedef char head_is_24_bytes[sizeof(cache_head) == 24 ? 1 : -1];
typedef char desc_is_32_bytes[sizeof(WQCacheDesc) == 32 ? 1 : -1];
int use(void);
int use(void) {
    WQCacheDesc desc;
    void *h = 0;
    head_is_24_bytes *a = 0;
    desc_is_32_bytes *b = 0;
    (void)a;
    (void)b;
    if (wqcache_generate_desc("k", 1, desc.file_id) != 0) return -1;
    return wqcache_open(&desc, 0, &h) == Cache_W_Full ? 1 : 0;
}
EOF_SRC
cp "$tmp/use.c" "$tmp/use.cpp"
status=0
for std in c89 c99 c11 c17; do
  "$cc" -std=$std -pedantic -Wall -Wextra -Werror -I"$inc" -c "$tmp/use.c" -o "$tmp/use.o" || { echo "fails as $std"; status=1; }
done
for std in c++98 c++11 c++14 c++17 c++20; do
  "$cxx" -std=$std -pedantic -Wall -Wextra -Werror -I"$inc" -c "$tmp/use.cpp" -o "$tmp/use.o" || { echo "fails as $std"; status=1; }
done
[ $status -ne 0 ] || echo "header compiles as C89 to C17 and C++98 to C++20"
exit $status
