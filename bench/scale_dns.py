#!/usr/bin/env python3
"""The scale scenarios of peers.py (7 and 8) for the DNS client alone.

Runs `trunnelvaskorp --dns --lookups N` on the scenario's log against
bench/flood_responder.cc in a private network namespace, and prints each
run's wall seconds, CPU seconds (user + system) and CPU a lookup, the
median, and the floor (the addresses over the lookups at once, times the
responder's delay; the copy path is left out and printed on its own).
Needs root, for the namespace. Installs nothing.

  bench/scale_dns.py [--build DIR] [--scenario 7|8] [--lookups N] [--runs N] [--binary PATH]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import peers  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    parser.add_argument("--binary", help="the tool to run (default: the build's)")
    parser.add_argument("--scenario", type=int, default=8, choices=(7, 8))
    parser.add_argument("--lookups", type=int, default=4096)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--seed", type=int, default=20261222)
    parser.add_argument("--copy-path", action="store_true", help="time the copy path too")
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("scale_dns.py: needs root, to run the tool in a private network namespace")
    subprocess.run(["cmake", "--build", args.build, "--target", "trunnelvaskorp", "trunnelvaskorp_log_path",
                    "trunnelvaskorp_flood_responder"], check=True, stdout=subprocess.DEVNULL)
    binary = os.path.abspath(args.binary or os.path.join(args.build, "trunnelvaskorp"))
    flood = os.path.abspath(os.path.join(args.build, "trunnelvaskorp_flood_responder"))
    copy_path = os.path.abspath(os.path.join(args.build, "trunnelvaskorp_log_path"))
    scenario = peers.make_scenarios(args.seed)[args.scenario]()
    distinct = len(scenario.expected)
    with tempfile.TemporaryDirectory(prefix="tvk-scale-") as work:
        with open(os.path.join(work, "in.log"), "wb") as out:
            out.write(scenario.log)
        with open(os.path.join(work, "config.json"), "w", encoding="utf-8") as out:
            json.dump({"delay_ms": scenario.flood_delay_ms}, out)
        commands = [("--dns --lookups %d" % args.lookups,
                     f"exec {binary} --dns --lookups {args.lookups} {{in}} {{out}}")]
        if args.copy_path:
            commands.insert(0, ("copy path", f"exec {copy_path} {{in}} {{out}}"))
        for label, command in commands:
            walls, cpus = [], []
            for _ in range(args.runs):
                seconds, _, output, cpu = peers.run_once(work, scenario, command, flood)
                wrong = peers.wrong_fields(scenario, output) if label != "copy path" else 0
                walls.append(seconds)
                cpus.append(cpu)
                print(f"{label}: {seconds:.2f} s wall, {cpu:.2f} s CPU, "
                      f"{cpu / distinct * 1e6:.2f} µs a lookup, {wrong} wrong", flush=True)
            print(f"{label}: median {statistics.median(walls):.2f} s wall "
                  f"({min(walls):.2f} to {max(walls):.2f}), "
                  f"{statistics.median(cpus) / distinct * 1e6:.2f} µs CPU a lookup")
        floor = distinct / args.lookups * scenario.flood_delay_ms / 1000
        print(f"floor without the copy path: {floor:.2f} s")


if __name__ == "__main__":
    main()
