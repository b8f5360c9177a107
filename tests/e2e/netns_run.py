#!/usr/bin/env python3
"""Runs a command against our own DNS responder in a private namespace.

The command runs in a new network and mount namespace with only loopback up.
Inside that namespace alone, /etc/resolv.conf names 127.0.0.1 (with the
resolver options asked for), /etc/hosts is the file given and
/etc/nsswitch.conf says "hosts: files dns"; the machine's own files and its
nameserver are never touched or asked. The responder (dns_responder.py)
runs on 127.0.0.1 in the same namespace for as long as the command runs.

With --also ADDRESS PORT CONFIG STATS (as often as wanted) further
responders run beside it, each on its own address and port with its own
table and figures: servers that resolv.conf does not name.

With --responder PROGRAM a program that takes dns_responder.py's
arguments answers in its place (the benchmarks' flood responder).

With --real-dns the responder's place is taken by Debian's nsd
(authoritative, on 127.0.0.2) and unbound (recursive, on 127.0.0.1), run
with the config files of the given folder, inside the namespace only.

Exit status: the command's; 77 when no namespace can be made here (the
message says why); 70 when the set-up inside the namespace fails.
"""
import argparse
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SKIP = 77
SETUP_FAILED = 70
BOUND_FILES = ("/etc/resolv.conf", "/etc/hosts", "/etc/nsswitch.conf")


def why_no_namespace():
    """None when namespaces can be made here, else the reason."""
    if os.geteuid() != 0:
        return "needs root to make network and mount namespaces"
    for tool in ("unshare", "ip", "mount"):
        if shutil.which(tool) is None:
            return f"needs the {tool} command"
    # The runs bind files of their own over these; a minimal chroot may lack
    # one, and a bind needs a file to cover.
    for path in BOUND_FILES:
        if not os.path.isfile(os.path.realpath(path)):
            return f"needs a file at {path} to bind the test's own over"
    binds = " && ".join(f"mount --bind {path} {path}" for path in BOUND_FILES)
    probe = subprocess.run(["unshare", "--net", "--mount", "--propagation", "private", "sh", "-c", binds],
                           capture_output=True, text=True, timeout=30)
    if probe.returncode != 0:
        return "cannot make private namespaces with the test's own files here: " + probe.stderr.strip()
    return None


def bind(source, target):
    subprocess.run(["mount", "--bind", source, target], check=True)


def hide_nscd():
    # A running nscd would answer from the machine's own configuration.
    for directory in ("/run/nscd", "/var/run/nscd"):
        if os.path.isdir(directory) and not os.path.islink(directory):
            subprocess.run(["mount", "-t", "tmpfs", "tmpfs", directory], check=True)


def set_up(args, scratch):
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    resolv = os.path.join(scratch, "resolv.conf")
    with open(resolv, "w", encoding="ascii") as out:
        out.write("nameserver 127.0.0.1\n")
        if args.resolv_options:
            out.write(f"options {args.resolv_options}\n")
    nsswitch = os.path.join(scratch, "nsswitch.conf")
    with open(nsswitch, "w", encoding="ascii") as out:
        out.write("hosts: files dns\n")
    hosts = args.hosts or os.path.join(scratch, "hosts")
    if not args.hosts:
        with open(hosts, "w", encoding="ascii") as out:
            out.write("127.0.0.1 localhost\n::1 localhost\n")
    bind(resolv, os.path.realpath("/etc/resolv.conf"))
    bind(nsswitch, os.path.realpath("/etc/nsswitch.conf"))
    bind(hosts, os.path.realpath("/etc/hosts"))
    hide_nscd()


def dns_answers(server, timeout=0.2):
    """Whether the DNS server at (address, port) answers a query for the root's SOA."""
    query = b"\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00\x06\x00\x01"
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        probe.settimeout(timeout)
        try:
            probe.sendto(query, server)
            return probe.recv(4096)[:2] == b"\x12\x34"
        except OSError:
            return False


def start_real_dns(args, scratch):
    """Debian's nsd (authoritative, on 127.0.0.2) behind unbound (recursive,
    on 127.0.0.1), each with the config file the test wrote in its folder."""
    folder = args.real_dns
    servers = []
    for command, address in (([shutil.which("nsd") or "/usr/sbin/nsd", "-d", "-c",
                               os.path.join(folder, "nsd.conf")], "127.0.0.2"),
                             ([shutil.which("unbound") or "/usr/sbin/unbound", "-d", "-c",
                               os.path.join(folder, "unbound.conf")], "127.0.0.1")):
        log = open(os.path.join(folder, os.path.basename(command[0]) + ".out"), "wb")
        servers.append(subprocess.Popen(command, stdout=log, stderr=subprocess.STDOUT))
        deadline = time.monotonic() + 15
        while not dns_answers((address, 53)):
            if servers[-1].poll() is not None or time.monotonic() > deadline:
                for server in servers:
                    server.kill()
                raise RuntimeError(f"{command[0]} did not start; see {log.name}")
            time.sleep(0.05)
    return servers


