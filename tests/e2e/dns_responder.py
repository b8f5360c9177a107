#!/usr/bin/env python3
"""A small DNS responder for the end-to-end tests: answers from a table.

It listens on UDP and TCP port 53 of one address (127.0.0.1 by default) and
answers PTR queries under in-addr.arpa and ip6.arpa from a JSON table given
by the test, and A and AAAA queries for the names in it:

    {"answers": {"192.0.2.1": {"name": "one.example", "delay_ms": 0},
                 "192.0.2.2": {"rcode": "NXDOMAIN"},
                 "192.0.2.3": {"rcode": "SERVFAIL"},
                 "192.0.2.4": {"drop": true}},
     "forward": {"liar.example": ["198.51.100.9"], "gone.example": {"rcode": "NXDOMAIN"}},
     "default": {"rcode": "NXDOMAIN"}}

A rule's "names" (a list, in place of "name") answers with one PTR record
for each, in the order given, as a server with several names for an
address sends them. A rule's "rcode" may also be a number (0 to 15). With "truncate": true its
UDP answer has TC set and no records; "tcp": "close" or "reset" then ends
the TCP connection its query comes on without an answer, with a FIN or an
RST (and every other query on that connection with it); with
"tcp_failures": N only its first N TCP queries, the later ones are answered.

A rule may also give "ttl" (the answer records' TTL, 60 by default) and,
for an NXDOMAIN or an empty answer, "soa": {"ttl": T, "minimum": M}, an SOA
record in the authority section, as a zone's server sends for a negative
answer (RFC 2308); the table's own "soa" holds for rules without one.

Every PTR name answers A and AAAA queries with the address it names,
unless "forward" says otherwise for that name: a list of addresses (an
empty one: the name exists but has no such record), or a rule as for PTR.
Names not in either are answered by "default".

A name is a string whose characters stand for bytes (U+0000..U+00FF), so any
bytes can be served, spaces, CR and LF included. Delayed answers never hold up
other queries. On SIGTERM it writes its figures as JSON to the stats file:
queries received per address for PTR queries, per "<query name>/<type>"
for the others
the largest number of queries outstanding at once (received, not yet
answered), how many packets were no query at all, and the time each query
came (seconds of the monotonic clock, in order), to check a pace. Standard library only; it never sends anything but answers.
"""
import argparse
import asyncio
import ipaddress
import json
import os
import signal
import socket
import struct
import sys
import time

RCODES = {"NOERROR": 0, "SERVFAIL": 2, "NXDOMAIN": 3, "REFUSED": 5}
TYPE_A = 1
TYPE_PTR = 12
TYPE_AAAA = 28
TYPE_NAMES = {TYPE_A: "A", TYPE_PTR: "PTR", TYPE_AAAA: "AAAA"}
CLASS_IN = 1


def parse_question(packet):
    """Returns (id, flags, qname labels as bytes, qtype, qclass, end offset)."""
    query_id, flags, qdcount = struct.unpack("!HHH", packet[:6])
    if qdcount != 1:
        raise ValueError("one question expected")
    labels, at = [], 12
    while True:
        length = packet[at]
        at += 1
        if length == 0:
            break
        if length & 0xC0:
            raise ValueError("compressed question name")
        labels.append(packet[at:at + length])
        at += length
    qtype, qclass = struct.unpack("!HH", packet[at:at + 4])
    return query_id, flags, labels, qtype, qclass, at + 4


def address_of(labels):
    """The address a PTR query name stands for, as text, or None."""
    name = b".".join(labels).decode("ascii", "replace").lower()
    if name.endswith(".in-addr.arpa"):
        parts = name[: -len(".in-addr.arpa")].split(".")
        if len(parts) == 4:
            try:
                return str(ipaddress.IPv4Address(".".join(reversed(parts))))
            except ValueError:
                return None
    if name.endswith(".ip6.arpa"):
        nibbles = name[: -len(".ip6.arpa")].split(".")
        if len(nibbles) == 32:
            try:
                return str(ipaddress.IPv6Address(int("".join(reversed(nibbles)), 16)))
            except ValueError:
                return None
    return None


