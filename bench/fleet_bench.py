#!/usr/bin/env python3
"""The fleet recipe against one process: 64 shards of one log, 20,000
distinct addresses, each answered after 20 ms by bench/flood_responder.cc.

Runs, in turns, each in a fresh private namespace with only loopback up:
  - one process over the shards run together:  trunnelvaskorp --dns ...
  - contrib/dask/fleet_resolve.py over the 64 shards, on a LocalCluster
    (map, resolve once, apply), its cluster's start and stop included;
and prints, for each, the wall seconds (min / median / max) and the queries
the responder received, then the median ratio of the fleet's wall time to
the one process's. The outputs are checked against a run of each shard
alone. Needs root (namespaces) and python3-distributed.

usage: bench/fleet_bench.py [--build DIR] [--runs N] [--workers N] [--shards N] [--distinct N]
                            [--logs-per-task N]
"""
import argparse
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import netns_run  # noqa: E402

RECIPE = os.path.join(HERE, "..", "contrib", "dask", "fleet_resolve.py")
DELAY_MS = 20
OPTIONS = ["--dns", "--lookups", "4096"]


def make_shards(folder, shards, distinct, seed, hits):
    """Shard files of one log: each address in one to eight shards, a few
    lines each time; returns the shard paths and the whole log's path."""
    rng = random.Random(seed)
    lines = [[] for _ in range(shards)]
    for n in range(distinct):
        address = f"10.{n >> 16 & 255}.{n >> 8 & 255}.{n & 255}"
        for shard in rng.sample(range(shards), rng.randint(1, 8)):
            for hit in range(rng.randint(1, 3) * hits):
                lines[shard].append(f'{address} - - [26/Dec/2026:04:{hit % 60:02d}:00 +0000] "GET /p/{n} HTTP/1.1" 200 '
                                                    f'{rng.randint(100, 99999)} "-" "bench/1.0"\n')
    paths = []
    with open(os.path.join(folder, "whole.log"), "w", encoding="ascii") as whole:
        for shard, shard_lines in enumerate(lines):
            rng.shuffle(shard_lines)
            paths.append(os.path.join(folder, f"shard-{shard:02d}.log"))
            with open(paths[-1], "w", encoding="ascii") as out:
                out.writelines(shard_lines)
            whole.writelines(shard_lines)
    return paths, os.path.join(folder, "whole.log"), sum(map(len, lines))


def run_timed(folder, command, responder, python):
    """(wall seconds, queries, standard error) of one run in a fresh namespace."""
    config, stats = os.path.join(folder, "config.json"), os.path.join(folder, "stats.json")
    with open(config, "w", encoding="utf-8") as out:
        json.dump({"delay_ms": DELAY_MS}, out)
    started = time.monotonic()
    if os.environ.get("TVK_BENCH_VERBOSE"):
        print(" ".join(command[:2]), file=sys.stderr)
    done = netns_run.run(command, config=config, stats=stats, resolv_options="timeout:2 attempts:2",
                         responder=responder, cwd=folder, capture_output=True, timeout=1800)
    seconds = time.monotonic() - started
    if done.returncode != 0:
        sys.exit(f"fleet_bench.py: {command[:3]} failed ({done.returncode}): "
                 + done.stderr.decode(errors="replace")[-2000:])
    # The namespace's own start (about a tenth of a second) is the same for
    # both: it is left in.
    with open(stats, encoding="utf-8") as result:
        return seconds, json.load(result)["queries_total"], done.stderr.decode(errors="replace")


def step_seconds(stderr):
    """The recipe's "STEP: N in S s" lines: the seconds of each step."""
    steps = {}
    for line in stderr.splitlines():
        words = line.split()
        if len(words) >= 5 and words[0].endswith(":") and words[2] == "in" and words[4] == "s":
            steps[words[0][:-1]] = float(words[3])
    return steps


