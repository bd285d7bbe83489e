"""The AI data file's layout, for the tests, the fuzzer's seed maker and the
benchmarks: the one place on the Python side that names its offsets and
sizes. (The reference model in reference.py spells the layout out on its
own, on purpose, so that it checks the engine's files independently.)

Little-endian, no padding:
  magic (6) | version (3 x int32) | black's square keys (64 x u64) |
  white's square keys (64 x u64) | black-to-move key (u64) |
  white-to-move key (u64) | N (u32) | N entry records
An entry record:
  key (u64) | val (f64) | flag (u8) | depth (i32) | n (i32, 0..64) |
  n x (col i32, row i32)
"""

import struct

MAGIC = b"QUADR\x00"
MAGIC_COMPARED = 5  # the reader ignores the sixth byte
VERSION = (0, 1, 0)
MAX_MOVES = 64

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
COUNT_OFFSET = SIDE_KEYS_OFFSET + SIDE_KEYS.size
HEADER_SIZE = COUNT_OFFSET + COUNT.size
KEYS_SIZE = COUNT_OFFSET - KEYS_OFFSET  # the four key tables together

# Where each field of a record starts, from the record's first byte.
KEY_AT = 0
VAL_AT = KEY_AT + 8
FLAG_AT = VAL_AT + 8
DEPTH_AT = FLAG_AT + 1
MOVE_COUNT_AT = DEPTH_AT + 4
RECORD_SIZE = RECORD_HEAD.size  # without its moves
MOVE_SIZE = SQUARE.size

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

assert MOVE_COUNT_AT + 4 == RECORD_SIZE
assert (COUNT_OFFSET, HEADER_SIZE, RECORD_SIZE, MOVE_SIZE) == (1058, 1062, 25, 8)


def record_size(moves: int) -> int:
    """Bytes of a record holding `moves` moves."""
    return RECORD_SIZE + MOVE_SIZE * moves
