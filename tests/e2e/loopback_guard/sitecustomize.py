"""Records every socket a Python process of a fleet test points beyond loopback.

Put on PYTHONPATH, it is imported by each process at start (the Dask
scheduler, nanny and worker processes too, which inherit the environment)
and wraps connect, connect_ex and sendto: a destination that is not a
loopback address or a Unix socket is appended to the file that
TVK_NETWORK_LOG names, one line each, before the call goes on (inside the
test's namespace it then fails: only loopback is up).
"""
import ipaddress
import os
import socket

_LOG = os.environ.get("TVK_NETWORK_LOG")


def _beyond_loopback(address):
    if not isinstance(address, tuple) or not address:
        return False  # a Unix socket's path, or the like
    host = address[0]
    try:
        return not ipaddress.ip_address(host.split("%")[0]).is_loopback
    except ValueError:
        return host != "localhost"  # a name, which would need a lookup


def _record(address):
    if _LOG and _beyond_loopback(address):
        with open(_LOG, "a", encoding="utf-8") as out:
            out.write(f"{os.getpid()} {address!r}\n")


if _LOG:
    _connect, _connect_ex, _sendto = socket.socket.connect, socket.socket.connect_ex, socket.socket.sendto

    def connect(self, address):
        _record(address)
        return _connect(self, address)

    def connect_ex(self, address):
        _record(address)
        return _connect_ex(self, address)

    def sendto(self, data, *args):
        _record(args[-1])
        return _sendto(self, data, *args)

    socket.socket.connect, socket.socket.connect_ex, socket.socket.sendto = connect, connect_ex, sendto