def start_responder(scratch, config, stats, address="127.0.0.1", port=53, program=None):
    """dns_responder.py, or a program that takes the same arguments."""
    ready = os.path.join(scratch, f"ready-{address}-{port}")
    command = [program] if program else [sys.executable, os.path.join(HERE, "dns_responder.py")]
    responder = subprocess.Popen(command + ["--config", config, "--stats", stats, "--ready", ready,
                                            "--address", address, "--port", str(port)])
    deadline = time.monotonic() + 15
    while not os.path.exists(ready):
        if responder.poll() is not None or time.monotonic() > deadline:
            responder.kill()
            raise RuntimeError("the DNS responder did not start")
        time.sleep(0.02)
    return responder


def stop_responder(responder):
    responder.send_signal(signal.SIGTERM)
    try:
        responder.wait(timeout=15)
    except subprocess.TimeoutExpired:
        responder.kill()
        responder.wait()


def run_inside(args):
    with tempfile.TemporaryDirectory(prefix="tvk-netns-") as scratch:
        try:
            set_up(args, scratch)
            if args.real_dns:
                servers = start_real_dns(args, scratch)
            else:
                servers = [start_responder(scratch, args.config, args.stats, program=args.responder)]
                for address, port, config, stats in args.also or ():
                    servers.append(start_responder(scratch, config, stats, address, int(port)))
        except (subprocess.CalledProcessError, RuntimeError, OSError) as failure:
            print(f"netns_run: set-up failed: {failure}", file=sys.stderr)
            return SETUP_FAILED
        try:
            return subprocess.run(args.command).returncode
        finally:
            for server in reversed(servers):
                stop_responder(server)


def run(command, config=None, stats=None, resolv_options="", hosts=None, real_dns=None, also=(), responder=None,
        **popen):
    """Runs command (a list) in a fresh namespace as this script's command
    line would, and returns the subprocess.CompletedProcess; also holds the
    further responders as (address, port, config, stats); popen's keyword
    arguments (capture_output, cwd, env, timeout, ...) go to subprocess.run."""
    own = [sys.executable, os.path.abspath(__file__), "--resolv-options", resolv_options]
    if real_dns:
        own += ["--real-dns", real_dns]
    else:
        own += ["--config", config, "--stats", stats]
        for further in also:
            own += ["--also", *map(str, further)]
        if responder:
            own += ["--responder", responder]
    if hosts:
        own += ["--hosts", hosts]
    return subprocess.run(own + ["--"] + list(command), **popen)


def test_main(doc, set_binary, why_not=why_no_namespace):
    """The main of a test script run as "SCRIPT --binary PATH [unittest
    arguments]": skipped (77) with the reason where its servers cannot run
    here, failed instead under CI=true."""
    import unittest
    args = sys.argv[1:]
    if len(args) < 2 or args[0] != "--binary":
        sys.exit(doc)
    set_binary(os.path.abspath(args[1]))
    reason = why_not()
    if reason:
        name = os.path.basename(sys.argv[0])
        if os.environ.get("CI") == "true":
            print(f"{name}: cannot run under CI: {reason}", file=sys.stderr)
            sys.exit(1)
        print(f"{name}: skipped: {reason}", file=sys.stderr)
        sys.exit(SKIP)
    program = unittest.main(argv=[sys.argv[0]] + args[2:], verbosity=2, exit=False)
    result = program.result
    if not result.wasSuccessful():
        sys.exit(1)
    # A test that skipped itself (the reason is in its output) shows as
    # skipped, not as passed.
    sys.exit(SKIP if result.skipped and result.testsRun == len(result.skipped) else 0)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--config", help="the responder's table (JSON)")
    parser.add_argument("--stats", help="where the responder writes its figures")
    parser.add_argument("--real-dns", help="a folder with nsd.conf and unbound.conf: run those, not the responder")
    parser.add_argument("--resolv-options", default="", help='for example "timeout:1 attempts:1"')
    parser.add_argument("--hosts", help="the hosts file inside the namespace")
    parser.add_argument("--responder", help="a program to run in dns_responder.py's place, with its arguments")
    parser.add_argument("--also", nargs=4, action="append", metavar=("ADDRESS", "PORT", "CONFIG", "STATS"),
                        help="one more responder, which resolv.conf does not name")
    parser.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    if args.command and args.command[0] == "--":
        args.command = args.command[1:]
    if not args.command:
        parser.error("no command given")
    if not args.real_dns and not (args.config and args.stats):
        parser.error("--config and --stats are needed for the responder")
    if args.inside:
        return run_inside(args)
    reason = why_no_namespace()
    if reason:
        print(f"netns_run: skipped: {reason}", file=sys.stderr)
        return SKIP
    if args.real_dns:
        for server in ("nsd", "unbound"):
            if not (shutil.which(server) or os.path.exists(f"/usr/sbin/{server}")):
                print(f"netns_run: skipped: needs Debian's {server}", file=sys.stderr)
                return SKIP
        own = [sys.executable, os.path.abspath(__file__), "--inside", "--real-dns", args.real_dns,
               "--resolv-options", args.resolv_options]
    else:
        own = [sys.executable, os.path.abspath(__file__), "--inside", "--config", args.config, "--stats",
               args.stats, "--resolv-options", args.resolv_options]
        for responder in args.also or ():
            own += ["--also", *responder]
        if args.responder:
            own += ["--responder", os.path.abspath(args.responder)]
    if args.hosts:
        own += ["--hosts", args.hosts]
    return subprocess.run(["unshare", "--net", "--mount", "--"] + own + ["--"] + args.command).returncode


if __name__ == "__main__":
    sys.exit(main())
