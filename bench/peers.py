#!/usr/bin/env python3
"""Times trunnelvaskorp against the log resolvers users would pick instead.

Every tool runs on the same generated log against the project's own DNS
responder (tests/e2e/dns_responder.py), inside the namespace runner of the
end-to-end tests: a private network namespace with only loopback up, whose
resolv.conf names 127.0.0.1 alone, so no query leaves the machine. Each
scenario's log and answer table are generated from one seed. The peers run
as black boxes, each with the options its manual suggests for speed. Every
output's first fields are checked against the table.

Prints one table: scenario, tool and options, wall time (min / median / max
of the runs), peak resident memory, and whether every first field came out
right; then the default schedule's own floor: a model of its fixed pauses
plus the copy path (the tool with no lookups at all) on the same log.

Scenarios 7 and 8 are the scale ones: 100,000 and 1,000,000 distinct
addresses answered after 20 ms, by bench/flood_responder.cc in the
responder's place (the Python responder answers some ten thousand queries
a second; these need hundreds of thousands), for the pool over the system
resolver and for the DNS client, each beside its floor (the addresses over
the lookups at once, times 20 ms, plus the copy path) with its CPU time a
lookup. Scenario 9 measures the memory of a query in flight: 10,000 queries
left in flight at the end of a run, against the same run with 10 of them.

usage: bench/peers.py [--build DIR] [--runs N] [--seed N] [--scenarios 1,2,...]
Needs root (for the namespaces); installs the peers with apt-get if missing.
"""
import argparse
import ipaddress
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import netns_run  # noqa: E402
PEER_PACKAGES = {"logresolve": "apache2-utils", "adnslogres": "adns-tools", "jdresolve": "jdresolve"}
FAST = ["--fast", "--lookups", "256"]
DNS = ["--dns", "--lookups", "256"]
SCALE_FAST = ["--fast", "--lookups", "256"]
SCALE_DNS = ["--dns", "--lookups", "4096"]
SCALE_DELAY_MS = 20
# A run that takes longer is stopped; its tool is not run again in that scenario.
RUN_LIMIT_SECONDS = 300

PATHS = ["/", "/index.html", "/css/site.css", "/js/app.js", "/img/logo.png", "/api/v1/items?page=2",
         "/download/report.pdf", "/robots.txt", "/favicon.ico", "/blog/2026/12/winter.html"]
AGENTS = ["Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0",
          "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Chrome/131.0",
          "Mozilla/5.0 (iPhone; CPU iPhone OS 18_1 like Mac OS X) AppleWebKit/605.1.15",
          "curl/8.5.0", "ExampleBot/2.1 (+https://bot.example/)"]


# --- scenarios ---------------------------------------------------------------

class Scenario:
    """A log, the responder's table, the resolver options, and what each
    first field must become."""

    def __init__(self, number, title, log, answers, expected, resolv="timeout:1 attempts:1",
                 with_cat=False, flood_delay_ms=None):
        self.number, self.title, self.log, self.answers = number, title, log, answers
        self.expected, self.resolv, self.with_cat = expected, resolv, with_cat
        # Answered by the flood responder after this delay, not from the table.
        self.flood_delay_ms = flood_delay_ms


def client_addresses(rng, count, ipv6_share=0.1):
    """Distinct addresses from the benchmarking range 198.18.0.0/15 and the
    documentation range 2001:db8::/32."""
    chosen = set()
    while len(chosen) < count:
        if rng.random() < ipv6_share:
            chosen.add(str(ipaddress.IPv6Address((0x20010db8 << 96) | rng.getrandbits(64))))
        else:
            chosen.add(str(ipaddress.IPv4Address((198 << 24) | (18 << 16) | rng.getrandbits(17))))
    addresses = sorted(chosen)
    rng.shuffle(addresses)
    return addresses


