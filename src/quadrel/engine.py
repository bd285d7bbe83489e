"""The engine's AI data as the package offers it: paths of every kind, and
what the transposition table holds."""

from __future__ import annotations

import os
from dataclasses import dataclass
from typing import TypeAlias

import _quadrel

from . import _engine

StrPath: TypeAlias = str | bytes | os.PathLike[str] | os.PathLike[bytes]


def init(path: StrPath) -> None:
    """Loads the AI data file at ``path`` (``_quadrel.init``; any path-like
    object): its position keys replace the process's, and its entries are
    added to the table, replacing an entry under the same key; entries the
    file does not name stay. When the file is missing or cannot be used, the
    AI data starts afresh: new keys and an empty table."""
    _quadrel.init(os.fsencode(path))


def save(path: StrPath) -> None:
    """Saves the AI data to ``path`` (``_quadrel.save``; any path-like object).
    OSError when it cannot be written; the old file then stays as it was."""
    _quadrel.save(os.fsencode(path))


@dataclass(frozen=True)
class TableInfo:
    """What the engine's transposition table holds: its entries and the bytes
    of memory they take."""

    entries: int
    bytes: int


def table_info() -> TableInfo:
    """The entries and the memory of the process's transposition table."""
    info = _engine.table_info()
    return TableInfo(info["entries"], info["bytes"])
