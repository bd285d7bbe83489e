"""The module's search against an earlier build of it, from Python: the time
to search every benchmark position from a fresh table at each depth (as
bench.py does), the two builds run in turn in processes of their own, several
times, the best time of each compared.

Usage: against.py EARLIER_MODULE_DIR [LABEL] [ROUNDS]
The current module is the one installed in this Python; the earlier one is
the _quadrel found in EARLIER_MODULE_DIR (benchmarks/run builds it).
"""

import os
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
DEPTHS = (8, 10)

# Run in a fresh interpreter with the module to measure first on its path.
CHILD = """
import sys
if sys.argv[1]:
    sys.path.insert(0, sys.argv[1])
import _quadrel
if sys.argv[1] and not _quadrel.__file__.startswith(sys.argv[1] + "/"):
    sys.exit(f"no _quadrel in {sys.argv[1]}")
from bench import read_positions, search_all
_quadrel.init(sys.argv[2])
print(search_all(read_positions(sys.argv[3]), int(sys.argv[4])))
"""


def search_seconds(module_dir, depth):
    env = dict(os.environ, PYTHONPATH=str(HERE))
    out = subprocess.run(
        [
            sys.executable,
            "-c",
            CHILD,
            module_dir,
            os.devnull + ".missing",
            str(HERE / "positions.txt"),
            str(depth),
        ],
        env=env,
        capture_output=True,
        text=True,
        check=True,
    ).stdout
    return float(out)


def main():
    if len(sys.argv) < 2 or not list(Path(sys.argv[1]).glob("_quadrel*.so")):
        sys.exit(__doc__)
    earlier = str(Path(sys.argv[1]).resolve())
    label = sys.argv[2] if len(sys.argv) > 2 else earlier
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    # "": nothing put first on the path, so the installed module.
    builds = {"current": "", "earlier": earlier}
    best = {(name, depth): float("inf") for name in builds for depth in DEPTHS}
    for _ in range(rounds):
        for depth in DEPTHS:
            for name, module_dir in builds.items():
                key = (name, depth)
                best[key] = min(best[key], search_seconds(module_dir, depth))
    print(f"against {label}; best of {rounds} alternated runs, 21 positions from a fresh table")
    for depth in DEPTHS:
        now, before = best[("current", depth)], best[("earlier", depth)]
        print(f"  depth {depth:2d}: now {now:.3f} s, before {before:.3f} s: {before / now:.2f} x")


if __name__ == "__main__":
    main()
