#!/usr/bin/env bash
# Times the log path against `cat in > out` on one large generated log, in
# turns, and reports the minimum, median and maximum times, the median
# ratio and the peak resident memory against the input's size. The log path is timed with trunnelvaskorp_log_path,
# the whole program with an empty resolution phase; the real tool is then run
# once to show what the lookups' fixed pacing (10 ms a start, 100 ms polls)
# adds. That run happens in a private network namespace with no interface up,
# so every lookup fails at once and no query leaves the machine.
#
# usage: bench/run_bench.sh [BUILD_DIR] [SIZE_MB] [DISTINCT] [RUNS]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
size_mb=${2:-1024}
distinct=${3:-300}
runs=${4:-7}
cmake --build "$build" --target trunnelvaskorp trunnelvaskorp_log_path > /dev/null
log_path=$build/trunnelvaskorp_log_path
tool=$build/trunnelvaskorp
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

input=$work/in.log
python3 "$here/generate_log.py" "$input" $((size_mb * 1024 * 1024)) "$distinct"
bytes=$(stat -c %s "$input")
cat "$input" > /dev/null   # into the page cache for both contestants

# Prints "seconds peak_kib" for one run of the command.
measure() {
  /usr/bin/time -f '%e %M' -o "$work/time" "$@" > /dev/null 2>&1
  cat "$work/time"
}

tool_times=(); cat_times=(); peak=0
# Run -1 is a warm-up for both and is not counted: on a virtual machine the
# first large allocations after a while can be much slower than the rest.
for ((i = -1; i < runs; i++)); do
  # Each contestant starts with no dirty pages of the other's output to write back.
  rm -f "$work/out.log" "$work/cat.log"; sync
  read -r t _ < <(measure sh -c 'cat "$1" > "$2"' sh "$input" "$work/cat.log")
  ((i >= 0)) && cat_times+=("$t")
  rm -f "$work/cat.log"; sync
  read -r t kib < <(measure "$log_path" "$input" "$work/out.log")
  ((i < 0)) && continue
  tool_times+=("$t")
  ((kib > peak)) && peak=$kib
done

echo "cat runs: ${cat_times[*]}; log path runs: ${tool_times[*]}"
# "min median max" of the numbers given.
spread() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[1], a[int((NR+1)/2)], a[NR]}'; }
read -r tool_min tool_median tool_max < <(spread "${tool_times[@]}")
read -r cat_min cat_median cat_max < <(spread "${cat_times[@]}")
awk -v tn="$tool_min" -v t="$tool_median" -v tx="$tool_max" -v cn="$cat_min" -v c="$cat_median" \
    -v cx="$cat_max" -v k="$peak" -v b="$bytes" -v d="$distinct" -v r="$runs" 'BEGIN {
  printf "input: %.0f MiB, %d distinct addresses, %d runs (min / median / max)\n", b / 1048576, d, r
  printf "cat in > out: %.2f / %.2f / %.2f s\n", cn, c, cx
  printf "log path: %.2f / %.2f / %.2f s (median %.2f x cat)\n", tn, t, tx, t / c
  printf "peak resident memory: %.0f MiB (%.3f x input)\n", k / 1024, k * 1024 / b
}'

# Replacing an existing file syncs it before the rename; writing a new one
# does not. The disk's own rate bounds the first: dd with conv=fsync shows it.
new_times=(); replace_times=(); dd_times=()
for ((i = 0; i < runs; i++)); do
  rm -f "$work/out.log"; sync
  read -r t _ < <(measure "$log_path" "$input" "$work/out.log")
  new_times+=("$t")
  rm -f "$work/out.log"; echo old > "$work/out.log"; sync
  read -r t _ < <(measure "$log_path" "$input" "$work/out.log")
  replace_times+=("$t")
  rm -f "$work/out.log"; sync
  read -r t _ < <(measure dd if="$input" of="$work/out.log" bs=1M conv=fsync)
  dd_times+=("$t")
done
read -r _ new_median _ < <(spread "${new_times[@]}")
read -r _ replace_median _ < <(spread "${replace_times[@]}")
read -r _ dd_median _ < <(spread "${dd_times[@]}")
awk -v n="$new_median" -v r="$replace_median" -v d="$dd_median" 'BEGIN {
  printf "log path writing a new file: median %.2f s; replacing a file: median %.2f s (%.2f x new)\n", n, r, r / n
  printf "dd conv=fsync of the same bytes (the disk): median %.2f s\n", d
}'
rm -f "$work/out.log"

# Peak memory on logs no server writes but a tool must survive: 256 MiB of
# empty lines, and one first field of 400 MiB. The bound is 1.25 times the
# input plus 12 bytes a line.
odd=$work/odd.log
for shape in empty-lines huge-field; do
  if [ "$shape" = empty-lines ]; then
    head -c $((256 << 20)) /dev/zero | tr '\0' '\n' > "$odd"
  else
    { head -c $((400 << 20)) /dev/zero | tr '\0' 'x'; echo ' - - one enormous client'; } > "$odd"
  fi
  odd_bytes=$(stat -c %s "$odd")
  odd_lines=$(wc -l < "$odd")
  rm -f "$work/out.log"
  read -r t kib < <(measure "$log_path" "$odd" "$work/out.log")
  awk -v s="$shape" -v k="$kib" -v b="$odd_bytes" -v l="$odd_lines" -v t="$t" 'BEGIN {
    bound = (1.25 * b + 12 * l) / 1024
    printf "%s: %.0f MiB, %d lines: peak %.0f MiB, bound %.0f MiB (%.2f of it), %.2f s\n",
           s, b / 1048576, l, k / 1024, bound / 1024, k / bound, t
  }'
done
rm -f "$odd" "$work/out.log"

if [ "$(id -u)" = 0 ] && unshare --net true 2> /dev/null; then
  rm -f "$work/out.log"; sync
  read -r t kib < <(measure unshare --net -- "$tool" "$input" "$work/out.log")
  echo "whole tool, lookups failing at once: $t s, peak $((kib / 1024)) MiB"
else
  echo "whole tool not run: only root can isolate its lookups from the network"
fi
