"""Writes the seed corpus of the data file reader's fuzzer.

Usage: make_seeds.py DIR

DIR gets files saved by the engine itself after a few real searches, and
hand-made files at the edges of the format: every cut of a small file at and
around each field boundary, move counts of 0, 64, 65 and -1, counts that
claim far more records than the file holds, repeated keys, not-a-number and
other odd values, odd flags and depths, moves off the board, records placed
across the reader's block boundary, and wrong magic bytes and versions.
Run it with the interpreter that has `_quadrel` installed (.venv/bin/python).
"""

from __future__ import annotations

import math
import os
import struct
import sys
import tempfile
from pathlib import Path

import _quadrel
from quadrel.fileformat import (
    COUNT,
    COUNT_OFFSET,
    DEPTH_AT,
    FLAG_AT,
    HEADER_SIZE,
    KEYS_OFFSET,
    KEYS_SIZE,
    MAGIC,
    MAGIC_COMPARED,
    MOVE_COUNT_AT,
    MOVE_SIZE,
    RECORD_SIZE,
    SQUARE,
    VAL_AT,
    VERSION,
    VERSION_FIELDS,
)

MAX_SEED_BYTES = 100_000
KEY_COUNT = KEYS_SIZE // 8

Move = tuple[int, int]


class Rec:
    """One entry record: key, value (a float or the raw 64 bits), flag, depth, moves."""

    def __init__(
        self,
        key: int,
        val: float | bytes = 0.0,
        flag: int = ord("E"),
        depth: int = 1,
        moves: list[Move] | None = None,
        count: int | None = None,
    ) -> None:
        self.key = key
        self.val = val
        self.flag = flag
        self.depth = depth
        self.moves = moves if moves is not None else []
        self.count = len(self.moves) if count is None else count

    def encode(self) -> bytes:
        val = self.val if isinstance(self.val, bytes) else struct.pack("<d", self.val)
        out = struct.pack("<Q", self.key & (2**64 - 1)) + val
        out += struct.pack("<Bii", self.flag & 0xFF, self.depth, self.count)
        for col, row in self.moves:
            out += SQUARE.pack(col, row)
        return out


def key_tables(seed: int) -> bytes:
    """The key tables: distinct 64-bit values."""
    values = [
        (seed * 0x9E3779B97F4A7C15 + i * 0xBF58476D1CE4E5B9 + 1) & (2**64 - 1)
        for i in range(KEY_COUNT)
    ]
    return struct.pack(f"<{KEY_COUNT}Q", *values)


def header(
    count: int, magic: bytes = MAGIC, version: tuple[int, int, int] = VERSION, seed: int = 1
) -> bytes:
    return magic + VERSION_FIELDS.pack(*version) + key_tables(seed) + COUNT.pack(count & 0xFFFFFFFF)


def data_file(
    records: list[Rec],
    count: int | None = None,
    magic: bytes = MAGIC,
    version: tuple[int, int, int] = VERSION,
) -> bytes:
    n = len(records) if count is None else count
    return header(n, magic, version) + b"".join(r.encode() for r in records)


def field_ends(records: list[Rec]) -> list[int]:
    """Offsets at which a field of the file ends."""
    ends = [len(MAGIC) + 4 * i for i in range(4)]  # the magic, the three version numbers
    ends += [KEYS_OFFSET + 8 * i for i in range(1, KEY_COUNT + 1)]  # every key
    ends += [HEADER_SIZE]
    at = HEADER_SIZE
    for r in records:
        ends += [at + end for end in (VAL_AT, FLAG_AT, DEPTH_AT, MOVE_COUNT_AT, RECORD_SIZE)]
        at += RECORD_SIZE
        for _ in r.moves:
            ends += [at + 4, at + MOVE_SIZE]  # col, row
            at += MOVE_SIZE
    return ends


def searched_files(work: Path) -> dict[str, bytes]:
    """Files that the engine saved after real searches."""
    start = [[0] * 8 for _ in range(8)]
    start[3][3] = start[4][4] = 2
    start[3][4] = start[4][3] = 1
    midgame = [
        [0, 0, 0, 0, 0, 0, 0, 0],
        [0, 0, 0, 2, 0, 0, 0, 0],
        [0, 0, 1, 2, 1, 0, 0, 0],
        [0, 0, 1, 1, 2, 2, 0, 0],
        [0, 0, 1, 2, 1, 0, 0, 0],
        [0, 0, 0, 2, 1, 1, 0, 0],
        [0, 0, 0, 0, 0, 0, 0, 0],
        [0, 0, 0, 0, 0, 0, 0, 0],
    ]
    inf = math.inf
    plans: dict[str, list[tuple[list[list[int]], int, int, float, float]]] = {
        "empty-table": [],
        "start-d1": [(start, 1, 1, -inf, inf)],
        "start-d3": [(start, 1, 3, -inf, inf)],
        "start-d4-white": [(start, 2, 4, -inf, inf)],
        "midgame-d3": [(midgame, 2, 3, -inf, inf)],
        "start-d6": [(start, 1, 6, -inf, inf)],
        "narrow-window": [(start, 1, 4, -1.0, 1.0), (midgame, 1, 2, 0.0, 0.5)],
        "mixed": [(start, 1, 2, -inf, inf), (midgame, 1, 3, -inf, inf), (midgame, 2, 1, -inf, inf)],
    }
    out: dict[str, bytes] = {}
    missing = str(work / "does-not-exist.qdat")
    for name, searches in plans.items():
        _quadrel.init(missing)  # fresh keys, empty table
        for board, player, depth, alpha, beta in searches:
            _quadrel.minimax_moves(board, player, depth, alpha, beta)
        path = work / f"{name}.qdat"
        _quadrel.save(str(path))
        data = path.read_bytes()
        if len(data) > MAX_SEED_BYTES:
            raise SystemExit(f"seed {name} is {len(data)} bytes, more than {MAX_SEED_BYTES}")
        out[f"search-{name}"] = data
    return out