def encode_name(text):
    raw = text.encode("latin-1")
    out = b""
    for label in raw.split(b"."):
        if label:
            out += bytes([len(label)]) + label
    return out + b"\0"


def soa_record(soa):
    """An SOA record owned by the question's name, with the TTL and minimum given."""
    rdata = (encode_name("ns.example") + encode_name("hostmaster.example")
             + struct.pack("!IIIII", 1, 3600, 600, 86400, soa["minimum"]))
    return b"\xc0\x0c" + struct.pack("!HHIH", 6, CLASS_IN, soa["ttl"], len(rdata)) + rdata


def build_answer(packet, rule, default_soa=None, over_tcp=False):
    query_id, flags, labels, qtype, qclass, end = parse_question(packet)
    question = packet[12:end]
    rcode = rule.get("rcode", "NOERROR")
    rcode = RCODES[rcode] if isinstance(rcode, str) else int(rcode)
    if rule.get("truncate") and not over_tcp:
        header = struct.pack("!HHHHHH", query_id, 0x8000 | (flags & 0x0100) | 0x0080 | 0x0400 | 0x0200, 1, 0, 0, 0)
        return header + question
    records = []
    if rcode == 0 and qclass == CLASS_IN and qtype == TYPE_PTR and ptr_names(rule):
        records = [(TYPE_PTR, encode_name(name)) for name in ptr_names(rule)]
    elif rcode == 0 and qclass == CLASS_IN and qtype in (TYPE_A, TYPE_AAAA) and "addresses" in rule:
        version = 4 if qtype == TYPE_A else 6
        records = [(qtype, ipaddress.ip_address(a).packed) for a in rule["addresses"]
                   if ipaddress.ip_address(a).version == version]
    elif rcode == 0:
        rcode = RCODES["NXDOMAIN"]
    ttl = rule.get("ttl", 60)
    answers = b"".join(b"\xc0\x0c" + struct.pack("!HHIH", rtype, CLASS_IN, ttl, len(rdata)) + rdata
                       for rtype, rdata in records)
    soa = rule.get("soa", default_soa)
    authority = soa_record(soa) if soa and not records and rcode in (0, RCODES["NXDOMAIN"]) else b""
    reply_flags = 0x8000 | (flags & 0x0100) | 0x0080 | 0x0400 | rcode
    header = struct.pack("!HHHHHH", query_id, reply_flags, 1, len(records), 1 if authority else 0, 0)
    return header + question + answers + authority


def ptr_names(rule):
    """The names a rule's PTR answer holds, in the order sent."""
    return rule.get("names") or ([rule["name"]] if rule.get("name") is not None else [])


def forward_table(table):
    """Name (lower case, no final dot) to the rule for its A and AAAA queries."""
    forward = {}
    for address, rule in table.get("answers", {}).items():
        for name in ptr_names(rule):
            forward.setdefault(name.lower().rstrip("."), {"addresses": []})["addresses"].append(address)
    for name, given in table.get("forward", {}).items():
        forward[name.lower().rstrip(".")] = {"addresses": given} if isinstance(given, list) else given
    return forward


