"""Who may use the server, and how much.

The server answers only requests addressed to it by a name it listens on
(the Host header), which turns away pages of other sites that have a name of
theirs resolve to this machine (DNS rebinding). Its WebSocket, which drives
the engine, takes only connections from its own page: a browser names the
page that opens a WebSocket in the Origin header, and a page of any other
site, or of another server on this machine (another port), is refused. A
session's messages are held to a rate.
"""

from __future__ import annotations

import ipaddress
import time
from collections.abc import Callable
from dataclasses import dataclass
from urllib.parse import urlsplit

# The names of this machine that no other site can take over.
LOOPBACK_NAMES = frozenset({"localhost", "127.0.0.1", "::1"})
# The addresses that listen on every interface.
EVERY_INTERFACE = frozenset({"0.0.0.0", "::", ""})


def is_address(name: str) -> bool:
    """Whether ``name`` is an IP address (which no DNS answer can change)."""
    try:
        ipaddress.ip_address(name)
    except ValueError:
        return False
    return True


def split_host(header: str) -> tuple[str, int | None]:
    """``"127.0.0.1:8765"`` -> ``("127.0.0.1", 8765)``, ``"[::1]"`` ->
    ``("::1", None)``; a port that is not a number is -1 (no server's)."""
    parsed = urlsplit(f"//{header}")
    try:
        port = parsed.port
    except ValueError:
        port = -1
    return (parsed.hostname or ""), port


@dataclass(frozen=True)
class Access:
    """The names the server answers to: the loopback names, the ``host`` it
    listens on, and when it listens on every interface, any IP address of
    this machine; and its ``port``."""

    host: str
    port: int

    def name_allowed(self, name: str) -> bool:
        name = name.lower()
        if name in LOOPBACK_NAMES or name == self.host.lower().strip("[]"):
            return True
        return self.host in EVERY_INTERFACE and is_address(name)

    def host_allowed(self, header: str | None) -> bool:
        """Whether a request's Host header names this server."""
        if not header:
            return False
        name, port = split_host(header)
        return self.name_allowed(name) and port in (None, self.port)

    def origin_allowed(self, origin: str | None) -> bool:
        """Whether a WebSocket comes from this server's own page (browsers always
        name the page's origin; a connection without one is refused too)."""
        if not origin:
            return False
        parsed = urlsplit(origin)
        try:
            port = parsed.port or 80
        except ValueError:
            return False
        return (
            parsed.scheme == "http"
            and self.name_allowed(parsed.hostname or "")
            and port == self.port
            and not parsed.path.strip("/")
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


__all__ = ["Access", "RateLimit", "is_address", "split_host"]