def spread(values):
    return f"{min(values):.2f} / {statistics.median(values):.2f} / {max(values):.2f}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--workers", type=int, default=8)
    parser.add_argument("--shards", type=int, default=64)
    parser.add_argument("--distinct", type=int, default=20000)
    parser.add_argument("--seed", type=int, default=28)
    parser.add_argument("--logs-per-task", type=int, default=0, help="the recipe's option (default: its own)")
    parser.add_argument("--hits", type=int, default=1, help="lines per address and shard, times one to three")
    args = parser.parse_args()
    reason = netns_run.why_no_namespace()
    if reason:
        sys.exit("fleet_bench.py: " + reason)
    python = next((p for p in (sys.executable, "/usr/bin/python3")
                   if subprocess.run([p, "-c", "import distributed"], capture_output=True).returncode == 0), None)
    if python is None:
        sys.exit("fleet_bench.py: needs Dask distributed (Debian: python3-distributed)")
    subprocess.run(["cmake", "--build", args.build, "--target", "trunnelvaskorp",
                    "trunnelvaskorp_flood_responder"], check=True, stdout=subprocess.DEVNULL)
    binary = os.path.abspath(os.path.join(args.build, "trunnelvaskorp"))
    responder = os.path.abspath(os.path.join(args.build, "trunnelvaskorp_flood_responder"))
    folder = tempfile.mkdtemp(prefix="tvk-fleet-bench-")
    try:
        shards, whole, line_count = make_shards(folder, args.shards, args.distinct, args.seed, args.hits)
        print(f"{args.shards} shards, {line_count} lines, {args.distinct} distinct addresses, "
              f"answers after {DELAY_MS} ms, {args.workers} workers; {args.runs} runs each")
        one_process = [binary, *OPTIONS, whole, "whole.out"]
        fleet = [python, RECIPE, "--tool", binary, "--workers", str(args.workers),
                 "--resolve-options", " ".join(OPTIONS), "--logs-per-task", str(args.logs_per_task), *shards]
        walls = {"one": [], "fleet": []}
        queries = {"one": set(), "fleet": set()}
        ratios, step_ratios, steps = [], [], {"map": [], "resolve": [], "apply": []}
        for _ in range(args.runs):
            one_seconds, one_queries, _ = run_timed(folder, one_process, responder, python)
            fleet_seconds, fleet_queries, stderr = run_timed(folder, fleet, responder, python)
            took = step_seconds(stderr)
            if os.environ.get("TVK_BENCH_VERBOSE"):
                print("\n".join(line for line in stderr.splitlines() if ":" in line.split(" ")[0]), file=sys.stderr)
            for step in steps:
                steps[step].append(took[step])
            step_ratios.append(sum(took.values()) / one_seconds)
            walls["one"].append(one_seconds)
            walls["fleet"].append(fleet_seconds)
            queries["one"].add(one_queries)
            queries["fleet"].add(fleet_queries)
            ratios.append(fleet_seconds / one_seconds)
        # Every shard's output is what one process makes of that shard alone.
        run_timed(folder, ["sh", "-c", 'for log in shard-*.log; do "$0" "$@" "$log" "${log%.log}.one" || exit; '
                                       'done', binary, *OPTIONS], responder, python)
        different = [s for s in shards if open(s[:-4] + ".resolved.log", "rb").read() != open(s[:-4] + ".one",
                                                                                              "rb").read()]
        print(f"one process   wall {spread(walls['one'])} s, queries {sorted(queries['one'])}")
        print(f"fleet (Dask)  wall {spread(walls['fleet'])} s, queries {sorted(queries['fleet'])}")
        for step, seconds in steps.items():
            print(f"  {step:8s}    wall {spread(seconds)} s")
        print(f"fleet / one   wall ratio {spread(ratios)} (min / median / max of the pairs; target <= 1.5)")
        print(f"  the steps alone (a cluster already running): ratio {spread(step_ratios)}")
        print(f"queries: target exactly {args.distinct}; outputs different from a shard's own run: "
              f"{len(different)}")
        return 1 if different else 0
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