def combined_lines(rng, clients, lines):
    """Lines in the combined format, clients drawn with skewed (Zipf-like) frequencies;
    every client appears at least once."""
    weights = [1.0 / (rank + 1) ** 1.1 for rank in range(len(clients))]
    picks = list(clients) + rng.choices(clients, weights, k=max(0, lines - len(clients)))
    rng.shuffle(picks)
    out = []
    for n, client in enumerate(picks):
        out.append(f'{client} - - [21/Dec/2026:{n // 3600 % 24:02d}:{n // 60 % 60:02d}:{n % 60:02d} +0000] '
                   f'"GET {rng.choice(PATHS)} HTTP/1.1" {rng.choice((200, 200, 200, 304, 404))} '
                   f'{rng.randrange(100000)} "https://www.example.org/" "{rng.choice(AGENTS)}"\n')
    return "".join(out).encode()


def name_of(n):
    return f"host-{n}.net{n % 37}.example.net"


def all_named(rng, number, title, delay_ms, distinct=1000, lines=20000, with_cat=False):
    clients = client_addresses(rng, distinct)
    answers = {c: {"name": name_of(n), "delay_ms": delay_ms} for n, c in enumerate(clients)}
    expected = {c: name_of(n) for n, c in enumerate(clients)}
    return Scenario(number, title, combined_lines(rng, clients, lines), answers, expected, with_cat=with_cat)


def mixed_answers(rng):
    clients = client_addresses(rng, 1000)
    answers, expected = {}, {}
    for n, client in enumerate(clients):
        roll = rng.random()
        if roll < 0.3:
            answers[client], expected[client] = {"rcode": "NXDOMAIN", "delay_ms": 50}, client
        elif roll < 0.4:
            answers[client], expected[client] = {"drop": True}, client
        else:
            answers[client], expected[client] = {"name": name_of(n), "delay_ms": 50}, name_of(n)
    return Scenario(3, "1,000 addresses, 30% NXDOMAIN, 10% unanswered, 50 ms",
                    combined_lines(rng, clients, 20000), answers, expected, resolv="timeout:2 attempts:1")


def already_rewritten(rng):
    """The log of scenario 1 as the tool wrote it, with 2% of its clients
    left as addresses (they have no name)."""
    clients = client_addresses(rng, 1000)
    kept = set(rng.sample(clients, 20))
    answers = {c: {"rcode": "NXDOMAIN"} for c in kept}
    fields = {c: (c if c in kept else name_of(n)) for n, c in enumerate(clients)}
    log = combined_lines(rng, clients, 20000)
    rewritten = b"".join(fields[line.split(b" ", 1)[0].decode()].encode() + b" " + line.split(b" ", 1)[1] + b"\n"
                         for line in log.splitlines())
    expected = {field: field for field in fields.values()}
    return Scenario(5, "a log already rewritten: 980 host names, 20 addresses", rewritten, answers, expected)


def cached_run(rng):
    """Scenario 6: a night's log whose addresses were all seen before."""
    clients = client_addresses(rng, 10000)
    answers = {c: {"name": name_of(n)} for n, c in enumerate(clients)}
    expected = {c: name_of(n) for n, c in enumerate(clients)}
    return Scenario(6, "1,000,000 lines, 10,000 addresses, cold and warm cache",
                    combined_lines(rng, clients, 1_000_000), answers, expected)


def flood_name(address):
    return "h-" + address.replace(".", "-") + ".example"


def at_scale(rng, number, distinct):
    """Every line its own client from 10.0.0.0/8, each named by the flood
    responder after SCALE_DELAY_MS."""
    clients = [str(ipaddress.IPv4Address((10 << 24) + n)) for n in rng.sample(range(1, 1 << 24), distinct)]
    log = "".join(f'{c} - - [21/Dec/2026:00:00:00 +0000] "GET / HTTP/1.1" 200 {n % 9999}\n'
                  for n, c in enumerate(clients)).encode()
    return Scenario(number, f"{distinct:,} addresses, answered after {SCALE_DELAY_MS} ms", log, {},
                    {c: flood_name(c) for c in clients}, flood_delay_ms=SCALE_DELAY_MS)


