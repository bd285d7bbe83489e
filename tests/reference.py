"""Plain Python model of the quadrel engine, used as the oracle in the tests.

Everything here is written for obviousness, not speed: an 8x8 list-of-lists
board indexed board[row][col], squares as (col, row) tuples, Python floats
(IEEE doubles) with the evaluation done in the engine's order of operations,
and the transposition table as a dict key -> (val, flag, depth, moves).

A flag is kept as its byte value (an int 0..255) so that any byte a file can
hold round-trips; FLAG_E, FLAG_L and FLAG_U are the three the search writes.
"""

import math
import secrets
import struct

DX = (1, 1, 0, -1, -1, -1, 0, 1)
DY = (0, 1, 1, 1, 0, -1, -1, -1)

SCORES = (
    (100, -20, 10, 5, 5, 10, -20, 100),
    (-20, -50, -2, -2, -2, -2, -50, -20),
    (10, -2, -1, -1, -1, -1, -2, 10),
    (5, -2, -1, -1, -1, -1, -2, 5),
    (5, -2, -1, -1, -1, -1, -2, 5),
    (10, -2, -1, -1, -1, -1, -2, 10),
    (-20, -50, -2, -2, -2, -2, -50, -20),
    (100, -20, 10, 5, 5, 10, -20, 100),
)

FLAG_E = 0x45
FLAG_L = 0x4C
FLAG_U = 0x55

FILE_MAGIC = b"QUADR\x00"
FILE_VERSION = (0, 1, 0)
HEADER_SIZE = 1062  # magic, version, key tables and the entry count
RECORD_HEAD = struct.Struct("<QdBii")  # key, val, flag, depth, n: 25 bytes
SQUARE = struct.Struct("<ii")
MASK64 = (1 << 64) - 1


# --------------------------------------------------------------------------
# Board and move rules


def opponent(player):
    """2 for black; 1 for every other code (any other code plays as white)."""
    return 2 if player == 1 else 1


def on_board(col, row):
    return 0 <= col <= 7 and 0 <= row <= 7


def find_flips(board, col, row, player):
    """Flip list of the empty square (col, row): direction by direction in
    DX/DY order, each walk's discs nearest first.  Any non-zero cell that is
    not `player` counts as an opponent disc."""
    flips = []
    for d in range(8):
        c = col + DX[d]
        r = row + DY[d]
        walk = []
        while on_board(c, r) and board[r][c] != 0 and board[r][c] != player:
            walk.append((c, r))
            c += DX[d]
            r += DY[d]
        if walk and on_board(c, r) and board[r][c] == player:
            flips.extend(walk)
    return flips


def legal_moves(board, player):
    """[(col, row, flips)] in row-major order."""
    moves = []
    for row in range(8):
        for col in range(8):
            if board[row][col] != 0:
                continue
            flips = find_flips(board, col, row, player)
            if flips:
                moves.append((col, row, flips))
    return moves


def count_moves(board, player):
    return len(legal_moves(board, player))


def apply_move(board, col, row, player, flips):
    board[row][col] = player
    for c, r in flips:
        board[r][c] = player


def undo_move(board, col, row, player, flips):
    # Flipped cells get the opponent's code, whatever they held before the
    # move, so a flipped odd cell comes back coloured.
    board[row][col] = 0
    opp = opponent(player)
    for c, r in flips:
        board[r][c] = opp


# --------------------------------------------------------------------------
# Evaluation


def evaluate(board, player):
    """Static value from black's point of view."""
    nb = nw = sb = sw = 0
    for row in range(8):
        for col in range(8):
            if board[row][col] == 1:
                nb += 1
                sb += SCORES[row][col]
            elif board[row][col] == 2:
                nw += 1
                sw += SCORES[row][col]
    mb = count_moves(board, 1)
    mw = count_moves(board, 2)

    if player != 0:
        m = mb if player == 1 else mw
        if m == 0:
            # The side to move is stuck: the game is over.
            d = float(nb - nw)
            if nb > nw:
                return d + 100000.0
            if nb < nw:
                return d - 100000.0
            return 0.0

    phase = (float(nb + nw) - 4.0) / 60.0
    if phase < 0.0:
        w_pos, w_disc, w_mob = 10.0, -2.0, 15.0
    else:
        q = 1.0 if phase > 1.0 else phase
        w_pos = 10.0 - 9.0 * q
        w_disc = (17.0 * q) * q - 2.0
        w_mob = 15.0 - 13.0 * q
    p = float(sb - sw)
    d = float(nb - nw)
    m = float(mb - mw)
    return (p * w_pos + w_disc * d) + m * w_mob


