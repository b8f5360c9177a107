#!/usr/bin/env python3
"""What a large --cache file costs a run: a generated cache of 1,000,000
entries (about 10% IPv6, a tenth "no name", half verified, a third with an
expiry), a small log that needs a few of them, whole-process wall seconds
and peak RSS (/usr/bin/time), each against the same run with a cache of a
few entries:
  - offline: --offline --cache (the apply step: the cache only read);
  - warm:    --dns --cache, every address answered by the cache (read, no save);
  - save:    --dns --cache, ten addresses new (read, ten lookups, merge and write).
The runs go in turns inside one private namespace with only loopback up,
answered by bench/flood_responder.cc, so no query leaves it. Needs root.

usage: bench/cache_bench.py [--build DIR] [--runs N] [--entries N]
"""
import argparse
import ipaddress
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


def stamp(seconds):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(seconds))


def make_cache(path, entries, seed):
    """The cache as the tool writes it (sorted by address text); returns the
    addresses in it."""
    rng = random.Random(seed)
    now = int(time.time())
    lines, addresses = [], []
    for n in range(entries):
        if n % 10 == 9:
            address = str(ipaddress.IPv6Address(0x20010DB8 << 96 | n))
        else:
            address = f"10.{n >> 16 & 255}.{n >> 8 & 255}.{n & 255}"
        addresses.append(address)
        learned = now - rng.randint(0, 2 * 86400)
        if n % 10 == 3:
            line = f"{address} {stamp(learned)} -"
        else:
            line = f"{address} {stamp(learned)} host-{n}.{rng.choice(['example', 'example.net', 'web.example.org'])}"
            if n % 2:
                line += " verified"
        if n % 3 == 0:
            line += f" expires={stamp(learned + 30 * 86400)}"
        lines.append(line)
    lines.sort(key=lambda line: line.split(" ", 1)[0].encode())
    with open(path, "w", encoding="ascii") as out:
        out.write("# trunnelvaskorp lookup cache: <address> <learned, UTC> <name, or - for none> [verified]"
                  " [expires=<UTC>]\n")
        out.write("\n".join(lines) + "\n")
    return addresses


def make_log(path, addresses, lines):
    with open(path, "w", encoding="ascii") as out:
        for n in range(lines):
            out.write(f'{addresses[n % len(addresses)]} - - [26/Dec/2026:04:00:00 +0000] "GET /{n} HTTP/1.1" 200 5\n')


def measure(command, folder):
    """(wall seconds, peak MiB) of one run."""
    report = os.path.join(folder, "time.txt")
    done = subprocess.run(["/usr/bin/time", "-f", "%e %M", "-o", report, *command],
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if done.returncode != 0:
        sys.exit(f"cache_bench.py: {command} failed: {done.stderr.decode(errors='replace')[-1000:]}")
    wall, kib = open(report, encoding="ascii").read().split()[-2:]
    return float(wall), int(kib) / 1024


def inside(args):
    folder = args.folder
    big, small = os.path.join(folder, "big.cache"), os.path.join(folder, "small.cache")
    addresses = make_cache(big, args.entries, 29)
    wanted = addresses[::args.entries // 20][:20]
    # The same entries for the log's addresses, and no others.
    with open(small, "w", encoding="ascii") as out, open(big, encoding="ascii") as whole:
        out.writelines(line for line in whole if line.startswith("#") or line.split(" ", 1)[0] in set(wanted))
    fresh = [f"192.0.2.{n}" for n in range(1, 11)]
    warm_log, new_log = os.path.join(folder, "warm.log"), os.path.join(folder, "new.log")
    make_log(warm_log, wanted, 2000)
    make_log(new_log, wanted[:10] + fresh, 2000)
    out = os.path.join(folder, "out.log")
    work = os.path.join(folder, "work.cache")
    dns = ["--dns", "--lookups", "64"]
    cases = {
        "offline": lambda cache: [args.tool, "--offline", "--cache", cache, warm_log, out],
        "warm": lambda cache: [args.tool, *dns, "--cache", cache, warm_log, out],
        "save": lambda cache: [args.tool, *dns, "--cache", cache, new_log, out],
    }
    results = {(case, size): [] for case in cases for size in ("small", "big")}
    for run in range(-1, args.runs):
        for case, command in cases.items():
            for size, source in (("small", small), ("big", big)):
                shutil.copyfile(source, work)
                wall, mib = measure(command(work), folder)
                if run >= 0:
                    results[(case, size)].append((wall, mib))
    size_mib = os.path.getsize(big) / (1 << 20)
    print(f"a cache of {args.entries} entries ({size_mib:.0f} MiB), logs of 2,000 lines and 20 addresses; "
          f"{args.runs} runs each, min / median / max")
    for case in cases:
        row = {}
        for size in ("small", "big"):
            walls = [w for w, _ in results[(case, size)]]
            peaks = [m for _, m in results[(case, size)]]
            row[size] = (statistics.median(walls), max(peaks))
            print(f"  {case:8s} {size:5s} cache: wall {min(walls):.2f} / {statistics.median(walls):.2f} / "
                  f"{max(walls):.2f} s, peak {max(peaks):.0f} MiB")
        print(f"  {case:8s} the large cache adds {row['big'][0] - row['small'][0]:.2f} s (medians) and "
              f"{round(row['big'][1] - row['small'][1])} MiB")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    parser.add_argument("--tool", help="the binary to time (default: BUILD/trunnelvaskorp)")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--entries", type=int, default=1000000)
    parser.add_argument("--inside", metavar="FOLDER", dest="folder", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.folder:
        return inside(args)
    reason = netns_run.why_no_namespace()
    if reason:
        sys.exit("cache_bench.py: " + reason)
    subprocess.run(["cmake", "--build", args.build, "--target", "trunnelvaskorp", "trunnelvaskorp_flood_responder"],
                   check=True, stdout=subprocess.DEVNULL)
    tool = os.path.abspath(args.tool or os.path.join(args.build, "trunnelvaskorp"))
    responder = os.path.abspath(os.path.join(args.build, "trunnelvaskorp_flood_responder"))
    folder = tempfile.mkdtemp(prefix="tvk-cache-bench-")
    try:
        config, stats = os.path.join(folder, "config.json"), os.path.join(folder, "stats.json")
        with open(config, "w", encoding="ascii") as out:
            out.write('{"delay_ms": 1}')
        done = netns_run.run([sys.executable, os.path.abspath(__file__), "--tool", tool, "--runs", str(args.runs),
                              "--entries", str(args.entries), "--inside", folder],
                             config=config, stats=stats, responder=responder, timeout=3600)
        return done.returncode
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
