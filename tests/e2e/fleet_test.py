#!/usr/bin/env python3
"""End-to-end tests of the fleet recipe: contrib/dask/fleet_resolve.py on a
Dask LocalCluster of several worker processes, inside a namespace of its own
with only loopback up and our DNS responder on 127.0.0.1 (see netns_run.py).

Needs Debian's python3-distributed: without it (in this Python or in
/usr/bin/python3) the tests are skipped, except under CI (CI=true).

usage: fleet_test.py --binary PATH [unittest arguments]
"""
import json
import os
import random
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import netns_run  # noqa: E402

RECIPE = os.path.join(HERE, "..", "..", "contrib", "dask", "fleet_resolve.py")
GUARD = os.path.join(HERE, "loopback_guard")
BINARY = None


def python_with_dask():
    """A Python that has Dask distributed, or None."""
    for python in (sys.executable, "/usr/bin/python3"):
        if python and os.path.exists(python) and subprocess.run(
                [python, "-c", "import distributed"], capture_output=True, timeout=120).returncode == 0:
            return python
    return None


PYTHON = None


def why_not():
    global PYTHON
    reason = netns_run.why_no_namespace()
    if reason:
        return reason
    PYTHON = python_with_dask()
    return None if PYTHON else "needs Dask distributed (Debian: python3-distributed)"


