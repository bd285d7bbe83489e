"""Speed and memory of the installed _quadrel module, as a Python program sees them.

On the benchmark positions (the start and twenty midgame positions), for each
depth: the time of a search of every position from a fresh table and again on
the warm table, the table entries it leaves, the growth of the process's
resident memory per entry, the throughput of save and init for that table, and
the time of a depth-0 call (the cost of crossing from Python).
"""

import argparse
import os
import sys
import tempfile
import time
import timeit

import _quadrel

HERE = os.path.dirname(os.path.abspath(__file__))
# The file layout lives with the tests, in tests/layout.py.
sys.path.insert(0, os.path.join(HERE, os.pardir, "tests"))
from layout import COUNT, COUNT_OFFSET  # noqa: E402
INF = float("inf")


def read_positions(path):
    positions = []
    with open(path) as f:
        for line in f:
            if not line.strip() or line.startswith("#"):
                continue
            cells, player = line.split()
            codes = [".XO".index(ch) for ch in cells]
            positions.append(([codes[r * 8:r * 8 + 8] for r in range(8)], int(player)))
    return positions


def resident_bytes():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmRSS in /proc/self/status")


def search_all(positions, depth):
    started = time.perf_counter()
    for board, player in positions:
        _quadrel.minimax_moves(board, player, depth, -INF, INF)
    return time.perf_counter() - started


def entry_count(path):
    with open(path, "rb") as f:
        f.seek(COUNT_OFFSET)
        return COUNT.unpack(f.read(COUNT.size))[0]


def bench_depth(positions, depth, workdir):
    missing = os.path.join(workdir, "missing.qdat")
    data = os.path.join(workdir, f"depth{depth}.qdat")
    _quadrel.init(missing)
    rss_before = resident_bytes()
    fresh = search_all(positions, depth)
    rss_after = resident_bytes()
    warm = search_all(positions, depth)

    started = time.perf_counter()
    _quadrel.save(data)
    save_seconds = time.perf_counter() - started
    size = os.path.getsize(data)
    entries = entry_count(data)

    _quadrel.init(missing)
    started = time.perf_counter()
    _quadrel.init(data)
    init_seconds = time.perf_counter() - started
    os.remove(data)

    print(f"depth {depth:2d}: fresh {fresh:8.3f} s ({fresh / len(positions) * 1000:7.1f} ms a position), "
          f"warm {warm * 1000:7.2f} ms, {entries:9d} entries, "
          f"{(rss_after - rss_before) / max(entries, 1):5.1f} bytes/entry resident")
    print(f"          save {size / save_seconds / 1e6:7.0f} MB/s, init {size / init_seconds / 1e6:7.0f} MB/s "
          f"({size / 1e6:.1f} MB file)")


def bench_crossing():
    _quadrel.init(os.devnull + ".missing")
    board = read_positions(os.path.join(HERE, "positions.txt"))[0][0]
    calls = 200_000
    seconds = min(timeit.repeat(lambda: _quadrel.minimax_moves(board, 1, 0, -INF, INF), number=calls, repeat=3))
    print(f"depth-0 call: {seconds / calls * 1e6:.2f} us")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--positions", default=os.path.join(HERE, "positions.txt"))
    parser.add_argument("--depths", type=int, nargs="+", default=[8, 10])
    args = parser.parse_args()
    positions = read_positions(args.positions)
    print(f"{len(positions)} positions from {os.path.relpath(args.positions)}")
    with tempfile.TemporaryDirectory() as workdir:
        for depth in args.depths:
            bench_depth(positions, depth, workdir)
    bench_crossing()


if __name__ == "__main__":
    main()
