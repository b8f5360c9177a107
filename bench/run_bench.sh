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

# "wall cpu peak_kib" of one run of a shell command line.
measure() {
  /usr/bin/time -f '%e %U %S %M' -o "$work/time" sh -c "$1" > /dev/null 2>&1
  awk '{printf "%s %.2f %s\n", $1, $2 + $3, $4}' "$work/time"
}
# "min median max" of the numbers given.
spread() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[1], a[int((NR+1)/2)], a[NR]}'; }

# Runs command A and command B in turns (after a warm-up of each); before
# each run, prepare. Prints both commands' spreads and the paired ratios.
compare() {
  local label=$1 a=$2 b=$3 prepare=${4:-true}
  local aw=() ac=() bw=() bc=() rw=() rc=() peak=0
  for ((i = -1; i < runs; i++)); do
    sh -c "$prepare"; read -r w1 c1 k < <(measure "$a")
    sh -c "$prepare"; read -r w2 c2 _ < <(measure "$b")
    ((i < 0)) && continue
    aw+=("$w1"); ac+=("$c1"); bw+=("$w2"); bc+=("$c2")
    rw+=("$(awk -v x="$w1" -v y="$w2" 'BEGIN {print x / y}')")
    rc+=("$(awk -v x="$c1" -v y="$c2" 'BEGIN {print (y > 0 ? x / y : 0)}')")
    ((k > peak)) && peak=$k
  done
  echo "$label"
  echo "  tool  wall $(spread "${aw[@]}") s, cpu $(spread "${ac[@]}") s, peak $((peak / 1024)) MiB"
  echo "  other wall $(spread "${bw[@]}") s, cpu $(spread "${bc[@]}") s"
  echo "  ratio wall $(spread "${rw[@]}"), cpu $(spread "${rc[@]}") (min median max of the pairs)"
}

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