# --------------------------------------------------------------------------
# Float helpers with the engine's NaN behaviour


def fmax(x, y):
    """y when y > x, else x: a NaN y leaves x alone, a NaN x stays."""
    return y if y > x else x


def fmin(x, y):
    return y if y < x else x


def float_bits(x):
    return struct.pack("<d", x)


def bits_float(b):
    return struct.unpack("<d", b)[0]


# --------------------------------------------------------------------------
# MT19937-64, for fresh key tables


def mt19937_64(seed):
    """Generator of the 64-bit Mersenne Twister outputs for `seed`."""
    nn, mm = 312, 156
    matrix_a = 0xB5026F5AA96619E9
    upper, lower = 0xFFFFFFFF80000000, 0x7FFFFFFF
    mt = [0] * nn
    mt[0] = seed & MASK64
    for i in range(1, nn):
        mt[i] = (6364136223846793005 * (mt[i - 1] ^ (mt[i - 1] >> 62)) + i) & MASK64
    idx = nn
    while True:
        if idx >= nn:
            for i in range(nn):
                x = (mt[i] & upper) | (mt[(i + 1) % nn] & lower)
                xa = x >> 1
                if x & 1:
                    xa ^= matrix_a
                mt[i] = mt[(i + mm) % nn] ^ xa
            idx = 0
        x = mt[idx]
        idx += 1
        x ^= (x >> 29) & 0x5555555555555555
        x ^= (x << 17) & 0x71D67FFFEDA60000
        x ^= (x << 37) & 0xFFF7EEE000000000
        x ^= x >> 43
        yield x & MASK64


# --------------------------------------------------------------------------
# AI data file encoding (free functions so tests can craft any file)


def encode_record(key, val, flag, depth, moves, n=None):
    """One entry record.  `val` is a float or its 8 raw bytes; `n` overrides
    the move count written (to craft broken records)."""
    val_bytes = val if isinstance(val, (bytes, bytearray)) else float_bits(val)
    count = len(moves) if n is None else n
    out = [struct.pack("<Q", key), bytes(val_bytes), struct.pack("<Bii", flag, depth, count)]
    for c, r in moves:
        out.append(SQUARE.pack(c, r))
    return b"".join(out)


def encode_file(
    zob_b, zob_w, zob_pb, zob_pw, records, magic=FILE_MAGIC, version=FILE_VERSION, count=None
):
    """A whole AI data file.  `records` are (key, val, flag, depth, moves)
    tuples written in the order given, duplicates included."""
    out = [
        bytes(magic),
        struct.pack("<3i", *version),
        struct.pack("<64Q", *zob_b),
        struct.pack("<64Q", *zob_w),
        struct.pack("<QQ", zob_pb, zob_pw),
        struct.pack("<I", (len(records) if count is None else count) & 0xFFFFFFFF),
    ]
    for key, val, flag, depth, moves in records:
        out.append(encode_record(key, val, flag, depth, moves))
    return b"".join(out)


def parse_saved(data):
    """Parse a file the engine wrote, strictly: exact magic, version, count
    and length, no key twice.  Returns (zob_b, zob_w, zob_pb, zob_pw,
    {key: (val_bits, flag, depth, moves)}) with val as its 8 raw bytes."""
    if data[:6] != FILE_MAGIC:
        raise ValueError(f"bad magic {data[:6]!r}")
    if len(data) < HEADER_SIZE:
        raise ValueError(f"file too short: {len(data)} bytes")
    if struct.unpack_from("<3i", data, 6) != FILE_VERSION:
        raise ValueError("bad version")
    zob_b = list(struct.unpack_from("<64Q", data, 18))
    zob_w = list(struct.unpack_from("<64Q", data, 530))
    zob_pb, zob_pw = struct.unpack_from("<QQ", data, 1042)
    (count,) = struct.unpack_from("<I", data, 1058)
    pos = HEADER_SIZE
    entries = {}
    for i in range(count):
        if pos + RECORD_HEAD.size > len(data):
            raise ValueError(f"record {i} of {count} cut short")
        key, _, flag, depth, n = RECORD_HEAD.unpack_from(data, pos)
        val_bits = data[pos + 8 : pos + 16]
        pos += RECORD_HEAD.size
        if not 0 <= n <= 64:
            raise ValueError(f"record {i}: move count {n}")
        if pos + 8 * n > len(data):
            raise ValueError(f"record {i}: moves cut short")
        moves = [SQUARE.unpack_from(data, pos + 8 * j) for j in range(n)]
        pos += 8 * n
        if key in entries:
            raise ValueError(f"key {key:#x} written twice")
        entries[key] = (val_bits, flag, depth, moves)
    if pos != len(data):
        raise ValueError(f"{len(data) - pos} bytes after the last record")
    return zob_b, zob_w, zob_pb, zob_pw, entries