def in_flight_memory(rng):
    scenario = at_scale(rng, 9, 10000)
    scenario.title = "memory: 10,000 queries in flight at the end"
    scenario.flood_delay_ms = 60000
    return scenario


def make_scenarios(seed):
    """Each scenario from a generator of its own, so that it is the same
    whichever others are run."""
    def rng(number):
        return random.Random(seed * 10 + number)
    return {
        1: lambda: all_named(rng(1), 1, "1,000 addresses, all named, answered at once", 0),
        2: lambda: all_named(rng(2), 2, "1,000 addresses, all named, answered after 100 ms", 100),
        3: lambda: mixed_answers(rng(3)),
        4: lambda: all_named(rng(4), 4, "2,000,000 lines, 200 addresses, answered at once", 0,
                             distinct=200, lines=2_000_000, with_cat=True),
        5: lambda: already_rewritten(rng(5)),
        6: lambda: cached_run(rng(6)),
        7: lambda: at_scale(rng(7), 7, 100_000),
        8: lambda: at_scale(rng(8), 8, 1_000_000),
        9: lambda: in_flight_memory(rng(9)),
    }


# --- tools ---------------------------------------------------------------------

def tools_for(scenario, binary, copy_path):
    """(label, shell command with {in}, {out} and {cache}) for every contestant."""
    copy = ("(copy path, no lookups)", f"exec {copy_path} {{in}} {{out}}")
    if scenario.number == 9:
        dropped = f"exec {binary} --dns --lookups 10000 --drain 0 {{in}} {{out}}"
        # The same run with ten addresses left and the rest host names: the
        # same table and DNS client, 9,990 queries fewer.
        names = "sed '11,$s/^/h-/' {in} > {in}.names && " + dropped.replace("{in}", "{in}.names")
        return [("trunnelvaskorp --dns, 10,000 in flight", dropped),
                ("trunnelvaskorp --dns, 10 in flight", names)]
    if scenario.flood_delay_ms is not None:
        return [copy, ("trunnelvaskorp " + " ".join(SCALE_FAST), f"exec {binary} {' '.join(SCALE_FAST)} {{in}} {{out}}"),
                ("trunnelvaskorp " + " ".join(SCALE_DNS), f"exec {binary} {' '.join(SCALE_DNS)} {{in}} {{out}}")]
    if scenario.number == 6:
        return [copy,
                ("trunnelvaskorp " + " ".join(FAST) + " --cache, cold",
                 f"rm -f {{cache}}; exec {binary} {' '.join(FAST)} --cache {{cache}} {{in}} {{out}}"),
                ("trunnelvaskorp --cache, warm", f"exec {binary} --cache {{cache}} {{in}} {{out}}"),
                ("trunnelvaskorp --fast --cache, warm", f"exec {binary} --fast --cache {{cache}} {{in}} {{out}}")]
    tools = [copy, ("trunnelvaskorp (default)", f"exec {binary} {{in}} {{out}}"),
             ("trunnelvaskorp " + " ".join(FAST), f"exec {binary} {' '.join(FAST)} {{in}} {{out}}"),
             ("trunnelvaskorp " + " ".join(DNS), f"exec {binary} {' '.join(DNS)} {{in}} {{out}}")]
    if shutil.which("logresolve"):
        tools.append(("logresolve", "exec logresolve < {in} > {out}"))
    if shutil.which("adnslogres"):
        tools.append(("adnslogres -c 256", "exec adnslogres -c 256 {in} > {out}"))
    if shutil.which("jdresolve"):
        # Its own time-out is 30 s; where the resolver gives up after 2 s it is given the same.
        timeout = " -t 2" if "timeout:2" in scenario.resolv else ""
        tools.append((f"jdresolve -s 256{timeout}", f"exec jdresolve -n -s 256{timeout} {{in}} > {{out}}"))
    if scenario.with_cat:
        tools.append(("cat in > out", "exec cat {in} > {out}"))
    return tools


