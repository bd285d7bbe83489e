"""Engines in processes of their own: how soon Engine.stop() answers, the
throughput of quadrel.analyse_many with 1 and 2 processes, what a task costs
on a Dask cluster against the process pool, and how long a cluster of 2
workers takes to start. Figures of one run; the machine is shared, so compare
the ratios."""

import argparse
import os
import statistics
import subprocess
import sys
import threading
import time

from bench import read_boards

import quadrel

HERE = os.path.dirname(os.path.abspath(__file__))


def stop_latency(positions, stops):
    """Seconds from stop() to the stopped search's answer, one endless search a
    stop, each stopped well inside a depth after its fourth."""
    latencies = []
    with quadrel.Engine() as engine:
        for board in positions[:stops]:
            latencies.append(one_stop(engine, board))
    return latencies


def one_stop(engine, board):
    fourth = threading.Event()

    def search():
        engine.search(board, 30, on_depth=lambda c: c.depth == 4 and fourth.set())

    thread = threading.Thread(target=search)
    thread.start()
    fourth.wait()
    time.sleep(0.05)
    started = time.perf_counter()
    engine.stop()
    latency = time.perf_counter() - started
    thread.join()
    return latency


def compute(items, depth):
    """The analyses of the items in this process, each from a fresh table."""
    for item in items:
        quadrel.start_fresh()
        quadrel.analyse(item, depth)


def machine_ceiling(depth):
    """What running two processes at once gives on this machine now: the
    seconds of the same plain work in one process alone, and in each of two
    at once (other work on the machine takes its share of the cores)."""
    command = [sys.executable, os.path.abspath(__file__), "--compute", str(depth)]

    def wall(count):
        started = time.perf_counter()
        children = [subprocess.Popen(command) for _ in range(count)]
        for child in children:
            child.wait()
        return time.perf_counter() - started

    return wall(1), wall(2)


def batch_seconds(items, depth, **where):
    """Seconds of a whole batch, from a fresh table; the pool or the
    connection starts inside."""
    quadrel.start_fresh()
    started = time.perf_counter()
    for _ in quadrel.analyse_many(items, depth, learn=False, **where):
        pass
    return time.perf_counter() - started


def per_task(items, depth, repeat, **where):
    """What one more task costs: the difference between a batch of the items
    repeated 2 * ``repeat`` times and one of ``repeat`` times, per task (what
    starting the pool or connecting costs cancels out)."""
    short = batch_seconds(items * repeat, depth, **where)
    long = batch_seconds(items * (2 * repeat), depth, **where)
    return (long - short) / (len(items) * repeat), short


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--positions", default=os.path.join(HERE, "positions.txt"))
    parser.add_argument("--depth", type=int, default=9, help="depth of the throughput batches")
    parser.add_argument("--repeat", type=int, default=2, help="alternated runs of each")
    parser.add_argument("--no-dask", action="store_true", help="skip the Dask figures")
    parser.add_argument("--compute", type=int, metavar="DEPTH", help=argparse.SUPPRESS)
    args = parser.parse_args()
    positions = read_boards(args.positions)
    if args.compute:
        compute(positions[:8], args.compute)
        return
    # Two processes can only be faster when two cores are free.
    print(
        "load average at the start (1, 5, 15 min): "
        + ", ".join(f"{load:.2f}" for load in os.getloadavg())
        + f"; {len(os.sched_getaffinity(0))} cores"
    )

    latencies = stop_latency(positions, 10)
    print(
        f"Engine.stop() until the stopped search answered, {len(latencies)} stops: median "
        f"{statistics.median(latencies) * 1000:.1f} ms, longest {max(latencies) * 1000:.1f} ms"
    )

    # The best of alternated runs, as other work on the machine slows some.
    runs = {1: [], 2: []}
    for _ in range(args.repeat):
        for jobs in runs:
            runs[jobs].append(batch_seconds(positions, args.depth, jobs=jobs))
    one, two = min(runs[1]), min(runs[2])
    print(
        f"analyse_many, {len(positions)} positions at depth {args.depth} (each from the same "
        f"AI data), best of {args.repeat}: 1 process {one:.2f} s ({len(positions) / one:.1f} "
        f"positions/s), 2 processes {two:.2f} s ({len(positions) / two:.1f} positions/s): "
        f"{one / two:.2f}x"
    )
    alone, together = machine_ceiling(args.depth)
    print(
        f"the machine now: the same plain work in 2 processes at once takes {together:.2f} s "
        f"against {alone:.2f} s in 1, so 2 processes can give at most {2 * alone / together:.2f}x;"
        f" analyse_many reached {one / two / (2 * alone / together):.0%} of that"
    )

    if args.no_dask:
        return
    try:
        import distributed
    except ImportError:
        print("Dask figures skipped: pip install 'quadrel[cluster]'")
        return
    started = time.perf_counter()
    with distributed.LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0", silence_logs=40
    ) as cluster:
        with distributed.Client(cluster) as client:
            client.wait_for_workers(2)
            start = time.perf_counter() - started
        print(
            f"a Dask cluster of 2 worker processes on this machine (LocalCluster) ready in "
            f"{start:.2f} s"
        )
        address = cluster.scheduler_address
        tiny = positions * 4  # depth 1: the task itself costs microseconds
        pool_task, pool_start = per_task(tiny, 1, 2, jobs=2)
        dask_task, dask_start = per_task(tiny, 1, 2, scheduler=address)
        print(
            f"a depth-1 task, 2 processes: process pool {pool_task * 1000:.2f} ms, Dask "
            f"{dask_task * 1000:.2f} ms ({dask_task / pool_task:.1f}x); a batch of "
            f"{len(tiny) * 2} such tasks, starting included: pool {pool_start:.2f} s, Dask "
            f"{dask_start:.2f} s"
        )
        on_dask = min(
            batch_seconds(positions, args.depth, scheduler=address) for _ in range(args.repeat)
        )
        print(
            f"the depth-{args.depth} batch on that cluster: {on_dask:.2f} s "
            f"({two / on_dask:.2f}x the 2-process pool's speed)"
        )
    sys.stdout.flush()


if __name__ == "__main__":
    main()
