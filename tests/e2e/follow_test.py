#!/usr/bin/env python3
"""End-to-end runs of --follow in a private network namespace, against the
project's DNS responder on 127.0.0.1: a live pipe, a followed file through
logrotate's two ways of rotating, and Debian's Apache piping its access log
to the tool (CustomLog "||..."). Each scenario runs inside the namespace
as this script's "--scenario NAME WORK BINARY" and fails there with its
assertion; the responder's figures are read outside.

Usage: follow_test.py --binary PATH [unittest arguments]
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import netns_run  # noqa: E402

BINARY = None
# Far above what any wait here takes on an idle machine.
LIMIT = 60
DNS = ["--dns-server", "127.0.0.1", "--timeout", "5", "--retries", "0"]


def wait_for(what, predicate, limit=LIMIT):
    deadline = time.monotonic() + limit
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError(f"waited {limit} s for {what}")
        time.sleep(0.02)


def lines_of(path):
    """The CR LF lines of a file (none if it is not there)."""
    if not os.path.exists(path):
        return []
    with open(path, "rb") as result:
        data = result.read()
    assert data == b"" or data.endswith(b"\r\n"), data[-80:]
    return data.split(b"\r\n")[:-1]


def ended(tool, limit=LIMIT):
    try:
        return tool.wait(timeout=limit)
    except subprocess.TimeoutExpired:
        tool.kill()
        raise AssertionError("the tool did not end")


# ---- Scenarios, run inside the namespace.

def scenario_pipe(work, binary):
    out = os.path.join(work, "out.log")
    with open(out, "wb") as existing:
        existing.write(b"kept from before\r\n")
    tool = subprocess.Popen([binary, "--follow", "--dns", *DNS, "--max-delay", "0.5", "--stats", "-", out],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def send(text):
        try:
            tool.stdin.write(text)
            tool.stdin.flush()
        except BrokenPipeError:
            raise AssertionError(f"the tool ended ({tool.wait()}): {tool.stdout.read()} {tool.stderr.read()}")

    messages = []
    threading.Thread(target=lambda: messages.extend(tool.stdout), daemon=True).start()
    send(b"192.0.2.1 - - [1] \"GET / HTTP/1.1\" 200 1\n")
    wait_for("the first line", lambda: len(lines_of(out)) == 2)
    assert lines_of(out)[1] == b"one.example - - [1] \"GET / HTTP/1.1\" 200 1", lines_of(out)
    # The figures on request, as they stand.
    tool.send_signal(signal.SIGUSR1)
    wait_for("the figures", lambda: b"lookups in flight: 0\r\n" in messages)
    assert b"lines in: 1\r\n" in messages and b"lines waiting: 0\r\n" in messages, messages
    # Five lines wait on one slow address (its answer comes after the
    # bound): one query, all five out unresolved, in order with the others.
    send(b"192.0.2.2 - - s1\nno address here\n192.0.2.2 - - s2\r\n192.0.2.4 - - gone\n"
         b"192.0.2.2 - - s3\n192.0.2.3 - - never\n192.0.2.2 - - s4\n192.0.2.2 - - s5\n")
    wait_for("the lines of the slow address", lambda: len(lines_of(out)) == 10)
    assert lines_of(out)[2:] == [b"192.0.2.2 - - s1", b"no address here", b"192.0.2.2 - - s2",
                                 b"192.0.2.4 - - gone", b"192.0.2.2 - - s3", b"192.0.2.3 - - never",
                                 b"192.0.2.2 - - s4", b"192.0.2.2 - - s5"], lines_of(out)
    time.sleep(4)  # the slow answer has come meanwhile and serves later lines
    send(b"192.0.2.2 - - later\n")
    wait_for("the later line", lambda: len(lines_of(out)) == 11)
    assert lines_of(out)[10] == b"slow.example - - later", lines_of(out)
    # logrotate's postrotate: the output moved away, a hang-up, a new file.
    os.rename(out, out + ".1")
    tool.send_signal(signal.SIGHUP)
    wait_for("the reopened output", lambda: os.path.exists(out))
    send(b"192.0.2.1 - - after the hang-up\n")
    wait_for("a line in the new output", lambda: len(lines_of(out)) == 1)
    assert lines_of(out) == [b"one.example - - after the hang-up"]
    # A line that will never be answered, then termination: it is written.
    send(b"192.0.2.3 - - last words\n")
    tool.send_signal(signal.SIGTERM)
    status = ended(tool)
    assert status == 0, (status, messages, tool.stderr.read())
    assert lines_of(out) == [b"one.example - - after the hang-up", b"192.0.2.3 - - last words"], lines_of(out)
    assert len(lines_of(out + ".1")) == 11
    wait_for("the last figures", lambda: b"lines in: 12\r\n" in messages)
    assert b"lines out: 12\r\n" in messages, messages
    # s1 to s5 and "never"; "last words" too if its address's time-out had
    # not yet come when it was read.
    assert (b"lines out before their answer: 6\r\n" in messages or
            b"lines out before their answer: 7\r\n" in messages), messages


def scenario_rotation(work, binary):
    log, out = os.path.join(work, "access.log"), os.path.join(work, "out.log")
    with open(log, "wb") as old:
        old.write(b"192.0.2.9 - - before the start: not followed\n")
    tool = subprocess.Popen([binary, "--follow", "--dns", *DNS, "--max-delay", "0.2", log, out],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    writer = open(log, "ab", buffering=0)
    # The tool starts at the file's end, wherever that is when it looks:
    # markers until one comes through, then the lines that count.
    deadline = time.monotonic() + LIMIT
    while not lines_of(out):
        assert time.monotonic() < deadline, "no marker came through"
        writer.write(b"192.0.2.9 - - marker\n")
        time.sleep(0.1)
    marker = b"192.0.2.9 - - marker"

    def counted():
        return [line for line in lines_of(out) if line != marker]

    expected = []

    def write(n):
        line = f"192.0.2.{n % 8} - - line {n}\n".encode()
        writer.write(line)
        expected.append(f"host{n % 8}.example - - line {n}".encode())

    for n in range(0, 30):
        write(n)
        time.sleep(0.005)
    # Rename and create: the writer goes on in the old file for a while.
    os.rename(log, log + ".1")
    for n in range(30, 35):
        write(n)
    writer.close()
    writer = open(log, "ab", buffering=0)
    for n in range(35, 65):
        write(n)
        time.sleep(0.005)
    # copytruncate, once the tool has read the file (what it had not read
    # would be lost to any reader: the writer never stops).
    wait_for("the lines before the copy", lambda: len(counted()) >= 65)
    shutil.copyfile(log, log + ".2")
    os.truncate(log, 0)
    for n in range(65, 100):
        write(n)
        time.sleep(0.005)
    wait_for("every line", lambda: len(counted()) >= 100)
    time.sleep(0.3)
    tool.send_signal(signal.SIGINT)
    status = ended(tool)
    messages = tool.stdout.read().decode()
    assert status == 0, (status, messages)
    got = lines_of(out)
    markers = got.index(expected[0]) if expected[0] in got else len(got)
    assert all(line == marker for line in got[:markers]), got
    assert got[markers:] == expected, [line for line in got[markers:] if line not in expected]
    assert messages.count("it was rotated") == 1, messages
    assert messages.count("it was cut short") == 1, messages


def scenario_cache_and_fields(work, binary):
    cache, out = os.path.join(work, "cache"), os.path.join(work, "out.log")
    options = [binary, "--follow", "--dns", *DNS, "--max-delay", "2", "--cache", cache]
    # --field and --forwarded as in a whole-log run; each line keeps its own
    # spelling of an address that has no name, and the spellings share one
    # query.
    log = (b"www.example.org:443 198.51.100.4, 10.0.0.2 - - a\n"
           b"www.example.org:443 unknown, 198.51.100.4 - - b\n"
           b"www.example.org:443 2001:DB8::7 - - c\n"
           b"www.example.org:443 2001:db8::7 - - d\n")
    first = subprocess.run([*options, "--field", "2", "--forwarded", "-", out], input=log, capture_output=True,
                           timeout=LIMIT)
    assert first.returncode == 0, first
    assert lines_of(out) == [b"www.example.org:443 four.example, 10.0.0.2 - - a",
                             b"www.example.org:443 unknown, four.example - - b",
                             b"www.example.org:443 2001:DB8::7 - - c",
                             b"www.example.org:443 2001:db8::7 - - d"], lines_of(out)
    # The next run's cache answers at once: the responder is asked nothing
    # more (the figures are read outside).
    second = subprocess.run([*options, "-", "-"], input=b"198.51.100.4 - - again\n", capture_output=True,
                            timeout=LIMIT)
    assert second.returncode == 0, second
    assert second.stdout == b"four.example - - again\r\n", second
    # The shapes of a whole-log run's lines: the name as a last field, LF.
    shaped = subprocess.run([*options, "--keep-address", "--lf", "-", "-"],
                            input=b"198.51.100.4 - - k\n192.0.2.77 - - n\n\n", capture_output=True,
                            timeout=LIMIT)
    assert shaped.stdout == b"198.51.100.4 - - k four.example\n192.0.2.77 - - n -\n\n", shaped
    # A hang-up whose name cannot be opened again: said, and the lines go
    # on into the file open until then.
    os.makedirs(os.path.join(work, "sub"))
    moved = os.path.join(work, "sub", "out.log")
    tool = subprocess.Popen([*options, "-", moved], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    said = []
    threading.Thread(target=lambda: said.extend(tool.stdout), daemon=True).start()
    tool.stdin.write(b"198.51.100.4 - - before\n")
    tool.stdin.flush()
    wait_for("the line before", lambda: len(lines_of(moved)) == 1)
    os.rename(os.path.join(work, "sub"), os.path.join(work, "gone"))
    tool.send_signal(signal.SIGHUP)
    wait_for("the word on the name", lambda: any(b"Cannot create file" in line for line in said))
    tool.stdin.write(b"198.51.100.4 - - after\n")
    tool.stdin.close()
    assert ended(tool) == 0
    assert any(b"sub/out.log" in line for line in said), said
    assert lines_of(os.path.join(work, "gone", "out.log")) == [b"four.example - - before",
                                                                b"four.example - - after"]
    # A write error ends the run with its message and status 1.
    full = subprocess.run([*options, "-", "/dev/full"], input=b"198.51.100.4 - - full\n", capture_output=True,
                          timeout=LIMIT)
    assert full.returncode == 1, full
    assert b'Stream write error in file "/dev/full". No space left on device' in full.stdout, full


APACHE_CONF = """ServerRoot "{work}"
ServerName localhost
Listen 127.0.0.1:8080
PidFile "{work}/apache.pid"
ErrorLog "{work}/error.log"
LogLevel warn
LoadModule mpm_prefork_module /usr/lib/apache2/modules/mod_mpm_prefork.so
LoadModule authz_core_module /usr/lib/apache2/modules/mod_authz_core.so
User www-data
Group www-data
DocumentRoot "{work}/www"
<Directory "{work}/www">
  Require all granted
