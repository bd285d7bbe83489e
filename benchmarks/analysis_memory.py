"""The memory `quadrel analyse` takes against the size of its input: the
peak resident memory of the command's own process on inputs of many game
records, taken once the command has written its first lines (a command
that reads and plans its whole input first has done so by then), and on
inputs that never end (/dev/zero, /dev/urandom).

Prints for each input the peak, the peak a record, and the seconds to the
first line written. The aim: the same peak whatever the input's size, and
endless input refused within a moment."""

import argparse
import os
import random
import signal
import subprocess
import sys
import tempfile
import time

import quadrel

# A peak beyond this ends a run: the input is being held whole.
GIVE_UP_BYTES = 6 << 30


def random_records(seed, count):
    """`count` records of whole games of random moves: a few hundred games
    drawn, repeated (each line is read and planned on its own all the same)."""
    rng = random.Random(seed)
    drawn = []
    for _ in range(min(count, 500)):
        game = quadrel.Game()
        while not game.is_over():
            game.push(rng.choice(game.legal_moves()))
        drawn.append(game.record())
    return [drawn[i % len(drawn)] for i in range(count)]


def peak_resident(pid):
    """The process's peak resident memory in bytes (VmHWM), or None once it is gone."""
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        return None
    return None


def lines_in(path):
    try:
        with open(path, "rb") as file:
            return file.read().count(b"\n")
    except FileNotFoundError:
        return 0


def measure(input_path, output, lines_wanted, seconds):
    """Runs `quadrel analyse` at depth 1 on one process until it has written
    `lines_wanted` lines (or ended, or `seconds` passed, or its peak passed
    GIVE_UP_BYTES), then stops it with Ctrl-C. Returns the peak, the seconds
    to the first line (None: none came) and how it ended."""
    command = [sys.executable, "-m", "quadrel", "analyse", input_path, "--depth", "1"]
    command += ["--jobs", "1", "-o", output, "--overwrite"]
    if os.path.exists(output):
        os.unlink(output)
    started = time.perf_counter()
    child = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    peak, first, how = 0, None, "stopped"
    try:
        while child.poll() is None:
            peak = max(peak, peak_resident(child.pid) or 0)
            written = lines_in(output)
            if written and first is None:
                first = time.perf_counter() - started
            if written >= lines_wanted or time.perf_counter() - started > seconds:
                break
            if peak > GIVE_UP_BYTES:
                how = f"given up past {GIVE_UP_BYTES >> 30} GB"
                break
            time.sleep(0.05)
        else:
            how = f"ended with status {child.returncode}"
        if child.poll() is None:
            peak = max(peak, peak_resident(child.pid) or 0)
            child.send_signal(signal.SIGINT)
        try:
            err = child.communicate(timeout=120)[1]
        except subprocess.TimeoutExpired:
            child.kill()
            err = child.communicate()[1]
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    said = err.decode(errors="replace").strip().splitlines()
    return peak, first, how, said[0] if said and "ended" in how else ""


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--records", type=int, nargs="+", default=[20_000, 200_000])
    parser.add_argument("--lines", type=int, default=500, help="lines written before the stop")
    parser.add_argument("--seconds", type=float, default=900, help="the longest a run may take")
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="quadrel-memory-bench-")
    try:
        output = os.path.join(work, "out.jsonl")
        print("quadrel analyse --depth 1 --jobs 1: the command's peak resident memory")
        for count in args.records:
            path = os.path.join(work, f"records-{count}.txt")
            with open(path, "w") as out:
                out.write("".join(record + "\n" for record in random_records(5, count)))
            peak, first, how, said = measure(path, output, args.lines, args.seconds)
            to_first = "no line written" if first is None else f"first line after {first:.1f} s"
            print(
                f"  {count:7d} game records ({os.path.getsize(path) / 2**20:.0f} MB): peak "
                f"{peak / 2**20:7.1f} MB, {peak / count / 1024:6.2f} KB a record; {to_first}; {how}"
            )
            os.unlink(path)
        for device in ("/dev/zero", "/dev/urandom"):
            started = time.perf_counter()
            peak, _, how, said = measure(device, output, 1, 60)
            print(
                f"  {device}: peak {peak / 2**20:7.1f} MB after "
                f"{time.perf_counter() - started:.1f} s, {how}" + (f": {said}" if said else "")
            )
    finally:
        for name in os.listdir(work):
            os.unlink(os.path.join(work, name))
        os.rmdir(work)


if __name__ == "__main__":
    main()