def _overwrite_bytes(values, chunk):
    """Little-endian u64 `values` with their leading bytes replaced by
    `chunk` (a read straight into the table's memory, possibly short)."""
    raw = bytearray(struct.pack(f"<{len(values)}Q", *values))
    raw[: len(chunk)] = chunk
    return list(struct.unpack(f"<{len(values)}Q", bytes(raw)))


# --------------------------------------------------------------------------
# Engine state: key tables, transposition table, search and persistence


class Model:
    """The engine's process-wide AI data and the operations on it."""

    def __init__(self):
        self.zob_b = [0] * 64
        self.zob_w = [0] * 64
        self.zob_pb = 0
        self.zob_pw = 0
        self.tt = {}  # key -> (val, flag, depth, [(col, row), ...])
        self.initialised = False

    # -- keys ---------------------------------------------------------------

    def init_zobrist_random(self, seed=None):
        """Fresh keys: 130 MT19937-64 outputs, the disc tables interleaved
        square by square, then black's and white's side-to-move keys."""
        if seed is None:
            seed = secrets.randbits(32)
        gen = mt19937_64(seed)
        for i in range(64):
            self.zob_b[i] = next(gen)
            self.zob_w[i] = next(gen)
        self.zob_pb = next(gen)
        self.zob_pw = next(gen)

    def full_key(self, board, player):
        key = self.zob_pb if player == 1 else self.zob_pw
        for row in range(8):
            for col in range(8):
                if board[row][col] == 1:
                    key ^= self.zob_b[row * 8 + col]
                elif board[row][col] == 2:
                    key ^= self.zob_w[row * 8 + col]
        return key

    def child_key(self, key, player, col, row, flips):
        if player == 1:
            own, other = self.zob_b, self.zob_w
        else:
            own, other = self.zob_w, self.zob_b
        key ^= own[row * 8 + col]
        for c, r in flips:
            key ^= other[r * 8 + c] ^ own[r * 8 + c]
        return key ^ self.zob_pb ^ self.zob_pw

    # -- search -------------------------------------------------------------

    def minimax(self, board, player, depth, alpha, beta, key):
        """(val, moves) of the position; plays on `board` in place."""
        if depth == 0:
            return evaluate(board, player), []

        a, b = alpha, beta
        entry = self.tt.get(key)
        if entry is not None and entry[2] >= depth:
            e_val, e_flag, _, e_moves = entry
            if e_flag == FLAG_E:
                return e_val, list(e_moves)
            if e_flag == FLAG_L:
                a = fmax(alpha, e_val)
            elif e_flag == FLAG_U:
                b = fmin(beta, e_val)
            if a >= b:
                return e_val, list(e_moves)

        opp = opponent(player)
        # Generation plays and takes back each move on the one board, so an
        # odd cell flipped by an earlier candidate already holds the
        # opponent's code when later squares are examined.
        cands = []
        for row in range(8):
            for col in range(8):
                if board[row][col] != 0:
                    continue
                flips = find_flips(board, col, row, player)
                if not flips:
                    continue
                apply_move(board, col, row, player, flips)
                ckey = self.child_key(key, player, col, row, flips)
                score = evaluate(board, opp)
                undo_move(board, col, row, player, flips)
                cands.append((score, col, row, ckey, flips))

        if not cands:
            return evaluate(board, player), []

        # Python's sort is stable, with reverse=True too.
        cands.sort(key=lambda cand: cand[0], reverse=(player == 1))

        best = -math.inf if player == 1 else math.inf
        best_moves = []
        for _, col, row, ckey, flips in cands:
            apply_move(board, col, row, player, flips)
            v, _ = self.minimax(board, opp, depth - 1, a, b, ckey)
            undo_move(board, col, row, player, flips)
            if player == 1:
                if v > best:
                    best = v
                    best_moves = [(col, row)]
                elif v == best:
                    best_moves.append((col, row))
                a = fmax(a, v)
            else:
                if v < best:
                    best = v
                    best_moves = [(col, row)]
                elif v == best:
                    best_moves.append((col, row))
                b = fmin(b, v)
            if a >= b:
                break

        # An empty window (alpha >= beta) searched only the first move here
        # and below: its values bound nothing, so nothing is stored.
        if alpha >= beta:
            return best, best_moves
        if alpha >= best:
            flag = FLAG_U
        elif best >= beta:
            flag = FLAG_L
        else:
            flag = FLAG_E
        self.tt[key] = (best, flag, depth, list(best_moves))
        return best, best_moves

    def minimax_moves(self, board, player, depth, alpha, beta):
        """The module call: searches a copy of the top-left 8x8 of `board`."""
        local = [[board[r][c] for c in range(8)] for r in range(8)]
        key = self.full_key(local, player)
        val, moves = self.minimax(local, player, depth, float(alpha), float(beta), key)
        return {"moves": [(c, r) for c, r in moves], "val": float(val)}

    # -- persistence --------------------------------------------------------

    def save_bytes(self):
        records = [
            (key, val, flag, depth, moves[:64])
            for key, (val, flag, depth, moves) in self.tt.items()
        ]
        return encode_file(self.zob_b, self.zob_w, self.zob_pb, self.zob_pw, records)

    def load_bytes(self, data):
        """Read a file image into the tables.  Nothing is undone on failure:
        key tables read so far (even part of one) and the records before
        the failing one stay.  Returns True when everything was read."""
        pos = 0

        def read(n):
            nonlocal pos
            chunk = data[pos : pos + n]
            pos += len(chunk)
            return chunk

        magic = read(6)
        if len(magic) < 6 or magic[:5] != FILE_MAGIC[:5]:
            return False
        version = read(12)
        if len(version) < 12 or struct.unpack("<3i", version) != FILE_VERSION:
            return False

        chunk = read(512)
        self.zob_b = _overwrite_bytes(self.zob_b, chunk)
        if len(chunk) < 512:
            return False
        chunk = read(512)
        self.zob_w = _overwrite_bytes(self.zob_w, chunk)
        if len(chunk) < 512:
            return False
        chunk = read(8)
        (self.zob_pb,) = _overwrite_bytes([self.zob_pb], chunk)
        if len(chunk) < 8:
            return False
        chunk = read(8)
        (self.zob_pw,) = _overwrite_bytes([self.zob_pw], chunk)
        if len(chunk) < 8:
            return False

        chunk = read(4)
        if len(chunk) < 4:
            return False
        (count,) = struct.unpack("<I", chunk)
        for _ in range(count):
            head = read(RECORD_HEAD.size)
            if len(head) < RECORD_HEAD.size:
                return False
            key, val, flag, depth, n = RECORD_HEAD.unpack(head)
            if n < 0 or n > 64:
                return False
            moves = []
            for _ in range(n):
                sq = read(SQUARE.size)
                if len(sq) < SQUARE.size:
                    return False
                moves.append(SQUARE.unpack(sq))
            self.tt[key] = (val, flag, depth, moves)
        return True

    def load_bin(self, path):
        try:
            with open(path, "rb") as f:
                data = f.read()
        except OSError:
            return False
        return self.load_bytes(data)

    def init(self, path):
        """Load the file, or fall back to fresh keys and an empty table.
        Returns whether the file was loaded."""
        loaded = self.load_bin(path)
        if not loaded:
            self.init_zobrist_random()
            self.tt.clear()
        self.initialised = True
        return loaded

    def init_if_needed(self):
        """What the module does before a first search or save without init."""
        if not self.initialised:
            self.init_zobrist_random()
            self.tt.clear()
            self.initialised = True

    def save(self, path):
        with open(path, "wb") as f:
            f.write(self.save_bytes())


