"""Batch analysis against the size of the AI data: `quadrel analyse` of the
same positions with no data, with data that already holds their answers, and
with a large file of unrelated entries; and a resumed run against a whole
one; and a run that learns into a data file (`--data`) against the same run
without one. A worker process loads the snapshot once and its table is put
back after every task, so more data should make the analysis faster, never
slower.

Prints the seconds of each run and the ratios the package aims at: with the
answers at least 5x faster than with none; with the large file at most 1.2x
slower than with none once its loads (the batch's own and one per worker,
measured by each position's own seconds) are set aside; a resume costs what
the items left cost; learning into a data file from none at most 1.2x the
time of the same run that keeps nothing (many positions at a moderate depth,
and a few whole games)."""

import argparse
import contextlib
import json
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import time

import quadrel
from quadrel.notation import position_text

LAYOUT = quadrel._native.native.FILE_LAYOUT


def random_positions(seed, count, plies=(16, 36)):
    """Positions of random games, `plies` moves in (passes where a side has none)."""
    rng = random.Random(seed)
    boards = []
    while len(boards) < count:
        board = quadrel.Board()
        for _ in range(rng.randint(*plies)):
            if not board.has_moves():
                board = board.pass_turn()
            if not board.has_moves():
                break
            board = board.play(rng.choice(board.legal_moves()))
        if board.has_moves():
            boards.append(board)
    return boards


