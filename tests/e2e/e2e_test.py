#!/usr/bin/env python3
"""End-to-end tests: the built trunnelvaskorp against the real system resolver.

Each test runs the tool through netns_run.py, in a namespace of its own whose
resolver asks only our DNS responder on 127.0.0.1, so no query ever leaves
loopback. Where namespaces cannot be made (not root) the tests are skipped
with exit status 77, except under CI (CI=true), where that is a failure.

usage: e2e_test.py --binary PATH [unittest arguments, e.g. E2eTest.test_ipv6_client]
"""
import gzip
import json
import os
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import netns_run  # noqa: E402

BINARY = None
FAST_RESOLVER = "timeout:1 attempts:1"


def split_lines(data):
    """The tool's line rule: CR LF, LF and a lone CR each end a line."""
    lines, start, at = [], 0, 0
    while at < len(data):
        byte = data[at:at + 1]
        if byte in (b"\r", b"\n"):
            lines.append(data[start:at])
            at += 2 if data[at:at + 2] == b"\r\n" else 1
            start = at
        else:
            at += 1
    if start < len(data):
        lines.append(data[start:])
    return lines


def rewritten(log, names):
    """The log as the tool must write it, with names mapping first fields."""
    out = b""
    for line in split_lines(log):
        field, space, rest = line.partition(b" ")
        if space and field and field in names:
            line = names[field] + b" " + rest
        out += line + b"\r\n"
    return out


def is_progress(line):
    left, _, right = line.partition(b" (")
    return left.isdigit() and right.endswith(b")") and right[:-1].isdigit()


def progress_only(stream):
    lines = stream.split(b"\r\n")
    return lines[-1] == b"" and all(is_progress(line) for line in lines[:-1])


def cgroup_mounts():
    """The cgroup file systems mounted where the tool reads its limits
    (/sys/fs/cgroup, and its folders for version 1), from
    /proc/self/mountinfo: a list of (mount point, version, controllers of a
    version 1 mount)."""
    mounts = []
    with open("/proc/self/mountinfo", encoding="utf-8", errors="replace") as table:
        for line in table:
            own, _, system = line.partition(" - ")
            fields, described = own.split(), system.split()
            if len(fields) < 5 or len(described) < 3 or not fields[4].startswith("/sys/fs/cgroup"):
                continue
            if described[0] == "cgroup2":
                mounts.append((fields[4], 2, set()))
            elif described[0] == "cgroup":
                mounts.append((fields[4], 1, set(described[2].split(","))))
    return mounts


def make_memory_cgroup(limit):
    """A fresh memory cgroup (version 2 or 1) of this process's, limited to
    limit bytes: (its folder, None), or (None, why none can be made here).
    Only a mounted cgroup file system is written to: under a /sys that is
    not mounted (a chroot) no folder is made."""
    try:
        with open("/proc/self/cgroup", encoding="ascii") as table:
            own = table.read().splitlines()
        mounts = cgroup_mounts()
    except OSError as failure:
        return None, f"/proc is not mounted here ({failure.strerror})"
    if not mounts:
        return None, "no cgroup file system is mounted here (is /sys mounted?)"
    why = "no memory controller of this process's cgroups is mounted"
    for line in own:
        number, controllers, path = line.split(":", 2)
        for point, version, listed in mounts:
            if version == 2 and number == "0":
                parent, limit_file = point + path, "memory.max"
            elif version == 1 and "memory" in controllers.split(",") and "memory" in listed:
                parent, limit_file = point + path, "memory.limit_in_bytes"
            else:
                continue
            if not os.path.exists(os.path.join(parent, "cgroup.procs")):
                why = f"{parent} is no cgroup here (is /sys mounted?)"
                continue
            folder = os.path.join(parent, f"tvk-e2e-{os.getpid()}")
            try:
                os.mkdir(folder)
            except OSError as failure:
                why = f"cannot make a cgroup in {parent} ({failure.strerror})"
                continue
            try:
                with open(os.path.join(folder, limit_file), "w", encoding="ascii") as out:
                    out.write(str(limit))
                return folder, None
            except OSError as failure:
                why = f"cannot limit the memory of a cgroup in {parent} ({failure.strerror})"
                os.rmdir(folder)
    return None, why


def unused_user_id():
    """A user id that no account has and no process runs as."""
    import pwd
    busy = set()
    for pid in os.listdir("/proc"):
        try:
            with open(f"/proc/{pid}/status", encoding="ascii", errors="replace") as status:
                busy.update(int(line.split()[1]) for line in status if line.startswith("Uid:"))
        except (OSError, ValueError, IndexError):
            continue
    for uid in range(61000 + os.getpid() % 1000, 65000):
        if uid in busy:
            continue
        try:
            pwd.getpwuid(uid)
        except KeyError:
            return uid
    raise RuntimeError("no unused user id")


# A DNS server that resolv.conf does not name, for --dns-server.
CHOSEN_SERVER = ("127.0.0.3", 5353)


class Run:
    def __init__(self, status, stdout, stderr, output, stats, seconds, chosen_stats=None, cache=None):
        self.status, self.stdout, self.stderr = status, stdout, stderr
        self.output, self.stats, self.seconds = output, stats, seconds
        self.chosen_stats, self.cache = chosen_stats, cache

    def queries(self, address):
        return self.stats["queries"].get(address, 0)


