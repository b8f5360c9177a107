#!/usr/bin/env python3
"""A log larger than the memory the tool is given: memory bounded by the
distinct fields, output exact.

Writes a log of about SIZE GiB (default 20) whose lines carry a million
distinct host names and ten thousand distinct addresses (198.18.0.0/15,
the benchmarking range), runs the tool on it with --fast --lookups 256
against the project's DNS responder inside the end-to-end tests' private
namespace (no query leaves loopback), held to a memory cgroup of 256 MiB
where one can be made (else an address-space limit), and prints its wall
time and peak resident memory beside the target of 64 MiB plus 200 bytes a
distinct field. The output is checked against the expected bytes by a
digest, without keeping either in memory. Root only (namespaces, cgroups).

usage: bench/large_log.py [--build DIR] [--gib SIZE] [--work DIR]
"""
import argparse
import hashlib
import json
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import netns_run  # noqa: E402

NAMES = 1_000_000
ADDRESSES = 10_000
MEMORY_BYTES = 256 << 20


def address(k):
    return f"198.{18 + k // 65536}.{k // 256 % 256}.{k % 256}"


def base_block():
    """One round of every distinct field, and what the tool must write for
    it: host names with an address every hundredth line; the block repeats
    to make the log."""
    lines, expected = [], []
    for k in range(NAMES):
        if k % 100 == 0:
            rest = f' - - [21/Dec/2026:08:00:00 +0000] "GET /a HTTP/1.1" 200 {k % 9999} "-" "bench"'
            lines.append(f"{address(k // 100)}{rest}\n")
            expected.append(f"host-{k // 100}.bench.example{rest}\r\n")
        line = f'client-{k}.example.net - - [21/Dec/2026:08:00:01 +0000] "GET /b HTTP/1.1" 200 {k % 777} "-" "bench"'
        lines.append(line + "\n")
        expected.append(line + "\r\n")
    return "".join(lines).encode(), "".join(expected).encode()


def memory_cgroup():
    """A fresh memory cgroup (v2 or v1) limited to MEMORY_BYTES, or None."""
    own = open("/proc/self/cgroup", encoding="ascii").read().splitlines()
    for line in own:
        number, controllers, path = line.split(":", 2)
        if number == "0" and os.path.exists("/sys/fs/cgroup/cgroup.controllers"):
            folder, limit = f"/sys/fs/cgroup{path}/tvk-bench-{os.getpid()}", "memory.max"
        elif "memory" in controllers.split(","):
            folder, limit = f"/sys/fs/cgroup/memory{path}/tvk-bench-{os.getpid()}", "memory.limit_in_bytes"
        else:
            continue
        try:
            os.mkdir(folder)
            with open(os.path.join(folder, limit), "w", encoding="ascii") as out:
                out.write(str(MEMORY_BYTES))
            return folder
        except OSError:
            continue
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    parser.add_argument("--gib", type=float, default=20)
    parser.add_argument("--work", default=None, help="a folder with room for the log and its output")
    args = parser.parse_args()
    tool = os.path.abspath(os.path.join(args.build, "trunnelvaskorp"))
    work = tempfile.mkdtemp(prefix="tvk-large-", dir=args.work)
    cgroup = None
    try:
        block, expected_block = base_block()
        rounds = max(1, int(args.gib * (1 << 30) / len(block)))
        log = os.path.join(work, "in.log")
        with open(log, "wb") as out:
            for _ in range(rounds):
                out.write(block)
        config, stats = os.path.join(work, "config.json"), os.path.join(work, "stats.json")
        with open(config, "w", encoding="utf-8") as out:
            json.dump({"answers": {address(k): {"name": f"host-{k}.bench.example"} for k in range(ADDRESSES)},
                       "default": {"rcode": "NXDOMAIN"}}, out)
        cgroup = memory_cgroup()
        limited = ["sh", "-c", f'echo $$ > {cgroup}/cgroup.procs && exec "$@"', "sh"] if cgroup else \
            ["prlimit", f"--as={4 * MEMORY_BYTES}", "--"]
        timed = ["/usr/bin/time", "-f", "%e %M", "-o", os.path.join(work, "time")]
        command = timed + limited + [tool, "--fast", "--lookups", "256", log, os.path.join(work, "out.log")]
        started = time.monotonic()
        done = netns_run.run(command, config=config, stats=stats, resolv_options="timeout:2 attempts:2",
                             capture_output=True)
        if done.returncode != 0:
            sys.exit(f"large_log: the run failed ({done.returncode}): {done.stderr.decode(errors='replace')}")
        seconds, kib = open(os.path.join(work, "time"), encoding="ascii").read().split()[-2:]
        digest = hashlib.sha256()
        with open(os.path.join(work, "out.log"), "rb") as result:
            for chunk in iter(lambda: result.read(1 << 24), b""):
                digest.update(chunk)
        want = hashlib.sha256()
        for _ in range(rounds):
            want.update(expected_block)
        distinct = NAMES + ADDRESSES
        print(f"log: {rounds * len(block) / (1 << 30):.1f} GiB, {distinct} distinct first fields "
              f"({ADDRESSES} addresses), memory held to {MEMORY_BYTES >> 20} MiB by "
              f"{'a cgroup' if cgroup else 'prlimit --as'}")
        print(f"wall {float(seconds):.1f} s (whole run {time.monotonic() - started:.1f} s), "
              f"peak {int(kib) / 1024:.0f} MiB; target {64 + distinct * 200 / (1 << 20):.0f} MiB")
        print("output exact" if digest.digest() == want.digest() else "OUTPUT DIFFERS")
    finally:
        if cgroup:
            try:
                os.rmdir(cgroup)
            except OSError:
                pass
        subprocess.run(["rm", "-rf", work], check=False)


if __name__ == "__main__":
    main()