def table_key_for_hash(hashed: int) -> int:
    """The key that the transposition table's bijective mix (before its
    per-process salt is applied) turns into `hashed`."""
    mask = 2**64 - 1
    k = hashed ^ (hashed >> 33)
    k = (k * pow(0xC4CEB9FE1A85EC53, -1, 2**64)) & mask
    k ^= k >> 33
    k = (k * pow(0xFF51AFD7ED558CCD, -1, 2**64)) & mask
    return k ^ (k >> 33)


def edge_files() -> dict[str, bytes]:
    out: dict[str, bytes] = {}
    small = [
        Rec(0x1111, 3.5, ord("E"), 2, [(2, 3), (4, 5)]),
        Rec(0x2222, -1.0, ord("L"), 0),
        Rec(0x3333, 0.25, ord("U"), 7, [(0, 0), (7, 7), (3, 4)]),
    ]
    whole = data_file(small)
    out["small"] = whole
    out["small-trailing-bytes"] = whole + b"\x00\xffextra bytes after the last record"

    # Cut at, just before and just after every field boundary.
    cuts: set[int] = set()
    for end in field_ends(small):
        cuts.update((end - 1, end, end + 1))
    cuts.update(range(0, 20))
    for cut in sorted(c for c in cuts if 0 <= c < len(whole)):
        out[f"cut-{cut:05d}"] = whole[:cut]

    # Move counts at and past the limits.
    full = [(i % 8, i // 8) for i in range(64)]
    out["moves-0"] = data_file([Rec(1, 1.0, ord("E"), 1, [])])
    out["moves-7"] = data_file([Rec(1, 1.0, ord("E"), 1, full[:7])])
    out["moves-8"] = data_file([Rec(1, 1.0, ord("E"), 1, full[:8])])
    out["moves-64"] = data_file([Rec(1, 1.0, ord("E"), 1, full)])
    out["moves-64-then-more"] = data_file(
        [Rec(1, 1.0, ord("E"), 1, full), Rec(2, 2.0, ord("L"), 3, full[:2])]
    )
    out["moves-65"] = data_file([Rec(1, 1.0, ord("E"), 1, full + [(0, 0)])])
    out["moves-minus-1"] = data_file([Rec(1, 1.0, ord("E"), 1, [], count=-1)])
    out["moves-min-int"] = data_file([Rec(1, 1.0, ord("E"), 1, [], count=-(2**31))])
    out["moves-max-int"] = data_file([Rec(1, 1.0, ord("E"), 1, [], count=2**31 - 1)])
    out["moves-claimed-not-there"] = data_file([Rec(1, 1.0, ord("E"), 1, [(1, 1)], count=5)])
    out["bad-record-after-good"] = data_file(small + [Rec(9, 0.0, ord("E"), 1, [], count=65)])

    # Counts that the body cannot back.
    ten = [Rec(i * 0x0101010101010101, float(i), ord("E"), i, full[:i]) for i in range(10)]
    out["count-4g-body-10"] = data_file(ten, count=0xFFFFFFFF)
    out["count-2g-body-10"] = data_file(ten, count=0x80000000)
    out["count-1m-body-2"] = data_file(ten[:2], count=1_000_000)
    out["count-11-body-10"] = data_file(ten, count=11)
    out["count-4g-no-body"] = header(0xFFFFFFFF)
    out["count-0-with-body"] = data_file(ten, count=0)
    out["count-0"] = header(0)
    out["count-cut"] = header(5)[: COUNT_OFFSET + 2]

    # Repeated keys: the last record wins.
    out["duplicate-keys"] = data_file(
        [
            Rec(0xABCDEF, 1.0, ord("E"), 3, [(1, 2)]),
            Rec(0x123456, 2.0, ord("L"), 4),
            Rec(0xABCDEF, -5.0, ord("U"), 9, full[:9]),
            Rec(0xABCDEF, 7.0, ord("E"), 1, []),
        ]
    )
    out["duplicate-keys-pooled-then-inline"] = data_file(
        [
            Rec(0, 0.0, ord("E"), -1, [(-1, -1)]),
            Rec(0, 1.0, ord("E"), 2, [(3, 3)]),
            Rec(0, 2.0, ord("U"), 300),
        ]
    )
    out["duplicate-all-same"] = data_file(
        [Rec(42, float(i), ord("E"), i, full[: i % 9]) for i in range(40)]
    )

    # Odd values, flags, depths and moves, which the reader takes as they stand.
    odd_vals: list[float | bytes] = [
        math.nan,
        -math.nan,
        struct.pack("<Q", 0x7FF0000000000001),  # signalling NaN
        struct.pack("<Q", 0x7FF8DEADBEEF0001),  # quiet NaN with a payload
        math.inf,
        -math.inf,
        -0.0,
        5e-324,
        1.7976931348623157e308,
    ]
    out["odd-values"] = data_file(
        [Rec(100 + i, v, ord("E"), 1, [(i % 8, 0)]) for i, v in enumerate(odd_vals)]
    )
    odd_flags = (0, 1, ord("e"), ord("X"), 0x7F, 0x80, 0xFF)
    out["odd-flags"] = data_file([Rec(200 + f, 0.5, f, 2, [(1, 1)]) for f in odd_flags])
    odd_depths = (-1, 255, 256, 2**31 - 1, -(2**31), 1000)
    out["odd-depths"] = data_file(
        [Rec(300 + i, 1.0, ord("L"), d, [(2, 2)]) for i, d in enumerate(odd_depths)]
    )
    out["moves-off-board"] = data_file(
        [
            Rec(400, 1.0, ord("E"), 1, [(-1, 0)]),
            Rec(401, 1.0, ord("E"), 1, [(8, 8)]),
            Rec(402, 1.0, ord("E"), 1, [(2**31 - 1, -(2**31))]),
            Rec(403, 1.0, ord("E"), 1, [(0, 0), (7, 7), (0, 8)]),
        ]
    )
    out["keys-extreme"] = data_file(
        [Rec(k, 1.0, ord("E"), 1) for k in (0, 1, 2**63, 2**64 - 1, 2**64 - 2, 2**32, 2**32 - 1)]
    )
    # Keys that the table's mix, without its per-process salt, sends to the
    # very top of the hash range or to one point in the middle: with the salt
    # they are ordinary keys, without it they would all share one home slot.
    top = [table_key_for_hash(2**64 - 1 - i) for i in range(300)]
    out["keys-clustered-at-top"] = data_file([Rec(k, 1.0, ord("E"), 1) for k in top])
    out["keys-clustered-in-middle"] = data_file(
        [Rec(table_key_for_hash(2**63 + i), 1.0, ord("E"), 1) for i in range(300)]
    )
    out["key-tables-zero"] = b"".join(
        [
            MAGIC,
            VERSION_FIELDS.pack(*VERSION),
            bytes(KEYS_SIZE),
            COUNT.pack(1),
            Rec(0, 0.0).encode(),
        ]
    )

    # A sixth magic byte other than zero, which the reader ignores, also has
    # the fuzzer read the records across the reader's megabyte block
    # boundary, starting that many bytes before it.
    straddled = small + [
        Rec(0x4444, 2.0, ord("L"), 300, full),
        Rec(0x1111, 9.0, ord("U"), 1, full[:9]),
    ]
    for shift in (1, 8, 17, 24, 25, 30, 200, 255):
        out[f"straddle-{shift:03d}"] = data_file(
            straddled, magic=MAGIC[:MAGIC_COMPARED] + bytes([shift])
        )
    out["straddle-cut"] = data_file(straddled, magic=MAGIC[:MAGIC_COMPARED] + b"\x15")[:-3]

    # Magic bytes and versions.
    out["empty"] = b""
    out["one-byte"] = b"Q"
    out["magic-only"] = MAGIC
    out["magic-sixth-byte-nonzero"] = data_file(small, magic=MAGIC[:MAGIC_COMPARED] + b"\xff")
    out["magic-wrong-letter"] = data_file(small, magic=b"QUADX\x00")
    out["magic-lower-case"] = data_file(small, magic=b"quadr\x00")
    out["magic-first-byte"] = data_file(small, magic=b"\x00UADR\x00")
    for version in [(0, 2, 0), (1, 1, 0), (0, 1, 1), (0, 0, 0), (-1, 1, 0), (0, 1, -1), (1, 0, 0)]:
        name = "version-" + "-".join(str(v) for v in version)
        out[name] = data_file(small, version=version)
    return out


def main() -> None:
    if len(sys.argv) != 2:
        raise SystemExit("usage: make_seeds.py DIR")
    target = Path(sys.argv[1])
    target.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="quadrel-seeds-") as work:
        files = searched_files(Path(work))
    files.update(edge_files())
    for name, data in files.items():
        (target / name).write_bytes(data)
    print(f"{len(files)} seed files in {os.fspath(target)}")


if __name__ == "__main__":
    main()