class Responder:
    def __init__(self, table):
        self.answers = {str(ipaddress.ip_address(k)): v for k, v in table.get("answers", {}).items()}
        self.forward = forward_table(table)
        self.default = table.get("default", {"rcode": "NXDOMAIN"})
        self.soa = table.get("soa")
        self.counts = {}
        self.outstanding = 0
        self.max_outstanding = 0
        self.garbage = 0  # packets that are no query at all
        self.hang_ups = {}  # TCP connections ended, by query
        self.times = []  # when each query came, in order

    def rule_for(self, packet):
        """Counts the query and returns its rule, or None for garbage."""
        try:
            _, _, labels, qtype, _, _ = parse_question(packet)
        except (ValueError, IndexError, struct.error):
            self.garbage += 1
            return None, None
        address = address_of(labels) if qtype == TYPE_PTR else None
        if address is not None:
            key, rule = address, self.answers.get(address, self.default)
        else:
            key = b".".join(labels).decode("latin-1")
            rule = self.forward.get(key.lower(), self.default) if qtype in (TYPE_A, TYPE_AAAA) else self.default
            key += "/" + TYPE_NAMES.get(qtype, str(qtype))
        self.counts[key] = self.counts.get(key, 0) + 1
        self.times.append(time.monotonic())
        return key, rule

    async def handle(self, packet, send, hang_up=None):
        """Answers the packet through send; over TCP, hang_up(how) ends the
        connection instead where the rule says so."""
        key, rule = self.rule_for(packet)
        if rule is None:
            return
        if hang_up is not None and rule.get("tcp") and self.hang_ups.get(key, 0) < rule.get("tcp_failures", 1 << 30):
            self.hang_ups[key] = self.hang_ups.get(key, 0) + 1
            hang_up(rule["tcp"])
            return
        self.outstanding += 1
        self.max_outstanding = max(self.max_outstanding, self.outstanding)
        if rule.get("drop"):
            return
        delay = rule.get("delay_ms", 0) / 1000.0
        if delay:
            await asyncio.sleep(delay)
        self.outstanding -= 1
        send(build_answer(packet, rule, self.soa, over_tcp=hang_up is not None))

    def stats(self):
        return {"queries": self.counts, "max_outstanding": self.max_outstanding, "garbage": self.garbage,
                "times": self.times}


class UdpProtocol(asyncio.DatagramProtocol):
    def __init__(self, responder):
        self.responder = responder
        self.transport = None

    def connection_made(self, transport):
        self.transport = transport

    def datagram_received(self, data, addr):
        asyncio.ensure_future(self.responder.handle(data, lambda reply: self.transport.sendto(reply, addr)))


def enlarge_receive_buffer(sock):
    """Hundreds of queries can arrive at once; the default buffer of about
    200 KB drops some of them, which a real server's would not."""
    so_rcvbufforce = getattr(socket, "SO_RCVBUFFORCE", 33)
    try:
        sock.setsockopt(socket.SOL_SOCKET, so_rcvbufforce, 16 << 20)
    except OSError:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16 << 20)


async def serve_tcp(responder, reader, writer):
    ended = []

    def hang_up(how):
        if how == "reset":
            # No lingering: close sends an RST instead of a FIN.
            writer.get_extra_info("socket").setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                                       struct.pack("ii", 1, 0))
            writer.transport.abort()
        else:
            writer.close()
        ended.append(how)

    try:
        while not ended:
            length = struct.unpack("!H", await reader.readexactly(2))[0]
            packet = await reader.readexactly(length)
            await responder.handle(packet, lambda reply: writer.write(struct.pack("!H", len(reply)) + reply),
                                   hang_up)
            if not ended:
                await writer.drain()
    except (asyncio.IncompleteReadError, ConnectionError):
        writer.close()


async def main_async(args):
    with open(args.config, encoding="utf-8") as config:
        responder = Responder(json.load(config))
    loop = asyncio.get_running_loop()
    transport, _ = await loop.create_datagram_endpoint(lambda: UdpProtocol(responder),
                                                       local_addr=(args.address, args.port))
    enlarge_receive_buffer(transport.get_extra_info("socket"))
    server = await asyncio.start_server(lambda r, w: serve_tcp(responder, r, w), args.address, args.port)
    stop = asyncio.Event()
    loop.add_signal_handler(signal.SIGTERM, stop.set)
    loop.add_signal_handler(signal.SIGINT, stop.set)
    with open(args.ready, "w", encoding="utf-8") as ready:
        ready.write(str(os.getpid()))
    await stop.wait()
    server.close()
    temporary = args.stats + ".tmp"
    with open(temporary, "w", encoding="utf-8") as out:
        json.dump(responder.stats(), out)
    os.replace(temporary, args.stats)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--config", required=True)
    parser.add_argument("--stats", required=True)
    parser.add_argument("--ready", required=True, help="file written once the sockets listen")
    parser.add_argument("--address", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=53)
    asyncio.run(main_async(parser.parse_args()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
