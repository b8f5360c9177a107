# Paired timing for the bench scripts; sourced, not run. Needs $work (a
# scratch folder) and $runs (the measured rounds) set first.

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
