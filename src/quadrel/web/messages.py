"""What the page may send, checked before anything is done with it.

Every message is a JSON object with a ``type`` and the fields of that type,
of the right kinds and sizes; anything else raises :class:`BadMessage`,
whose text the page shows. Squares, strengths and move numbers are checked
here; whether a move is legal, or pasted text is a game, is the session's to
say (it knows the game).
"""

from __future__ import annotations

import json
import math
from dataclasses import dataclass
from typing import Any

from ..board import Move
from ..notation import parse_square

# The largest message the page sends is a pasted game or position; anything
# much longer is not one.
MAX_MESSAGE_BYTES = 4096
MAX_TEXT = 2000
# Deeper than this the engine takes minutes a move; the page offers less.
MAX_DEPTH = 20
# Perfect endgames from at most this many empty squares: a solve of 20 takes
# a fraction of a second, one of 26 can take a minute.
MAX_PERFECT = 20
MIN_SECONDS = 0.05
MAX_SECONDS = 60.0
# A game has at most 60 moves; a line of more is no game.
MAX_PLY = 60
MODES = ("black", "white", "humans", "engines")


class BadMessage(ValueError):
    """A message that cannot be acted on; its text says why, for the page."""


@dataclass(frozen=True)
class Strength:
    """How hard the engine thinks: a fixed depth, or about ``seconds`` a move;
    and from how many empty squares on it plays perfectly (0: never)."""

    depth: int | None = 6
    seconds: float | None = None
    perfect: int = 0

    def as_json(self) -> dict[str, float]:
        kind: dict[str, float] = (
            {"depth": self.depth} if self.depth is not None else {"seconds": self.seconds or 0}
        )
        return kind | ({"perfect": self.perfect} if self.perfect else {})


@dataclass(frozen=True)
class Settings:
    """Who plays (``mode``: the human's colour against the engine, two humans, or
    the engine against itself) and how hard the engine thinks; None leaves a
    setting as it is."""

    mode: str | None = None
    strength: Strength | None = None


@dataclass(frozen=True)
class Simple:
    """A message with no fields: undo, redo, move_now, hint, analyse, cancel."""

    kind: str


@dataclass(frozen=True)
class NewGame:
    settings: Settings


@dataclass(frozen=True)
class ChangeSettings:
    settings: Settings


@dataclass(frozen=True)
class PlayMove:
    square: Move


@dataclass(frozen=True)
class GoTo:
    ply: int


@dataclass(frozen=True)
class Load:
    """Pasted text: a game record or a position, as the command line reads them."""

    text: str


@dataclass(frozen=True)
class Restore:
    """The game the page kept over a reload: its start (a position, or empty for
    the usual start), its moves, how many of them were played, and the
    settings."""

    start: str
    record: str
    ply: int
    settings: Settings


Message = NewGame | ChangeSettings | PlayMove | GoTo | Load | Restore | Simple
SIMPLE = ("undo", "redo", "move_now", "hint", "analyse", "cancel")


def parse_message(text: str | bytes) -> Message:
    """The message in ``text`` (a WebSocket frame), checked."""
    if isinstance(text, bytes):
        raise BadMessage("the page sends text messages only")
    if len(text.encode()) > MAX_MESSAGE_BYTES:
        raise BadMessage(f"a message of more than {MAX_MESSAGE_BYTES} bytes was refused")
    try:
        data = json.loads(text)
    except (ValueError, RecursionError):  # RecursionError: nested too deep
        raise BadMessage("a message that is not JSON was refused") from None
    if not isinstance(data, dict) or not isinstance(data.get("type"), str):
        raise BadMessage("a message is a JSON object with a type")
    kind = data.pop("type")
    reader = _READERS.get(kind)
    if reader is None:
        if kind not in SIMPLE:
            raise BadMessage(f"unknown message type {kind[:40]!r}")
        _fields(data, kind)
        return Simple(kind)
    return reader(data)


