#!/usr/bin/env python3
"""The follow mode's added delay, measured from outside: a pipe fed at 1,
1,000 and 50,000 lines a second with the DNS answers coming after 0 ms,
20 ms, 2 s or never, and 200,000 lines written at once with no address ever
answered. For every run it prints the added delay per line (p50, p99, max;
and p99 of the lines whose address had been answered before: the cached
ones), the longest write of the feeding pipe (how long the writer was
held up), and the tool's peak memory, against the targets: p99 within
--max-delay + 10 ms, cached p99 within 5 ms, no write over 10 ms.

Runs in a private namespace against the project's DNS responder
(tests/e2e/netns_run.py), as root. Not a test: the figures depend on the
machine.

usage: bench/follow_bench.py BINARY [SECONDS_PER_RUN] [MAX_DELAY]
"""
import json
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import netns_run  # noqa: E402

ADDRESSES = 500  # distinct clients a run cycles through
ANSWER_AFTER = {"0 ms": 0, "20 ms": 20, "2 s": 2000, "never": None}
RATES = (1, 1000, 50000)


def percentile(values, part):
    if not values:
        return 0.0
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(part * len(ordered)))]


def address(n):
    return f"10.9.{n // 250}.{n % 250 + 1}"


def feed(rate, total, burst, timings):
    """The writer, in a process of its own (no lock shared with the reader):
    writes the lines to standard output and records when each was written
    and the longest write."""
    fd = sys.stdout.fileno()
    sent, longest = [], 0.0
    if burst:
        data = b"".join(f"{address(n % 60000)} - - [x] \"GET / HTTP/1.1\" 200 1 {n}\n".encode()
                        for n in range(total))
        view, at = memoryview(data), 0
        while at < len(data):
            before = time.monotonic()
            written = os.write(fd, view[at:at + 65536])
            after = time.monotonic()
            longest = max(longest, after - before)
            # Every line that this write completed was written now.
            done = data.count(b"\n", 0, at + written) - len(sent)
            sent += [after] * done
            at += written
    else:
        started = time.monotonic()
        for n in range(total):
            due = started + n / rate
            while time.monotonic() < due:
                time.sleep(min(0.001, max(0.0, due - time.monotonic())))
            line = f"{address(n % ADDRESSES)} - - [x] \"GET / HTTP/1.1\" 200 1 {n}\n".encode()
            before = time.monotonic()
            os.write(fd, line)
            after = time.monotonic()
            longest = max(longest, after - before)
            sent.append(after)
    with open(timings, "w", encoding="ascii") as out:
        json.dump({"sent": sent, "longest_write": longest}, out)