def install_peers():
    missing = sorted({package for tool, package in PEER_PACKAGES.items() if shutil.which(tool) is None})
    if not missing:
        return
    print(f"installing {' '.join(missing)}", file=sys.stderr)
    environment = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    subprocess.run(["apt-get", "install", "-y", "--no-install-recommends", *missing], env=environment,
                   check=False, stdout=subprocess.DEVNULL)


# --- running and checking ------------------------------------------------------

def first_fields(data):
    fields = []
    for line in data.split(b"\n"):
        line = line.rstrip(b"\r")
        if line:
            fields.append(line.split(b" ", 1)[0].decode(errors="replace"))
    return fields


def wrong_fields(scenario, output):
    """How many lines of the output have a first field other than the expected one."""
    want = [scenario.expected.get(field, field) for field in first_fields(scenario.log)]
    got = first_fields(output)
    if len(got) != len(want):
        return max(len(got), len(want))
    return sum(1 for a, b in zip(got, want) if a.lower() != b.lower())


def run_once(work, scenario, command, flood_responder):
    """Runs one contestant in a fresh namespace; returns (seconds, peak KiB,
    output, CPU seconds), seconds None when the run was stopped at the limit."""
    paths = {name: os.path.join(work, name)
             for name in ("in.log", "out.log", "config.json", "stats.json", "time", "cache")}
    if os.path.exists(paths["out.log"]):
        os.remove(paths["out.log"])
    shell = command.format(**{"in": paths["in.log"], "out": paths["out.log"], "cache": paths["cache"]})
    timed = ["timeout", str(RUN_LIMIT_SECONDS), "/usr/bin/time", "-f", "%e %M %U %S", "-o", paths["time"],
             "sh", "-c", shell]
    responder = flood_responder if scenario.flood_delay_ms is not None else None
    done = netns_run.run(timed, config=paths["config.json"], stats=paths["stats.json"],
                         resolv_options=scenario.resolv, responder=responder, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, timeout=900)
    if done.returncode == 77:
        sys.exit("peers.py: " + done.stderr.decode(errors="replace").strip())
    if done.returncode == 124:
        return None, 0, b"", 0.0
    with open(paths["time"], encoding="ascii") as timing:
        seconds, kib, user, system = timing.read().split()[-4:]
    with open(paths["out.log"], "rb") as result:
        output = result.read()
    return float(seconds), int(kib), output, float(user) + float(system)


def model_of_default_schedule(scenario, lookup_ms):
    """The least time the fixed schedule can take: at most 30 running, 10 ms
    after each start, 100 ms after each pass, polls of 100 ms in the drain.
    lookup_ms(field) is how long one lookup of that field takes."""
    fields, seen = [], set()
    for field in first_fields(scenario.log):
        if field.lower() not in seen:
            seen.add(field.lower())
            fields.append(field)
    now, next_row, ends = 0.0, 0, []
    while next_row < len(fields):
        running = sum(1 for end in ends if end > now)
        target = min(next_row + (30 - running), len(fields))
        for row in range(next_row, target):
            ends.append(now + lookup_ms(fields[row]))
            now += 10
        next_row = max(next_row, target)
        now += 100
    polls = 600
    while polls > 0 and any(end > now for end in ends):
        polls -= 1
        now += 100
    return now / 1000.0


