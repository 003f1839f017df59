#!/usr/bin/env bash
# The Windows zip as an integrator takes it:
#   package_win.sh BUILD_DIR SOURCE_DIR CMAKE CPACK TOOLCHAIN_FILE WINE POINTER_SIZE VERSION
# makes it with cpack, checks its layout, then builds two consumers against the
# unpacked folder, each finding the package by CMAKE_PREFIX_PATH alone: the C
# example with mingw-w64 (linking liborb_conf_wqcache.dll.a) and
# tests/msvc_client for Microsoft's ABI with clang and lld-link (linking
# orb_conf_wqcache.lib), and runs both under wine with the zip's DLLs beside
# them. A program that prints nothing did not run, and fails the test.
set -euo pipefail
build=$1 src=$2 cmake=$3 cpack=$4 toolchain=$5 wine=$6 pointer=$7 version=$8
if [ "$pointer" = 8 ]; then arch=win64 msvc_arch=x86_64; else arch=win32 msvc_arch=i686; fi
name=orb_conf_wqcache-$version-$arch

work=$(mktemp -d "${TMPDIR:-/tmp}/wq-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
(cd "$build" && "$cpack" -G ZIP -B "$work/out" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; exit 1; }
zip=$work/out/$name.zip
[ -f "$zip" ] || { echo "cpack made no $name.zip:"; ls "$work/out"; exit 1; }
mkdir "$work/unpacked"
(cd "$work/unpacked" && "$cmake" -E tar xf "$zip")
pkg=$work/unpacked/$name
[ -d "$pkg" ] || { echo "the zip has no folder $name"; exit 1; }

# Layout: everything below must be there; beyond it only the PDBs beside the
# binaries. No import library of a program, nothing of the tests.
status=0
for f in bin/orb_conf_wqcache.dll bin/orb_conf_wqutilc.dll bin/wqcache.exe \
         lib/orb_conf_wqcache.lib lib/orb_conf_wqcache.def lib/liborb_conf_wqcache.dll.a lib/liborb_conf_wqutilc.dll.a \
         include/orb_conf_wqcache.h lib/cmake/orb_conf_wqcache/orb_conf_wqcacheConfig.cmake \
         lib/cmake/orb_conf_wqcache/orb_conf_wqcacheConfigVersion.cmake lib/pkgconfig/orb_conf_wqcache.pc \
         README.md LICENSE CHANGELOG.md; do
  [ -f "$pkg/$f" ] || { echo "missing from the zip: $f"; status=1; }
done
while IFS= read -r f; do
  case $f in
    bin/orb_conf_wqcache.dll | bin/orb_conf_wqutilc.dll | bin/wqcache.exe | bin/*.pdb) ;;
    lib/orb_conf_wqcache.lib | lib/orb_conf_wqcache.def | lib/liborb_conf_wqcache.dll.a | lib/liborb_conf_wqutilc.dll.a) ;;
    include/orb_conf_wqcache.h | lib/cmake/orb_conf_wqcache/*.cmake | lib/pkgconfig/orb_conf_wqcache.pc) ;;
    README.md | LICENSE | CHANGELOG.md) ;;
    *) echo "not expected in the zip: $f"; status=1 ;;
  esac
done < <(cd "$pkg" && find . -type f | sed 's|^\./||' | sort)
[ "$status" -eq 0 ] || exit 1
echo "layout of $name.zip: as expected"

# Whether a consumer's link named the library (on its link line, or in the file
# it reads them from); the lines are read whole first, as grep -q stops early.
links() {
  local lines
  lines=$(find "$1/CMakeFiles" \( -name link.txt -o -name linkLibs.rsp \) -exec cat {} +)
  grep -qF -- "$2" <<<"$lines" && return 0
  echo "the consumer in $1 did not link $2:"
  echo "$lines"
  return 1
}
winpath() { printf 'Z:%s' "$1" | tr / '\\'; }
# Runs a consumer under wine beside the zip's DLLs; its output must hold `said`.
run_consumer() {
  local exe=$1 said=$2 dir out code=0
  dir=$(dirname "$exe")
  cp "$pkg"/bin/*.dll "$dir/"
  out=$(WQCACHE_DIR=$(winpath "$work/root-$(basename "$exe" .exe)") "$wine" "$exe" 2>&1) || code=$?
  if grep -qF "ShellExecuteEx failed" <<<"$out"; then
    # Wine did not start it (a start failure, as under load): once more.
    echo "$(basename "$exe"): wine did not start it; once more"
    code=0
    out=$(WQCACHE_DIR=$(winpath "$work/root-$(basename "$exe" .exe)") "$wine" "$exe" 2>&1) || code=$?
  fi
  echo "$out"
  if [ "$code" -ne 0 ] || ! grep -qF -- "$said" <<<"$out"; then
    echo "$(basename "$exe") under wine: exit code $code, and not \"$said\" (a program that printed nothing did not run)"
    exit 1
  fi
}

# A mingw-w64 consumer: the C example.
"$cmake" -S "$src/examples" -B "$work/mingw" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_PREFIX_PATH="$pkg" \
  -DCMAKE_BUILD_TYPE=Release >"$work/mingw.log" 2>&1 || { cat "$work/mingw.log"; exit 1; }
"$cmake" --build "$work/mingw" --target wqcache_example_c --verbose >"$work/mingw-build.log" 2>&1 ||
  { cat "$work/mingw-build.log"; exit 1; }
links "$work/mingw" "$pkg/lib/liborb_conf_wqcache.dll.a" || exit 1
run_consumer "$work/mingw/wqcache_example_c.exe" "read back: Hello from C"

# A Microsoft-ABI consumer (the package's config checks it gets orb_conf_wqcache.lib).
"$cmake" -S "$src/tests/msvc_client" -B "$work/msvc" -DCMAKE_TOOLCHAIN_FILE="$src/tests/msvc_client/clang-msvc.cmake" \
  -DWQ_MSVC_ARCH=$msvc_arch -DCMAKE_PREFIX_PATH="$pkg" -DCMAKE_BUILD_TYPE=Release >"$work/msvc.log" 2>&1 ||
  { cat "$work/msvc.log"; exit 1; }
"$cmake" --build "$work/msvc" --verbose >"$work/msvc-build.log" 2>&1 || { cat "$work/msvc-build.log"; exit 1; }
links "$work/msvc" "$pkg/lib/orb_conf_wqcache.lib" || exit 1
run_consumer "$work/msvc/wqcache_msvc_client.exe" "msvc client: ok"