def fleet_logs(shards, distinct, seed):
    """Shards of one log: addresses shared between shards, written in
    several spellings, with lines whose first field is no address."""
    rng = random.Random(seed)
    v4 = [f"10.{n >> 8 & 255}.{n & 255}.{n % 7 + 1}" for n in range(distinct * 3 // 4)]
    v6 = [f"2001:db8::{n + 1:x}" for n in range(distinct - len(v4))]
    addresses = v4 + v6
    logs = [[] for _ in range(shards)]
    for n, address in enumerate(addresses):
        for shard in rng.sample(range(shards), rng.randint(1, 4)):
            spelled = address.upper() if ":" in address and rng.random() < 0.5 else address
            logs[shard].append(f'{spelled} - - [26/Dec/2026:03:00:{n % 60:02d} +0000] "GET /{n} HTTP/1.1" 200 {n}')
    for shard, lines in enumerate(logs):
        lines.append(f"host-{shard}.example - - [x] \"GET /\" 200 1")
        rng.shuffle(lines)
    return addresses, [("\n".join(lines) + "\n").encode() for lines in logs]


def answers_for(addresses):
    """Names for most, NXDOMAIN (the default) for every fifth, a failure for some."""
    answers = {}
    for n, address in enumerate(addresses):
        if n % 5 == 4:
            continue
        answers[address] = {"rcode": "SERVFAIL"} if n % 23 == 0 else {"name": f"client-{n}.fleet.example"}
    return answers


class FleetTest(unittest.TestCase):
    def scratch(self):
        work = tempfile.mkdtemp(prefix="tvk-fleet-")
        self.addCleanup(subprocess.run, ["rm", "-rf", work])
        return work

    def run_inside(self, work, answers, command, timeout=280):
        config, stats = os.path.join(work, "config.json"), os.path.join(work, "stats.json")
        with open(config, "w", encoding="utf-8") as out:
            json.dump({"answers": answers, "default": {"rcode": "NXDOMAIN"}}, out)
        network_log = os.path.join(work, "network.log")
        env = dict(os.environ, PYTHONPATH=GUARD, TVK_NETWORK_LOG=network_log)
        done = netns_run.run(command, config=config, stats=stats, resolv_options="timeout:2 attempts:2", cwd=work,
                             env=env, capture_output=True, timeout=timeout)
        self.assertNotEqual(done.returncode, netns_run.SETUP_FAILED, done.stderr.decode(errors="replace"))
        with open(stats, encoding="utf-8") as result:
            figures = json.load(result)
        beyond = open(network_log, encoding="utf-8").read() if os.path.exists(network_log) else ""
        return done, figures, beyond

    # The three steps on the cluster ask each distinct address once, and
    # every shard's output is what one process makes of the same lines.
    def test_shards_on_a_cluster_ask_each_address_once_and_match_one_process(self):
        work = self.scratch()
        addresses, shards = fleet_logs(shards=24, distinct=400, seed=28)
        logs = []
        for n, text in enumerate(shards):
            logs.append(os.path.join(work, f"shard-{n:02d}.log"))
            with open(logs[-1], "wb") as out:
                out.write(text)
        with open(os.path.join(work, "all.log"), "wb") as out:
            out.write(b"".join(shards))
        answers = answers_for(addresses)
        fleet, figures, beyond = self.run_inside(
            work, answers, [PYTHON, RECIPE, "--tool", BINARY, "--workers", "4", "--cache", "cache", *logs])
        stderr = fleet.stderr.decode(errors="replace")
        self.assertEqual(fleet.returncode, 0, stderr)
        self.assertEqual(beyond, "", "a process of the cluster pointed a socket beyond loopback")
        self.assertEqual(sorted(figures["queries"]), sorted(addresses))
        failing = {a for a, rule in answers.items() if rule.get("rcode") == "SERVFAIL"}
        self.assertEqual({a for a, count in figures["queries"].items() if count != 1}, failing,
                         "each distinct address asked once, but for a failure's own tries")
        for step, count in (("map", 24), ("resolve", 1), ("apply", 24)):
            self.assertIn(f"{step} {count}/{count} ", stderr)

        one, together, _ = self.run_inside(work, answers, [BINARY, "--dns", "all.log", "all.out"])
        self.assertEqual(one.returncode, 0, one.stderr)
        self.assertEqual(figures["queries"], together["queries"], "the fleet asks what one process asks")
        # Each shard alone through one process: the same bytes (an address
        # left unnamed keeps the spelling it last has in its own shard).
        alone, _, _ = self.run_inside(work, answers, ["sh", "-c", 'for log in shard-*.log; do '
                                                      '"$0" --dns "$log" "${log%.log}.one" || exit; done', BINARY])
        self.assertEqual(alone.returncode, 0, alone.stderr)
        for n in range(len(shards)):
            with open(os.path.join(work, f"shard-{n:02d}.resolved.log"), "rb") as fleet_output, \
                    open(os.path.join(work, f"shard-{n:02d}.one"), "rb") as one_output:
                self.assertEqual(fleet_output.read(), one_output.read(), f"shard {n}")

    # A map step that fails stops the run before anything is asked or
    # written, and says which log failed, whether it ran in a task of its
    # own or in one with the log that did not fail.
    def test_a_failed_map_step_asks_and_writes_nothing(self):
        for per_task in ([], ["--logs-per-task", "2"]):
            with self.subTest(per_task=per_task):
                work = self.scratch()
                good = os.path.join(work, "good.log")
                with open(good, "wb") as out:
                    out.write(b"192.0.2.1 - - a\n")
                missing = os.path.join(work, "missing.log")
                fleet, figures, beyond = self.run_inside(
                    work, {"192.0.2.1": {"name": "one.example"}},
                    [PYTHON, RECIPE, "--tool", BINARY, "--workers", "2", *per_task, good, missing])
                stderr = fleet.stderr.decode(errors="replace")
                self.assertEqual(fleet.returncode, 1, stderr)
                self.assertIn("FAILED " + missing, stderr)
                self.assertIn("map 2/2 ", stderr, "each log of a task told of")
                self.assertEqual(figures["queries"], {})
                self.assertEqual(beyond, "")
                self.assertEqual(sorted(os.listdir(work)), ["config.json", "good.log", "stats.json"])


def set_binary(path):
    global BINARY
    BINARY = path


if __name__ == "__main__":
    netns_run.test_main(__doc__, set_binary, why_not)
