"""Speed and memory of the installed _quadrel module, as a Python program sees them.

On the benchmark positions (the start and twenty midgame positions), for each
depth: the time of a search of every position from a fresh table and again on
the warm table, the table entries it leaves, the growth of the process's
resident memory per entry, the throughput of save and init for that table
(save against a plain write of as many bytes to the same disk, and into
memory);
then the deepest search again with the table held to a memory limit that
forces it to replace entries (its time against the unlimited one, its
resident memory against the limit), and the time of a depth-0 call (the cost
of crossing from Python).
"""

import argparse
import os
import tempfile
import time
import timeit

import _quadrel

HERE = os.path.dirname(os.path.abspath(__file__))

INF = float("inf")


def read_positions(path):
    """The benchmark positions (64 cells and the side to move, 1 or 2, a line;
    the C++ benchmarks read the same file) as (rows, player). Read here
    without the package: against.py runs this module with earlier builds of
    the engine, which the package of today does not load."""
    positions = []
    with open(path) as f:
        for line in f:
            if not line.strip() or line.startswith("#"):
                continue
            cells, player = line.split()
            codes = [".XO".index(ch) for ch in cells]
            positions.append(([codes[r * 8 : r * 8 + 8] for r in range(8)], int(player)))
    return positions


def read_boards(path):
    """The benchmark positions as quadrel.Board (with the package of today)."""
    import quadrel

    return [quadrel.Board(rows, player) for rows, player in read_positions(path)]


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
    from quadrel.fileformat import COUNT, COUNT_OFFSET

    with open(path, "rb") as f:
        f.seek(COUNT_OFFSET)
        return COUNT.unpack(f.read(COUNT.size))[0]


MEMORY_DIR = "/dev/shm"


def plain_write_seconds(size, workdir):
    """What the disk under workdir takes to write and flush `size` bytes from
    one buffer: the floor of any save of a file that large."""
    path = os.path.join(workdir, "plain.bin")
    block = os.urandom(1 << 20)
    started = time.perf_counter()
    with open(path, "wb", buffering=0) as f:
        for done in range(0, size, len(block)):
            f.write(block[: min(len(block), size - done)])
        os.fsync(f.fileno())
    seconds = time.perf_counter() - started
    os.remove(path)
    return seconds


def save_to_memory_seconds():
    """The same save into a memory-backed file system, when there is one."""
    if not os.path.isdir(MEMORY_DIR) or not os.access(MEMORY_DIR, os.W_OK):
        return None
    with tempfile.TemporaryDirectory(dir=MEMORY_DIR) as directory:
        path = os.path.join(directory, "memory.qdat")
        started = time.perf_counter()
        _quadrel.save(path)
        return time.perf_counter() - started


def bench_depth(positions, depth, workdir):
    missing = os.path.join(workdir, "missing.qdat")
    data = os.path.join(workdir, f"depth{depth}.qdat")
    _quadrel.init(missing)
    rss_before = resident_bytes()
    fresh = search_all(positions, depth)
    rss_after = resident_bytes()
    warm = search_all(positions, depth)

    # Saves and plain writes in turn, the best of each: the disk's pace varies.
    save_seconds = disk_seconds = INF
    for _ in range(2):
        started = time.perf_counter()
        _quadrel.save(data)
        save_seconds = min(save_seconds, time.perf_counter() - started)
        size = os.path.getsize(data)
        disk_seconds = min(disk_seconds, plain_write_seconds(size, workdir))
    entries = entry_count(data)
    memory_save_seconds = save_to_memory_seconds()

    _quadrel.init(missing)
    started = time.perf_counter()
    _quadrel.init(data)
    init_seconds = time.perf_counter() - started
    os.remove(data)

    per_position = fresh / len(positions) * 1000
    per_entry = (rss_after - rss_before) / max(entries, 1)
    print(
        f"depth {depth:2d}: fresh {fresh:8.3f} s ({per_position:7.1f} ms a position), "
        f"warm {warm * 1000:7.2f} ms, {entries:9d} entries, {per_entry:5.1f} bytes/entry resident"
    )
    save_rate = size / save_seconds / 1e6
    init_rate = size / init_seconds / 1e6
    disk_rate = size / disk_seconds / 1e6
    print(
        f"{'':10s}save {save_rate:7.0f} MB/s, init {init_rate:7.0f} MB/s ({size / 1e6:.1f} MB file)"
    )
    print(
        f"{'':10s}the disk: one plain write and fsync of as many bytes {disk_rate:7.0f} MB/s "
        f"(save {save_seconds / disk_seconds:.2f} x its time)"
    )
    if memory_save_seconds is not None:
        print(
            f"{'':10s}save to memory ({MEMORY_DIR}, no disk under it) "
            f"{size / memory_save_seconds / 1e6:7.0f} MB/s"
        )
    return fresh, entries