def one_run(binary, rate, seconds, max_delay, burst=0):
    """Feeds the tool from another process; returns the figures."""
    total = burst or max(1, int(rate * seconds))
    timings = tempfile.mktemp(prefix="tvk-feed-")
    feeder = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--feed", str(rate), str(total),
                               str(burst), timings], stdout=subprocess.PIPE)
    tool = subprocess.Popen([binary, "--follow", "--dns", "--dns-server", "127.0.0.1", "--timeout", "5",
                             "--retries", "0", "--lookups", "1000", "--max-delay", str(max_delay), "-"],
                            stdin=feeder.stdout, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    feeder.stdout.close()
    chunks = []
    while True:
        chunk = tool.stdout.read1(1 << 20)
        if not chunk:
            break
        chunks.append((time.monotonic(), chunk))
    _, _, usage = os.wait4(tool.pid, 0)
    tool.returncode = 0
    feeder.wait(timeout=120)
    with open(timings, encoding="ascii") as result:
        fed = json.load(result)
    os.unlink(timings)
    sent = fed["sent"]
    arrived, order, resolved_at, cached, rest = {}, [], {}, [], b""
    for at, chunk in chunks:
        lines = (rest + chunk).split(b"\r\n")
        rest = lines.pop()
        for line in lines:
            n = int(line.rsplit(b" ", 1)[1])
            arrived[n] = at
            order.append(n)
            client = n % ADDRESSES
            # Cached: an earlier line of the address had come out named.
            if not burst and client in resolved_at and sent[n] > resolved_at[client]:
                cached.append(at - sent[n])
            if line.startswith(b"client.example "):
                resolved_at.setdefault(client, at)
    delays = [arrived[n] - sent[n] for n in arrived]
    return {"lines": total, "out": len(arrived), "out_of_order": int(order != sorted(order)),
            "p50": percentile(delays, 0.5), "p99": percentile(delays, 0.99), "max": max(delays, default=0),
            "cached_p99": percentile(cached, 0.99) if cached else None, "cached": len(cached),
            "longest_write": fed["longest_write"], "peak_kib": usage.ru_maxrss}


def inside(binary, seconds, max_delay, answer):
    results = []
    if answer == "burst":
        result = one_run(binary, 0, seconds, max_delay, burst=200_000)
        result.update(rate="200000 at once")
        results.append(result)
    else:
        for rate in RATES:
            run_seconds = max(seconds, 10) if rate == 1 else seconds
            result = one_run(binary, rate, run_seconds, max_delay)
            result.update(rate=f"{rate}/s")
            results.append(result)
    print(json.dumps(results))


def show(answer, results, max_delay):
    for r in results:
        cached = "-" if r["cached_p99"] is None else f"{r['cached_p99'] * 1000:.1f}"
        verdict = []
        if r["p99"] > max_delay + 0.010:
            verdict.append("p99 over the bound")
        if r["cached_p99"] is not None and r["cached_p99"] > 0.005:
            verdict.append("cached p99 over 5 ms")
        if r["longest_write"] > 0.010:
            verdict.append("a write over 10 ms")
        if r["out"] != r["lines"] or r["out_of_order"]:
            verdict.append("LINES LOST OR OUT OF ORDER")
        print(f"{answer:>6} {r['rate']:>15} {r['lines']:>7} {r['out']:>7} {r['p50'] * 1000:8.1f} "
              f"{r['p99'] * 1000:8.1f} {r['max'] * 1000:8.1f} {cached:>9} {r['longest_write'] * 1000:9.2f} "
              f"{r['peak_kib'] // 1024:6} MiB  {', '.join(verdict) or 'ok'}")


def main():
    if len(sys.argv) >= 2 and sys.argv[1] == "--feed":
        feed(float(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5])
        return
    if len(sys.argv) >= 2 and sys.argv[1] == "--inside":
        inside(sys.argv[2], float(sys.argv[3]), float(sys.argv[4]), sys.argv[5])
        return
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    binary = os.path.abspath(sys.argv[1])
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 5
    max_delay = float(sys.argv[3]) if len(sys.argv) > 3 else 1.0
    print(f"--max-delay {max_delay}; delays in ms; memory is the tool's peak resident size")
    print("answer            rate   lines     out      p50      p99      max cached99  longest-w")
    for answer in [*ANSWER_AFTER, "burst"]:
        work = tempfile.mkdtemp(prefix="tvk-follow-bench-")
        config, stats = os.path.join(work, "config.json"), os.path.join(work, "stats.json")
        after = ANSWER_AFTER.get(answer)
        default = {"drop": True} if after is None else {"name": "client.example", "delay_ms": after}
        with open(config, "w", encoding="utf-8") as out:
            json.dump({"answers": {}, "default": default}, out)
        done = netns_run.run([sys.executable, os.path.abspath(__file__), "--inside", binary, str(seconds),
                              str(max_delay), answer], config=config, stats=stats, capture_output=True,
                             timeout=900)
        subprocess.run(["rm", "-rf", work])
        if done.returncode != 0:
            sys.exit(done.stderr.decode(errors="replace"))
        show(answer, json.loads(done.stdout.decode().strip().splitlines()[-1]), max_delay)


if __name__ == "__main__":
    main()
