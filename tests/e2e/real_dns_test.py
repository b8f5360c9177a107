#!/usr/bin/env python3
"""End-to-end tests against real DNS software: the built trunnelvaskorp
through the system resolver, asking Debian's unbound (recursive, caching),
whose root is a stub to Debian's nsd (authoritative for the test's root,
reverse and forward zones, with no root hints anywhere).

Both servers run inside the private namespace of netns_run.py with config
files of this test's own, on 127.0.0.1 (unbound) and 127.0.0.2 (nsd); no
query leaves loopback and no service of the machine is used. The zones hold
what a home-made responder rarely shows: a classless delegation (RFC 2317)
whose PTRs are CNAMEs into a child zone, two PTR records for one address,
an answer too large for UDP, a lame delegation, and a name whose forward
records lack the address.

usage: real_dns_test.py --binary PATH [unittest arguments, e.g. RealDnsTest.test_classless_delegation]
"""
import os
import shutil
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import netns_run  # noqa: E402

BINARY = None
RESOLVER = "timeout:3 attempts:2"
SOA = "@ 3600 IN SOA ns.nsd.test. hostmaster.nsd.test. 1 3600 600 86400 300"
NS = "@ 3600 IN NS ns.nsd.test."

# Thirty names of 40 bytes and more: a PTR answer of about 1,500 bytes, more
# than fits a plain UDP answer (512) or unbound's EDNS buffer (1,232).
BIG_NAMES = [f"host-{n:02d}-of-a-rather-long-list.big.example" for n in range(30)]

ZONES = {
    ".": [SOA, NS, "ns.nsd.test. 3600 IN A 127.0.0.2",
          # Every zone below is served by the same nsd.
          "2.0.192.in-addr.arpa. 3600 IN NS ns.nsd.test.",
          "100.51.198.in-addr.arpa. 3600 IN NS ns.nsd.test.",
          "8.b.d.0.1.0.0.2.ip6.arpa. 3600 IN NS ns.nsd.test.",
          "example. 3600 IN NS ns.nsd.test.",
          # A lame delegation: nothing answers at its server.
          "113.0.203.in-addr.arpa. 3600 IN NS ns.lame.test.",
          "ns.lame.test. 3600 IN A 127.0.0.3"],
    "2.0.192.in-addr.arpa.": [
        SOA, NS,
        "1 PTR one.example.",
        # Two PTR records: either name is right.
        "7 PTR first.example.", "7 PTR second.example.",
        *[f"8 PTR {name}." for name in BIG_NAMES],
        "9 PTR liar.example.",
        "10 PTR good.example.",
        # RFC 2317: 192.0.2.32/27 is delegated to its own zone, and its
        # addresses' PTRs here are CNAMEs into that zone.
        "32/27 NS ns.nsd.test.",
        *[f"{n} CNAME {n}.32/27.2.0.192.in-addr.arpa." for n in range(32, 64)]],
    "32/27.2.0.192.in-addr.arpa.": [SOA, NS, "33 PTR classless.example.", "34 PTR other-classless.example."],
    "100.51.198.in-addr.arpa.": [SOA, NS, "20 PTR twenty.example."],
    "8.b.d.0.1.0.0.2.ip6.arpa.": [
        SOA, NS, "5.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0 PTR v6.example."],
    "example.": [SOA, NS, "good 3600 IN A 192.0.2.10", "liar 3600 IN A 198.51.100.99",
                 "one 3600 IN A 192.0.2.1"],
}

# Unbound answers the documentation ranges from zones of its own by
# default (RFC 6303); here they must come from nsd.
UNBOUND_CONF = """server:
  interface: 127.0.0.1
  port: 53
  do-daemonize: no
  username: ""
  chroot: ""
  directory: "{folder}"
  pidfile: "{folder}/unbound.pid"
  use-syslog: no
  logfile: ""
  verbosity: 1
  num-threads: 1
  do-ip6: no
  access-control: 127.0.0.0/8 allow
  do-not-query-localhost: no
  module-config: "iterator"
  qname-minimisation: no
  target-fetch-policy: "0 0 0 0 0"
  outgoing-range: 64
  num-queries-per-thread: 32
  local-zone: "2.0.192.in-addr.arpa." nodefault
  local-zone: "100.51.198.in-addr.arpa." nodefault
  local-zone: "113.0.203.in-addr.arpa." nodefault
  local-zone: "8.b.d.0.1.0.0.2.ip6.arpa." nodefault
  local-zone: "test." nodefault
stub-zone:
  name: "."
  stub-addr: 127.0.0.2
  stub-prime: no
"""

NSD_CONF = """server:
  ip-address: 127.0.0.2
  port: 53
  username: ""
  chroot: ""
  zonesdir: "{folder}"
  database: ""
  pidfile: "{folder}/nsd.pid"
  xfrdfile: "{folder}/xfrd.state"
  zonelistfile: "{folder}/zone.list"
  logfile: "{folder}/nsd.log"
  verbosity: 1
  server-count: 1
remote-control:
  control-enable: no
"""