class E2eTest(unittest.TestCase):
    def run_tool(self, log, answers, default=None, resolv=FAST_RESOLVER, hosts=None, to_file=True,
                 timeout=240, options=(), output_name=None, close_stdout=False, as_own_user_with_threads=0, open_files=0,
                 chosen_answers=None, soa=None, forward=None):
        """Runs the tool on log against the responder's answers; with
        chosen_answers a second responder at CHOSEN_SERVER answers from
        those. "$CACHE" in options names a cache file, returned as read."""
        work = tempfile.mkdtemp(prefix="tvk-e2e-")
        self.addCleanup(subprocess.run, ["rm", "-rf", work])
        paths = {name: os.path.join(work, name) for name in ("in.log", "out.log", "config.json", "stats.json",
                                                             "hosts", "chosen.json", "chosen-stats.json", "cache")}
        with open(paths["in.log"], "wb") as out:
            out.write(log)
        with open(paths["config.json"], "w", encoding="utf-8") as out:
            json.dump({"answers": answers, "forward": forward or {}, "default": default or {"rcode": "NXDOMAIN"},
                       "soa": soa}, out)
        also = []
        if chosen_answers is not None:
            with open(paths["chosen.json"], "w", encoding="utf-8") as out:
                json.dump({"answers": chosen_answers, "default": {"rcode": "NXDOMAIN"}}, out)
            also.append((*CHOSEN_SERVER, paths["chosen.json"], paths["chosen-stats.json"]))
        options = [paths["cache"] if option == "$CACHE" else option for option in options]
        if hosts is not None:
            with open(paths["hosts"], "wb") as out:
                out.write(hosts)
        output_path = os.path.join(work, output_name) if output_name else paths["out.log"]
        command = []
        if close_stdout:
            command += ["sh", "-c", 'exec "$@" >&-', "sh"]
        if as_own_user_with_threads:
            # A process limit counts every process of the user on the machine,
            # so the run gets a user id that nothing else runs as.
            os.chmod(work, 0o755)
            os.chmod(paths["in.log"], 0o644)
            uid = unused_user_id()
            command += ["prlimit", f"--nproc={as_own_user_with_threads}", "--", "setpriv", f"--reuid={uid}",
                        f"--regid={uid}", "--clear-groups", "--"]
        if open_files:
            command += ["prlimit", f"--nofile={open_files}", "--"]
        command += [BINARY, *options, paths["in.log"]] + ([output_path] if to_file else [])
        started = time.monotonic()
        done = netns_run.run(command, config=paths["config.json"], stats=paths["stats.json"], resolv_options=resolv,
                             hosts=paths["hosts"] if hosts is not None else None, also=also,
                             capture_output=True, timeout=timeout)
        seconds = time.monotonic() - started
        if done.returncode == netns_run.SKIP:
            self.fail("namespaces became unavailable: " + done.stderr.decode(errors="replace"))
        self.assertNotEqual(done.returncode, netns_run.SETUP_FAILED, done.stderr.decode(errors="replace"))
        output = None
        if to_file and os.path.isfile(output_path):
            with open(output_path, "rb") as result:
                output = result.read()
        with open(paths["stats.json"], encoding="utf-8") as result:
            stats = json.load(result)
        chosen_stats = None
        if chosen_answers is not None:
            with open(paths["chosen-stats.json"], encoding="utf-8") as result:
                chosen_stats = json.load(result)
        cache = None
        if os.path.exists(paths["cache"]):
            with open(paths["cache"], encoding="ascii") as result:
                cache = result.read()
        return Run(done.returncode, done.stdout, done.stderr, output, stats, seconds, chosen_stats, cache)

    def test_names_replace_addresses(self):
        log = (b'192.0.2.1 - - [22/Dec/2026:10:00:00 +0000] "GET / HTTP/1.1" 200 512\n'
               b"198.51.100.7 - frank [x] \"GET /a\tb\" 404 -  \r\n"
               b"no-space-at-all\n"
               b" 192.0.2.1 leading space\n"
               b"\n"
               b"192.0.2.1 - - again\r"
               b"203.0.113.9 - - [x] \"POST /\" 201 7\n"
               b"198.51.100.7 - - last line without a break")
        answers = {"192.0.2.1": {"name": "one.example"}, "198.51.100.7": {"name": "seven.example.org"},
                   "203.0.113.9": {"name": "nine.example"}}
        run = self.run_tool(log, answers)
        self.assertEqual(run.status, 0, run.stderr)
        self.assertEqual(run.output, rewritten(log, {b"192.0.2.1": b"one.example",
                                                     b"198.51.100.7": b"seven.example.org",
                                                     b"203.0.113.9": b"nine.example"}))
        for address in answers:
            self.assertEqual(run.queries(address), 1, f"{address} must be asked once")

    def test_nxdomain_and_servfail_keep_the_address(self):
        log = b"192.0.2.2 - - a\n192.0.2.3 - - b\n192.0.2.4 - - c\n"
        run = self.run_tool(log, {"192.0.2.2": {"rcode": "NXDOMAIN"}, "192.0.2.3": {"rcode": "SERVFAIL"},
                                  "192.0.2.4": {"name": "four.example"}})
        self.assertEqual(run.status, 0, run.stderr)
        self.assertEqual(run.output, rewritten(log, {b"192.0.2.4": b"four.example"}))
        self.assertTrue(progress_only(run.stdout), run.stdout)

    # When no lookup got any answer, the log comes back unchanged; the run
    # says why that may be, in every schedule, and still succeeds. The system
    # resolver cannot tell a SERVFAIL from a time-out; the DNS client can,
    # and a server that answers with a failure is there (below).
    def test_a_dns_that_never_answers_is_named_at_the_end(self):
        log = b"192.0.2.5 - - a\n192.0.2.6 - - b\nhost.example - - c\n"
        answers = {"192.0.2.5": {"rcode": "SERVFAIL"}, "192.0.2.6": {"drop": True}}
        silent = {"192.0.2.5": {"drop": True}, "192.0.2.6": {"drop": True}}
        for options in ([], ["--fast"], ["--dns", "--timeout", "0.5", "--retries", "0"]):
            with self.subTest(options=options):
                run = self.run_tool(log, silent if "--dns" in options else answers, options=options)
                self.assertEqual(run.status, 0, run.stderr)
                self.assertEqual(run.output, rewritten(log, {}))
                last = run.stdout.split(b"\r\n")[-2]
                self.assertEqual(last, b"No lookup got an answer (2 timed out or failed): is a DNS server named in "
                                       b"/etc/resolv.conf and reachable?")
                self.assertTrue(progress_only(run.stdout[:-len(last) - 2]), run.stdout)

    # A server that answers SERVFAIL is there, and so is one that answered
    # the last run (a warm cache): neither run warns of an unreachable DNS.
    def test_a_server_failure_or_a_warm_cache_is_no_unreachable_dns(self):
        log = b"192.0.2.7 - - a\n192.0.2.8 - - b\n"
        failing = {"192.0.2.7": {"rcode": "SERVFAIL"}, "192.0.2.8": {"rcode": "SERVFAIL"}}
        run = self.run_tool(log, failing, options=["--dns", "--timeout", "0.5", "--retries", "0"])
        self.assertEqual(run.status, 0, run.stderr)
        self.assertEqual(run.output, rewritten(log, {}))
        self.assertTrue(progress_only(run.stdout), run.stdout + run.stderr)
        work = self.scratch()
        with open(os.path.join(work, "in1.log"), "wb") as out:
            out.write(b"192.0.2.60 - - a\n")
        with open(os.path.join(work, "in2.log"), "wb") as out:
            out.write(b"192.0.2.60 - - a\n192.0.2.62 - - b\n")
        answers = {"192.0.2.60": {"name": "sixty.example"}, "192.0.2.62": {"rcode": "SERVFAIL"}}
        self.run_in_namespace(work, answers, '"$TOOL" --cache cache in1.log out1.log > said1 && '
                                             '"$TOOL" --cache cache in2.log out2.log > said2')
        with open(os.path.join(work, "said2"), "rb") as said:
            messages = said.read()
        self.assertTrue(progress_only(messages), messages)
        with open(os.path.join(work, "out2.log"), "rb") as result:
            self.assertEqual(result.read(), b"sixty.example - - a\r\n192.0.2.62 - - b\r\n")

    # On a terminal, a fixed schedule of more than 1,000 addresses says first
    # how long its pauses take; redirected, it does not, and its progress
    # lines arrive while it runs. The runs are stopped once they have spoken.
    def test_a_long_fixed_schedule_is_announced_on_a_terminal_only(self):
        addresses = [f"10.1.{n // 250}.{n % 250}" for n in range(1001)]
        log = b"".join(a.encode() + b" - - x\n" for a in addresses)
        work = self.scratch()
        with open(os.path.join(work, "in.log"), "wb") as out:
            out.write(log)
        script = ('import os, pty, signal, sys\n'
                  'pid, fd = pty.fork()\n'
                  'if pid == 0:\n'
                  '    os.execv(os.environ["TOOL"], [os.environ["TOOL"], "in.log", "out.log"])\n'
                  'seen = b""\n'
                  'while b"\\n" not in seen:\n'
                  '    seen += os.read(fd, 4096)\n'
                  'os.kill(pid, signal.SIGTERM)\n'
                  'os.waitpid(pid, 0)\n'
                  'open("first", "wb").write(seen.split(b"\\n")[0].rstrip(b"\\r"))\n'
                  'import subprocess, time\n'
                  'with open("redirected", "wb") as out:\n'
                  '    run = subprocess.Popen([os.environ["TOOL"], "in.log", "out.log"], stdout=out)\n'
                  '    while b"\\n" not in open("redirected", "rb").read():\n'
                  '        time.sleep(0.01)\n'
                  '    open("running", "w").write(str(run.poll() is None))\n'
                  '    run.terminate()\n'
                  '    run.wait()\n')
        self.run_in_namespace(work, {}, f"{sys.executable} -c '{script}'")
        with open(os.path.join(work, "first"), "rb") as result:
            self.assertEqual(result.read(), b"1001 addresses to look up 10 ms apart take at least 14 seconds; "
                                            b"--fast does not pause")
        with open(os.path.join(work, "redirected"), "rb") as result:
            first = result.read().split(b"\r\n")[0]
            self.assertTrue(is_progress(first), first)
        with open(os.path.join(work, "running"), encoding="ascii") as result:
            self.assertEqual(result.read(), "True", "a redirected progress line must arrive during the run")
        self.assertFalse(os.path.exists(os.path.join(work, "out.log")))

    # --progress=bar on a terminal: one line redrawn in place (each frame
    # after a CR) with its labels, for both passes and the lookups between,
    # and cleared at the end: the terminal is left with nothing on it.
    def test_the_progress_bar_is_redrawn_in_place_and_cleared(self):
        addresses = [f"192.0.2.{n}" for n in range(1, 41)]
        log = b"".join(a.encode() + b" - - x\n" for a in addresses)
        answers = {a: {"name": f"h{n}.example", "delay_ms": 20 * n} for n, a in enumerate(addresses)}
        work = self.scratch()
        with open(os.path.join(work, "in.log"), "wb") as out:
            out.write(log)
        with open(os.path.join(work, "pty_run.py"), "w", encoding="utf-8") as out:
            out.write('import fcntl, os, pty, struct, sys, termios\n'
                      'pid, fd = pty.fork()\n'
                      'if pid == 0:\n'
                      '    size = struct.pack("HHHH", 24, int(os.environ["COLUMNS"]), 0, 0)\n'
                      '    fcntl.ioctl(0, termios.TIOCSWINSZ, size)\n'
                      '    os.execv(os.environ["TOOL"], [os.environ["TOOL"], *sys.argv[1:]])\n'
                      'seen = b""\n'
                      'while True:\n'
                      '    try:\n'
                      '        got = os.read(fd, 4096)\n'
                      '    except OSError:\n'
                      '        break\n'
                      '    if not got:\n'
                      '        break\n'
                      '    seen += got\n'
                      '_, status = os.waitpid(pid, 0)\n'
                      'open("seen", "wb").write(seen)\n'
                      'open("status", "w").write(str(os.waitstatus_to_exitcode(status)))\n')
        seen = {}
        for columns in (200, 60):
            self.run_in_namespace(work, answers, f"COLUMNS={columns} {sys.executable} pty_run.py --progress=bar "
                                                 "--fast in.log out.log")
            with open(os.path.join(work, "status"), encoding="ascii") as result:
                self.assertEqual(result.read(), "0")
            with open(os.path.join(work, "out.log"), "rb") as result:
                self.assertEqual(result.read(), rewritten(log, {a.encode(): f"h{n}.example".encode()
                                                                for n, a in enumerate(addresses)}))
            with open(os.path.join(work, "seen"), "rb") as result:
                seen[columns] = result.read()
        # A log written to the terminal itself takes the bar away first.
        self.run_in_namespace(work, answers, f"COLUMNS=200 {sys.executable} pty_run.py --progress=bar --fast in.log")
        with open(os.path.join(work, "seen"), "rb") as result:
            printed = result.read()
        self.assertIn(b"\rlookups | ", printed)
        self.assertNotIn(b"pass 2/2 writing", printed)
        self.assertTrue(printed.endswith(b"h39.example - - x\r\r\n"), printed[-200:])
        narrow = [frame for frame in seen[60].split(b"\r") if frame.strip()]
        self.assertTrue(narrow and all(len(frame) <= 59 for frame in narrow), "cut short of the last column")
        self.assertTrue(any(frame.startswith(b"lookups | addresses left ") for frame in narrow), seen[60])
        seen = seen[200]
        self.assertNotIn(b"\n", seen, "no line: every frame takes the last one's place")
        frames = [frame.rstrip(b" ") for frame in seen.split(b"\r")]
        self.assertEqual(frames[0], b"", seen)
        self.assertEqual(frames[-1], b"", "the bar is cleared at the end")
        self.assertEqual(frames[-2], b"", "by spaces over it")
        shown = [frame for frame in frames if frame]
        self.assertEqual(shown[0], b"pass 1/2 reading | 0%", seen)
        self.assertTrue(shown[-1].startswith(b"pass 2/2 writing | "), seen)
        self.assertTrue(shown[-1].endswith(b" | lines read 40"), seen)
        lookups = [frame for frame in shown if frame.startswith(b"lookups | ")]
        self.assertTrue(lookups, seen)
        for frame in lookups:
            self.assertRegex(frame, rb"^lookups \| addresses left \d+ \| in flight \d+ \| answers/s \d+ \| "
                                    rb"time left (\d+:\d\d|\?) \| lines read 40$")

    # A message while the bar is shown takes the bar's place on its own line,
    # and the bar is drawn again below it: here the fixed schedule's word on
    # its pauses. The run is stopped once the bar is back.
    def test_a_message_under_the_bar_gets_a_line_of_its_own(self):
        addresses = [f"10.1.{n // 250}.{n % 250}" for n in range(1001)]
        work = self.scratch()
        with open(os.path.join(work, "in.log"), "wb") as out:
            out.write(b"".join(a.encode() + b" - - x\n" for a in addresses))
        script = ('import os, pty, signal\n'
                  'pid, fd = pty.fork()\n'
                  'if pid == 0:\n'
                  '    os.execv(os.environ["TOOL"], [os.environ["TOOL"], "--progress=bar", "in.log", "out.log"])\n'
                  'seen = b""\n'
                  'while b"lookups | " not in seen.partition(b"\\n")[2]:\n'
                  '    seen += os.read(fd, 4096)\n'
                  'os.kill(pid, signal.SIGTERM)\n'
                  'os.waitpid(pid, 0)\n'
                  'open("seen", "wb").write(seen)\n')
        self.run_in_namespace(work, {}, f"{sys.executable} -c '{script}'")
        with open(os.path.join(work, "seen"), "rb") as result:
            seen = result.read()
        before, _, after = seen.partition(b"\n")
        self.assertTrue(before.startswith(b"\rpass 1/2 reading | "), seen)
        # The terminal turns the line's LF into CR LF.
        self.assertEqual(before.rstrip(b"\r").split(b"\r")[-1].rstrip(b" "),
                         b"1001 addresses to look up 10 ms apart take at least 14 seconds; --fast does not pause")
        self.assertTrue(after.startswith(b"pass 1/2 reading | 100%\r"), seen)

    # Where the messages go to no terminal, --progress=bar shows the lines
    # as a run without it does; --quiet shows none, but still the warning.
    def test_the_bar_off_a_terminal_is_the_lines_and_quiet_is_silent(self):
        log = b"192.0.2.20 - - a\n192.0.2.21 - - b\n"
        answers = {"192.0.2.20": {"name": "twenty.example"}}
        bar = self.run_tool(log, answers, options=["--progress=bar"])
        self.assertEqual(bar.status, 0, bar.stderr)
        self.assertTrue(bar.stdout and progress_only(bar.stdout), bar.stdout)
        quiet = self.run_tool(log, answers, options=["--quiet"])
        self.assertEqual(quiet.status, 0, quiet.stderr)
        self.assertEqual(quiet.stdout, b"")
        self.assertEqual(quiet.output, rewritten(log, {b"192.0.2.20": b"twenty.example"}))
        silent = {"192.0.2.20": {"drop": True}, "192.0.2.21": {"drop": True}}
        unanswered = self.run_tool(log, silent, options=["--quiet", "--fast"])
        self.assertEqual(unanswered.stdout, b"No lookup got an answer (2 timed out or failed): is a DNS server named "
                                            b"in /etc/resolv.conf and reachable?\r\n")

    def test_unsafe_names_from_dns_keep_the_address(self):
        hostile = {"192.0.2.10": "a", "192.0.2.11": "two words.example", "192.0.2.12": "evil\r\n1.2.3.4 - - forged",
                   "192.0.2.13": "caf\u00c3\u00a9.example", "192.0.2.14": "10.0.0.1", "192.0.2.15": "4294967295",
                   "192.0.2.16": "quote\".example"}
        log = b"".join(address.encode() + b" - - x\n" for address in hostile) + b"192.0.2.17 - - ok\n"
        answers = {address: {"name": name} for address, name in hostile.items()}
        answers["192.0.2.17"] = {"name": "fine.example"}
        answers["192.0.2.18"] = {"name": "-rf.example"}
        log += b"192.0.2.18 - - dash\n"
        for options in ([], ["--dns", "--cache", "$CACHE"]):
            with self.subTest(options=options):
                run = self.run_tool(log, answers, options=options)
                self.assertEqual(run.status, 0, run.stderr)
                self.assertEqual(run.output, rewritten(log, {b"192.0.2.17": b"fine.example"}))
        # c-ares refuses some of these names itself, the tool the rest: none
        # is asked again next time, as a name that is no name.
        self.assertEqual(sorted(line.split()[2] for line in run.cache.splitlines()[1:]),
                         ["-"] * len(hostile) + ["-", "fine.example"])

    # glibc checks names in DNS answers but not in the hosts file: there the
    # tool's own check is all that stands between a record and the log.
    def test_unsafe_names_from_the_hosts_file_keep_the_address(self):
        hosts = (b"127.0.0.1 localhost\n192.0.2.20 x\n192.0.2.21 10.0.0.1\n192.0.2.22 caf\xc3\xa9.example\n"
                 b"192.0.2.23 a/b\n192.0.2.24 fine.example\n192.0.2.25 10.0.0.1.\n")
        log = b"".join(b"192.0.2.%d - - x\n" % n for n in range(20, 26))
        run = self.run_tool(log, {}, hosts=hosts)
        self.assertEqual(run.status, 0, run.stderr)
        self.assertEqual(run.output, rewritten(log, {b"192.0.2.24": b"fine.example"}))
        self.assertEqual(run.stats["queries"], {}, "the hosts file answers before DNS is asked")

    def test_host_names_in_the_first_field_are_not_looked_up(self):
        log = b"www.example.com - - a\nlocalhost - - b\nHOST-a - - c\nhost-A - - d\n10.0.0.1\tx - - e\n"
        run = self.run_tool(log, {})
        self.assertEqual(run.status, 0, run.stderr)
        self.assertEqual(run.queries("255.255.255.255"), 0)
        self.assertEqual(run.stats["queries"], {})
        self.assertEqual(run.output, rewritten(log, {b"HOST-a": b"host-A", b"host-A": b"host-A"}))

    def test_octal_field_is_looked_up_as_its_address(self):
        log = b"010.0.0.1 - - a\n"
        run = self.run_tool(log, {"8.0.0.1": {"name": "eight.example"}})
        self.assertEqual(run.status, 0, run.stderr)
        self.assertEqual(run.queries("8.0.0.1"), 1)
        self.assertEqual(run.output, b"eight.example - - a\r\n")

    # The formats whose client is not the first field, through the real
    # resolver: vhost_combined (--field 2) and a forwarded-for list first
    # (--forwarded); read as common logs instead, they get the hint.
    def test_the_client_in_another_field_is_resolved_or_hinted_at(self):
        vhost = (b'www.example.org:443 192.0.2.60 - - [x] "GET / HTTP/1.1" 200 1\n'
                 b'www.example.org:80 2001:db8::60 - - [x] "GET /a HTTP/1.1" 404 2\n')
        listed = (b'198.51.100.60, 10.0.0.2 - - [x] "GET / HTTP/1.1" 200 1\n'
                  b'unknown, 192.0.2.60, 10.0.0.3 - - [x] "GET /b HTTP/1.1" 200 3\n')
        answers = {"192.0.2.60": {"name": "sixty.example"}, "2001:db8::60": {"name": "six.example"},
                   "198.51.100.60": {"name": "forty.example"}}
        cases = [
            (vhost, ["--field", "2"], vhost.replace(b" 192.0.2.60 ", b" sixty.example ")
             .replace(b" 2001:db8::60 ", b" six.example "), None),
            (listed, ["--forwarded"], listed.replace(b"198.51.100.60,", b"forty.example,")
             .replace(b"192.0.2.60,", b"sixty.example,"), None),
            (vhost, [], vhost, b"No client field was an address, but field 2 of most lines is one: "
                               b"ask for it with --field 2"),
        ]
        for log, options, written, hint in cases:
            with self.subTest(options=options):
                run = self.run_tool(log, answers, options=["--fast", *options])
                self.assertEqual(run.status, 0, run.stderr)
                self.assertEqual(run.output, written.replace(b"\n", b"\r\n"))
                lines = [line for line in run.stdout.split(b"\r\n") if line and not is_progress(line)]
                self.assertEqual(lines, [hint] if hint else [])

    def test_ipv6_client_is_resolved(self):
        log = b"2001:db8::5 - - a\n2001:db8::6 - - b\n"
        run = self.run_tool(log, {"2001:db8::5": {"name": "v6.example"}})
        self.assertEqual(run.status, 0, run.stderr)
        self.assertEqual(run.queries("2001:db8::5"), 1)
        self.assertEqual(run.output, b"v6.example - - a\r\n2001:db8::6 - - b\r\n")

    def test_at_most_thirty_queries_are_outstanding(self):
        addresses = [f"192.0.2.{n}" for n in range(1, 201)]
        log = b"".join(address.encode() + b" - - x\n" for address in addresses * 2)
        # Answers come well after the 30 starts of a pass (300 ms of pauses,
        # more under a sanitizer on a busy machine), so the bound is reached.
        answers = {address: {"name": f"host-{n}.example", "delay_ms": 1000} for n, address in enumerate(addresses)}
        run = self.run_tool(log, answers, resolv="timeout:5 attempts:1")
        self.assertEqual(run.status, 0, run.stderr)
        self.assertLessEqual(run.stats["max_outstanding"], 30)
        self.assertGreaterEqual(run.stats["max_outstanding"], 25, "the bound should be nearly reached")
        self.assertEqual(run.output, rewritten(log, {a.encode(): f"host-{n}.example".encode()
                                                     for n, a in enumerate(addresses)}))
        self.assertTrue(all(run.queries(address) == 1 for address in addresses))

    def test_progress_goes_where_the_log_does_not(self):
        log = b"192.0.2.30 - - a\n192.0.2.31 - - b\n"
        answers = {"192.0.2.30": {"name": "a.example", "delay_ms": 250}, "192.0.2.31": {"name": "b.example"}}
        expected = rewritten(log, {b"192.0.2.30": b"a.example", b"192.0.2.31": b"b.example"})
        to_file = self.run_tool(log, answers)
        self.assertEqual(to_file.status, 0, to_file.stderr)
        self.assertEqual(to_file.output, expected)
        self.assertTrue(to_file.stdout and progress_only(to_file.stdout), to_file.stdout)
        self.assertEqual(to_file.stderr, b"")
        printed = self.run_tool(log, answers, to_file=False)
        self.assertEqual(printed.status, 0, printed.stderr)
        self.assertEqual(printed.stdout, expected)
        self.assertTrue(printed.stderr and progress_only(printed.stderr), printed.stderr)

    def test_fast_schedule_keeps_its_own_bound(self):
        addresses = [f"198.51.100.{n}" for n in range(1, 151)] + [f"203.0.113.{n}" for n in range(1, 151)]
        log = b"".join(address.encode() + b" - - x\n" for address in addresses) + b"host.example - - y\n"
        answers = {address: {"name": f"h{n}.example", "delay_ms": 300} for n, address in enumerate(addresses)}
        run = self.run_tool(log, answers, options=["--fast", "--lookups", "100"])
        self.assertEqual(run.status, 0, run.stderr)
        self.assertLessEqual(run.stats["max_outstanding"], 100)
        self.assertGreaterEqual(run.stats["max_outstanding"], 90, "the bound should be nearly reached")
        self.assertEqual(run.output, rewritten(log, {a.encode(): f"h{n}.example".encode()
                                                     for n, a in enumerate(addresses)}))
        self.assertTrue(all(run.queries(address) == 1 for address in addresses))
        self.assertTrue(progress_only(run.stdout), run.stdout)
        self.assertTrue(run.stdout.endswith(b"0 (0)\r\n"), run.stdout)

    def test_an_output_that_cannot_be_created_fails_before_any_query(self):
        log = b"192.0.2.50 - - a\n192.0.2.51 - - b\n"
        for options in ([], ["--fast"]):
            run = self.run_tool(log, {"192.0.2.50": {"name": "a.example"}}, options=options,
                                output_name="missing/out.log")
            self.assertEqual(run.status, 1, run.stderr)
            self.assertTrue(run.stdout.startswith(b'Cannot create file "'), run.stdout)
            self.assertTrue(run.stdout.endswith(b'missing/out.log". No such file or directory\r\n'), run.stdout)
            self.assertEqual(run.stats["queries"], {}, "no query before the output is known to be writable")

    # Started without standard output, the tool must not let a file or a
    # lookup's socket take descriptor 1 and write the log into it.
    def test_a_closed_standard_output_is_a_write_error_not_a_leak(self):
        log = b"".join(b"192.0.2.%d - - [x] \"GET /\" 200 1\n" % n for n in range(60, 70)) * 50
        answers = {f"192.0.2.{n}": {"drop": True} for n in range(60, 70)}
        run = self.run_tool(log, answers, resolv="timeout:30 attempts:1", to_file=False,
                            options=["--drain", "0"], close_stdout=True)
        self.assertEqual(run.status, 1, run.stderr)
        self.assertTrue(run.stderr.endswith(b"Cannot write standard output. Bad file descriptor\r\n"), run.stderr)
        self.assertEqual(run.stats["garbage"], 0, "the log went out as a datagram")

    # The user's thread limit (which binds anyone but root) leaves fewer
    # lookups at once; a start that finds no thread waits for a later pass.
    def test_a_thread_limit_slows_the_run_but_does_not_fail_it(self):
        addresses = [f"198.51.100.{n}" for n in range(100, 140)]
        log = b"".join(a.encode() + b" - - x\n" for a in addresses)
        answers = {a: {"name": f"limited-{n}.example", "delay_ms": 150} for n, a in enumerate(addresses)}
        run = self.run_tool(log, answers, to_file=False, as_own_user_with_threads=6)
        self.assertEqual(run.status, 0, run.stderr)
        self.assertEqual(run.stdout, rewritten(log, {a.encode(): f"limited-{n}.example".encode()
                                                    for n, a in enumerate(addresses)}))
        self.assertLessEqual(run.stats["max_outstanding"], 5, "the limit must have bitten")

    # Under a low open-file limit the run holds fewer lookups at once and
    # says so, and still asks every address once; none fails for want of a
    # socket.
    def test_the_open_file_limit_bounds_the_lookups_at_once(self):
        addresses = [f"198.51.100.{n}" for n in range(1, 201)]
        log = b"".join(a.encode() + b" - - x\n" for a in addresses)
        answers = {a: {"name": f"f{n}.example", "delay_ms": 100} for n, a in enumerate(addresses)}
        run = self.run_tool(log, answers, options=["--fast", "--lookups", "1024"], open_files=64)
        self.assertEqual(run.status, 0, run.stderr)
        self.assertEqual(run.output, rewritten(log, {a.encode(): f"f{n}.example".encode()
                                                     for n, a in enumerate(addresses)}))
        self.assertTrue(all(run.queries(a) == 1 for a in addresses))
        first = run.stdout.split(b"\r\n")[0]
        self.assertTrue(first.startswith(b"--lookups 1024 is more than the open-file limit allows; "), first)
        self.assertLessEqual(run.stats["max_outstanding"], int(first.split(b"; ")[1].split()[0]))

    # A pipe's log is kept in memory only up to a share of what the memory
    # cgroup leaves, the rest in the scratch file: a run in a container of
    # little memory is not killed for a large piped log.
    def test_a_memory_cgroup_bounds_what_a_pipe_keeps_in_memory(self):
        cgroup = self.memory_cgroup(96 << 20)
        work = self.scratch()
        line = b"client.example - - [x] \"GET /index.html HTTP/1.1\" 200 512\n"
        count = (300 << 20) // len(line)
        with open(os.path.join(work, "write.py"), "w", encoding="ascii") as out:
            out.write(f"import sys\nfor _ in range({count // 1000}):\n    sys.stdout.buffer.write({line!r} * 1000)\n")
        script = (f'{sys.executable} write.py | '
                  f'sh -c \'echo $$ > {cgroup}/cgroup.procs && exec "$TOOL" --fast - out.log\'; echo $? > status')
        self.run_in_namespace(work, {}, script)
        with open(os.path.join(work, "status"), encoding="ascii") as result:
            self.assertEqual(result.read().strip(), "0", "the run must not be killed")
        self.assertEqual(os.path.getsize(os.path.join(work, "out.log")), (count // 1000) * 1000 * (len(line) + 1))

    def memory_cgroup(self, limit):
        """A memory cgroup limited to limit bytes, removed afterwards. Skips
        where none can be made, fails under CI."""
        cgroup, why_not = make_memory_cgroup(limit)
        if cgroup is None:
            if os.environ.get("CI") == "true":
                self.fail(f"under CI: {why_not}")
            self.skipTest(why_not)
        self.addCleanup(os.rmdir, cgroup)
        return cgroup

    def child_cgroup(self, cgroup):
        """A cgroup of no limit of its own inside cgroup, removed afterwards."""
        control = os.path.join(cgroup, "cgroup.subtree_control")
        if os.path.exists(control):
            with open(control, "w", encoding="ascii") as out:
                out.write("+memory")
        child = os.path.join(cgroup, "child")
        os.mkdir(child)
        self.addCleanup(os.rmdir, child)
        return child

    # More distinct clients than the memory cgroup leaves room for: the run
    # fails while it reads, with the limit in its message, rather than being
    # killed; the output is not made. A limit set on a parent cgroup binds
    # as well as one on the run's own.
    def test_more_distinct_clients_than_the_memory_limit_allows_fail_with_a_word(self):
        limited = self.memory_cgroup(64 << 20)
        work = self.scratch()
        with open(os.path.join(work, "in.log"), "wb") as out:
            for block in range(100):
                out.write(b"".join(b"host-%d.clients.example - - [x] \"GET /\" 200 1\n" % (block * 10000 + n)
                                   for n in range(10000)))
        for parent in (False, True):
            with self.subTest(limit_on_the_parent=parent):
                cgroup = self.child_cgroup(limited) if parent else limited
                script = (f'sh -c \'echo $$ > {cgroup}/cgroup.procs && exec "$TOOL" --fast in.log out.log\' > said; '
                          'echo $? > status')
                self.run_in_namespace(work, {}, script)
                with open(os.path.join(work, "status"), encoding="ascii") as result:
                    self.assertEqual(result.read().strip(), "1", "the run must fail, not be killed")
                with open(os.path.join(work, "said"), "rb") as result:
                    self.assertEqual(result.read(), b'Cannot read file "' + os.path.join(work, "in.log").encode() +
                                     b'". It has more distinct clients than the memory limit (64 MiB) allows\r\n')
                self.assertFalse(os.path.exists(os.path.join(work, "out.log")))

    # A temporary folder in memory (tmpfs) is charged to the memory cgroup:
    # a piped log's copy there counts against the cgroup's limit, and the run
    # fails with a word rather than being killed.
    def test_a_scratch_copy_on_tmpfs_counts_against_the_memory_limit(self):
        cgroup = self.memory_cgroup(96 << 20)
        work = self.scratch()
        line = b"client.example - - [x] \"GET /index.html HTTP/1.1\" 200 512\n"
        count = (300 << 20) // len(line)
        with open(os.path.join(work, "write.py"), "w", encoding="ascii") as out:
            out.write(f"import sys\nfor _ in range({count // 1000}):\n    sys.stdout.buffer.write({line!r} * 1000)\n")
        script = (f'mkdir tmp && mount -t tmpfs -o size=4g tmpfs tmp && {sys.executable} write.py | '
                  f'sh -c \'echo $$ > {cgroup}/cgroup.procs && TMPDIR=$PWD/tmp exec "$TOOL" --fast - out.log\' > said; '
                  'echo $? > status; umount tmp')
        self.run_in_namespace(work, {}, script)
        with open(os.path.join(work, "status"), encoding="ascii") as result:
            self.assertEqual(result.read().strip(), "1", "the run must fail, not be killed")
        with open(os.path.join(work, "said"), "rb") as result:
            self.assertEqual(result.read(), b'Cannot read file "-". Cannot write its copy in the temporary folder "' +
                             os.path.join(work, "tmp").encode() + b'". The folder is in memory (tmpfs), and the '
                             b'memory limit (96 MiB) leaves no room for the copy\r\n')
        self.assertFalse(os.path.exists(os.path.join(work, "out.log")))

    # A soft limit on open files below the hard one is raised to it at the
    # start, so --lookups is not cut down to what the soft limit allowed.
    def test_the_soft_open_file_limit_is_raised_to_the_hard_one(self):
        addresses = [f"198.51.100.{n}" for n in range(1, 41)]
        log = b"".join(a.encode() + b" - - x\n" for a in addresses)
        answers = {a: {"name": f"s{n}.example"} for n, a in enumerate(addresses)}
        work = self.scratch()
        with open(os.path.join(work, "in.log"), "wb") as out:
            out.write(log)
        script = ('prlimit --nofile=64:8192 -- "$TOOL" --fast --lookups 1024 in.log out.log > said; '
                  'echo $? > status')
        self.run_in_namespace(work, answers, script)
        with open(os.path.join(work, "status"), encoding="ascii") as result:
            self.assertEqual(result.read().strip(), "0")
        with open(os.path.join(work, "said"), "rb") as result:
            said = result.read()
        self.assertNotIn(b"more than the open-file limit allows", said)
        with open(os.path.join(work, "out.log"), "rb") as result:
            self.assertEqual(result.read(), rewritten(log, {a.encode(): f"s{n}.example".encode()
                                                           for n, a in enumerate(addresses)}))

    def run_in_namespace(self, work, answers, script, resolv=FAST_RESOLVER, forward=None):
        """Runs a shell script (in work, with $TOOL set) in one namespace; returns the stats."""
        config, stats = os.path.join(work, "config.json"), os.path.join(work, "stats.json")
        with open(config, "w", encoding="utf-8") as out:
            json.dump({"answers": answers, "forward": forward or {}, "default": {"rcode": "NXDOMAIN"}}, out)
        done = netns_run.run(["sh", "-c", script], config=config, stats=stats, resolv_options=resolv, cwd=work,
                             env=dict(os.environ, TOOL=BINARY), capture_output=True, timeout=240)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(stats, encoding="utf-8") as result:
            return json.load(result)

    def scratch(self):
        work = tempfile.mkdtemp(prefix="tvk-e2e-")
        self.addCleanup(subprocess.run, ["rm", "-rf", work])
        return work

    def test_the_cache_answers_the_next_run_and_asks_again_what_had_no_answer(self):
        work = self.scratch()
        with open(os.path.join(work, "in.log"), "wb") as out:
            out.write(b"192.0.2.60 - - a\n192.0.2.61 - - b\n192.0.2.62 - - c\n2001:db8::60 - - d\n")
        answers = {"192.0.2.60": {"name": "sixty.example"}, "192.0.2.61": {"rcode": "NXDOMAIN"},
                   "192.0.2.62": {"rcode": "SERVFAIL"}, "2001:db8::60": {"name": "v6-sixty.example"}}
        first = self.run_in_namespace(work, answers, '"$TOOL" --fast --cache cache in.log out1.log')
        second = self.run_in_namespace(work, answers, '"$TOOL" --cache cache in.log out2.log')
        self.assertEqual(first["queries"], {"192.0.2.60": 1, "192.0.2.61": 1, "192.0.2.62": 1, "2001:db8::60": 1})
        self.assertEqual(second["queries"], {"192.0.2.62": 1}, "only the address without an answer is asked again")
        for name in ("out1.log", "out2.log"):
            with open(os.path.join(work, name), "rb") as result:
                self.assertEqual(result.read(), b"sixty.example - - a\r\n192.0.2.61 - - b\r\n192.0.2.62 - - c\r\n"
                                                b"v6-sixty.example - - d\r\n")

    def test_two_runs_sharing_a_cache_at_once_keep_both_results(self):
        work = self.scratch()
        first = [f"198.51.100.{n}" for n in range(10, 30)]
        second = [f"198.51.100.{n}" for n in range(30, 50)]
        for name, addresses in (("a.log", first), ("b.log", second)):
            with open(os.path.join(work, name), "wb") as out:
                out.write(b"".join(a.encode() + b" - - x\n" for a in addresses))
        answers = {a: {"name": f"shared-{a.split('.')[-1]}.example", "delay_ms": 300} for a in first + second}
        # The test holds the cache's lock until both runs have written their
        # logs, so both then wait for it at the same moment and must take
        # turns from the re-read to the rename.
        self.run_in_namespace(work, answers, 'exec 9> cache.lock; flock 9; '
                                             '"$TOOL" --fast --cache cache a.log a.out 9>&- & '
                                             '"$TOOL" --fast --cache cache b.log b.out 9>&- & '
                                             'while [ ! -e a.out ] || [ ! -e b.out ]; do sleep 0.05; done; '
                                             'sleep 0.2; flock -u 9; exec 9>&-; wait')
        with open(os.path.join(work, "cache"), encoding="ascii") as result:
            entries = [line.split()[0] for line in result if not line.startswith("#")]
        self.assertEqual(sorted(entries), sorted(first + second))

    # A name counts with --verify only if its own addresses include the client's.
    def test_verify_keeps_only_names_that_point_back(self):
        log = (b"192.0.2.70 - - a\n192.0.2.71 - - b\n192.0.2.72 - - c\n192.0.2.73 - - d\n"
               b"2001:db8::70 - - e\n2001:db8::71 - - f\n")
        answers = {"192.0.2.70": {"name": "honest.example"}, "192.0.2.71": {"name": "claims.example"},
                   "192.0.2.72": {"name": "gone.example"}, "192.0.2.73": {"name": "empty.example"},
                   "2001:db8::70": {"name": "honest6.example"}, "2001:db8::71": {"name": "claims6.example"}}
        forward = {"claims.example": ["198.51.100.1"], "gone.example": {"rcode": "NXDOMAIN"},
                   "empty.example": [], "claims6.example": ["2001:db8::99", "192.0.2.71"]}
        work = self.scratch()
        with open(os.path.join(work, "in.log"), "wb") as out:
            out.write(log)
        for options in ("", "--fast", "--dns"):
            self.run_in_namespace(work, answers, f'"$TOOL" {options} --verify in.log out.log', forward=forward)
            with open(os.path.join(work, "out.log"), "rb") as result:
                self.assertEqual(result.read(), rewritten(log, {b"192.0.2.70": b"honest.example",
                                                                b"2001:db8::70": b"honest6.example"}))
        self.run_in_namespace(work, answers, '"$TOOL" --fast in.log plain.log', forward=forward)
        with open(os.path.join(work, "plain.log"), "rb") as result:
            self.assertIn(b"claims.example - - b", result.read(), "without --verify the names are used")

    # --dns: one event loop holds more queries in flight than the open-file
    # limit has descriptors, so it cannot be holding one socket each.
    def test_dns_keeps_more_queries_in_flight_than_there_are_open_files(self):
        addresses = [f"10.2.{n // 250}.{n % 250}" for n in range(1500)]
        log = b"".join(a.encode() + b" - - x\n" for a in addresses)
        answers = {a: {"name": f"h{n}.example", "delay_ms": 3000} for n, a in enumerate(addresses)}
        run = self.run_tool(log, answers, resolv="timeout:30 attempts:1", options=["--dns", "--lookups", "2000"],
                            open_files=64)
        self.assertEqual(run.status, 0, run.stderr)
        self.assertEqual(run.output, rewritten(log, {a.encode(): f"h{n}.example".encode()
                                                     for n, a in enumerate(addresses)}))
        self.assertGreater(run.stats["max_outstanding"], 1024)
        self.assertTrue(all(run.queries(a) == 1 for a in addresses))
        self.assertNotIn(b"open-file limit", run.stdout)

    # --dns-server: the servers given are asked, the one resolv.conf names
    # never is; a server that is no address is a usage error.
    def test_dns_asks_the_chosen_server_and_not_resolv_conf(self):
        log = b"192.0.2.30 - - a\n192.0.2.31 - - b\n"
        decoy = {"192.0.2.30": {"name": "decoy.example"}, "192.0.2.31": {"name": "decoy2.example"}}
        chosen = {"192.0.2.30": {"name": "chosen.example"}}
        server = f"{CHOSEN_SERVER[0]}:{CHOSEN_SERVER[1]}"
        run = self.run_tool(log, decoy, chosen_answers=chosen, options=["--dns-server", server])
        self.assertEqual(run.status, 0, run.stderr)
        self.assertEqual(run.output, rewritten(log, {b"192.0.2.30": b"chosen.example"}))
        self.assertEqual(run.chosen_stats["queries"], {"192.0.2.30": 1, "192.0.2.31": 1})
        self.assertEqual(run.stats["queries"], {}, "the server resolv.conf names was asked")
        bad = self.run_tool(log, decoy, options=["--dns-server", "ns.example"])
        self.assertEqual(bad.status, 2, bad.stderr)
        self.assertEqual(bad.stats["queries"], {})

    # A query that gets no answer is tried as often as --retries says, each
    # try waiting --timeout (c-ares doubles the wait each round), in both
    # resolvers, and ends as no answer: not cached, asked again next time.
    def test_time_outs_and_retries_are_counted_at_the_server(self):
        log = b"192.0.2.40 - - a\n192.0.2.41 - - b\n"
        answers = {"192.0.2.40": {"drop": True}, "192.0.2.41": {"name": "forty-one.example"}}
        for options, tries in ((["--dns", "--timeout", "0.2", "--retries", "2"], 3),
                               (["--dns", "--timeout", "0.2", "--retries", "0"], 1),
                               (["--fast", "--timeout", "1", "--retries", "1"], 2)):
            with self.subTest(options=options):
                run = self.run_tool(log, answers, resolv="timeout:5 attempts:4",
                                    options=options + ["--stats", "--cache", "$CACHE"])
                self.assertEqual(run.status, 0, run.stderr)
                self.assertEqual(run.output, rewritten(log, {b"192.0.2.41": b"forty-one.example"}))
                self.assertEqual(run.queries("192.0.2.40"), tries)
                self.assertIn(b"without an answer: 1\r\n", run.stdout)
                self.assertNotIn("192.0.2.40", run.cache)
                # resolv.conf's 5 s for each of 4 tries would take 20 s.
                self.assertLess(run.seconds, 15, "the time-out given was not used")
        # Without the options, --dns takes resolv.conf's, as the system
        # resolver does (c-ares alone would not read them).
        run = self.run_tool(log, answers, resolv="timeout:1 attempts:2", options=["--dns", "--stats"])
        self.assertEqual(run.queries("192.0.2.40"), 2)
        self.assertIn(b"without an answer: 1\r\n", run.stdout)
        self.assertLess(run.seconds, 15)

    # --dns keeps each answer in the cache for its TTL (at least an hour): a
    # name for its record's, a no-name for its zone's SOA minimum (RFC 2308),
    # as the cache file's expiry says.
    def test_dns_answers_are_cached_for_their_ttl(self):
        log = b"192.0.2.50 - - a\n192.0.2.51 - - b\n192.0.2.52 - - c\n192.0.2.53 - - d\n"
        answers = {"192.0.2.50": {"name": "two-hours.example", "ttl": 7200},
                   "192.0.2.51": {"name": "brief.example", "ttl": 5},
                   "192.0.2.52": {"rcode": "NXDOMAIN", "soa": {"ttl": 86400, "minimum": 10800}},
                   "192.0.2.53": {"rcode": "NXDOMAIN", "soa": {"ttl": 5400, "minimum": 86400}}}
        run = self.run_tool(log, answers, options=["--dns", "--cache", "$CACHE"])
        self.assertEqual(run.status, 0, run.stderr)
        lasts = {}
        for line in run.cache.splitlines()[1:]:
            address, learned, name, expires = line.split()
            self.assertTrue(expires.startswith("expires="), line)
            held = (time.mktime(time.strptime(expires[8:], "%Y-%m-%dT%H:%M:%SZ"))
                    - time.mktime(time.strptime(learned, "%Y-%m-%dT%H:%M:%SZ")))
            lasts[address] = (name, held)
        self.assertEqual(lasts, {"192.0.2.50": ("two-hours.example", 7200), "192.0.2.51": ("brief.example", 3600),
                                 "192.0.2.52": ("-", 10800), "192.0.2.53": ("-", 5400)})

    # A truncated answer is asked again over TCP; a server that then closes
    # or resets that connection costs that query alone, never the others
    # in flight to the same server, however few tries they have.
    def test_dns_a_failed_tcp_connection_costs_only_its_own_query(self):
        good = [f"10.3.{n // 250}.{n % 250}" for n in range(200)]
        bad = {"192.0.2.90": {"truncate": True, "tcp": "close"}, "192.0.2.91": {"truncate": True, "tcp": "reset"}}
        log = b"".join(a.encode() + b" - - x\n" for a in [*bad, *good])
        answers = {a: {"name": f"g{n}.example", "delay_ms": 150} for n, a in enumerate(good)}
        answers.update(bad)
        for options in ([], ["--timeout", "2", "--retries", "3"]):
            with self.subTest(options=options):
                run = self.run_tool(log, answers, options=["--dns", "--lookups", "300", "--stats", *options])
                self.assertEqual(run.status, 0, run.stderr)
                self.assertEqual(run.output, rewritten(log, {a.encode(): f"g{n}.example".encode()
                                                             for n, a in enumerate(good)}))
                self.assertIn(b"without an answer: 2\r\n", run.stdout)
                self.assertTrue(all(run.queries(a) == 1 for a in good))

    # A query whose TCP connection failed is asked again while it has
    # tries left, and the next connection answers.
    def test_dns_a_failed_tcp_connection_is_tried_again_within_the_retries(self):
        log = b"192.0.2.92 - - a\n"
        answers = {"192.0.2.92": {"name": "big.example", "truncate": True, "tcp": "reset", "tcp_failures": 1}}
        for retries, names in (("1", {b"192.0.2.92": b"big.example"}), ("0", {})):
            with self.subTest(retries=retries):
                run = self.run_tool(log, answers, options=["--dns", "--timeout", "2", "--retries", retries])
                self.assertEqual(run.status, 0, run.stderr)
                self.assertEqual(run.output, rewritten(log, names))
                self.assertLess(run.seconds, 10, "the failed connection was waited out")

    # Several answers that arrive in one read all end their queries, and
    # the next rows start at once.
    def test_dns_answers_arriving_together_all_count(self):
        addresses = [f"192.0.2.{150 + n}" for n in range(12)]
        log = b"".join(a.encode() + b" - - x\n" for a in addresses)
        answers = {a: {"name": f"t{n}.example", "delay_ms": 200} for n, a in enumerate(addresses)}
        run = self.run_tool(log, answers, options=["--dns", "--lookups", "4", "--stats"])
        self.assertEqual(run.status, 0, run.stderr)
        self.assertEqual(run.output, rewritten(log, {a.encode(): f"t{n}.example".encode()
                                                     for n, a in enumerate(addresses)}))
        self.assertIn(b"named: 12\r\n", run.stdout)

    # Every server of --dns-server is asked, in turn: the first while it
    # answers, the next when it does not.
    def test_dns_asks_every_server_given_in_turn(self):
        log = b"192.0.2.100 - - a\n192.0.2.101 - - b\n"
        first = {"192.0.2.100": {"name": "first.example"}, "192.0.2.101": {"drop": True}}
        second = {"192.0.2.100": {"name": "second-too.example"}, "192.0.2.101": {"name": "second.example"}}
        servers = f"127.0.0.1,{CHOSEN_SERVER[0]}:{CHOSEN_SERVER[1]}"
        run = self.run_tool(log, first, chosen_answers=second,
                            options=["--dns-server", servers, "--timeout", "0.3", "--retries", "0"])
        self.assertEqual(run.status, 0, run.stderr)
        self.assertEqual(run.output, rewritten(log, {b"192.0.2.100": b"first.example",
                                                     b"192.0.2.101": b"second.example"}))
        self.assertEqual(run.stats["queries"], {"192.0.2.100": 1, "192.0.2.101": 1})
        self.assertEqual(run.chosen_stats["queries"], {"192.0.2.101": 1})

    # A server whose port is closed (ICMP port unreachable) is noticed at
    # once, not after the time-outs; two silent ones end on time, each
    # round's tries waiting twice the last's (2 x (0.1 + 0.2 + 0.4) s).
    def test_dns_a_closed_port_ends_at_once_and_time_outs_on_time(self):
        log = b"192.0.2.110 - - a\n"
        silent = {"192.0.2.110": {"drop": True}}
        both = f"127.0.0.1,{CHOSEN_SERVER[0]}:{CHOSEN_SERVER[1]}"
        for options, least, most in ((["--dns-server", "127.0.0.1:9", "--timeout", "5", "--retries", "1"], 0, 1.5),
                                      (["--dns-server", both, "--timeout", "0.1", "--retries", "2"], 1.4, 3.5)):
            with self.subTest(options=options):
                run = self.run_tool(log, silent, chosen_answers=silent, options=options + ["--stats"])
                self.assertEqual(run.status, 0, run.stderr)
                self.assertEqual(run.output, rewritten(log, {}))
                self.assertIn(b"without an answer: 1\r\n", run.stdout)
                stats = dict(line.split(b": ", 1) for line in run.stdout.split(b"\r\n") if b": " in line)
                resolving = float(stats[b"seconds resolving"])
                self.assertGreaterEqual(resolving, least)
                self.assertLess(resolving, most)
                if least:
                    self.assertEqual(run.queries("192.0.2.110"), 3)
                    self.assertEqual(run.chosen_stats["queries"], {"192.0.2.110": 3})

    # An IPv4 client written in IPv6 is asked under in-addr.arpa, with
    # --dns as the system resolver asks; with --dns a reply with an rcode
    # past NXDOMAIN (here NOTZONE, 9) is no answer, whatever records it
    # holds, and is not cached.
    def test_dns_mapped_clients_are_asked_as_ipv4_and_odd_rcodes_are_no_answer(self):
        log = b"::ffff:192.0.2.130 - - a\n192.0.2.131 - - b\n"
        answers = {"192.0.2.130": {"name": "mapped.example"}, "192.0.2.131": {"rcode": 9, "name": "odd.example"}}
        for options in (["--fast"], ["--dns"]):
            with self.subTest(options=options):
                run = self.run_tool(log, answers, options=options + ["--stats", "--cache", "$CACHE"])
                self.assertEqual(run.status, 0, run.stderr)
                self.assertEqual(run.output, rewritten(log, {b"::ffff:192.0.2.130": b"mapped.example"}))
                self.assertEqual(run.stats["queries"].get("192.0.2.130"), 1)
                if options == ["--dns"]:
                    self.assertIn(b"without an answer: 1\r\n", run.stdout)
                    self.assertNotIn("192.0.2.131", run.cache)

    # Several PTR records for one address, sent in another order each run:
    # --dns takes the lowest in byte order every time (with --verify the
    # first in that order that confirms, the ones before it asked once
    # each); the system resolver takes the first as sent (glibc's
    # getnameinfo), so its name follows the server's order.
    def test_several_names_give_dns_the_same_name_every_run(self):
        log = b"192.0.2.140 - - a\n192.0.2.140 - - b\n"
        for order in (["c.example", "a.example", "b.example"], ["b.example", "c.example", "a.example"],
                      ["a.example", "b.example", "c.example"]):
            answers = {"192.0.2.140": {"names": order}}
            for options, name in ((["--dns"], "a.example"), (["--fast"], order[0])):
                with self.subTest(order=order, options=options):
                    run = self.run_tool(log, answers, options=options)
                    self.assertEqual(run.status, 0, run.stderr)
                    self.assertEqual(run.output, rewritten(log, {b"192.0.2.140": name.encode()}))
                    self.assertEqual(run.queries("192.0.2.140"), 1)
        answers = {"192.0.2.141": {"names": ["c-good.example", "d-good.example", "b-liar.example", "a-liar.example"]}}
        forward = {"a-liar.example": ["198.51.100.1"], "b-liar.example": {"rcode": "NXDOMAIN"}}
        log = b"192.0.2.141 - - a\n"
        run = self.run_tool(log, answers, options=["--dns", "--verify", "--stats"], forward=forward)
        self.assertEqual(run.status, 0, run.stderr)
        self.assertEqual(run.output, rewritten(log, {b"192.0.2.141": b"c-good.example"}))
        self.assertEqual({key: count for key, count in run.stats["queries"].items() if key.endswith("/A")},
                         {"a-liar.example/A": 1, "b-liar.example/A": 1, "c-good.example/A": 1})

    # --keep-address: the field as it was and the name after the line, for
    # both resolvers, to a file, gzip or standard output, with CR LF or LF;
    # each address asked once.
    def test_keep_address_adds_the_name_as_a_last_field(self):
        log = (b"192.0.2.150 - - [x] \"GET /\" 200 1\r\n198.51.100.150 - - b\n\nno-space\n"
               b"192.0.2.150 - - c")
        answers = {"192.0.2.150": {"name": "kept.example"}}
        expected = (b"192.0.2.150 - - [x] \"GET /\" 200 1 kept.example\n198.51.100.150 - - b -\n\nno-space -\n"
                    b"192.0.2.150 - - c kept.example\n")
        for options, output_name, to_file in ((["--fast"], None, True), (["--dns", "--lf"], None, True),
                                              (["--dns"], "out.log.gz", True), (["--fast", "--lf"], None, False)):
            with self.subTest(options=options, output=output_name, to_file=to_file):
                run = self.run_tool(log, answers, options=["--keep-address", *options], output_name=output_name,
                                    to_file=to_file)
                self.assertEqual(run.status, 0, run.stderr)
                written = run.output if to_file else run.stdout
                if output_name:
                    written = gzip.decompress(written)
                want = expected if "--lf" in options else expected.replace(b"\n", b"\r\n")
                self.assertEqual(written, want)
                self.assertEqual(run.queries("192.0.2.150"), 1)
                self.assertEqual(run.queries("198.51.100.150"), 1)

    def test_stats_count_a_mixed_run_exactly(self):
        work = self.scratch()
        log = (b"192.0.2.80 - - a\n192.0.2.80 - - a2\n192.0.2.81 - - b\n192.0.2.82 - - c\n192.0.2.83 - - d\n"
               b"192.0.2.84 - - e\n192.0.2.85 - - f\nhost.example - - g\nno-space\n")
        with open(os.path.join(work, "in.log"), "wb") as out:
            out.write(log)
        with open(os.path.join(work, "cache"), "w", encoding="ascii") as out:
            learned = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() - 3600))
            out.write(f"192.0.2.85 {learned} cached.example verified\n")
        answers = {"192.0.2.80": {"name": "named.example"}, "192.0.2.81": {"rcode": "NXDOMAIN"},
                   "192.0.2.82": {"rcode": "SERVFAIL"}, "192.0.2.83": {"drop": True},
                   "192.0.2.84": {"name": "liar.example"}}
        self.run_in_namespace(work, answers, '"$TOOL" --fast --verify --stats --drain 1 --cache cache '
                                             'in.log out.log > messages', resolv="timeout:5 attempts:1",
                              forward={"liar.example": ["198.51.100.1"]})
        with open(os.path.join(work, "messages"), "rb") as result:
            lines = [line for line in result.read().split(b"\r\n") if line and not is_progress(line)]
        stats = dict(line.decode().split(": ") for line in lines)
        for label in ("seconds reading", "seconds resolving", "seconds writing"):
            self.assertGreaterEqual(float(stats.pop(label)), 0)
        self.assertEqual(stats, {"lines read": "9", "lines written": "9", "distinct first fields": "7",
                                 "addresses": "6", "answered from the cache": "1", "looked up": "5",
                                 "named": "1", "without a name": "1", "without an answer": "1",
                                 "still running at the end": "1", "rejected by --verify": "1",
                                 "names in the output": "2"})

    # --skip-private: no query for any private, shared, loopback, link-local or
    # unique-local address (mapped forms too) in any schedule or the
    # address-list step; they stay as they are, and --stats counts them.
    def test_private_addresses_are_never_asked(self):
        private = ["10.1.2.3", "172.16.0.1", "172.31.255.255", "192.168.1.1", "100.64.0.1", "127.0.0.2",
                   "169.254.1.1", "::1", "fe80::1", "fd00::1", "::ffff:10.0.0.1"]
        public = {"192.0.2.90": "ninety.example", "172.32.0.1": "edge.example", "::ffff:192.0.2.91": "mapped.example"}
        log = b"".join(a.encode() + b" - - x\n" for a in private + list(public))
        answers = {a: {"name": "inside.example"} for a in private}
        answers.update({"192.0.2.90": {"name": "ninety.example"}, "172.32.0.1": {"name": "edge.example"},
                        "192.0.2.91": {"name": "mapped.example"}})
        names = {a.encode(): n.encode() for a, n in public.items()}
        for options in ([], ["--fast"], ["--dns"]):
            with self.subTest(options=options):
                run = self.run_tool(log, answers, options=["--skip-private", "--stats", *options])
                self.assertEqual(run.status, 0, run.stderr)
                self.assertEqual(run.output, rewritten(log, names))
                self.assertEqual(set(run.stats["queries"]), {"192.0.2.90", "172.32.0.1", "192.0.2.91"})
                self.assertIn(b"private addresses skipped: 11\r\n", run.stdout)
        work = self.scratch()
        with open(os.path.join(work, "list"), "wb") as out:
            out.write(b"".join(a.encode() + b"\r\n" for a in private + ["192.0.2.90"]))
        stats = self.run_in_namespace(work, answers, '"$TOOL" --skip-private --address-list --fast --cache cache list')
        self.assertEqual(stats["queries"], {"192.0.2.90": 1})
        with open(os.path.join(work, "cache"), encoding="ascii") as cache:
            self.assertNotIn("inside.example", cache.read(), "a skipped address is not cached either")

    # --max-qps: no second holds more starts than the bound, counted at the
    # responder (the forward queries of --verify with --dns among them).
    # Times are only bounded from below: a second window of 0.8 s allows
    # for queries that arrive late, and the whole run must last at least
    # as long as the bound demands.
    def test_max_qps_bounds_the_queries_started_in_any_second(self):
        addresses = [f"198.51.100.{n}" for n in range(100, 112)]
        log = b"".join(a.encode() + b" - - x\n" for a in addresses)
        answers = {a: {"name": f"host{a.rsplit('.', 1)[1]}.example"} for a in addresses}
        for options, queries in ((["--dns"], 12), (["--fast"], 12), (["--dns", "--verify"], 24)):
            with self.subTest(options=options):
                run = self.run_tool(log, answers, options=["--max-qps", "4", "--stats", *options])
                self.assertEqual(run.status, 0, run.stderr)
                times = run.stats["times"]
                self.assertEqual(len(times), queries)
                for at, first in enumerate(times):
                    within = [t for t in times[at:] if t - first < 0.8]
                    self.assertLessEqual(len(within), 4, f"{len(within)} queries within 0.8 s of {first}")
                self.assertGreater(times[-1] - times[0], queries / 4 - 1 - 0.2)
                label = b"highest DNS queries started in a second: " if "--dns" in options else \
                    b"highest lookups started in a second: "
                self.assertIn(label + b"4\r\n", run.stdout)

    # --refused: each address whose name --verify refused, with that name, in
    # every schedule; an empty list when nothing was refused.
    def test_refused_names_are_listed(self):
        log = (b"192.0.2.70 - - a\n192.0.2.71 - - b\n192.0.2.72 - - c\n192.0.2.71 - - b2\n"
               b"2001:db8::71 - - f\n192.0.2.74 - - g\n")
        answers = {"192.0.2.70": {"name": "honest.example"}, "192.0.2.71": {"name": "claims.example"},
                   "192.0.2.72": {"name": "gone.example"}, "2001:db8::71": {"name": "claims6.example"},
                   "192.0.2.74": {"drop": True}}
        forward = {"claims.example": ["198.51.100.1"], "gone.example": {"rcode": "NXDOMAIN"},
                   "claims6.example": ["2001:db8::99"]}
        work = self.scratch()
        with open(os.path.join(work, "in.log"), "wb") as out:
            out.write(log)
        for options in ("", "--fast", "--dns --timeout 0.5 --retries 0", "--fast --lf"):
            with self.subTest(options=options):
                self.run_in_namespace(work, answers, f'"$TOOL" {options} --verify --drain 3 --refused refused.txt '
                                                     'in.log out.log', forward=forward)
                end = b"\n" if "--lf" in options else b"\r\n"
                with open(os.path.join(work, "refused.txt"), "rb") as result:
                    self.assertEqual(result.read(), b"192.0.2.71 claims.example" + end + b"192.0.2.72 gone.example" +
                                     end + b"2001:db8::71 claims6.example" + end)
        self.run_in_namespace(work, {"192.0.2.70": {"name": "honest.example"}},
                              '"$TOOL" --fast --verify --refused refused.txt --drain 3 in.log out.log')
        self.assertEqual(os.path.getsize(os.path.join(work, "refused.txt")), 0)

    # Long: about a minute. The resolver would wait far longer than the drain.
    def test_unanswered_lookups_are_abandoned_after_the_drain(self):
        log = b"192.0.2.40 - - a\n192.0.2.41 - - b\n192.0.2.42 - - c\n192.0.2.43 - - d\n"
        answers = {"192.0.2.40": {"drop": True}, "192.0.2.41": {"name": "answered.example"},
                   "192.0.2.42": {"drop": True}, "192.0.2.43": {"drop": True}}
        run = self.run_tool(log, answers, resolv="timeout:30 attempts:5", to_file=False)
        self.assertEqual(run.status, 0, run.stderr)
        self.assertEqual(run.stdout, rewritten(log, {b"192.0.2.41": b"answered.example"}))
        self.assertTrue(progress_only(run.stderr), run.stderr)
        self.assertTrue(run.stderr.endswith(b"0 (3)\r\n"), run.stderr)
        self.assertGreater(run.seconds, 55)
        self.assertLess(run.seconds, 100, "the process must end without waiting for its lookups")


def set_binary(path):
    global BINARY
    BINARY = path


if __name__ == "__main__":
    netns_run.test_main(__doc__, set_binary)
