"""The driver's side of each protocol, by its name, and the command line
that starts an engine."""

from __future__ import annotations

import shlex
from collections.abc import Sequence
from typing import TypeAlias

from .gtp import GTPClient
from .nboard import NBoardClient

Client: TypeAlias = NBoardClient | GTPClient
PROTOCOLS: dict[str, type[NBoardClient] | type[GTPClient]] = {
    "nboard": NBoardClient,
    "gtp": GTPClient,
}


def command_words(command: str | Sequence[str]) -> list[str]:
    """A command line as its words: a string is split as a shell would."""
    words = shlex.split(command) if isinstance(command, str) else [str(word) for word in command]
    if not words:
        raise ValueError("an engine's command line is empty")
    return words


def client_for(protocol: str, name: str, timeout: float) -> Client:
    """The driver's side of ``protocol`` (``"nboard"`` or ``"gtp"``)."""
    if protocol not in PROTOCOLS:
        raise ValueError(f"the protocols are nboard and gtp, not {protocol!r}")
    if not timeout > 0:
        raise ValueError(f"a timeout is more than 0 seconds, got {timeout!r}")
    return PROTOCOLS[protocol](name, timeout)


__all__ = ["PROTOCOLS", "Client", "client_for", "command_words"]