def _fields(data: dict[str, Any], kind: str, *allowed: str) -> None:
    extra = sorted(set(data) - set(allowed))
    if extra:
        raise BadMessage(f"a {kind} message has no field {extra[0][:40]!r}")


def _integer(value: object, name: str, low: int, high: int) -> int:
    if type(value) is not int or not low <= value <= high:
        raise BadMessage(f"{name} must be a whole number from {low} to {high}")
    return value


def _text(value: object, name: str) -> str:
    if not isinstance(value, str):
        raise BadMessage(f"{name} must be text")
    if len(value) > MAX_TEXT:
        raise BadMessage(f"{name} is longer than {MAX_TEXT} characters: no game or position is")
    return value


def _strength(value: object) -> Strength:
    if not isinstance(value, dict):
        raise BadMessage("the strength is a depth or a number of seconds a move")
    perfect = 0
    if "perfect" in value:
        perfect = _integer(value["perfect"], "the perfect endgame's empty squares", 0, MAX_PERFECT)
    value = {key: item for key, item in value.items() if key != "perfect"}
    if len(value) != 1:
        raise BadMessage("the strength is a depth or a number of seconds a move")
    if "depth" in value:
        depth = _integer(value["depth"], "the depth", 1, MAX_DEPTH)
        return Strength(depth=depth, perfect=perfect)
    seconds = value.get("seconds")
    if (
        isinstance(seconds, bool)
        or not isinstance(seconds, int | float)
        or not math.isfinite(seconds)
        or not MIN_SECONDS <= seconds <= MAX_SECONDS
    ):
        raise BadMessage(f"the time a move must be {MIN_SECONDS} to {MAX_SECONDS:g} seconds")
    return Strength(depth=None, seconds=float(seconds), perfect=perfect)


def _settings(data: dict[str, Any]) -> Settings:
    mode = data.get("mode")
    if mode is not None and mode not in MODES:
        raise BadMessage("the mode is one of " + ", ".join(MODES))
    strength = data.get("strength")
    return Settings(mode, None if strength is None else _strength(strength))


def _new(data: dict[str, Any]) -> Message:
    _fields(data, "new", "mode", "strength")
    return NewGame(_settings(data))


def _change_settings(data: dict[str, Any]) -> Message:
    _fields(data, "settings", "mode", "strength")
    return ChangeSettings(_settings(data))


def _move(data: dict[str, Any]) -> Message:
    _fields(data, "move", "square")
    square = data.get("square")
    if not isinstance(square, str) or len(square) > 8:
        raise BadMessage("a move names its square, like d3")
    try:
        return PlayMove(parse_square(square))
    except ValueError as error:
        raise BadMessage(str(error)) from None


def _goto(data: dict[str, Any]) -> Message:
    _fields(data, "goto", "ply")
    return GoTo(_integer(data.get("ply"), "the move number", 0, MAX_PLY))


def _load(data: dict[str, Any]) -> Message:
    _fields(data, "load", "text")
    return Load(_text(data.get("text"), "the pasted text"))


def _restore(data: dict[str, Any]) -> Message:
    _fields(data, "restore", "start", "record", "ply", "mode", "strength")
    return Restore(
        _text(data.get("start", ""), "the start"),
        _text(data.get("record", ""), "the record"),
        _integer(data.get("ply", 0), "the move number", 0, MAX_PLY),
        _settings(data),
    )


_READERS = {
    "new": _new,
    "settings": _change_settings,
    "move": _move,
    "goto": _goto,
    "load": _load,
    "restore": _restore,
}

__all__ = [
    "MAX_DEPTH",
    "MAX_MESSAGE_BYTES",
    "MAX_SECONDS",
    "MIN_SECONDS",
    "MODES",
    "BadMessage",
    "ChangeSettings",
    "GoTo",
    "Load",
    "Message",
    "NewGame",
    "PlayMove",
    "Restore",
    "Settings",
    "Simple",
    "Strength",
    "parse_message",
]
