#!/bin/sh
# Builds liblzma, libbz2 and libzstd for the Windows program, as
# cares-for-mingw.sh builds c-ares: Debian's own source packages (xz-utils,
# bzip2, libzstd), fetched through a deb-src entry in an apt configuration of
# this script's own (the machine's sources stay as they are) and checked by
# apt against Debian's signed index, cross-compiled with mingw-w64 as static
# libraries and installed under PREFIX (include/ and lib/). Then:
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
#         -DTRUNNELVASKORP_COMPRESSION_PREFIX=PREFIX ...
# Does nothing when PREFIX already holds all three.
#
# With --machine-cache it builds them once per machine, outside any clone,
# and prints where: under /var/cache/trunnelvaskorp for root, else
# ~/.cache/trunnelvaskorp, in a folder named for the versions of the
# machine's -dev packages and of the mingw-w64 compiler. That folder is used
# again only when it and everything in it are the caller's own, hold no link,
# no one else may write to them, and every file still has the checksum it was
# installed with; otherwise it is built again.
#
# usage: cmake/compression-for-mingw.sh PREFIX
#        cmake/compression-for-mingw.sh --machine-cache
set -eu
[ $# -eq 1 ] || { echo "usage: $0 PREFIX | --machine-cache" >&2; exit 2; }

libraries="liblzma.a libbz2.a libzstd.a"
headers="lzma.h bzlib.h zstd.h"

here=$(cd "$(dirname "$0")" && pwd)
. "$here/mingw-cache.sh"

complete() {
  for file in $libraries; do [ -f "$1/lib/$file" ] || return 1; done
  for file in $headers; do [ -f "$1/include/$file" ] || return 1; done
}

# Source versions: those of the machine's -dev packages under
# --machine-cache (the Windows program then reads as the Linux one does)
# where Debian's index still has them, the newest of the index otherwise.
lzma_version=""
bz2_version=""
zstd_version=""
staging=""
if [ "$1" = "--machine-cache" ]; then
  # Standard output carries the folder alone; what the build says goes to
  # standard error.
  exec 3>&1 1>&2
  for package in liblzma-dev libbz2-dev libzstd-dev g++-mingw-w64-x86-64-posix; do
    version_of "$package" > /dev/null ||
      { echo "$0: --machine-cache needs $package installed" >&2; exit 1; }
  done
  lzma_version=$(version_of liblzma-dev)
  bz2_version=$(version_of libbz2-dev)
  zstd_version=$(version_of libzstd-dev)
  compiler=$(version_of g++-mingw-w64-x86-64-posix)
  root=$(machine_cache_root) || exit 1
  prefix=$root/compression-xz-$(safe_name "$lzma_version")-bzip2-$(safe_name "$bz2_version")-zstd-$(safe_name "$zstd_version")-mingw-$(safe_name "$compiler")
  if [ -e "$prefix" ] || [ -L "$prefix" ]; then
    if sealed_as_installed "$prefix" &&
       complete "$prefix"; then
      echo "$prefix" >&3
      exit 0
    fi
    echo "$0: $prefix is not as it was installed: building it again" >&2
    rm -rf "$prefix"
  fi
  staging=$(mktemp -d "$root/.staging-XXXXXX")
  into=$staging/ready
else
  prefix=$(realpath -m "$1")
  complete "$prefix" && exit 0
  into=$prefix
fi
work=$(mktemp -d)
trap 'rm -rf "$work" ${staging:+"$staging"}' EXIT

mkdir -p "$work/source"
apt_own_setup "$work"

# Unpacks Debian's source package and prints its folder: the version given
# where the index has it, else the newest it has (a security update of the
# machine's -dev package may be in no source index reached here; the
# versions built are written to VERSIONS). dpkg-source checks the files
# against the signed .dsc's sums.
unpack() {
  mkdir -p "$work/source/$1"
  if [ -z "$2" ] || ! (cd "$work/source/$1" && apt_own -q source "$1=$2" > "$work/source-$1.log" 2>&1); then
    [ -z "$2" ] || echo "$0: no source of $1 $2 in Debian's index: building the newest it has" >&2
    rm -rf "$work/source/$1" && mkdir -p "$work/source/$1"
    (cd "$work/source/$1" && apt_own -q source "$1" > "$work/source-$1.log" 2>&1) ||
      { cat "$work/source-$1.log" >&2; exit 1; }
  fi
  found=$(find "$work/source/$1" -mindepth 1 -maxdepth 1 -type d | head -n 1)
  [ -n "$found" ] || { echo "$0: no $1 source unpacked" >&2; exit 1; }
  sed -n "s/^Version: /$1 /p" "$work/source/$1"/*.dsc >> "$work/VERSIONS"
  echo "$found"
}

mkdir -p "$into/include" "$into/lib"
cc=x86_64-w64-mingw32-gcc-posix
ar=x86_64-w64-mingw32-ar

# liblzma: its CMake build makes the static library alone.
xz_source=$(unpack xz-utils "$lzma_version")
cmake -S "$xz_source" -B "$work/xz" -DCMAKE_TOOLCHAIN_FILE="$here/mingw-w64.cmake" \
      -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF -DCMAKE_INSTALL_PREFIX="$work/xz-install" \
      > "$work/xz-configure.log" 2>&1 || { cat "$work/xz-configure.log" >&2; exit 1; }
cmake --build "$work/xz" -j 4 --target liblzma > "$work/xz-build.log" 2>&1 ||
  { tail -n 40 "$work/xz-build.log" >&2; exit 1; }
cp "$work/xz/liblzma.a" "$into/lib/"
cp -r "$xz_source/src/liblzma/api/lzma.h" "$xz_source/src/liblzma/api/lzma" "$into/include/"

# libbz2: Debian builds it from its own Makefile; the library is these seven
# files.
bz2_source=$(unpack bzip2 "$bz2_version")
mkdir -p "$work/bz2"
for file in blocksort huffman crctable randtable compress decompress bzlib; do
  "$cc" -O2 -D_FILE_OFFSET_BITS=64 -c "$bz2_source/$file.c" -o "$work/bz2/$file.o"
done
"$ar" rcs "$into/lib/libbz2.a" "$work"/bz2/*.o
cp "$bz2_source/bzlib.h" "$into/include/"

# libzstd: its CMake build, the static library only, one thread (the
# program compresses on one).
zstd_source=$(unpack libzstd "$zstd_version")
cmake -S "$zstd_source/build/cmake" -B "$work/zstd" -DCMAKE_TOOLCHAIN_FILE="$here/mingw-w64.cmake" \
      -DCMAKE_BUILD_TYPE=Release -DZSTD_BUILD_SHARED=OFF -DZSTD_BUILD_STATIC=ON \
      -DZSTD_BUILD_PROGRAMS=OFF -DZSTD_BUILD_TESTS=OFF -DZSTD_MULTITHREAD_SUPPORT=OFF \
      -DZSTD_LEGACY_SUPPORT=OFF > "$work/zstd-configure.log" 2>&1 ||
  { cat "$work/zstd-configure.log" >&2; exit 1; }
cmake --build "$work/zstd" -j 4 --target libzstd_static > "$work/zstd-build.log" 2>&1 ||
  { tail -n 40 "$work/zstd-build.log" >&2; exit 1; }
cp "$work/zstd/lib/libzstd.a" "$into/lib/"
cp "$zstd_source/lib/zstd.h" "$zstd_source/lib/zstd_errors.h" "$zstd_source/lib/zdict.h" "$into/include/"
cp "$work/VERSIONS" "$into/"

if [ -z "$staging" ]; then
  echo "liblzma, libbz2 and libzstd for mingw-w64 installed in $prefix"
  exit 0
fi
# Checksummed, then moved into place in one rename: a run stopped half way
# leaves no folder that looks ready.
seal_into_place "$into" "$prefix"
echo "liblzma, libbz2 and libzstd for mingw-w64 built in $prefix"
echo "$prefix" >&3
