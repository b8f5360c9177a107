#!/usr/bin/env python3
"""A small DNS responder for the end-to-end tests: PTR answers from a table.

It listens on UDP and TCP port 53 of one address (127.0.0.1 by default) and
answers PTR queries under in-addr.arpa and ip6.arpa from a JSON table given
by the test:

    {"answers": {"192.0.2.1": {"name": "one.example", "delay_ms": 0},
                 "192.0.2.2": {"rcode": "NXDOMAIN"},
                 "192.0.2.3": {"rcode": "SERVFAIL"},
                 "192.0.2.4": {"drop": true}},
     "default": {"rcode": "NXDOMAIN"}}

A name is a string whose characters stand for bytes (U+0000..U+00FF), so any
bytes can be served, spaces, CR and LF included. Delayed answers never hold up
other queries. On SIGTERM it writes its figures as JSON to the stats file:
queries received per address (or per query name, for names it cannot map)
and the largest number of queries outstanding at once (received, not yet
answered). Standard library only; it never sends anything but answers.
"""
import argparse
import asyncio
import ipaddress
import json
import os
import signal
import struct
import sys

RCODES = {"NOERROR": 0, "SERVFAIL": 2, "NXDOMAIN": 3, "REFUSED": 5}
TYPE_PTR = 12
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


def build_answer(packet, rule):
    query_id, flags, labels, qtype, qclass, end = parse_question(packet)
    question = packet[12:end]
    rcode = RCODES[rule.get("rcode", "NOERROR")]
    name = rule.get("name")
    answers = b""
    if rcode == 0 and name is not None and qtype == TYPE_PTR and qclass == CLASS_IN:
        rdata = encode_name(name)
        answers = b"\xc0\x0c" + struct.pack("!HHIH", TYPE_PTR, CLASS_IN, 60, len(rdata)) + rdata
    elif rcode == 0:
        rcode = RCODES["NXDOMAIN"]
    reply_flags = 0x8000 | (flags & 0x0100) | 0x0080 | 0x0400 | rcode
    header = struct.pack("!HHHHHH", query_id, reply_flags, 1, 1 if answers else 0, 0, 0)
    return header + question + answers


class Responder:
    def __init__(self, table):
        self.answers = {str(ipaddress.ip_address(k)): v for k, v in table.get("answers", {}).items()}
        self.default = table.get("default", {"rcode": "NXDOMAIN"})
        self.counts = {}
        self.outstanding = 0
        self.max_outstanding = 0

    def rule_for(self, packet):
        """Counts the query and returns its rule, or None for garbage."""
        try:
            _, _, labels, _, _, _ = parse_question(packet)
        except (ValueError, IndexError, struct.error):
            return None, None
        address = address_of(labels)
        key = address if address is not None else b".".join(labels).decode("ascii", "replace")
        self.counts[key] = self.counts.get(key, 0) + 1
        return key, (self.answers.get(address, self.default) if address else self.default)

    async def handle(self, packet, send):
        key, rule = self.rule_for(packet)
        if rule is None:
            return
        self.outstanding += 1
        self.max_outstanding = max(self.max_outstanding, self.outstanding)
        if rule.get("drop"):
            return
        delay = rule.get("delay_ms", 0) / 1000.0
        if delay:
            await asyncio.sleep(delay)
        self.outstanding -= 1
        send(build_answer(packet, rule))

    def stats(self):
        return {"queries": self.counts, "max_outstanding": self.max_outstanding}


class UdpProtocol(asyncio.DatagramProtocol):
    def __init__(self, responder):
        self.responder = responder
        self.transport = None

    def connection_made(self, transport):
        self.transport = transport

    def datagram_received(self, data, addr):
        asyncio.ensure_future(self.responder.handle(data, lambda reply: self.transport.sendto(reply, addr)))


async def serve_tcp(responder, reader, writer):
    try:
        while True:
            length = struct.unpack("!H", await reader.readexactly(2))[0]
            packet = await reader.readexactly(length)
            await responder.handle(packet, lambda reply: writer.write(struct.pack("!H", len(reply)) + reply))
            await writer.drain()
    except (asyncio.IncompleteReadError, ConnectionError):
        writer.close()


async def main_async(args):
    with open(args.config, encoding="utf-8") as config:
        responder = Responder(json.load(config))
    loop = asyncio.get_running_loop()
    await loop.create_datagram_endpoint(lambda: UdpProtocol(responder), local_addr=(args.address, args.port))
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