def lookup_time(scenario):
    def duration(field):
        rule = scenario.answers.get(field)
        try:
            ipaddress.ip_address(field)
        except ValueError:
            return 0  # no lookup for a host name
        if rule is None:
            return 1
        if rule.get("drop"):
            return 2000  # the resolver's time-out
        return rule.get("delay_ms", 0) + 1
    return duration


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--seed", type=int, default=20261222)
    parser.add_argument("--scenarios", default="1,2,3,4,5,6")
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("peers.py: needs root, to run every tool in a private network namespace")
    install_peers()
    subprocess.run(["cmake", "--build", args.build, "--target", "trunnelvaskorp", "trunnelvaskorp_log_path",
                    "trunnelvaskorp_flood_responder"], check=True, stdout=subprocess.DEVNULL)
    binary = os.path.abspath(os.path.join(args.build, "trunnelvaskorp"))
    copy_path = os.path.abspath(os.path.join(args.build, "trunnelvaskorp_log_path"))
    flood_responder = os.path.abspath(os.path.join(args.build, "trunnelvaskorp_flood_responder"))
    scenarios = make_scenarios(args.seed)
    print(f"{os.cpu_count()} cores; median of {args.runs} runs; seed {args.seed}")
    print(f"{'scenario':<58} {'tool':<34} {'wall s (min / median / max)':<28} {'peak MiB':>8}  correct")
    for number in [int(n) for n in args.scenarios.split(",")]:
        scenario = scenarios[number]()
        with tempfile.TemporaryDirectory(prefix="tvk-peers-") as work:
            with open(os.path.join(work, "in.log"), "wb") as out:
                out.write(scenario.log)
            with open(os.path.join(work, "config.json"), "w", encoding="utf-8") as out:
                json.dump({"answers": scenario.answers, "default": {"rcode": "NXDOMAIN"},
                           "delay_ms": scenario.flood_delay_ms or 0}, out)
            medians, cpu, peaks = {}, {}, {}
            for label, command in tools_for(scenario, binary, copy_path):
                times, peak, wrong, cpus = [], 0, 0, []
                copies_only = label.startswith("(") or label.startswith("cat") or scenario.number == 9
                for _ in range(args.runs):
                    seconds, kib, output, cpu_seconds = run_once(work, scenario, command, flood_responder)
                    if seconds is None:
                        times = None
                        break
                    times.append(seconds)
                    cpus.append(cpu_seconds)
                    peak = max(peak, kib)
                    if not copies_only:
                        wrong = max(wrong, wrong_fields(scenario, output))
                if times is None:
                    print(f"{number}. {scenario.title:<55} {label:<34} {'stopped after ' + str(RUN_LIMIT_SECONDS) + ' s':<28}",
                          flush=True)
                    continue
                medians[label] = statistics.median(times)
                cpu[label] = statistics.median(cpus)
                peaks[label] = peak
                spread = f"{min(times):.2f} / {statistics.median(times):.2f} / {max(times):.2f}"
                verdict = "yes" if wrong == 0 else f"no: {wrong} lines"
                if copies_only:
                    verdict = "(copy only)"
                print(f"{number}. {scenario.title:<55} {label:<34} {spread:<28} {peak / 1024:>8.1f}  {verdict}",
                      flush=True)
            if number == 9:
                labels = [label for label, _ in tools_for(scenario, binary, copy_path)]
                extra = (peaks[labels[0]] - peaks[labels[1]]) * 1024 / 9990
                print(f"{number}. {scenario.title:<55} {'(peak memory a query in flight)':<34} {extra:.0f} bytes",
                      flush=True)
            elif scenario.flood_delay_ms is not None:
                copy_seconds = medians[tools_for(scenario, binary, copy_path)[0][0]]
                distinct = len(scenario.expected)
                for options in (SCALE_FAST, SCALE_DNS):
                    label = "trunnelvaskorp " + " ".join(options)
                    if label not in medians:
                        continue
                    floor = distinct / int(options[-1]) * scenario.flood_delay_ms / 1000 + copy_seconds
                    print(f"{number}. {scenario.title:<55} {'(floor of ' + ' '.join(options) + ')':<34} "
                          f"{floor:<28.2f}          wall / floor: {medians[label] / floor:.2f}; "
                          f"CPU a lookup: {cpu[label] / distinct * 1e6:.1f} us", flush=True)
            elif number != 6:
                # The pauses' floor plus the copy path: what the default can at best take.
                floor = model_of_default_schedule(scenario, lookup_time(scenario)) + medians[tools_for(
                    scenario, binary, copy_path)[0][0]]
                default = medians.get("trunnelvaskorp (default)", 0)
                print(f"{number}. {scenario.title:<55} {'(floor of the fixed schedule)':<34} {floor:<28.2f}"
                      f"          default / floor: {default / floor:.3f}", flush=True)


if __name__ == "__main__":
    main()
