#!/usr/bin/env bash
# Times trunnelvaskorp against `cat in > out` on one large generated log and
# reports the median time ratio and the peak resident memory against the
# input's size. No lookup leaves the machine: the run happens in a private
# network namespace with no interfaces up, so every reverse lookup fails at
# once and the figures measure the log path.
#
# usage: bench/run_bench.sh [BUILD_DIR] [SIZE_MB] [DISTINCT] [RUNS]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
size_mb=${2:-1024}
distinct=${3:-300}
runs=${4:-5}
tool=$build/trunnelvaskorp
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

[ -x "$tool" ] || { echo "build the tool first: $tool not found" >&2; exit 2; }
input=$work/in.log
python3 "$here/generate_log.py" "$input" $((size_mb * 1024 * 1024)) "$distinct"
bytes=$(stat -c %s "$input")
cat "$input" > /dev/null   # into the page cache for both contestants

isolate() {
  if [ "$(id -u)" = 0 ] && unshare --net true 2>/dev/null; then
    unshare --net -- "$@"
  else
    echo "not root: cannot isolate the resolver, refusing to run lookups" >&2
    exit 2
  fi
}

# Prints "seconds peak_kib" for one run of the command.
measure() {
  local out=$work/time
  /usr/bin/env time -f '%e %M' -o "$out" "$@" > /dev/null 2>&1
  cat "$out"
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
  read -r t kib < <(isolate /usr/bin/env time -f '%e %M' "$tool" "$input" "$work/out.log" 2>&1 >/dev/null | tail -n 1)
  ((i < 0)) && continue
  tool_times+=("$t")
  ((kib > peak)) && peak=$kib
done

echo "cat runs: ${cat_times[*]}; tool runs: ${tool_times[*]}" >&2
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
tool_median=$(median "${tool_times[@]}")
cat_median=$(median "${cat_times[@]}")
awk -v t="$tool_median" -v c="$cat_median" -v k="$peak" -v b="$bytes" -v d="$distinct" 'BEGIN {
  printf "input: %.0f MiB, %d distinct addresses\n", b / 1048576, d
  printf "cat in > out: median %.2f s\n", c
  printf "trunnelvaskorp: median %.2f s (%.2f x cat)\n", t, t / c
  printf "peak resident memory: %.0f MiB (%.3f x input)\n", k / 1024, k * 1024 / b
}'
