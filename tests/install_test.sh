#!/bin/sh
# The install and the manual page: `cmake --install` into a DESTDIR puts the
# program under bin/, the compressed page under share/man/man1/ and the
# copyright and changelog under share/doc/trunnelvaskorp/, and groff renders
# the page with no warning and no word split across a line end. Exit 77
# (skipped) where groff is missing, except under CI=true, where that fails.
#
# usage: install_test.sh BUILD_DIR SOURCE_DIR
set -eu
export LC_ALL=C
build=$1
source=$2
root=$(mktemp -d)
log=$(mktemp)
trap 'rm -rf "$root" "$log"' EXIT

DESTDIR=$root cmake --install "$build" --prefix /opt/tvk > "$log"
page=/opt/tvk/share/man/man1/trunnelvaskorp.1.gz
doc=/opt/tvk/share/doc/trunnelvaskorp
for file in /opt/tvk/bin/trunnelvaskorp $page $doc/copyright $doc/changelog.gz; do
  [ -f "$root$file" ] || { echo "not installed: $file"; cat "$log"; exit 1; }
done
[ -x "$root/opt/tvk/bin/trunnelvaskorp" ] || { echo "the program is not executable"; exit 1; }
[ "$("$root/opt/tvk/bin/trunnelvaskorp" --version | tr -d '\r')" = "trunnelvaskorp 1.0" ] ||
  { echo "the installed program does not say its version"; exit 1; }
installed=$(cd "$root" && find . -type f | sort | tr '\n' ' ')
[ "$installed" = "./opt/tvk/bin/trunnelvaskorp .$doc/changelog.gz .$doc/copyright .$page " ] ||
  { echo "installed more or less than the program, its page and its documents: $installed"; exit 1; }

if ! command -v groff > /dev/null; then
  echo "man page: groff is missing (Debian: groff-base)"
  [ "${CI:-}" = true ] && exit 1
  exit 77
fi
[ "$(gzip -dc "$root$page" | cksum)" = "$(cksum < "$source/doc/trunnelvaskorp.1")" ] ||
  { echo "the installed page is not the source's page"; exit 1; }
warnings=$(groff -man -Tutf8 -ww "$source/doc/trunnelvaskorp.1" 2>&1 > /dev/null)
[ -z "$warnings" ] || { echo "groff warns about the manual page:"; echo "$warnings"; exit 1; }
# No word is split across a line end (an option name or a path least of
# all): at a terminal's width and a narrow one, no line ends in a letter or
# digit and a hyphen, a hyphenation point or a minus.
hyphens="-|$(printf '\342\200\220')|$(printf '\342\210\222')"
for width in 80 60; do
  split=$(groff -man -Tutf8 -rLL=${width}n -rLT=${width}n "$source/doc/trunnelvaskorp.1" 2> /dev/null |
          grep -nE "[[:alnum:]]($hyphens)\$" || true)
  [ -z "$split" ] || { echo "the manual page splits words at width $width:"; echo "$split"; exit 1; }
done
echo "installed and rendered"
