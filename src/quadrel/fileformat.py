"""The AI data file's layout, for programs that read or write such files
byte by byte (the package's tests, benchmarks and fuzzer among them). The
offsets and sizes are the engine's own (its reader and writer use the same
numbers); the :mod:`struct` formats here are checked against them.

Little-endian, no padding:
  magic (6) | version (3 x int32) | black's square keys (64 x u64) |
  white's square keys (64 x u64) | black-to-move key (u64) |
  white-to-move key (u64) | N (u32) | N entry records
An entry record:
  key (u64) | val (f64) | flag (u8) | depth (i32) | n (i32, 0..64) |
  n x (col i32, row i32)
"""

from __future__ import annotations

import struct
from typing import Any

from ._native import native

_LAYOUT: dict[str, Any] = native.FILE_LAYOUT

MAGIC: bytes = _LAYOUT["magic"]
MAGIC_COMPARED: int = _LAYOUT["magic_compared"]  # the reader ignores the rest of the magic
VERSION: tuple[int, int, int] = _LAYOUT["version"]
MAX_MOVES: int = _LAYOUT["max_moves"]

VERSION_FIELDS = struct.Struct("<3i")
SQUARE_KEYS = struct.Struct("<64Q")  # one side's key for each square
SIDE_KEYS = struct.Struct("<QQ")  # black-to-move, white-to-move
COUNT = struct.Struct("<I")
RECORD_HEAD = struct.Struct("<QdBii")  # key, val, flag, depth, n
SQUARE = struct.Struct("<ii")  # col, row

VERSION_OFFSET = len(MAGIC)
KEYS_OFFSET = VERSION_OFFSET + VERSION_FIELDS.size
WHITE_KEYS_OFFSET = KEYS_OFFSET + SQUARE_KEYS.size
SIDE_KEYS_OFFSET = WHITE_KEYS_OFFSET + SQUARE_KEYS.size
COUNT_OFFSET: int = _LAYOUT["count_offset"]
HEADER_SIZE: int = _LAYOUT["header_bytes"]
KEYS_SIZE = COUNT_OFFSET - KEYS_OFFSET  # the four key tables together

# Where each field of a record starts, from the record's first byte.
KEY_AT: int = _LAYOUT["record_key_at"]
VAL_AT: int = _LAYOUT["record_val_at"]
FLAG_AT: int = _LAYOUT["record_flag_at"]
DEPTH_AT: int = _LAYOUT["record_depth_at"]
MOVE_COUNT_AT: int = _LAYOUT["record_move_count_at"]
RECORD_SIZE: int = _LAYOUT["record_fixed_bytes"]  # without its moves
MOVE_SIZE: int = _LAYOUT["move_bytes"]

# Where a field of the header starts (the records begin at HEADER_SIZE).
HEADER_FIELDS = (
    VERSION_OFFSET,
    KEYS_OFFSET,
    WHITE_KEYS_OFFSET,
    SIDE_KEYS_OFFSET,
    SIDE_KEYS_OFFSET + 8,
    COUNT_OFFSET,
    HEADER_SIZE,
)

assert SIDE_KEYS_OFFSET + SIDE_KEYS.size == COUNT_OFFSET
assert COUNT_OFFSET + COUNT.size == HEADER_SIZE
assert (RECORD_HEAD.size, SQUARE.size) == (RECORD_SIZE, MOVE_SIZE)
assert MOVE_COUNT_AT + 4 == RECORD_SIZE


def record_size(moves: int) -> int:
    """Bytes of a record holding ``moves`` moves."""
    return RECORD_SIZE + MOVE_SIZE * moves


__all__ = [
    "COUNT",
    "COUNT_OFFSET",
    "DEPTH_AT",
    "FLAG_AT",
    "HEADER_FIELDS",
    "HEADER_SIZE",
    "KEYS_OFFSET",
    "KEYS_SIZE",
    "KEY_AT",
    "MAGIC",
    "MAGIC_COMPARED",
    "MAX_MOVES",
    "MOVE_COUNT_AT",
    "MOVE_SIZE",
    "RECORD_HEAD",
    "RECORD_SIZE",
    "SIDE_KEYS",
    "SIDE_KEYS_OFFSET",
    "SQUARE",
    "SQUARE_KEYS",
    "VAL_AT",
    "VERSION",
    "VERSION_FIELDS",
    "VERSION_OFFSET",
    "WHITE_KEYS_OFFSET",
    "record_size",
]
