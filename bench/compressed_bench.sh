#!/usr/bin/env bash
# Times reading xz, bzip2 and zstd logs against the formats' own tools
# (xzcat, bzcat, zstdcat) on a generated log of host names (nothing to look
# up), each written to a new file, in turns, warm page cache; prints min /
# median / max of the wall and CPU seconds and of the paired ratios. Also
# times writing each format against the tool at its default level. The
# tools come from Debian's xz-utils, bzip2 and zstd.
#
# usage: bench/compressed_bench.sh [BUILD_DIR] [SIZE_MB] [RUNS]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
size_mb=${2:-256}
runs=${3:-5}
cmake --build "$build" --target trunnelvaskorp_log_path > /dev/null
tool=$build/trunnelvaskorp_log_path
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

. "$here/paired_runs.sh"

names=$work/names.log
python3 "$here/generate_log.py" "$names" $((size_mb << 20)) 300 --names
# The tool writes CR LF: the formats' tools decompress what it would have
# read, so both write the same number of lines.
clean="rm -f $work/out.log $work/cat.log"
for format in "xz xzcat .xz" "bzip2 bzcat .bz2" "zstd zstdcat .zst"; do
  set -- $format
  "$1" -c "$names" > "$work/names.log$3"
  compare "a $1 log ($size_mb MiB of host names), to a new file, against $2" \
    "$tool $work/names.log$3 $work/out.log" "$2 $work/names.log$3 > $work/cat.log" "$clean"
  cmp -s <("$2" "$work/names.log$3") "$names" || { echo "$2 does not give the log back" >&2; exit 1; }
  rm -f "$work/names.log$3"
done
for format in "xz .xz" "bzip2 .bz2" "zstd .zst"; do
  set -- $format
  compare "writing $1 ($size_mb MiB of host names), against $1 -c" \
    "$tool $names $work/out.log$2" "$1 -c $names > $work/cat.log" "rm -f $work/out.log$2 $work/cat.log"
done
