#!/usr/bin/env python3
"""The Windows build, end to end under wine: the unit test program, then the
program itself against the project's DNS responder in the namespace runner
of the end-to-end tests, so no query leaves loopback.

usage: wine_e2e.py BUILD_DIR   (a build made with cmake/mingw-w64.cmake)

Exit status 0 when everything passed; 77 (skipped) when wine is missing, or
when namespaces are (then after the unit test program has passed), except
under CI=true, where that fails.
"""
import bz2
import gzip
import json
import lzma
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
import netns_run  # noqa: E402

SKIP = 77
USAGE_START = b"\r\n    +--------------------------------+\r\n    |   Trunnelvaskorp version 1.0   |\r\n"


def skip(reason):
    if os.environ.get("CI") == "true":
        sys.exit(f"wine_e2e: cannot run under CI: {reason}")
    print(f"wine_e2e: skipped: {reason}", file=sys.stderr)
    sys.exit(SKIP)


def windows_path(path):
    """wine's Z: drive is the Unix root."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class Checks:
    def __init__(self, build, work):
        self.exe = os.path.join(build, "trunnelvaskorp.exe")
        self.work = work
        self.failures = []
        self.environment = dict(os.environ, WINEDEBUG="-all", WINEPREFIX=os.path.join(work, "prefix"))

    def run(self, *args, timeout=180, close_stdout=False):
        """Runs the program once under wine in a namespace of its own with the responder."""
        config = os.path.join(self.work, "config.json")
        with open(config, "w", encoding="utf-8") as out:
            json.dump({"answers": {"192.0.2.90": {"name": "wine-served.example"}},
                       "default": {"rcode": "NXDOMAIN"}}, out)
        command = (["sh", "-c", 'exec "$@" >&-', "sh"] if close_stdout else []) + ["wine", self.exe, *args]
        return netns_run.run(command, config=config, stats=os.path.join(self.work, "stats.json"),
                             resolv_options="timeout:1 attempts:1", capture_output=True, env=self.environment,
                             timeout=timeout)

    def expect(self, what, condition, detail=b""):
        print(("ok   " if condition else "FAIL ") + what, flush=True)
        if not condition:
            self.failures.append(what)
            print(detail.decode(errors="replace")[:2000], flush=True)

    def file(self, name, content=None):
        path = os.path.join(self.work, name)
        if content is not None:
            with open(path, "wb") as out:
                out.write(content)
        return path


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    build = os.path.abspath(sys.argv[1])
    if shutil.which("wine") is None:
        skip("needs wine (Debian: wine, wine64)")
    with tempfile.TemporaryDirectory(prefix="tvk-wine-") as work:
        checks = Checks(build, work)
        # The unit test program needs no namespace: it runs wherever wine does.
        tests = subprocess.run(["wine", os.path.join(build, "tests", "trunnelvaskorp_tests.exe")],
                               capture_output=True, env=checks.environment, timeout=600)
        checks.expect("the unit tests pass under wine", tests.returncode == 0, tests.stdout + tests.stderr)
        reason = netns_run.why_no_namespace()
        if reason:
            if checks.failures:
                sys.exit(f"wine_e2e: {len(checks.failures)} failed")
            skip("the program's own runs: " + reason)

        usage = checks.run()
        checks.expect("no argument prints the usage", usage.returncode == 0 and usage.stdout.startswith(USAGE_START),
                      usage.stdout + usage.stderr)
        invalid = checks.run(windows_path(checks.file("missing.log")))
        checks.expect("a name that names nothing is refused",
                      invalid.returncode == 1 and invalid.stderr.endswith(b"Invalid file name for input log\r\n\r\n"),
                      invalid.stdout + invalid.stderr)

        log = b"127.0.0.1 - - [x] a\n192.0.2.90 - - [x] b\nhost.example - - c\n192.0.2.91 - - d\n"
        want = (b"localhost - - [x] a\r\nwine-served.example - - [x] b\r\nhost.example - - c\r\n"
                b"192.0.2.91 - - d\r\n")
        source = windows_path(checks.file("in.log", log))
        printed = checks.run(source)
        checks.expect("names from the hosts file and from DNS", printed.returncode == 0 and printed.stdout == want,
                      printed.stdout + printed.stderr)
        cache = checks.file("dns.cache")
        asked = checks.run("--dns-server", "127.0.0.1", "--timeout", "0.5", "--cache", windows_path(cache), source)
        cached = open(cache, encoding="ascii", errors="replace").read() if os.path.exists(cache) else ""
        checks.expect("--dns asks DNS alone, and the cache keeps the answer's TTL",
                      asked.returncode == 0 and asked.stdout == want.replace(b"localhost", b"127.0.0.1")
                      and " wine-served.example expires=" in cached,
                      asked.stdout + asked.stderr + cached.encode())

        out = checks.file("out.log", b"the old content\n")
        replaced = checks.run("--fast", source, windows_path(out))
        with open(out, "rb") as result:
            written = result.read()
        checks.expect("an existing output is replaced", replaced.returncode == 0 and written == want,
                      replaced.stdout + replaced.stderr + written)
        leftovers = [name for name in os.listdir(work) if name.startswith(".out.log.tvk-")]
        checks.expect("no temporary file is left", not leftovers, " ".join(leftovers).encode())

        same = checks.file("same.log", log)
        inplace = checks.run(windows_path(same), windows_path(same))
        with open(same, "rb") as result:
            written = result.read()
        checks.expect("the input named as the output is rewritten in place",
                      inplace.returncode == 0 and written == want, inplace.stdout + inplace.stderr + written)

        compressed = checks.file("in.log.gz", gzip.compress(log))
        packed = os.path.join(work, "out.log.gz")
        gz_run = checks.run("--fast", windows_path(compressed), windows_path(packed))
        unpacked = gzip.decompress(open(packed, "rb").read()) if os.path.exists(packed) else b""
        checks.expect("a gzip log in, a gzip log out", gz_run.returncode == 0 and unpacked == want,
                      gz_run.stdout + gz_run.stderr)

        # Two xz streams in (with stream padding), bzip2 out: the libraries
        # linked into the .exe, read and written as on Linux.
        xzed = checks.file("access.log.2.xz", lzma.compress(log) + b"\0" * 4 + lzma.compress(log))
        bzipped = os.path.join(work, "out.log.bz2")
        xz_run = checks.run("--fast", windows_path(xzed), windows_path(bzipped))
        unpacked = bz2.decompress(open(bzipped, "rb").read()) if os.path.exists(bzipped) else b""
        checks.expect("an xz log in, a bzip2 log out", xz_run.returncode == 0 and unpacked == want + want,
                      xz_run.stdout + xz_run.stderr)
        cut = checks.file("cut.log.xz", lzma.compress(log)[:-20])
        cut_run = checks.run("--fast", windows_path(cut), windows_path(os.path.join(work, "cut.log")))
        checks.expect("a cut xz log fails with the reason and writes nothing",
                      cut_run.returncode == 1 and b"The compressed data ends too soon" in cut_run.stdout and
                      not os.path.exists(os.path.join(work, "cut.log")), cut_run.stdout + cut_run.stderr)

        cache = windows_path(os.path.join(work, "cache"))
        first = checks.run("--fast", "--stats", "--cache", cache, source, windows_path(checks.file("c1.log")))
        second = checks.run("--stats", "--cache", cache, source, windows_path(checks.file("c2.log")))
        checks.expect("the cache answers the second run",
                      first.returncode == 0 and second.returncode == 0 and
                      b"answered from the cache: 3\r\n" in second.stdout and b"looked up: 0\r\n" in second.stdout,
                      first.stdout + second.stdout + second.stderr)

        closed = checks.run(source, close_stdout=True)
        checks.expect("a missing standard output is a write error, never taken by a file",
                      closed.returncode == 1 and b"Cannot write standard output. " in closed.stderr,
                      closed.stdout + closed.stderr)

        folder = os.path.join(work, "gr\u00fc\u00dfe")
        os.mkdir(folder)
        accented = windows_path(os.path.join(folder, "in.log"))
        with open(os.path.join(folder, "in.log"), "wb") as out_file:
            out_file.write(b"host.example - - x\n")
        unicode_run = checks.run(accented)
        checks.expect("a log in a folder with non-ASCII letters opens",
                      unicode_run.returncode == 0 and unicode_run.stdout == b"host.example - - x\r\n",
                      unicode_run.stdout + unicode_run.stderr)

        if checks.failures:
            sys.exit(f"wine_e2e: {len(checks.failures)} failed")
        print("wine_e2e: all passed")


if __name__ == "__main__":
    main()
