#!/bin/sh
# Builds c-ares for the Windows program: Debian's own source package,
# fetched through a deb-src entry in an apt configuration of this script's
# own (the machine's sources stay as they are) and checked by apt against
# Debian's signed index, cross-compiled with mingw-w64 as a static library
# and installed under PREFIX. Then:
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
#         -DTRUNNELVASKORP_CARES_PREFIX=PREFIX
# Does nothing when PREFIX already holds it.
#
# With --machine-cache it builds the version of the machine's libc-ares-dev
# once per machine, outside any clone, and prints where: under
# /var/cache/trunnelvaskorp for root, else ~/.cache/trunnelvaskorp, in a
# folder named for that version and the mingw-w64 compiler's. A folder there
# is used again only when it, everything in it and the folder above it
# are the caller's own, hold no link and no one else may write to them,
# and when every file still has the checksum it was installed with;
# otherwise it is built again.
#
# usage: cmake/cares-for-mingw.sh PREFIX
#        cmake/cares-for-mingw.sh --machine-cache
set -eu
[ $# -eq 1 ] || { echo "usage: $0 PREFIX | --machine-cache" >&2; exit 2; }

here=$(cd "$(dirname "$0")" && pwd)
. "$here/mingw-cache.sh"

pinned=""
staging=""
if [ "$1" = "--machine-cache" ]; then
  # Standard output carries the folder alone; what the build says goes to
  # standard error.
  exec 3>&1 1>&2
  pinned=$(version_of libc-ares-dev) ||
    { echo "$0: --machine-cache builds the version of libc-ares-dev, which is not installed" >&2; exit 1; }
  compiler=$(version_of g++-mingw-w64-x86-64-posix) ||
    { echo "$0: g++-mingw-w64-x86-64-posix is not installed" >&2; exit 1; }
  root=$(machine_cache_root) || exit 1
  prefix=$root/c-ares-$(safe_name "$pinned")-mingw-$(safe_name "$compiler")
  if [ -e "$prefix" ] || [ -L "$prefix" ]; then
    if sealed_as_installed "$prefix"; then
      echo "$prefix" >&3
      exit 0
    fi
    echo "$0: $prefix is not as it was installed: building it again" >&2
    rm -rf "$prefix"
  fi
  staging=$(mktemp -d "$root/.staging-XXXXXX")
else
  prefix=$(realpath -m "$1")
  [ -f "$prefix/lib/libcares.a" ] && [ -f "$prefix/lib/cmake/c-ares/c-ares-config.cmake" ] && exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work" ${staging:+"$staging"}' EXIT

mkdir -p "$work/source"
apt_own_setup "$work"
# dpkg-source checks the files against the signed .dsc's sums as it unpacks.
if [ -n "$pinned" ]; then
  (cd "$work/source" && apt_own -q source "c-ares=$pinned") ||
    { echo "$0: Debian's index has no c-ares $pinned any more: upgrade libc-ares-dev" >&2; exit 1; }
else
  (cd "$work/source" && apt_own -q source c-ares)
fi
source_dir=$(find "$work/source" -mindepth 1 -maxdepth 1 -type d -name 'c-ares-*' | head -n 1)
[ -n "$source_dir" ] || { echo "$0: no c-ares source unpacked" >&2; exit 1; }

# INADDRSZ comes from <arpa/nameser.h> on POSIX systems, which Windows lacks.
cmake -S "$source_dir" -B "$work/build" -DCMAKE_TOOLCHAIN_FILE="$here/mingw-w64.cmake" \
      -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS=-DINADDRSZ=4 \
      -DCARES_STATIC=ON -DCARES_SHARED=OFF -DCARES_BUILD_TOOLS=OFF -DCARES_BUILD_TESTS=OFF \
      -DCMAKE_INSTALL_PREFIX="$prefix" > "$work/configure.log" ||
  { cat "$work/configure.log" >&2; exit 1; }
cmake --build "$work/build" -j 4 > "$work/build.log" || { tail -n 40 "$work/build.log" >&2; exit 1; }
if [ -z "$staging" ]; then
  cmake --install "$work/build" > /dev/null
  echo "c-ares for mingw-w64 installed in $prefix"
  exit 0
fi
# Installed whole into the staging folder, with the checksums of its files,
# then moved into place in one rename: a run stopped half way leaves no
# folder that looks ready.
DESTDIR="$staging" cmake --install "$work/build" > /dev/null
mv "$staging$prefix" "$staging/ready"
seal_into_place "$staging/ready" "$prefix"
echo "c-ares for mingw-w64 built in $prefix"
echo "$prefix" >&3