# --------------------------------------------------------------------------
# Plain minimax: no window, no table, no passing


def plain_minimax(board, player, depth):
    """The value of the position by plain minimax to `depth`: every line
    searched, a side without a move scored as a finished game."""
    if depth == 0:
        return evaluate(board, player)
    moves = legal_moves(board, player)
    if not moves:
        return evaluate(board, player)
    return (max if player == 1 else min)(
        value for _, value in plain_move_values(board, player, depth, moves)
    )


def plain_move_values(board, player, depth, moves=None):
    """[((col, row), value)] of every legal move, in row-major order."""
    out = []
    for col, row, flips in legal_moves(board, player) if moves is None else moves:
        apply_move(board, col, row, player, flips)
        out.append(((col, row), plain_minimax(board, opponent(player), depth - 1)))
        undo_move(board, col, row, player, flips)
    return out


# --------------------------------------------------------------------------
# Position helpers for tests


def empty_board():
    return [[0] * 8 for _ in range(8)]


def start_board():
    board = empty_board()
    board[3][3] = board[4][4] = 2
    board[3][4] = board[4][3] = 1
    return board


def random_game(rng, plies):
    """Positions [(board, player)] of a random legal game from the start,
    the side to move passing when stuck; stops early when neither can move.
    The first entry is the start with black to move."""
    board = start_board()
    player = 1
    positions = [([row[:] for row in board], player)]
    for _ in range(plies):
        moves = legal_moves(board, player)
        if not moves:
            player = opponent(player)
            moves = legal_moves(board, player)
            if not moves:
                break
        col, row, flips = rng.choice(moves)
        apply_move(board, col, row, player, flips)
        player = opponent(player)
        positions.append(([row_[:] for row_ in board], player))
    return positions


