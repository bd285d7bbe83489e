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


# The unit of the memory figures the package takes and shows.
BYTES_PER_MB = 1 << 20


def megabytes_to_bytes(megabytes: float) -> int:
    """A limit in megabytes (MiB, 2**20 bytes) as bytes: ValueError unless it is
    a positive finite number, TypeError unless it is a number."""
    if isinstance(megabytes, bool) or not isinstance(megabytes, int | float):
        raise TypeError(f"a memory limit is a number of megabytes, not {megabytes!r}")
    if not 0 < megabytes < float("inf"):
        raise ValueError(f"a memory limit must be a positive number of megabytes, got {megabytes}")
    if megabytes * BYTES_PER_MB < _engine.MIN_TABLE_LIMIT:
        raise ValueError(
            f"a memory limit must be at least {_engine.MIN_TABLE_LIMIT / BYTES_PER_MB} "
            f"megabytes, got {megabytes}"
        )
    return int(megabytes * BYTES_PER_MB)


def set_table_limit(megabytes: float | None) -> None:
    """Holds the process's transposition table to ``megabytes`` MiB of memory
    (None: no limit, the default).

    Once the table reaches the limit, a new entry replaces a less valuable
    one (a shallower one first) instead of the table growing; a table already
    larger shrinks to the limit at once, keeping its deepest entries. Searches
    keep giving correct values, and :func:`save` writes what the table holds.
    The smallest limit is 1/16 MiB (ValueError below it).

    >>> import quadrel
    >>> quadrel.set_table_limit(64)
    >>> quadrel.table_info().limit
    67108864
    >>> quadrel.set_table_limit(None)
    """
    _engine.set_table_limit(None if megabytes is None else megabytes_to_bytes(megabytes))


@dataclass(frozen=True)
class TableInfo:
    """What the engine's transposition table holds: its entries and the bytes
    of memory they take, its memory limit in bytes (None: no limit) and the
    entries given up to the limit since the table was started afresh."""

    entries: int
    bytes: int
    limit: int | None = None
    dropped: int = 0


def table_info() -> TableInfo:
    """The entries, the memory and the memory limit of the process's
    transposition table."""
    info = _engine.table_info()
    return TableInfo(info["entries"], info["bytes"], info["limit"], info["dropped"])
