"""Who plays in a match: quadrel at a depth or a time a move, or another
engine by its command line and protocol, written as one word each
(:func:`parse_player`)."""

from __future__ import annotations

import sys
from dataclasses import dataclass, field

from ..engines.clients import PROTOCOLS, command_words
from ..engines.limit import Limit

# quadrel's own engines in a match: the NBoard engine of this very package
# and interpreter, learning nothing into any file.
QUADREL = (sys.executable, "-m", "quadrel", "nboard", "--data", "none")


@dataclass(frozen=True)
class Player:
    """An engine of a match: the command that starts it, its protocol, the
    limit of its moves, and what the match calls it (until it says its own
    name)."""

    command: tuple[str, ...]
    protocol: str
    limit: Limit
    label: str
    ours: bool = field(default=False, compare=False)  # quadrel itself

    def record_name(self, said: str) -> str:
        """What a game's record calls the player: quadrel by its level, another
        engine by the name it ``said``, with its limit."""
        if self.ours:
            return self.label
        return f"{said} {limit_label(self.limit)}".strip()

    def with_memory(self, megabytes: float | None) -> Player:
        """quadrel's engine with its table held to ``megabytes``; any other as it is."""
        if not self.ours or megabytes is None:
            return self
        command = (*self.command, "--memory", f"{megabytes:g}")
        return Player(command, self.protocol, self.limit, self.label, self.ours)


def parse_limit(text: str) -> Limit:
    """``depth=N``, ``time=S`` or both, joined by a comma."""
    given: dict[str, str] = {}
    for part in text.split(","):
        key, sign, value = part.partition("=")
        key = key.strip().lower()
        if not sign or key not in ("depth", "time") or key in given:
            raise ValueError(f"a limit is depth=N or time=SECONDS, got {text!r}")
        given[key] = value.strip()
    try:
        depth = int(given["depth"]) if "depth" in given else None
    except ValueError:
        raise ValueError(f"a limit's depth is a whole number, got {given['depth']!r}") from None
    try:
        seconds = float(given["time"]) if "time" in given else None
    except ValueError:
        raise ValueError(f"a limit's time is a number of seconds, got {given['time']!r}") from None
    return Limit(depth=depth, seconds=seconds)


def parse_player(text: str) -> Player:
    """A player of a match, written ``[LIMIT@]ENGINE``: the limit is
    ``depth=N``, ``time=S`` or both (``depth=8,time=1``); the engine is
    ``quadrel`` (left out where a limit is given), ``nboard:COMMAND`` or
    ``gtp:COMMAND``, the command split as a shell would.

    >>> parse_player("depth=4").label
    'quadrel depth 4'
    >>> player = parse_player("time=0.5@gtp:./bot --level 3")
    >>> player.command, player.protocol, player.limit.seconds
    (('./bot', '--level', '3'), 'gtp', 0.5)
    """
    words = text.strip()
    limit_text, at, engine = words.partition("@")
    if not at:
        limit_text, engine = ("", words) if ":" in words or words == "quadrel" else (words, "")
    limit = parse_limit(limit_text) if limit_text else Limit()
    if engine in ("", "quadrel"):
        if limit.depth is None and limit.seconds is None:
            raise ValueError(
                f"quadrel plays to a depth or a time: give depth=N or time=S ({text!r})"
            )
        return Player(QUADREL, "nboard", limit, f"quadrel {limit_label(limit)}", ours=True)
    protocol, colon, command = engine.partition(":")
    if not colon or protocol.lower() not in PROTOCOLS:
        raise ValueError(
            f"an engine is quadrel, nboard:COMMAND or gtp:COMMAND, with depth=N or time=S "
            f"before an @; got {text!r}"
        )
    label = f"{engine.strip()} {limit_label(limit)}".strip()
    return Player(tuple(command_words(command)), protocol.lower(), limit, label)


def limit_label(limit: Limit) -> str:
    """``"depth 4"``, ``"0.5 s a move"``, both, or nothing."""
    parts = []
    if limit.depth is not None:
        parts.append(f"depth {limit.depth}")
    if limit.seconds is not None:
        parts.append(f"{limit.seconds:g} s a move")
    return ", ".join(parts)


__all__ = ["QUADREL", "Player", "limit_label", "parse_limit", "parse_player"]