# --------------------------------------------------------------------------
# The package's answers: passes where a game passes, the plain minimax below


def package_move_values(board, player, depth):
    """[((col, row), value, finished)] of every legal move, valued as the
    package values them: a move after which the opponent has no move but the
    mover has is valued by the position after the opponent's pass; a move
    after which neither side can move ends the game (its final score,
    finished); below that, the plain minimax without passes."""
    out = []
    other = opponent(player)
    for col, row, flips in legal_moves(board, player):
        apply_move(board, col, row, player, flips)
        if legal_moves(board, other):
            out.append(((col, row), plain_minimax(board, other, depth - 1), False))
        elif legal_moves(board, player):
            out.append(((col, row), plain_minimax(board, player, depth - 1), False))
        else:
            out.append(((col, row), evaluate(board, other), True))
        undo_move(board, col, row, player, flips)
    return out


def package_answer(board, player, depth):
    """(mover, passed, finished, [(move, value, finished)]) of a position as
    the package answers it: a side without a move passes to the other, and a
    position where neither can move is finished (no moves, its final score
    as the one value)."""
    if legal_moves(board, player):
        return player, False, False, package_move_values(board, player, depth)
    other = opponent(player)
    if legal_moves(board, other):
        return other, True, False, package_move_values(board, other, depth)
    return player, False, True, [(None, evaluate(board, player), True)]


# Endgame: exact final scores under the real rules (a side without a move
# passes, the game ends when neither side can move, the empty squares then
# go to the winner), by plain minimax: every line to the end, no pruning


def final_score(board, player):
    """The disc difference for `player` of a finished game: `player`'s discs
    minus the opponent's, the empty squares counted for the side ahead."""
    mine = sum(row.count(player) for row in board)
    theirs = sum(row.count(opponent(player)) for row in board)
    difference = mine - theirs
    empties = 64 - mine - theirs
    if difference > 0:
        return difference + empties
    if difference < 0:
        return difference - empties
    return 0


def solve_value(board, player):
    """The final disc difference for `player` (to move) with perfect play."""
    moves = legal_moves(board, player)
    if not moves:
        if not legal_moves(board, opponent(player)):
            return final_score(board, player)
        return -solve_value(board, opponent(player))
    return max(score for _, score in solve_move_scores(board, player, moves))


def solve_move_scores(board, player, moves=None):
    """[((col, row), score)] of every legal move of `player` in row-major
    order, each the final disc difference for `player` with perfect play
    after it."""
    out = []
    for col, row, flips in legal_moves(board, player) if moves is None else moves:
        apply_move(board, col, row, player, flips)
        out.append(((col, row), -solve_value(board, opponent(player))))
        undo_move(board, col, row, player, flips)
    return out
