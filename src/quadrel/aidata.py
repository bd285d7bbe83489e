"""The engine's AI data as the package offers it: loading and saving it with
paths of every kind, starting afresh, and the transposition table's size and
memory limit."""

from __future__ import annotations

import contextlib
import os
import warnings
from collections.abc import Iterator
from typing import TypeAlias

from ._native import core, native

StrPath: TypeAlias = str | bytes | os.PathLike[str] | os.PathLike[bytes]
TableInfo = native.TableInfo

# The unit of the memory figures the package takes and shows.
BYTES_PER_MB = 1 << 20
# The engine's smallest table limit, in that unit.
MIN_MEGABYTES = native.MIN_TABLE_LIMIT / BYTES_PER_MB
# The largest: the 128 TiB that a process on x86-64 Linux can address at all.
MAX_MEGABYTES = native.MAX_TABLE_LIMIT // BYTES_PER_MB


def init(path: StrPath) -> None:
    """Loads the AI data file at ``path`` (``_quadrel.init``; any path-like
    object): its position keys replace the process's, and its entries are
    added to the table, replacing an entry under the same key; entries the
    file does not name stay. When the file is missing or cannot be used, the
    AI data starts afresh: new keys and an empty table (a RuntimeWarning
    says why a file that exists cannot be used).

    An entry whose value is not a finite number (NaN, an infinity), which
    no search stores and only a damaged or made-up file holds, is left out
    (``_quadrel.init`` keeps it), and a RuntimeWarning counts them."""
    loaded = native.init(os.fsencode(path), warn=True)
    warn_of_non_finite(path, loaded.not_finite)


def warn_of_non_finite(path: StrPath, count: int, stacklevel: int = 3) -> None:
    """The RuntimeWarning of a load that left out ``count`` entries whose value
    is not a finite number (none for 0), for the caller ``stacklevel`` frames
    up from here."""
    if count:
        entries = "1 entry" if count == 1 else f"{count} entries"
        warnings.warn(
            f"{os.fsdecode(path)}: {entries} whose value is not a finite number (NaN or "
            "infinite) left out",
            RuntimeWarning,
            stacklevel=stacklevel,
        )


def save(path: StrPath) -> None:
    """Saves the AI data to ``path`` (``_quadrel.save``; any path-like object).
    With a memory limit (:func:`set_table_limit`), the file is held to the
    limit too: it holds the most valuable entries (the deepest) whose
    records fit in as many bytes, as :func:`quadrel.compact_file` chooses;
    the table keeps them all. OSError when it cannot be written; the old
    file then stays as it was."""
    save_within_limit(path)


def save_within_limit(path: StrPath) -> int:
    """:func:`save`, giving the number of table entries the file left out to
    stay within the memory limit (0 without a limit: the file holds every
    entry, exactly as ``_quadrel.save`` writes it)."""
    limit = native.table_info().limit
    if limit is None:
        core.save(os.fsencode(path))
        return 0
    left_out: int = native.save_within(os.fsencode(path), limit)
    return left_out


def start_fresh() -> None:
    """Starts the AI data afresh: new position keys and an empty table (the
    memory limit stays)."""
    native.start_fresh()


def megabytes_to_bytes(megabytes: float) -> int:
    """A limit in megabytes (MiB, 2**20 bytes) as bytes: the package's one
    conversion and check of a memory limit. ValueError unless it is a number
    from :data:`MIN_MEGABYTES` to :data:`MAX_MEGABYTES`, TypeError unless it
    is a number."""
    if isinstance(megabytes, bool) or not isinstance(megabytes, int | float):
        raise TypeError(f"a memory limit is a number of megabytes, not {megabytes!r}")
    if not 0 < megabytes < float("inf"):
        raise ValueError(f"a memory limit must be a positive number of megabytes, got {megabytes}")
    if megabytes < MIN_MEGABYTES:
        raise ValueError(
            f"a memory limit must be at least {MIN_MEGABYTES} megabytes, got {megabytes}"
        )
    if megabytes > MAX_MEGABYTES:
        raise ValueError(
            f"a memory limit must be at most {MAX_MEGABYTES} megabytes (128 TiB, all that a "
            f"process can address), got {megabytes:g}"
        )
    return int(megabytes * BYTES_PER_MB)


def set_table_limit(megabytes: float | None) -> None:
    """Holds the process's transposition table to ``megabytes`` MiB of memory
    (None: no limit, the default).

    Once the table reaches the limit, a new entry replaces a less valuable
    one (a shallower one first) instead of the table growing; a table already
    larger shrinks to the limit at once, keeping its deepest entries. Searches
    keep giving correct values, and :func:`save` writes what the table holds.
    The smallest limit is 1/16 MiB and the largest 128 TiB, all that a
    process can address (ValueError beyond them).

    >>> import quadrel
    >>> quadrel.set_table_limit(64)
    >>> quadrel.table_info().limit
    67108864
    >>> quadrel.set_table_limit(None)
    """
    native.set_table_limit(None if megabytes is None else megabytes_to_bytes(megabytes))


@contextlib.contextmanager
def table_limit(megabytes: float | None) -> Iterator[None]:
    """Holds the table to ``megabytes`` MiB (None: no limit) for the block, and
    gives it back the limit it had afterwards.

    >>> import quadrel
    >>> with quadrel.table_limit(32):
    ...     quadrel.table_info().limit
    33554432
    >>> quadrel.table_info().limit is None
    True
    """
    previous = native.table_info().limit
    set_table_limit(megabytes)
    try:
        yield
    finally:
        native.set_table_limit(previous)


def table_info() -> TableInfo:
    """The entries, the memory and the memory limit of the process's
    transposition table, and the entries given up to the limit."""
    return native.table_info()


def megabytes(count: float) -> str:
    """A number of bytes as MiB, the unit of the memory limits: ``"12.5 MB"``."""
    return f"{count / BYTES_PER_MB:.1f} MB"


__all__ = [
    "BYTES_PER_MB",
    "MAX_MEGABYTES",
    "MIN_MEGABYTES",
    "StrPath",
    "TableInfo",
    "init",
    "megabytes",
    "megabytes_to_bytes",
    "save",
    "save_within_limit",
    "set_table_limit",
    "start_fresh",
    "table_info",
    "table_limit",
    "warn_of_non_finite",
]
