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
# usage: cmake/cares-for-mingw.sh PREFIX
set -eu
[ $# -eq 1 ] || { echo "usage: $0 PREFIX" >&2; exit 2; }
prefix=$(realpath -m "$1")
[ -f "$prefix/lib/libcares.a" ] && [ -f "$prefix/lib/cmake/c-ares/c-ares-config.cmake" ] && exit 0
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

release=$(. /etc/os-release && echo "$VERSION_CODENAME")
mkdir -p "$work/apt/lists/partial" "$work/apt/cache/archives/partial" "$work/source"
echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian $release main" \
  > "$work/apt/sources.list"
apt_own() {
  apt-get -o Dir::Etc::SourceList="$work/apt/sources.list" -o Dir::Etc::SourceParts=/nonexistent \
          -o Dir::State::Lists="$work/apt/lists" -o Dir::Cache="$work/apt/cache" \
          -o Debug::NoLocking=1 -o APT::Sandbox::User=root "$@"
}
apt_own -q update
# dpkg-source checks the files against the signed .dsc's sums as it unpacks.
(cd "$work/source" && apt_own -q source c-ares)
source_dir=$(find "$work/source" -mindepth 1 -maxdepth 1 -type d -name 'c-ares-*' | head -n 1)
[ -n "$source_dir" ] || { echo "$0: no c-ares source unpacked" >&2; exit 1; }

# INADDRSZ comes from <arpa/nameser.h> on POSIX systems, which Windows lacks.
cmake -S "$source_dir" -B "$work/build" -DCMAKE_TOOLCHAIN_FILE="$here/mingw-w64.cmake" \
      -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS=-DINADDRSZ=4 \
      -DCARES_STATIC=ON -DCARES_SHARED=OFF -DCARES_BUILD_TOOLS=OFF -DCARES_BUILD_TESTS=OFF \
      -DCMAKE_INSTALL_PREFIX="$prefix" > "$work/configure.log" ||
  { cat "$work/configure.log" >&2; exit 1; }
cmake --build "$work/build" -j 4 > "$work/build.log" || { tail -n 40 "$work/build.log" >&2; exit 1; }
cmake --install "$work/build" > /dev/null
echo "c-ares for mingw-w64 installed in $prefix"