def write_config(folder):
    with open(os.path.join(folder, "unbound.conf"), "w", encoding="ascii") as out:
        out.write(UNBOUND_CONF.format(folder=folder))
    with open(os.path.join(folder, "nsd.conf"), "w", encoding="ascii") as out:
        out.write(NSD_CONF.format(folder=folder))
        for number, (zone, records) in enumerate(ZONES.items()):
            zonefile = f"zone{number}.txt"
            out.write(f'zone:\n  name: "{zone}"\n  zonefile: "{zonefile}"\n')
            with open(os.path.join(folder, zonefile), "w", encoding="ascii") as records_out:
                records_out.write(f"$ORIGIN {zone}\n$TTL 3600\n" + "\n".join(records) + "\n")


class RealDnsTest(unittest.TestCase):
    def run_tool(self, log, options=()):
        """Runs the tool on log through unbound and nsd; returns (status, output, messages)."""
        work = tempfile.mkdtemp(prefix="tvk-realdns-")
        self.addCleanup(shutil.rmtree, work, True)
        write_config(work)
        with open(os.path.join(work, "in.log"), "wb") as out:
            out.write(log)
        done = netns_run.run([BINARY, *options, os.path.join(work, "in.log"), os.path.join(work, "out.log")],
                             real_dns=work, resolv_options=RESOLVER, capture_output=True, timeout=240)
        self.assertNotIn(done.returncode, (netns_run.SKIP, netns_run.SETUP_FAILED),
                         done.stderr.decode(errors="replace") + self.server_logs(work))
        output = None
        if os.path.exists(os.path.join(work, "out.log")):
            with open(os.path.join(work, "out.log"), "rb") as result:
                output = result.read()
        return done.returncode, output, done.stdout

    @staticmethod
    def server_logs(work):
        text = ""
        for name in ("nsd.out", "unbound.out", "nsd.log"):
            path = os.path.join(work, name)
            if os.path.exists(path):
                with open(path, encoding="utf-8", errors="replace") as log:
                    text += f"\n--- {name}\n" + log.read()[-2000:]
        return text

    def first_fields(self, output):
        lines = output.split(b"\r\n")
        self.assertEqual(lines[-1], b"")
        return [line.split(b" ")[0] for line in lines[:-1]]

    def test_names_through_a_recursive_resolver_and_a_classless_delegation(self):
        log = (b"192.0.2.1 - - a\n198.51.100.20 - - b\n2001:db8::5 - - c\n192.0.2.33 - - d\n"
               b"192.0.2.34 - - e\n192.0.2.1 - - f\n")
        for options in ([], ["--fast"]):
            with self.subTest(options=options):
                status, output, messages = self.run_tool(log, options)
                self.assertEqual(status, 0, messages)
                self.assertEqual(self.first_fields(output),
                                 [b"one.example", b"twenty.example", b"v6.example", b"classless.example",
                                  b"other-classless.example", b"one.example"])

    def test_two_records_and_an_answer_too_large_for_udp(self):
        log = b"192.0.2.7 - - a\n192.0.2.8 - - b\n"
        status, output, messages = self.run_tool(log, ["--fast"])
        self.assertEqual(status, 0, messages)
        two, big = self.first_fields(output)
        self.assertIn(two, (b"first.example", b"second.example"))
        self.assertIn(big.decode(), BIG_NAMES, "the answer came over TCP")

    def test_a_lame_delegation_keeps_the_address_and_the_rest_goes_on(self):
        log = b"203.0.113.5 - - a\n192.0.2.1 - - b\n"
        status, output, messages = self.run_tool(log, ["--fast", "--stats"])
        self.assertEqual(status, 0, messages)
        self.assertEqual(self.first_fields(output), [b"203.0.113.5", b"one.example"])
        self.assertIn(b"without an answer: 1\r\n", messages)

    def test_verify_refuses_a_name_whose_forward_records_lack_the_address(self):
        log = b"192.0.2.9 - - a\n192.0.2.10 - - b\n192.0.2.1 - - c\n"
        status, output, messages = self.run_tool(log, ["--fast", "--verify", "--stats"])
        self.assertEqual(status, 0, messages)
        self.assertEqual(self.first_fields(output), [b"192.0.2.9", b"good.example", b"one.example"])
        self.assertIn(b"rejected by --verify: 1\r\n", messages)


def why_not_here():
    reason = netns_run.why_no_namespace()
    if reason:
        return reason
    for server in ("nsd", "unbound"):
        if not (shutil.which(server) or os.path.exists(f"/usr/sbin/{server}")):
            return f"needs Debian's {server} (apt-get install {server})"
    return None


def set_binary(path):
    global BINARY
    BINARY = path


if __name__ == "__main__":
    netns_run.test_main(__doc__, set_binary, why_not_here)
