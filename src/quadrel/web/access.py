"""Who may use the server, and how much.

Every request names the server it is meant for in its Host header, and a
WebSocket, which drives the engine, names the page that opened it in its
Origin header too (browsers always send it). The server answers a request
only when these names lead to it and nowhere else, with the port the
connection came in on (an origin also with the scheme http and no path).
A name passes in two cases.

An IP address, when it is the address the connection arrived at. For a
server on one address that is its address. For one on every interface
(``--host 0.0.0.0`` or ``::``) the question is which addresses are this
server's: not any address (a page of another machine's server on the same
port could then drive this one), nor this machine's as listed at the start
(addresses come and go with networks and VPNs), but the one the connection
itself reached, which the server surely listens on. The server's own page
opens its WebSocket on the address it was loaded from, so that is enough;
an origin that names another address, even another of this machine's, is
a page of whatever listens there, which may be another program (one on
``[::1]`` beside a server on 127.0.0.1 or 0.0.0.0 only).

A name, when every address it stands for is one the server listens on, the
one the connection arrived at among them. ``localhost`` stands for
127.0.0.1 and ::1 (browsers resolve it themselves, Chromium to ::1 first),
so it is the server's only when it listens on both: ``--host localhost``
does, and so does ``--host ::``, whose socket takes IPv4 too; 127.0.0.1
alone or 0.0.0.0 does not. The name given with ``--host`` stands for the
addresses it resolved to at the start, all of which the server listens on.
Any other name is refused: a page of another site that has its name
resolve to this machine (DNS rebinding) sends that name.

A session's messages are held to a rate.
"""

from __future__ import annotations

import ipaddress
import time
from collections.abc import Callable, Iterable, Mapping, Sequence
from urllib.parse import urlsplit

Address = ipaddress.IPv4Address | ipaddress.IPv6Address
# Where a connection arrived: the server's address and port (ASGI's "server").
Arrival = Sequence[object] | None
# The addresses browsers take localhost for.
LOCALHOST = ("127.0.0.1", "::1")
HTTP_PORT = 80


def as_address(text: str) -> Address | None:
    """The IP address ``text`` names (``[::1]`` too; an IPv4 address written as
    IPv6, ``::ffff:127.0.0.1``, as IPv4; without an IPv6 zone), or None when
    it is a name."""
    try:
        address = ipaddress.ip_address(text.strip("[]").split("%")[0])
    except ValueError:
        return None
    if isinstance(address, ipaddress.IPv6Address) and address.ipv4_mapped is not None:
        return address.ipv4_mapped
    return address


def split_url(url: str) -> tuple[str, str, int, str]:
    """``"http://[::1]:8765/"`` -> ``("http", "::1", 8765, "/")``, the port 80
    when it is not given; a URL that cannot be read has the scheme, name and
    path ``""`` and the port -1 (no server's)."""
    try:
        parsed = urlsplit(url)
        port = parsed.port
    except ValueError:  # a bad port, or brackets without an IPv6 address
        return "", "", -1, ""
    return parsed.scheme, parsed.hostname or "", HTTP_PORT if port is None else port, parsed.path


def split_host(header: str) -> tuple[str, int]:
    """``"127.0.0.1:8765"`` -> ``("127.0.0.1", 8765)``, ``"[::1]"`` ->
    ``("::1", 80)``; a port that is not a number is -1 (no server's)."""
    _, name, port, _ = split_url(f"//{header}")
    return name, port


def _address(text: str) -> Address:
    address = as_address(text)
    if address is None:
        raise ValueError(f"{text!r} is not an IP address")
    return address


def _arrived(arrival: Arrival) -> tuple[Address, int] | None:
    if not arrival or len(arrival) != 2:
        return None
    host, port = arrival
    address = as_address(str(host))
    return None if address is None or not isinstance(port, int) else (address, port)


class Access:
    """The names the server answers to, from the addresses it is ``listening``
    on (0.0.0.0 or ``::`` for every interface; ``::`` takes IPv4 too) and the
    ``names`` given with ``--host``, each with the addresses it resolved to.
    A name that stands for an address the server does not listen on is not
    one of its names."""

    def __init__(self, listening: Iterable[str], names: Mapping[str, Iterable[str]] | None = None):
        self.listening = frozenset(map(_address, listening))
        self.names: dict[str, frozenset[Address]] = {}
        for name, addresses in {"localhost": LOCALHOST, **(names or {})}.items():
            stands_for = frozenset(map(_address, addresses))
            if stands_for and all(map(self.listens_on, stands_for)):
                self.names[name.lower()] = stands_for

    def listens_on(self, address: Address) -> bool:
        every_ipv4 = ipaddress.IPv4Address(0) in self.listening
        every = ipaddress.IPv6Address(0) in self.listening
        return address in self.listening or every or (every_ipv4 and address.version == 4)

    def answers_to(self, name: str) -> bool:
        """Whether the page may be opened under the name ``name``."""
        return name.lower() in self.names

    def name_allowed(self, name: str, arrived: Address) -> bool:
        """Whether ``name`` (an address or a name) leads to this server only, for
        a connection that arrived at the address ``arrived``."""
        address = as_address(name)
        if address is not None:
            return address == arrived and self.listens_on(address)
        return arrived in self.names.get(name.lower(), ())

    def host_allowed(self, header: str | None, arrival: Arrival) -> bool:
        """Whether a request's Host header names this server, for a connection
        that arrived at ``arrival`` (the server's address and port)."""
        arrived = _arrived(arrival)
        if not header or arrived is None:
            return False
        name, port = split_host(header)
        return port == arrived[1] and self.name_allowed(name, arrived[0])

    def origin_allowed(self, origin: str | None, arrival: Arrival) -> bool:
        """Whether a WebSocket that arrived at ``arrival`` comes from this
        server's own page (browsers always name the page's origin; a
        connection without one is refused too)."""
        arrived = _arrived(arrival)
        if not origin or arrived is None:
            return False
        scheme, name, port, path = split_url(origin)
        return (
            scheme == "http"
            and not path.strip("/")
            and port == arrived[1]
            and self.name_allowed(name, arrived[0])
        )


class RateLimit:
    """A token bucket: ``burst`` messages at once, ``rate`` a second on
    average. :meth:`warn` says when to tell the page, at most once a second."""

    def __init__(
        self, rate: float = 20.0, burst: int = 40, clock: Callable[[], float] = time.monotonic
    ):
        self.rate, self.burst, self.clock = rate, burst, clock
        self.tokens = float(burst)
        self.last = clock()
        self.warned = -1.0

    def allow(self) -> bool:
        now = self.clock()
        self.tokens = min(self.burst, self.tokens + (now - self.last) * self.rate)
        self.last = now
        if self.tokens < 1:
            return False
        self.tokens -= 1
        return True

    def warn(self) -> bool:
        now = self.clock()
        if now - self.warned < 1.0 and self.warned >= 0:
            return False
        self.warned = now
        return True


__all__ = [
    "LOCALHOST",
    "Access",
    "Address",
    "Arrival",
    "RateLimit",
    "as_address",
    "split_host",
    "split_url",
]
