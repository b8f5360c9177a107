#!/usr/bin/env bash
# Times the log path against cat on generated logs, in turns, warm page
# cache, and prints min / median / max of the wall and CPU seconds and the
# median of the paired ratios:
#   - the copy path (a log of host names: nothing to look up) to a new file
#     and to standard output, against `cat in > out` and `cat in | cat`;
#   - replacing an existing output of the same size, against writing the
#     same bytes to a new file and fdatasync (the durable write is the floor);
#   - a gzip log, against zcat;
#   - 256 MiB of empty lines, and one first field of 400 MiB, with their
#     peak memory.
# The log path is trunnelvaskorp_log_path: the whole program with an empty
# resolution phase.
#
# usage: bench/run_bench.sh [BUILD_DIR] [SIZE_MB] [RUNS]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
size_mb=${2:-1024}
runs=${3:-7}
cmake --build "$build" --target trunnelvaskorp_log_path > /dev/null
tool=$build/trunnelvaskorp_log_path
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

. "$here/paired_runs.sh"

names=$work/names.log
python3 "$here/generate_log.py" "$names" $((size_mb << 20)) 300 --names
cat "$names" > /dev/null

compare "copy path to a new file ($size_mb MiB of host names)" \
  "$tool $names $work/out.log" "cat $names > $work/cat.log" "rm -f $work/out.log $work/cat.log; sync"
compare "copy path to standard output" "$tool $names | cat > /dev/null" "cat $names | cat > /dev/null"

# The same bytes over an old file of the same size, against a new file
# written and synced to the disk.
cp "$names" "$work/old.log"; sync
"$tool" "$names" "$work/same.log"
compare "replacing an output of the same size" \
  "$tool $names $work/old.log" \
  "rm -f $work/new.log; dd if=$work/same.log of=$work/new.log bs=1M conv=fdatasync status=none" \
  "cp $work/same.log $work/old.log; sync"
rm -f "$work/old.log" "$work/same.log" "$work/new.log" "$work/out.log" "$work/cat.log"

gzip -6 -c "$names" > "$work/names.log.gz"
compare "a gzip log, to a new file" "$tool $work/names.log.gz $work/out.log" \
  "zcat $work/names.log.gz > $work/cat.log" "rm -f $work/out.log $work/cat.log; sync"
rm -f "$work/names.log.gz" "$work/out.log" "$work/cat.log" "$names"

odd=$work/odd.log
head -c $((256 << 20)) /dev/zero | tr '\0' '\n' > "$odd"
compare "256 MiB of empty lines" "$tool $odd $work/out.log" "cat $odd > $work/cat.log" \
  "rm -f $work/out.log $work/cat.log; sync"
{ head -c $((400 << 20)) /dev/zero | tr '\0' 'x'; echo ' - - one enormous client'; } > "$odd"
compare "one first field of 400 MiB" "$tool $odd $work/out.log" "cat $odd > $work/cat.log" \
  "rm -f $work/out.log $work/cat.log; sync"
