"""Budgets that hold and a package that loads at once: the time that
best_moves takes against its budget over whole games with a warm table, and
how long `import quadrel` takes against `import _quadrel`.

Under the commands' default memory limit and with none (the module's
default). The first game fills the table; the next ones are timed, move by
move, with the same seeds: their early depths come back from the table at once, which is
where a search used to start a deeper depth that ran far past its budget.
Prints the worst and the median ratio of time taken to budget, and the
import times (best of several fresh interpreters each, run in turn)."""

import argparse
import random
import statistics
import subprocess
import sys
import time

import quadrel
from quadrel.cli.options import DEFAULT_MEMORY


def game_times(budget, seed):
    """Seconds each best_moves call of one game took."""
    rng = random.Random(seed)
    game = quadrel.Game()
    taken = []
    while not game.is_over():
        started = time.perf_counter()
        choice = quadrel.best_moves(game.board, budget)
        taken.append(time.perf_counter() - started)
        game.push(rng.choice(choice.moves or game.legal_moves()))
    return taken


def import_seconds(module, rounds):
    """The best time of `python -c "import MODULE"` less that of an empty
    program, fresh interpreters in turn."""
    best = {module: float("inf"), "": float("inf")}
    for _ in range(rounds):
        for name in best:
            code = f"import {name}" if name else "pass"
            started = time.perf_counter()
            subprocess.run([sys.executable, "-c", code], check=True)
            best[name] = min(best[name], time.perf_counter() - started)
    return best[module] - best[""]


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--budget", type=float, default=0.2)
    parser.add_argument("--games", type=int, default=2)
    args = parser.parse_args()

    for limit in (DEFAULT_MEMORY, None):
        quadrel.start_fresh()
        quadrel.set_table_limit(limit)
        game_times(args.budget, 0)  # warms the table
        ratios = []
        for seed in range(args.games):
            ratios += [taken / args.budget for taken in game_times(args.budget, seed)]
        over = [ratio for ratio in ratios if ratio > 1 + 0.010 / args.budget]
        info = quadrel.table_info()
        print(
            f"best_moves({args.budget} s), {len(ratios)} moves with a warm table "
            f"({'no limit' if limit is None else f'limit {limit} MB'}, "
            f"{info.bytes / 2**20:.0f} MB at the end): time taken / budget worst "
            f"{max(ratios):.3f}, median {statistics.median(ratios):.3f}; "
            f"{len(over)} over the budget + 10 ms"
        )

    package = import_seconds("quadrel", 7)
    module = import_seconds("_quadrel", 7)
    print(
        f"import quadrel {package * 1000:.1f} ms, import _quadrel {module * 1000:.1f} ms "
        f"(beyond an empty interpreter's start)"
    )


if __name__ == "__main__":
    main()
