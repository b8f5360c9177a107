#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build: first on its regression cases
# (inputs that once failed, in regressions/<target>/), then for a bounded
# time from its seeds, and for the log targets from the shared real logs
# beside the repository where they are. Fails on any finding, and says
# where its input is: add that file to regressions/<target>/ with the fix.
#
# usage: tests/fuzz/run_fuzzers.sh BUILD_DIR [SECONDS_PER_TARGET]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:?usage: run_fuzzers.sh BUILD_DIR [SECONDS_PER_TARGET]}
seconds=${2:-12}
shared=$here/../../../shared/data/real
findings=$(mktemp -d)
status=0
# Kept only when something was found.
trap '[ "$status" = 0 ] && rm -rf "$findings"' EXIT

for target in fuzz_log_path fuzz_pieces fuzz_ipv4 fuzz_ipv6 fuzz_safe_name fuzz_cache fuzz_gzip fuzz_decompress fuzz_options fuzz_dns_answer; do
  binary=$build/tests/fuzz/$target
  regressions=$here/regressions/$target
  if compgen -G "$regressions/*" > /dev/null; then
    if ! "$binary" "$regressions"/* > "$findings/$target.regressions.txt" 2>&1; then
      echo "$target: a regression case fails again:"; tail -n 20 "$findings/$target.regressions.txt"
      status=1
      continue
    fi
  fi
  corpus=$findings/$target.corpus
  mkdir -p "$corpus"
  sources=("$corpus" "$here/seeds/$target")
  if [[ $target == fuzz_log_path || $target == fuzz_pieces ]] && [ -d "$shared" ]; then
    sources+=("$shared")
  fi
  if "$binary" -max_total_time="$seconds" -max_len=16384 -print_final_stats=1 -timeout=20 -rss_limit_mb=4096 \
      -artifact_prefix="$findings/$target-" "${sources[@]}" > "$findings/$target.txt" 2>&1; then
    echo "$target: $(grep -o 'stat::number_of_executed_units: [0-9]*' "$findings/$target.txt" || true)" \
      "no finding in ${seconds} s"
  else
    echo "$target: FINDING; input kept in:"; ls "$findings"/"$target"-* 2>/dev/null || true
    tail -n 30 "$findings/$target.txt"
    status=1
  fi
done
exit "$status"
