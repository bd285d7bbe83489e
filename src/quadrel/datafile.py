"""Reading an AI data file for a summary, without loading it into the engine."""

from __future__ import annotations

import collections
import os
import struct
from dataclasses import dataclass, field

_MAGIC = b"QUADR"
_VERSION = (0, 1, 0)
_HEADER = 1062
_RECORD = struct.Struct("<QdBii")
_FLAGS = {ord("E"): "exact", ord("L"): "lower bound", ord("U"): "upper bound"}


@dataclass
class DataFileSummary:
    """What an AI data file holds. ``problem`` is None when the engine would load it."""

    path: str
    size: int
    problem: str | None = None
    entries: int = 0
    depths: collections.Counter[int] = field(default_factory=collections.Counter)
    flags: collections.Counter[str] = field(default_factory=collections.Counter)
    moves: int = 0

    @property
    def loads(self) -> bool:
        return self.problem is None


def summarize(path: str | os.PathLike[str]) -> DataFileSummary:
    """Reads the file as the engine would and counts its entries by depth and flag."""
    name = os.fspath(path)
    with open(name, "rb") as f:
        data = f.read()
    summary = DataFileSummary(name, len(data))
    summary.problem = _scan(data, summary)
    return summary


def _scan(data: bytes, summary: DataFileSummary) -> str | None:
    if len(data) < 6:
        return "the file is cut short in the magic bytes"
    if data[:5] != _MAGIC:
        return "not an AI data file (wrong magic bytes)"
    if len(data) < 18:
        return "the file is cut short in the version"
    version = struct.unpack_from("<3i", data, 6)
    if version != _VERSION:
        return "unsupported version {}.{}.{}".format(*version)
    if len(data) < _HEADER:
        return "the file is cut short in the key tables"
    (count,) = struct.unpack_from("<I", data, _HEADER - 4)
    pos = _HEADER
    view = memoryview(data)
    for index in range(count):
        if pos + _RECORD.size > len(data):
            return f"the file is cut short in entry record {index} of {count}"
        _, _, flag, depth, n = _RECORD.unpack_from(view, pos)
        if not 0 <= n <= 64:
            return f"entry record {index} has a move count of {n}"
        pos += _RECORD.size + 8 * n
        if pos > len(data):
            return f"the file is cut short in the moves of entry record {index} of {count}"
        summary.entries += 1
        summary.depths[depth] += 1
        summary.flags[_FLAGS.get(flag, f"other ({flag:#04x})")] += 1
        summary.moves += n
    return None
