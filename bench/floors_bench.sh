#!/usr/bin/env bash
# Times the log path beside three floors in interleaved rounds, warm page
# cache: `cat in > out` (which copies in the kernel), `cat in | cat > out`
# and `dd ... conv=fsync` ("dd fsync", a durable write), on a log of host
# names (the copy path: nothing to look up), 256 MiB of empty lines and one
# first field of 400 MiB. Each round runs every command once, in turn; prints the
# median wall and CPU seconds of each and the median of its per-round
# ratios to cat. On a loaded machine, compare these ratios, not seconds.
#
# usage: bench/floors_bench.sh [BUILD_DIR] [SIZE_MB] [ROUNDS]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
size_mb=${2:-1024}
rounds=${3:-9}
cmake --build "$build" --target trunnelvaskorp_log_path > /dev/null
export TOOL=$build/trunnelvaskorp_log_path
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

# rounds_of LABEL INPUT NAME=COMMAND...: {in} and {out} stand for the input
# and a fresh output file; the first command is the reference.
rounds_of() {
  local label=$1 in=$2
  shift 2
  local -A wall cpu
  local names=() spec name command r
  for spec in "$@"; do names+=("${spec%%=*}"); done
  for ((r = 0; r < rounds; r++)); do
    for spec in "$@"; do
      name=${spec%%=*}
      command=${spec#*=}
      command=${command//\{in\}/$in}
      command=${command//\{out\}/$work/out}
      rm -f "$work/out"
      sync
      /usr/bin/time -f '%e %U %S' -o "$work/time" sh -c "$command" > /dev/null 2>&1
      read -r w u s < "$work/time"
      wall[$name,$r]=$w
      cpu[$name,$r]=$(awk -v u="$u" -v s="$s" 'BEGIN {print u + s}')
    done
  done
  rm -f "$work/out"
  echo "$label ($rounds rounds)"
  local ref=${names[0]} ws cs rw rc
  for name in "${names[@]}"; do
    ws=() cs=() rw=() rc=()
    for ((r = 0; r < rounds; r++)); do
      ws+=("${wall[$name,$r]}")
      cs+=("${cpu[$name,$r]}")
      rw+=("$(awk -v x="${wall[$name,$r]}" -v y="${wall[$ref,$r]}" 'BEGIN {print x / y}')")
      rc+=("$(awk -v x="${cpu[$name,$r]}" -v y="${cpu[$ref,$r]}" 'BEGIN {print (y > 0 ? x / y : 0)}')")
    done
    printf '  %-22s wall %5s s, cpu %5s s; to %s: wall %.2f, cpu %.2f\n' "$name" \
      "$(median "${ws[@]}")" "$(median "${cs[@]}")" "$ref" "$(median "${rw[@]}")" "$(median "${rc[@]}")"
  done
}

floors=("cat=cat {in} > {out}" 'to a new file=$TOOL {in} {out}'
        "cat | cat=cat {in} | cat > {out}" "dd fsync=dd if={in} of={out} bs=1M conv=fsync status=none")

names=$work/names.log
python3 "$here/generate_log.py" "$names" $((size_mb << 20)) 300 --names
rounds_of "copy path, $size_mb MiB of host names" "$names" "${floors[@]}" \
  'to standard output=$TOOL {in} | cat > /dev/null'
rm -f "$names"

odd=$work/odd.log
head -c $((256 << 20)) /dev/zero | tr '\0' '\n' > "$odd"
rounds_of "256 MiB of empty lines" "$odd" "${floors[@]}" "cat, output's size=cat {in} {in} > {out}"
{ head -c $((400 << 20)) /dev/zero | tr '\0' 'x'; echo ' - - one enormous client'; } > "$odd"
rounds_of "one first field of 400 MiB" "$odd" "${floors[@]}"