def bench_limit(positions, depth, unlimited_seconds, unlimited_entries, workdir):
    """The same search with the table held to a quarter of the entries' room."""
    limit = max(unlimited_entries * 24 // 4, 1 << 20)
    import quadrel

    quadrel.start_fresh()
    with quadrel.table_limit(limit / 2**20):
        rss_before = resident_bytes()
        seconds = search_all(positions, depth)
        rss_after = resident_bytes()
        info = quadrel.table_info()
        saves = bench_saves_under_limit(workdir)
    print(
        f"depth {depth:2d} held to {limit / 1e6:.1f} MB: fresh {seconds:8.3f} s "
        f"= {unlimited_seconds / seconds:.2f} x the speed without a limit; "
        f"{info.entries} entries kept, {info.dropped} given up; "
        f"resident growth {(rss_after - rss_before) / 1e6:.1f} MB "
        f"= {(rss_after - rss_before) / limit:.2f} x the limit"
    )
    print(f"{'':10s}{saves}")


def bench_saves_under_limit(workdir):
    """A save of the table held to its limit (quadrel.save: the deepest entries
    that fit in a file of the limit's size) against one of every entry
    (_quadrel.save), in turn, the best of three each."""
    import quadrel

    paths = {name: os.path.join(workdir, f"{name}.qdat") for name in ("held", "every")}
    saves = {"held": quadrel.save, "every": _quadrel.save}
    seconds = dict.fromkeys(saves, INF)
    for _ in range(3):
        for name, save in saves.items():
            started = time.perf_counter()
            save(paths[name])
            seconds[name] = min(seconds[name], time.perf_counter() - started)
    sizes = {name: os.path.getsize(path) / 1e6 for name, path in paths.items()}
    for path in paths.values():
        os.remove(path)
    return (
        f"save within the limit {seconds['held']:.3f} s ({sizes['held']:.1f} MB file), "
        f"of every entry {seconds['every']:.3f} s ({sizes['every']:.1f} MB): "
        f"{seconds['held'] / seconds['every']:.2f} x the time"
    )


def bench_crossing():
    _quadrel.init(os.devnull + ".missing")
    board = read_positions(os.path.join(HERE, "positions.txt"))[0][0]
    calls = 200_000
    seconds = min(
        timeit.repeat(
            lambda: _quadrel.minimax_moves(board, 1, 0, -INF, INF), number=calls, repeat=3
        )
    )
    print(f"depth-0 call: {seconds / calls * 1e6:.2f} us")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--positions", default=os.path.join(HERE, "positions.txt"))
    parser.add_argument("--depths", type=int, nargs="+", default=[8, 10])
    args = parser.parse_args()
    positions = read_positions(args.positions)
    print(f"{len(positions)} positions from {os.path.relpath(args.positions)}")
    with tempfile.TemporaryDirectory() as workdir:
        figures = {depth: bench_depth(positions, depth, workdir) for depth in args.depths}
        deepest = max(figures)
        bench_limit(positions, deepest, *figures[deepest], workdir)
    bench_crossing()


if __name__ == "__main__":
    main()