def write_unrelated(path, size, seed=1):
    """An AI data file of about `size` bytes of random keys (none a position of
    the analyses) at depths 1 to 12, with fresh key tables. One block of
    records is drawn; each further block is it with its keys' low bytes
    changed by the block's number (a whole block as one integer: fast)."""
    rng = random.Random(seed)
    fixed = LAYOUT["record_fixed_bytes"]
    per_block = 1 << 15
    blocks = max(1, size // (fixed * per_block))
    header = bytearray(LAYOUT["magic"])
    header += struct.pack("<3i", *LAYOUT["version"])
    header += struct.pack("<130Q", *(rng.getrandbits(64) for _ in range(130)))
    header += struct.pack("<I", blocks * per_block)
    tails = [struct.pack("<dBii", 0.5 * d, ord("E"), d, 0) for d in range(1, 13)]
    keys = rng.randbytes(8 * per_block)
    block = b"".join(keys[8 * i : 8 * i + 8] + tails[keys[8 * i] % 12] for i in range(per_block))
    base = int.from_bytes(block, "little")
    key_low_bytes = int.from_bytes(
        b"".join(b"\1" + bytes(fixed - 1) for _ in range(per_block)), "little"
    )
    with open(path, "wb") as out:
        out.write(header)
        for number in range(blocks):
            out.write((base ^ (number * key_low_bytes)).to_bytes(len(block), "little"))
    return blocks * per_block


def analyse(input_path, output, data, depth, jobs, memory, resume=False, skip=0):
    """Seconds of one `quadrel analyse` run, and the sum of its analyses' own
    seconds (each position's, in its worker: no start, load or save), less
    those of the first `skip` lines (a resumed run's, done before)."""
    command = [sys.executable, "-m", "quadrel", "analyse", input_path, "--depth", str(depth)]
    command += ["--jobs", str(jobs), "--memory", memory, "--data", data, "-o", output]
    command += ["--resume"] if resume else ["--overwrite"]
    started = time.perf_counter()
    subprocess.run(command, check=True, stderr=subprocess.DEVNULL)
    wall = time.perf_counter() - started
    with open(output) as lines:
        return wall, sum(json.loads(line)["seconds"] for line in list(lines)[skip:])


def random_games(seed, count):
    """Records of whole games of random moves."""
    rng = random.Random(seed)
    records = []
    for _ in range(count):
        game = quadrel.Game()
        while not game.is_over():
            game.push(rng.choice(game.legal_moves()))
        records.append(game.record())
    return records


def timed_run(input_path, output, depth, jobs, data=None):
    """Seconds of one `quadrel analyse` run with the default memory limit,
    learning into `data` from no file when one is given."""
    command = [sys.executable, "-m", "quadrel", "analyse", input_path, "--depth", str(depth)]
    command += ["--jobs", str(jobs), "-o", output, "--overwrite"]
    if data is not None:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(data)
        command += ["--data", data]
    started = time.perf_counter()
    subprocess.run(command, check=True, stderr=subprocess.DEVNULL)
    return time.perf_counter() - started


def learning_ratio(work, name, lines, depth, jobs, rounds):
    """`analyse --data` from no file against the same run keeping nothing,
    the two in turn, `rounds` times: prints both medians and their ratio."""
    path = os.path.join(work, f"{name}.txt")
    with open(path, "w") as out:
        out.write("".join(line + "\n" for line in lines))
    output = os.path.join(work, f"{name}.jsonl")
    data = os.path.join(work, f"{name}.qdat")
    without, learning = [], []
    for _ in range(rounds):
        without.append(timed_run(path, output, depth, jobs))
        learning.append(timed_run(path, output, depth, jobs, data))
    without.sort()
    learning.sort()
    plain, learnt = without[len(without) // 2], learning[len(learning) // 2]
    size = os.path.getsize(data) / 2**20
    print(
        f"  {name}, depth {depth}, {jobs} processes: {plain:6.2f} s keeping nothing, "
        f"{learnt:6.2f} s learning into --data ({size:.0f} MB file): {learnt / plain:.2f}x "
        "(aim: at most 1.2x)"
    )


def analyse_afresh(input_path, output, data, run):
    """`analyse` from no data at `data`."""
    with contextlib.suppress(FileNotFoundError):
        os.unlink(data)
    return analyse(input_path, output, data, **run)


def median_of(runs, measure):
    """The run of median whole seconds among `runs` of `measure`."""
    results = sorted(measure() for _ in range(runs))
    return results[len(results) // 2]


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--positions", type=int, default=24)
    parser.add_argument("--depth", type=int, default=8)
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--memory", default="256", help="MiB, or none (as --memory)")
    parser.add_argument("--repeat", type=int, default=3, help="runs of each short figure")
    parser.add_argument("--large-mb", type=int, default=1024, help="the unrelated file's size")
    parser.add_argument(
        "--learning-rounds", type=int, default=3, help="runs of each side of the --data ratio"
    )
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="quadrel-analysis-bench-")
    try:
        boards = random_positions(11, args.positions)
        positions = os.path.join(work, "positions.txt")
        with open(positions, "w") as out:
            out.write("".join(position_text(board) + "\n" for board in boards))
        run = {"depth": args.depth, "jobs": args.jobs, "memory": args.memory}
        out = os.path.join(work, "out.jsonl")
        where = f"{args.positions} positions, depth {args.depth}, {args.jobs} processes, "
        where += f"--memory {args.memory}"
        print(where)

        # A run of half a second is at the mercy of the machine's other work:
        # each figure is the median of a few runs (those with no data each
        # from no data; the last one's file holds the answers).
        answers = os.path.join(work, "answers.qdat")
        none, none_tasks = median_of(
            args.repeat, lambda: analyse_afresh(positions, out, answers, run)
        )
        print(f"  no data:                  {none:6.2f} s, analyses {none_tasks:6.2f} s")
        size = os.path.getsize(answers) / 2**20
        known, known_tasks = median_of(args.repeat, lambda: analyse(positions, out, answers, **run))
        print(
            f"  data holding the answers: {known:6.2f} s, analyses {known_tasks:6.2f} s "
            f"({size:.0f} MB file): {none / known:.1f}x faster than no data, the analyses "
            f"{none_tasks / known_tasks:.1f}x (aim: at least 5x)"
        )

        large = os.path.join(work, "large.qdat")
        started = time.perf_counter()
        count = write_unrelated(large, args.large_mb << 20)
        made = time.perf_counter() - started
        # Each run from the file as made (a run merges what it learnt into it).
        pristine = large + ".made"
        os.rename(large, pristine)

        def analyse_large():
            shutil.copyfile(pristine, large)
            return analyse(positions, out, large, **run)

        with_large, large_tasks = median_of(args.repeat, analyse_large)
        print(
            f"  {args.large_mb} MB of unrelated entries ({count} records, made in {made:.0f} s): "
            f"{with_large:6.2f} s, analyses {large_tasks:6.2f} s"
        )
        print(
            f"    the analyses {large_tasks / none_tasks:.2f}x those with no data (aim: at most "
            f"1.2x); the whole run {with_large / none:.2f}x, with the loads (the batch's, "
            "its snapshot, one a worker) and the save of the data"
        )
        os.unlink(large)
        os.unlink(pristine)

        # A run stopped halfway (its output holds the first half, its data what
        # that half learnt), resumed, against the whole run from no data.
        half = len(boards) // 2
        first = os.path.join(work, "first.txt")
        with open(first, "w") as f:
            f.write("".join(position_text(board) + "\n" for board in boards[:half]))
        resumed_data = os.path.join(work, "resumed.qdat")
        analyse(first, out, resumed_data, **run)
        resumed, resumed_tasks = analyse(
            positions, out, resumed_data, resume=True, skip=half, **run
        )
        left = len(boards) - half
        print(
            f"  --resume with {left} of {len(boards)} items left: {resumed:6.2f} s, "
            f"{resumed / none:.2f}x the whole run from no data; its analyses "
            f"{resumed_tasks / none_tasks:.2f}x the whole run's (the items left are "
            f"{left / len(boards):.2f} of it; the rest is the start and the save)"
        )

        # Learning into a data file: the cases where folding what the tasks
        # learnt into one file took 11 to 40 times the run.
        print("learning into a data file (--data) against keeping nothing, from no file:")
        lines = [position_text(board) for board in random_positions(12, 50)]
        learning_ratio(work, "50 positions", lines, 10, args.jobs, args.learning_rounds)
        learning_ratio(work, "8 games", random_games(13, 8), 9, args.jobs, args.learning_rounds)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
