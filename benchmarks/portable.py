"""What the portable build costs: the search and the perft of the portable
build (baseline x86-64 with the faster levels chosen at run time) against a
build for this machine alone (-march=native). The two are run in turn, several
times, and the best time of each is compared, so that other work on the
machine weighs on both alike.

Usage: portable.py PORTABLE_BUILD_DIR NATIVE_BUILD_DIR [ROUNDS]
"""

import re
import subprocess
import sys
from pathlib import Path

POSITIONS = str(Path(__file__).resolve().parent / "positions.txt")


def seconds_of(output, pattern):
    return float(re.search(pattern, output).group(1))


def run(build, program, args):
    return subprocess.run(
        [str(Path(build) / program), *args], capture_output=True, text=True, check=True
    ).stdout


def main():
    portable, native = sys.argv[1], sys.argv[2]
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    measures = {
        "search, depth 8, 21 positions": (
            "search_bench",
            [POSITIONS, "8", "8"],
            r"depth  8 fresh:\s+([\d.]+) s",
        ),
        "perft, depth 10": ("perft", ["10", "10"], r"leaves in\s+([\d.]+) s"),
    }
    best = {(name, build): float("inf") for name in measures for build in (portable, native)}
    level = re.search(r"level (\w+)", run(portable, "perft", ["1", "1"])).group(1)
    for _ in range(rounds):
        for name, (program, args, pattern) in measures.items():
            for build in (portable, native):
                key = (name, build)
                best[key] = min(best[key], seconds_of(run(build, program, args), pattern))
    print(f"portable build running level {level}; best of {rounds} alternated runs")
    for name in measures:
        ratio = best[(name, portable)] / best[(name, native)]
        print(
            f"  {name}: portable {best[(name, portable)]:.3f} s, native "
            f"{best[(name, native)]:.3f} s, portable / native {ratio:.3f}"
        )


if __name__ == "__main__":
    main()