</Directory>
LogFormat "%h %l %u %t \\"%r\\" %>s %b" common
CustomLog "||{binary} --follow --dns --dns-server 127.0.0.1 --max-delay 0.3 - {work}/resolved.log" common
"""


def logger_pids(binary, apache):
    """Apache's piped loggers: the tool's processes whose parent is this
    test's Apache (other tests' runs of the tool are none of its business)."""
    pids = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat", encoding="ascii", errors="replace") as stat:
                    parent = int(stat.read().rsplit(")", 1)[1].split()[1])
                if parent == apache.pid and os.path.realpath(f"/proc/{entry}/exe") == os.path.realpath(binary):
                    pids.append(int(entry))
            except (OSError, ValueError, IndexError):
                pass
    return pids


def scenario_apache(work, binary):
    os.makedirs(os.path.join(work, "www"))
    with open(os.path.join(work, "www", "index.html"), "w", encoding="ascii") as page:
        page.write("hello\n")
    os.chmod(work, 0o755)
    conf = os.path.join(work, "apache.conf")
    with open(conf, "w", encoding="ascii") as out:
        out.write(APACHE_CONF.format(work=work, binary=binary))
    # The requests come from 127.0.0.1 and the namespace's own other
    # loopback addresses, each with a name of its own at the responder.
    subprocess.run(["ip", "addr", "add", "127.0.0.5/8", "dev", "lo"], check=False)
    # In a session of its own: prefork ends by signalling its whole process
    # group, which must not include this script.
    apache = subprocess.Popen(["/usr/sbin/apache2", "-f", conf, "-DFOREGROUND"], start_new_session=True,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    resolved = os.path.join(work, "resolved.log")
    try:
        wait_for("Apache", lambda: os.path.exists(os.path.join(work, "apache.pid")) and logger_pids(binary, apache))

        def get(path, source="127.0.0.1"):
            handler = urllib.request.HTTPHandler()
            opener = urllib.request.build_opener(handler)
            if source != "127.0.0.1":
                import http.client
                connection = http.client.HTTPConnection("127.0.0.1", 8080, source_address=(source, 0), timeout=30)
                connection.request("GET", path)
                connection.getresponse().read()
                connection.close()
                return
            opener.open(f"http://127.0.0.1:8080{path}", timeout=30).read()

        wanted = []
        for n in range(20):
            source = "127.0.0.5" if n % 3 == 0 else "127.0.0.1"
            get(f"/index.html?n={n}", source)
            wanted.append((b"five.example" if source == "127.0.0.5" else b"localhost.example", f"n={n} ".encode()))
        wait_for("the requests' lines", lambda: len(lines_of(resolved)) == 20)
        # The piped logger killed: Apache starts it again, and later requests
        # are logged through the new one.
        for pid in logger_pids(binary, apache):
            os.kill(pid, signal.SIGKILL)
        wait_for("a new piped logger", lambda: logger_pids(binary, apache))
        for n in range(20, 30):
            get(f"/index.html?n={n}")
            wanted.append((b"localhost.example", f"n={n} ".encode()))
        wait_for("the lines after the restart", lambda: len(lines_of(resolved)) == 30)
        # Apache logs a request once its answer is sent, so two requests in
        # a row may be logged the other way round by two of its children:
        # each line once, with its client's name.
        got = lines_of(resolved)
        named = sorted((line.split(b" ", 1)[0], line.split(b"?", 1)[1].split(b" ", 1)[0] + b" ") for line in got)
        assert named == sorted(wanted), got
    finally:
        apache.send_signal(signal.SIGTERM)
        try:
            apache.wait(timeout=LIMIT)
        except subprocess.TimeoutExpired:
            apache.kill()
            apache.wait()


SCENARIOS = {"pipe": scenario_pipe, "rotation": scenario_rotation, "apache": scenario_apache,
             "cache_and_fields": scenario_cache_and_fields}

ANSWERS = {
    "pipe": {"192.0.2.1": {"name": "one.example"}, "192.0.2.2": {"name": "slow.example", "delay_ms": 1500},
             "192.0.2.3": {"drop": True}, "192.0.2.4": {"rcode": "NXDOMAIN"}},
    "rotation": {f"192.0.2.{n}": {"name": f"host{n}.example"} for n in range(8)} | {"192.0.2.9": {"drop": True}},
    "cache_and_fields": {"198.51.100.4": {"name": "four.example"}, "2001:db8::7": {"rcode": "NXDOMAIN"}},
    "apache": {"127.0.0.1": {"name": "localhost.example"}, "127.0.0.5": {"name": "five.example"}},
}


class FollowTest(unittest.TestCase):
    def run_scenario(self, name):
        work = tempfile.mkdtemp(prefix="tvk-follow-")
        self.addCleanup(subprocess.run, ["rm", "-rf", work])
        config, stats = os.path.join(work, "config.json"), os.path.join(work, "stats.json")
        with open(config, "w", encoding="utf-8") as out:
            json.dump({"answers": ANSWERS[name], "default": {"rcode": "NXDOMAIN"}}, out)
        done = netns_run.run([sys.executable, os.path.abspath(__file__), "--scenario", name, work, BINARY],
                             config=config, stats=stats, capture_output=True, timeout=240)
        self.assertEqual(done.returncode, 0, done.stderr.decode(errors="replace"))
        with open(stats, encoding="utf-8") as result:
            return json.load(result)

    def test_a_pipe_is_resolved_line_by_line_within_the_bound(self):
        stats = self.run_scenario("pipe")
        self.assertEqual(stats["queries"].get("192.0.2.2"), 1, "one query however many lines wait")
        self.assertEqual(stats["queries"].get("192.0.2.1"), 1, "the answer serves later lines")

    def test_a_followed_file_through_rename_and_copytruncate_loses_and_repeats_nothing(self):
        self.run_scenario("rotation")

    def test_the_cache_fields_and_a_write_error_work_as_in_a_whole_log_run(self):
        stats = self.run_scenario("cache_and_fields")
        self.assertEqual(stats["queries"], {"198.51.100.4": 1, "2001:db8::7": 1, "192.0.2.77": 1})

    def test_apache_pipes_its_log_through_the_tool_and_restarts_a_killed_one(self):
        if not os.path.exists("/usr/sbin/apache2"):
            if os.environ.get("CI") == "true":
                self.fail("needs Debian's apache2")
            self.skipTest("needs Debian's apache2")
        self.run_scenario("apache")


def set_binary(path):
    global BINARY
    BINARY = path


if __name__ == "__main__":
    if len(sys.argv) == 5 and sys.argv[1] == "--scenario":
        SCENARIOS[sys.argv[2]](sys.argv[3], sys.argv[4])
        sys.exit(0)
    netns_run.test_main(__doc__, set_binary)
