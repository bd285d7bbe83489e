"""quadrel.analyse_many and `quadrel analyse`: many positions and games on a
process pool or a Dask cluster, each from the AI data as loaded at the start."""

import contextlib
import glob
import itertools
import json
import os
import queue
import signal
import socket
import subprocess
import sys
import tempfile
import textwrap
import threading
import time

import pytest

import quadrel
import reference
from helpers import MIDGAME, random_boards, random_game
from helpers import run_quadrel as run
from quadrel import cli
from quadrel._native import native
from quadrel.batch import heartbeats, pool, tasks
from quadrel.batch.reports import json_line
from quadrel.notation import position_text, side_name
from reference import parse_saved

distributed = pytest.importorskip("distributed")

QUADREL = [sys.executable, "-m", "quadrel"]
START = "...........................OX......XO..........................." + " X"
MIDGAME_LINES = str(MIDGAME)


def positions_text(seed, count, plies=(10, 40)):
    return [position_text(board) for board in random_boards(seed, count, plies)]


INPUT = "\n".join(
    [
        "# positions, a game with a pass and a short game",
        *positions_text(7, 5),
        random_game(2).record(),
        START,
        "f5 d6 c3 d3 c4",
        MIDGAME_LINES + "white",
    ]
)


def without_times(lines):
    return [
        {key: value for key, value in json.loads(line).items() if key != "seconds"}
        for line in lines
    ]


def load_snapshot(snapshot):
    """This process's AI data becomes exactly what the snapshot holds."""
    quadrel.start_fresh()
    quadrel.init(snapshot)


def table_image(path):
    """This process's AI data as a batch's snapshot: a table image at `path`."""
    native.save_image(os.fsencode(path))
    return str(path)


def analysed_in_process(items, snapshot, depth):
    """Each position analysed by quadrel.analyse after loading the snapshot."""

    def analysis(board):
        load_snapshot(snapshot)
        return quadrel.analyse(board, depth)

    made = []
    for index, item in enumerate(items):
        if isinstance(item, quadrel.PositionItem):
            result = analysis(item.board)
            made.append(quadrel.PositionReport(index, item, result, 0))
            continue
        moves = [quadrel.MoveReport.of(turn, analysis(turn.board)) for turn in item.turns()]
        made.append(quadrel.GameReport(index, item, moves, 0))
    return [json_line(report, report.index + 1, depth) for report in made]


@pytest.fixture(scope="module")
def cluster():
    with distributed.LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0"
    ) as local:
        yield local


@pytest.fixture(scope="module")
def snapshot(tmp_path_factory):
    """AI data that answers some positions from deeper entries."""
    tmp_path = tmp_path_factory.mktemp("snapshot")
    quadrel.start_fresh()
    for board in [MIDGAME, quadrel.Board()]:
        quadrel.search(board, 7)
    path = tmp_path / "snapshot.qdat"
    quadrel.save(path)
    return path


def run_batch(items, snapshot, depth, **where):
    load_snapshot(snapshot)
    return [
        json_line(report, report.index + 1, depth)
        for report in quadrel.analyse_many(items, depth, **where)
    ]


# ------------------------------------------------------------------ input ---


@pytest.mark.parametrize(
    "text, expected",
    [
        (START, [quadrel.Board()]),
        (START.replace(" X", " white"), [quadrel.Board(None, quadrel.WHITE)]),
        (START.replace(".", "-").replace("X", "x"), [quadrel.Board()]),
        (MIDGAME_LINES + "O\n\n" + START + "  # a comment", [MIDGAME, quadrel.Board()]),
        ("F5 d6\tc3  # moves, spaces and capitals", [("f5", "d6", "c3")]),
    ],
)
def test_positions_and_game_records_are_read(text, expected):
    items = quadrel.parse_items(text, "in.txt")
    read = [
        item.board
        if isinstance(item, quadrel.PositionItem)
        else tuple(quadrel.square_name(move) for move in item.moves)
        for item in items
    ]
    assert read == expected


@pytest.mark.parametrize(
    "text, problem",
    [
        ("f5d6c3d3c4\nf5d6c3d4", "in.txt line 2: game 2: move 4 (d4) is not legal for white"),
        (random_game(2).record() + "a1", "game 1: move 61 (a1) comes after the end of the game"),
        (START[:-2], "in.txt line 1: no side to move"),
        (START[:-1] + "Z", "the side to move is X or O"),
        (MIDGAME_LINES[:-10], "in.txt line 1: a board is 8 lines of 8 cells"),
        ("e4 and more", "in.txt line 1: neither a game record"),
    ],
)
def test_every_problem_in_the_input_is_one_line_naming_where(text, problem):
    with pytest.raises(quadrel.InputError) as raised:
        quadrel.parse_items(text + "\n" + START[:-2] + " O", "in.txt")
    assert problem in raised.value.problems[0] and len(raised.value.problems) == 1


def test_a_game_record_passes_where_the_side_to_move_has_no_move():
    game = random_game(2)
    record = quadrel.GameRecord.parse(game.record())
    turns = record.turns()
    assert [(t.player, t.move) for t in turns] == [(p, m) for p, m in game.moves if m is not None]
    passes = [n for n, (_, move) in enumerate(game.moves) if move is None]
    assert passes and [t.number for t in turns if t.after_pass] == [
        sum(move is not None for _, move in game.moves[:n]) + 1 for n in passes
    ]


@pytest.mark.parametrize("seed", [2, 1265])  # passes, two a move apart; a wipe-out at move 9
def test_a_game_s_analysis_passes_where_the_game_passes(fresh_ai_data, seed):
    record = quadrel.GameRecord.parse(random_game(seed).record())
    (report,) = quadrel.analyse_many([record], 2, jobs=1, learn=False)
    for move, turn in zip(report.moves, record.turns(), strict=True):
        values = reference.package_move_values(turn.board.rows(), turn.player, 2)
        best = (max if turn.player == quadrel.BLACK else min)(value for _, value, _ in values)
        value, finished = next((v, f) for m, v, f in values if m == turn.move)
        assert (move.value, move.finished, move.best_value) == (value, finished, best)
        assert sorted(move.best) == sorted(m for m, v, _ in values if v == best)
        assert move.loss >= 0 and (move.loss == 0) == (value == best)
    assert report.moves[-1].finished and len(report.moves) == (9 if seed == 1265 else 60)


def test_the_endgame_of_a_game_and_a_position_are_solved(fresh_ai_data):
    record = quadrel.GameRecord.parse(random_game(2).record())
    endgame = quadrel.PositionItem(record.turns()[-6].board)
    game, position = quadrel.analyse_many([record, endgame], 1, jobs=1, learn=False, exact=8)
    solved = [move for move in game.moves if move.exact is not None]
    assert solved and all(move.turn.board.empty_count() <= 8 for move in solved)
    assert len(solved) == sum(turn.board.empty_count() <= 8 for turn in record.turns())
    for move in solved:
        rows, player = move.turn.board.rows(), move.turn.player
        sign = 1 if player == quadrel.BLACK else -1
        scores = {m: sign * s for m, s in reference.solve_move_scores(rows, player)}
        assert move.exact.score == scores[move.turn.move]
        assert move.exact_loss == abs(move.exact.best_score - move.exact.score)
    assert game.exact_loss(quadrel.BLACK) + game.exact_loss(quadrel.WHITE) == sum(
        move.exact_loss for move in solved
    )
    assert position.exact == quadrel.solve(endgame.board, every_move=True)
    line = json.loads(json_line(game, 1, 1))
    assert [m["exact"]["loss"] for m in line["moves"] if m.get("exact")] == [
        move.exact_loss for move in solved
    ]


# ------------------------------------------------------- same everywhere ---


def test_the_output_is_the_same_whatever_runs_it(snapshot, cluster, monkeypatch):
    items = quadrel.parse_items(INPUT)
    expected = without_times(analysed_in_process(items, snapshot, 3))
    # Depth 3 is answered at once: the batch's own process runs it, unless
    # told to leave every task to the workers.
    assert without_times(run_batch(items, snapshot, 3, jobs=1)) == expected
    monkeypatch.setattr(tasks.RunHere, "run", lambda self, task: None)
    for where in ({"jobs": 1}, {"jobs": 2}, {"scheduler": cluster.scheduler_address}):
        assert without_times(run_batch(items, snapshot, 3, **where)) == expected, where
    # the game's line has its passes where they were played
    game = expected[5]["moves"]
    played = [(entry["player"], entry.get("move")) for entry in game]
    assert played == [
        (side_name(side), move and quadrel.square_name(move)) for side, move in random_game(2).moves
    ]
    assert all(
        entry["loss"] > 0 or entry["loss"] == 0 and entry["move"] in entry["best"]
        for entry in game
        if "pass" not in entry
    )


def test_quadrel_boards_are_positions_too(snapshot):
    boards = [MIDGAME, quadrel.Board()]
    as_items = [quadrel.PositionItem(board) for board in boards]
    assert without_times(run_batch(boards, snapshot, 2, jobs=1)) == without_times(
        run_batch(as_items, snapshot, 2, jobs=1)
    )


def test_what_the_tasks_learnt_is_merged_into_the_ai_data(snapshot, tmp_path):
    items = quadrel.parse_items(INPUT)[:3]
    before = parse_saved(snapshot.read_bytes())[4]
    run_batch(items, snapshot, 4, jobs=2)
    quadrel.save(tmp_path / "after.qdat")
    after = parse_saved((tmp_path / "after.qdat").read_bytes())[4]
    learnt = {}
    for item in items:  # what each task's table holds
        load_snapshot(snapshot)
        quadrel.analyse(item.board, 4)
        quadrel.save(tmp_path / "task.qdat")
        learnt.update(parse_saved((tmp_path / "task.qdat").read_bytes())[4])
    assert set(after) == set(learnt) > set(before)
    # an entry the data had is replaced only by a deeper one
    assert all(after[key][2] >= entry[2] for key, entry in before.items())


def test_what_the_batch_learnt_is_each_task_s_entries_merged_in_turn(
    snapshot, tmp_path, monkeypatch
):
    """Entry for entry, the AI data after a batch is the snapshot's entries
    with each task's merged in the order the tasks ended, by the rule (the
    deeper entry, at equal depth an exact one, otherwise the one there):
    positions of one game share many, at every depth."""
    items = [quadrel.GameRecord.parse(random_game(2).record())]
    monkeypatch.setattr(tasks.RunHere, "run", lambda self, task: None)  # all to the worker
    run_batch(items, snapshot, 4, jobs=1)  # one worker: the tasks end in turn
    after = saved_entries(tmp_path / "after.qdat")

    load_snapshot(snapshot)
    image = table_image(tmp_path / "snapshot.table")
    tasks._held, tasks._room = None, 0  # a worker's first task
    settings = tasks.Settings(4, None, True)
    files = []
    for number, turn in enumerate(items[0].turns()):
        result = tasks.analyse_task(tasks.Task((0, number), turn.board, settings), image)
        if result.learnt is not None:
            files.append(tmp_path / f"task-{number}.qdat")
            files[-1].write_bytes(result.learnt)
    quadrel.merge_files([snapshot, *files], tmp_path / "expected.qdat")
    assert after == parse_saved((tmp_path / "expected.qdat").read_bytes())[4]


def saved_entries(path):
    """The entries of the process's table, saved to ``path``."""
    quadrel.save(path)
    return parse_saved(path.read_bytes())[4]


@pytest.mark.parametrize("memory", [None, 1])
def test_tasks_in_one_process_each_start_from_the_snapshot(
    snapshot, tmp_path, fresh_ai_data, memory
):
    """A worker loads the snapshot once: after each task the table holds the
    snapshot again, entry for entry, and the task hands back the entries it
    changed, those the old way (a load per task, the whole table saved) left
    different from the snapshot. The analyses are those of that way too, also
    with a limit (1 MiB) the tasks fill."""
    boards = [MIDGAME, quadrel.Board(), *random_boards(5, 3, (20, 30))]
    settings = tasks.Settings(4, None, True, memory)
    learnt_dir = tmp_path / "learnt"
    learnt_dir.mkdir()
    tasks._held, tasks._room = None, 0  # a worker's first task
    quadrel.set_table_limit(memory)
    load_snapshot(snapshot)
    in_snapshot = saved_entries(tmp_path / "loaded.qdat")
    image = table_image(tmp_path / "snapshot.table")
    for number, board in enumerate(boards * 2):  # each position twice: no carry-over
        result = tasks.analyse_task(
            tasks.Task((number, 0), board, settings), image, str(learnt_dir)
        )
        assert saved_entries(tmp_path / "after.qdat") == in_snapshot
        assert quadrel.table_info().entries == len(in_snapshot)
        # A task that stored nothing new hands back no file.
        handed_back = parse_saved(open(result.learnt, "rb").read())[4] if result.learnt else {}

        quadrel.set_table_limit(memory)
        load_snapshot(snapshot)
        assert quadrel.analyse(board, 4) == result.analysis
        old_way = saved_entries(tmp_path / "old.qdat")
        changed = {key: e for key, e in old_way.items() if in_snapshot.get(key) != e}
        if memory is None:
            assert handed_back == changed
        else:  # what a task's own stores replaced is not handed back
            assert handed_back.items() <= changed.items()
        load_snapshot(snapshot)


WORKER_TABLE = """
import sys
import quadrel
from quadrel._native import native
from quadrel.batch import tasks
tasks._begin(sys.argv[1], float(sys.argv[2]))  # as a worker's first task
native.end_task(None)
quadrel.save(sys.argv[3])
info = quadrel.table_info()
print(info.entries, info.bytes, info.dropped)
"""


def test_a_worker_starts_from_the_batch_s_own_table_at_its_limit(tmp_path, fresh_ai_data):
    """Held to its limit, the batch's table holds entries that a load of its
    AI data would not all place again (a table filled store by store packs
    its pages tighter): a worker process starts from that table itself, the
    same entries in the same memory, so that what a task finds does not
    depend on the process it runs in."""
    memory = 1 / 4
    quadrel.set_table_limit(memory)
    for board in [MIDGAME, *random_boards(3, 3, (20, 30))]:
        quadrel.analyse(board, 6)
    info = quadrel.table_info()
    assert info.dropped > 0
    in_batch = saved_entries(tmp_path / "batch.qdat")
    with quadrel.Batch(4, jobs=1, memory=memory) as batch:
        worker = subprocess.run(
            [sys.executable, "-c", WORKER_TABLE, batch.snapshot, str(memory), tmp_path / "w.qdat"],
            capture_output=True,
            text=True,
            check=True,
        )
    assert worker.stdout.split() == [str(info.entries), str(info.bytes), str(info.dropped)]
    assert parse_saved((tmp_path / "w.qdat").read_bytes())[4] == in_batch


@pytest.mark.parametrize("learn", [True, False])
def test_what_the_table_answers_at_once_needs_no_worker(
    tmp_path, fresh_ai_data, monkeypatch, learn
):
    """With the answers in the AI data, the batch's own process answers every
    task (the workers get none), as the workers would, and its table is as it
    was afterwards; a task the table cannot answer at once goes to them."""
    items = quadrel.parse_items(INPUT)[:4]
    for item in items:
        quadrel.analyse(item.board, 4)
    answered = tmp_path / "answered.qdat"
    quadrel.save(answered)
    expected = without_times(analysed_in_process(items, answered, 4))

    sent = []
    real_submit = pool.ProcessPool.submit

    def counted_submit(self, task, snapshot, deliver):
        sent.append(task)
        return real_submit(self, task, snapshot, deliver)

    monkeypatch.setattr(pool.ProcessPool, "submit", counted_submit)
    load_snapshot(answered)
    with quadrel.Batch(4, jobs=2, learn=learn) as batch:
        lines = [json_line(r, r.index + 1, 4) for r in batch.run(items)]
        assert not batch.learnt_anything
    assert without_times(lines) == expected
    assert sent == []
    assert saved_entries(tmp_path / "after.qdat") == parse_saved(answered.read_bytes())[4]

    # Deeper, the table has no answer ready: the tasks go to the workers
    # (the two tried here first put back). The AI data ends as it does when
    # the workers run every task: what the tasks tried here stored before
    # they were put back is gone.
    deeper = without_times(run_batch(items, answered, 6, jobs=2, learn=learn))
    assert sent
    after = saved_entries(tmp_path / "after.qdat")
    monkeypatch.setattr(tasks.RunHere, "run", lambda self, task: None)
    assert without_times(run_batch(items, answered, 6, jobs=2, learn=learn)) == deeper
    assert saved_entries(tmp_path / "workers.qdat") == after
    if not learn:
        assert after == parse_saved(answered.read_bytes())[4]
    assert deeper == without_times(analysed_in_process(items, answered, 6))


def test_a_task_that_grew_the_table_leaves_it_to_be_loaded_again(tmp_path, fresh_ai_data):
    """The table grows in a task from a small table (which no note can undo):
    the end says so, and the next task loads the snapshot again, with room for
    its entries, and gives what a fresh load gives."""
    quadrel.start_fresh()
    native.begin_task()
    quadrel.analyse(MIDGAME, 6)
    end = native.end_task(str(tmp_path / "grown.qdat"))
    assert not end.restored and end.entries > 0
    assert parse_saved((tmp_path / "grown.qdat").read_bytes())[4] == saved_entries(
        tmp_path / "table.qdat"
    )

    quadrel.start_fresh()  # the smallest table, which any task outgrows
    empty = table_image(tmp_path / "empty.table")
    tasks._held, tasks._room = None, 0  # a worker's first tasks
    settings = tasks.Settings(6, None, False)
    first = tasks.analyse_task(tasks.Task((0, 0), MIDGAME, settings), empty)
    assert tasks._held is None and tasks._room > 0  # the table grew: loaded again next
    second = tasks.analyse_task(tasks.Task((1, 0), MIDGAME, settings), empty)
    assert tasks._held is not None  # room enough now: put back
    assert first.analysis == second.analysis
    assert quadrel.table_info().entries == 0


def test_without_dask_the_package_works_and_a_scheduler_is_one_clear_error(tmp_path):
    script = textwrap.dedent("""
        import sys
        sys.modules["distributed"] = sys.modules["dask"] = None   # as if not installed
        import quadrel
        from quadrel import cli
        items = quadrel.parse_items(sys.argv[1])
        if __name__ == "__main__":
            print(len(list(quadrel.analyse_many(items, 2, jobs=1))))
            sys.exit(cli.main(["analyse", "--depth", "2", "--scheduler", "tcp://127.0.0.1:1",
                               sys.argv[2]]))
    """)
    (tmp_path / "in.txt").write_text(START)
    result = subprocess.run(
        [sys.executable, "-c", script, START, str(tmp_path / "in.txt")],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert result.stdout == "1\n" and result.returncode == 2
    assert result.stderr.strip().splitlines() == [
        "quadrel analyse: a Dask scheduler needs Dask (distributed is not installed): "
        "pip install 'quadrel[cluster]'"
    ]


# -------------------------------------------------------- dying workers ---


def spawned_children(of=None):
    """The children of this process (or of the process ``of``) that
    multiprocessing's spawn started (pool workers, and the Dask cluster's
    processes)."""
    found = set()
    for pid in os.listdir("/proc"):
        try:
            with open(f"/proc/{pid}/stat") as stat:
                parent = int(stat.read().rsplit(")", 1)[1].split()[1])
            with open(f"/proc/{pid}/cmdline", "rb") as cmdline:
                command = cmdline.read()
        except (OSError, ValueError, IndexError):
            continue
        if parent == (of or os.getpid()) and b"spawn_main" in command:
            found.add(int(pid))
    return found


def kill_a_worker_after_the_first_report(reports, find_pid, ready=lambda pid: True):
    """The lines of the reports and the failures, a worker process killed
    as soon as the first report is in."""
    lines = []
    try:
        for report in reports:
            if not lines:
                pid = find_pid()
                while not ready(pid):
                    time.sleep(0.01)
                os.kill(pid, signal.SIGKILL)
            lines.append(json_line(report, report.index + 1, SLOW_DEPTH))
    except quadrel.AnalysisIncomplete as incomplete:
        return lines, incomplete.failures
    return lines, []


# Positions of the middle game that take a while at depth 9 (0.1 to 0.5 s), so
# that a worker is killed in the middle of one.
SLOW_ITEMS = positions_text(5, 10, plies=(12, 20))
SLOW_DEPTH = 9


@pytest.fixture(scope="module")
def slow_expected(snapshot):
    return analysed_in_process(quadrel.parse_items("\n".join(SLOW_ITEMS)), snapshot, SLOW_DEPTH)


@pytest.mark.parametrize("restarts", [pool.POOL_RESTARTS, 0])
def test_a_killed_pool_worker_is_retried_or_reported(
    snapshot, slow_expected, monkeypatch, restarts
):
    monkeypatch.setattr(pool, "POOL_RESTARTS", restarts)
    items = quadrel.parse_items("\n".join(SLOW_ITEMS))
    others = spawned_children()
    load_snapshot(snapshot)
    lines, failures = kill_a_worker_after_the_first_report(
        quadrel.analyse_many(items, SLOW_DEPTH, jobs=2), lambda: min(spawned_children() - others)
    )
    reported = {json.loads(line)["item"] - 1 for line in lines}
    failed = {failure.index for failure in failures}
    assert reported | failed == set(range(len(items))) and not reported & failed
    if restarts:
        assert without_times(lines) == without_times(slow_expected)
    else:
        assert failures and all("the worker processes died 1 times" in f.reason for f in failures)
        assert without_times(lines) == without_times(slow_expected[i] for i in sorted(reported))


def running(pid):
    """Whether the process runs (a zombie, dead but not waited for, does not)."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def test_a_pool_worker_that_stops_answering_is_replaced(snapshot, slow_expected, monkeypatch):
    """A SIGSTOPped worker held the batch for ever: it gave no sign of life,
    and nothing looked for one."""
    monkeypatch.setattr(heartbeats, "SILENT_SECONDS", 5.0)
    items = quadrel.parse_items("\n".join(SLOW_ITEMS))
    others = spawned_children()
    load_snapshot(snapshot)
    lines, stopped = [], None
    # Were the stopped worker waited for, the batch would go on once it is let go.
    let_go = threading.Timer(90, lambda: stopped and os.kill(stopped, signal.SIGCONT))
    try:
        for report in quadrel.analyse_many(items, SLOW_DEPTH, jobs=2):
            if stopped is None:
                stopped = min(spawned_children() - others)
                os.kill(stopped, signal.SIGSTOP)
                let_go.start()
            lines.append(json_line(report, report.index + 1, SLOW_DEPTH))
        assert not running(stopped), "the stopped worker was waited for, not replaced"
    finally:
        let_go.cancel()
        with contextlib.suppress(ProcessLookupError, TypeError):
            os.kill(stopped, signal.SIGCONT)
    assert without_times(lines) == without_times(slow_expected)


def test_the_workers_start_with_the_batch_and_end_with_it_even_unused(fresh_ai_data):
    """They start as the batch is entered, while its snapshot is written, and a
    batch left without a run ends them all the same."""
    others = spawned_children()
    with quadrel.Batch(1, jobs=2):
        assert len(wait_for_children(others, 2)) == 2
    assert spawned_children() - others == set()


def test_workers_started_ahead_are_the_ones_the_batch_takes(fresh_ai_data):
    others = spawned_children()
    pool.prestart(2)
    ahead = wait_for_children(others, 2)
    with quadrel.Batch(1, jobs=2) as batch:
        assert wait_for_children(others, 2) == ahead
        lines = [json_line(report, 1, 1) for report in batch.run([quadrel.Board()])]
    assert len(lines) == 1
    assert spawned_children() - others == set()


def test_a_worker_started_ahead_and_killed_before_the_run_is_replaced(fresh_ai_data):
    others = spawned_children()
    with quadrel.Batch(1, jobs=1) as batch:
        (worker,) = wait_for_children(others, 1)
        os.kill(worker, signal.SIGKILL)
        deadline = time.monotonic() + 60
        while worker in spawned_children() and time.monotonic() < deadline:
            time.sleep(0.05)
        time.sleep(0.5)  # the pool sees it gone
        reports = list(batch.run([quadrel.Board()]))
    assert [report.index for report in reports] == [0]


def wait_for_children(others, count):
    """The spawned children not among ``others`` once there are ``count``."""
    deadline = time.monotonic() + 60
    while len(spawned_children() - others) < count and time.monotonic() < deadline:
        time.sleep(0.05)
    return spawned_children() - others


def snapshot_directories():
    """The directories of snapshots that Dask workers keep, where they would be
    left behind in the temporary directory."""
    return set(glob.glob(os.path.join(tempfile.gettempdir(), "quadrel-snapshot-*")))


@contextlib.contextmanager
def cluster_of_two(config):
    """A Dask cluster of two worker processes of a thread each, its scheduler
    set up with ``config``: the cluster, a client, and the address and pid of
    one of its workers."""
    import dask

    with (
        dask.config.set(config),
        distributed.LocalCluster(
            n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0"
        ) as local,
        distributed.Client(local) as client,
    ):
        address, pid = sorted(client.run(os.getpid).items())[0]
        yield local, client, address, pid


@pytest.mark.parametrize("allowed_failures", [3, 0])
def test_a_killed_dask_worker_is_retried_or_reported(snapshot, slow_expected, allowed_failures):
    items = quadrel.parse_items("\n".join(SLOW_ITEMS))
    snapshots_before = snapshot_directories()
    config = {"distributed.scheduler.allowed-failures": allowed_failures}
    with cluster_of_two(config) as (local, client, address, pid):
        load_snapshot(snapshot)
        lines, failures = kill_a_worker_after_the_first_report(
            quadrel.analyse_many(items, SLOW_DEPTH, scheduler=local.scheduler_address),
            lambda: pid,
            lambda pid: bool(client.processing()[address]),
        )
    reported = {json.loads(line)["item"] - 1 for line in lines}
    failed = {failure.index for failure in failures}
    assert reported | failed == set(range(len(items))) and not reported & failed
    # The killed worker's copy of the snapshot went with its scratch directory.
    assert snapshot_directories() <= snapshots_before
    if allowed_failures:
        assert without_times(lines) == without_times(slow_expected)
    else:
        assert failures and all("died too often" in f.reason for f in failures)
        assert without_times(lines) == without_times(slow_expected[i] for i in sorted(reported))


def test_a_frozen_dask_worker_s_task_runs_elsewhere(snapshot, slow_expected):
    """The scheduler takes a worker that stops answering for dead (here after
    5 s without a heartbeat) and forgets the snapshot scattered to it with
    the tasks that need it: they were reported as not analysed."""
    items = quadrel.parse_items("\n".join(SLOW_ITEMS))
    with cluster_of_two({"distributed.scheduler.worker-ttl": "5s"}) as (
        local,
        client,
        address,
        pid,
    ):
        load_snapshot(snapshot)
        lines = []
        try:
            for report in quadrel.analyse_many(
                items, SLOW_DEPTH, scheduler=local.scheduler_address
            ):
                if not lines:
                    while not client.processing()[address]:
                        time.sleep(0.01)
                    os.kill(pid, signal.SIGSTOP)
                lines.append(json_line(report, report.index + 1, SLOW_DEPTH))
        finally:
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGCONT)
    assert without_times(lines) == without_times(slow_expected)


# ------------------------------------------------------- the command line ---


def test_the_command_gives_the_same_lines_on_a_pool_and_on_a_cluster(tmp_path, cluster):
    (tmp_path / "in.txt").write_text(INPUT)
    outputs = []
    for where in (["--jobs", "1"], ["--scheduler", cluster.scheduler_address]):
        result = run(["analyse", "in.txt", "--depth", "3"] + where, cwd=tmp_path)
        assert result.returncode == 0, result.stderr
        outputs.append(without_times(result.stdout.splitlines()))
    assert outputs[0] == outputs[1]
    assert [line["item"] for line in outputs[0]] == list(range(1, len(outputs[0]) + 1))
    assert outputs[0][0]["source"] == "in.txt:2"


def test_a_batch_starts_no_more_workers_than_it_has_positions(tmp_path, monkeypatch):
    (tmp_path / "one.txt").write_text(position_text(MIDGAME) + "\n")
    result = run(["analyse", "one.txt", "--depth", "3"], cwd=tmp_path)
    assert result.returncode == 0 and "on 1 process" in result.stderr, result.stderr
    monkeypatch.setattr(pool, "default_jobs", lambda: 16)
    assert [pool.jobs_for(None, n) for n in (0, 1, 5, 40)] == [1, 1, 5, 16]
    assert pool.jobs_for(3, 1) == 3  # as many as asked for


def test_resume_adds_only_what_the_output_lacks(tmp_path):
    (tmp_path / "in.txt").write_text(INPUT)
    full = run(["analyse", "in.txt", "--depth", "2", "-o", "full.jsonl"], cwd=tmp_path)
    assert full.returncode == 0, full.stderr
    lines = (tmp_path / "full.jsonl").read_text().splitlines(keepends=True)
    # a run killed while writing its third line
    (tmp_path / "part.jsonl").write_text("".join(lines[:2]) + lines[2][:40])
    resumed = run(
        ["analyse", "in.txt", "--depth", "2", "-o", "part.jsonl", "--resume"], cwd=tmp_path
    )
    assert resumed.returncode == 0, resumed.stderr
    assert "(2 already done)" in resumed.stderr
    assert without_times((tmp_path / "part.jsonl").read_text().splitlines()) == without_times(lines)

    again = run(["analyse", "in.txt", "--depth", "2", "-o", "part.jsonl"], cwd=tmp_path)
    assert again.returncode == 2 and "--resume continues it" in again.stderr
    deeper = run(
        ["analyse", "in.txt", "--depth", "3", "-o", "part.jsonl", "--resume"], cwd=tmp_path
    )
    assert (
        deeper.returncode == 2 and "analysed to depth 2, this run asks for depth 3" in deeper.stderr
    )


def test_the_items_are_taken_as_the_reports_go(fresh_ai_data):
    """The batch read and planned its whole input before any work: 18.5 KB a
    game record, and a generator that never ends was never done with."""
    taken = 0

    def positions():
        nonlocal taken
        for board in itertools.islice(itertools.cycle(random_boards(3, 50, (10, 40))), 5000):
            taken += 1
            yield board

    reports = quadrel.analyse_many(positions(), 1, jobs=1, learn=False)
    first = next(reports)
    assert first.index == 0 and 1 <= taken <= 1000  # a window's worth, no more
    reports.close()


def read_lines_into(stream, lines):
    """Puts each line of ``stream`` into the queue ``lines`` (None at its end)."""

    def read():
        for line in stream:
            lines.put(line)
        lines.put(None)

    threading.Thread(target=read, daemon=True).start()


def test_standard_input_is_analysed_as_it_comes_and_a_problem_ends_it(tmp_path):
    """Standard input was read to its end before any work: what a program
    writes as it goes (a game after another) gave nothing until it ended.
    A problem there now ends the reading, the items before it analysed."""
    child = subprocess.Popen(
        QUADREL + ["analyse", "--depth", "2", "--jobs", "1"],
        cwd=tmp_path,
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    lines = queue.Queue()
    read_lines_into(child.stdout, lines)
    child.stdin.write(START + "\n")
    child.stdin.flush()
    first = lines.get(timeout=120)  # while standard input is still open
    assert json.loads(first)["position"] == START
    child.stdin.write("f5d6\nnonsense\nf5d6c3\n")
    child.stdin.close()
    err = child.stderr.read()
    assert child.wait(timeout=120) == 1
    assert [json.loads(line)["item"] for line in iter(lines.get, None)] == [2]
    assert err.splitlines()[0] == (
        "quadrel analyse: <stdin> line 3: neither a game record (squares like f5d6c3) nor a "
        "position (64 cells and the side to move, or 8 lines of 8 cells); the input is not "
        "read further"
    )


def test_bad_input_is_one_line_a_problem_before_any_work(tmp_path):
    (tmp_path / "in.txt").write_text(f"{START}\nf5d6c3d4\nnonsense\n")
    result = run(["analyse", "in.txt", "-o", "out.jsonl"], cwd=tmp_path)
    assert result.returncode == 2 and result.stdout == ""
    assert result.stderr.splitlines() == [
        "quadrel analyse: in.txt line 2: game 1: move 4 (d4) is not legal for white",
        "quadrel analyse: in.txt line 3: neither a game record (squares like f5d6c3) nor a "
        "position (64 cells and the side to move, or 8 lines of 8 cells)",
    ]
    assert not (tmp_path / "out.jsonl").exists()


def interrupted_analysis(tmp_path, arguments, out):
    """Standard error of `quadrel analyse` stopped with Ctrl-C once its output
    file ``out`` holds two lines; it must exit with 130."""
    child = subprocess.Popen(
        QUADREL + ["analyse", *arguments, "-o", out.name],
        cwd=tmp_path,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    while not out.exists() or out.read_text().count("\n") < 2:
        assert child.poll() is None, child.communicate()
        time.sleep(0.01)
    child.send_signal(signal.SIGINT)
    _, err = child.communicate(timeout=120)
    assert child.returncode == 130, err
    return err


def test_the_command_learns_into_its_data_file_and_saves_when_stopped(tmp_path):
    # Two workers, and enough items that a fast machine with many cores is
    # still at work when the Ctrl-C comes.
    (tmp_path / "in.txt").write_text("\n".join(SLOW_ITEMS * 10))
    data = tmp_path / "ai.qdat"
    out = tmp_path / "out.jsonl"
    arguments = ["in.txt", "--depth", str(SLOW_DEPTH), "--data", "ai.qdat", "--jobs", "2"]
    err = interrupted_analysis(tmp_path, arguments, out)
    assert "--resume continues" in err and "Interrupted; AI data saved to ai.qdat" in err
    written = out.read_text().splitlines()
    assert 2 <= len(written) < len(SLOW_ITEMS) * 10 and all(json.loads(line) for line in written)
    assert parse_saved(data.read_bytes())[4]  # what the finished tasks learnt
    assert not processes_in(tmp_path)  # the workers were ended with it


def test_a_hang_up_of_the_whole_job_saves_what_was_learnt(tmp_path):
    # A terminal that closes hangs up every process of the job, as a shell
    # does: the command and its workers.
    (tmp_path / "in.txt").write_text("\n".join(SLOW_ITEMS * 10))
    out = tmp_path / "out.jsonl"
    child = subprocess.Popen(
        QUADREL
        + ["analyse", "in.txt", "--depth", str(SLOW_DEPTH), "--data", "ai.qdat", "--jobs", "2"]
        + ["-o", out.name],
        cwd=tmp_path,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        start_new_session=True,
    )
    while not out.exists() or out.read_text().count("\n") < 2:
        assert child.poll() is None, child.communicate()
        time.sleep(0.01)
    os.killpg(child.pid, signal.SIGHUP)
    _, err = child.communicate(timeout=120)
    assert child.returncode == 129, err
    assert "Hung up; AI data saved to ai.qdat" in err and "Traceback" not in err
    assert parse_saved((tmp_path / "ai.qdat").read_bytes())[4]
    assert not processes_in(tmp_path)


def busy_worker(of):
    """A worker process of the process ``of`` that is at work."""

    def cpu(pid):
        with open(f"/proc/{pid}/stat") as stat:
            return sum(map(int, stat.read().rsplit(")", 1)[1].split()[11:13]))

    while True:
        workers = spawned_children(of)
        before = {pid: cpu(pid) for pid in workers}
        time.sleep(0.2)
        for pid in workers:
            if cpu(pid) > before[pid]:
                return pid


def test_a_stop_keeps_the_items_done_after_one_still_running(tmp_path):
    """With a worker stopped in the middle of an item, Ctrl-C wrote only the
    items before it (1 of 50), the 48 done after it thrown away. Now they are
    written too, after the others, each line naming its item, and --resume
    adds the rest."""
    items = SLOW_ITEMS * 6
    (tmp_path / "in.txt").write_text("\n".join(items))
    out = tmp_path / "out.jsonl"
    command = QUADREL + ["analyse", "in.txt", "--depth", "7", "--jobs", "2"]
    child = subprocess.Popen(
        command + ["-o", "out.jsonl"], cwd=tmp_path, stderr=subprocess.PIPE, text=True
    )
    try:
        while not out.exists() or not out.read_text().count("\n"):
            assert child.poll() is None, child.communicate()
            time.sleep(0.05)
        stopped = busy_worker(child.pid)
        os.kill(stopped, signal.SIGSTOP)
        time.sleep(3)  # the other worker goes on with the items after its one
        child.send_signal(signal.SIGINT)
        err = child.communicate(timeout=120)[1]
    finally:
        child.kill()
        with contextlib.suppress(ProcessLookupError):
            os.kill(stopped, signal.SIGCONT)
    assert child.returncode == 130, err
    written = [json.loads(line)["item"] for line in out.read_text().splitlines()]
    first_missing = min(set(range(1, len(items) + 1)) - set(written))
    assert max(written) > first_missing, written  # not the items before the stopped one only
    assert "follow it out of order (each names its item)" in err

    resumed = subprocess.run(
        command + ["-o", "out.jsonl", "--resume"], cwd=tmp_path, capture_output=True, text=True
    )
    assert resumed.returncode == 0, resumed.stderr
    lines = out.read_text().splitlines()
    assert sorted(json.loads(line)["item"] for line in lines) == list(range(1, len(items) + 1))


def test_the_data_file_is_rewritten_only_when_the_analyses_learnt_something(tmp_path):
    (tmp_path / "in.txt").write_text("\n".join(SLOW_ITEMS[:2]))

    def analyse_at(depth):
        command = ["analyse", "in.txt", "--depth", str(depth), "--data", "ai.qdat"]
        done = subprocess.run(
            QUADREL + command + ["-o", "out.jsonl", "--overwrite"],
            cwd=tmp_path,
            capture_output=True,
            text=True,
        )
        assert done.returncode == 0, done.stderr
        return (tmp_path / "out.jsonl").read_text(), os.stat(tmp_path / "ai.qdat")

    learnt, first = analyse_at(4)
    known, second = analyse_at(4)  # every answer is in the file
    assert without_times(known.splitlines()) == without_times(learnt.splitlines())
    assert (second.st_ino, second.st_mtime_ns) == (first.st_ino, first.st_mtime_ns)

    # Nor when such a run is stopped.
    (tmp_path / "many.txt").write_text("\n".join(SLOW_ITEMS[:2] * 3000))
    arguments = ["many.txt", "--depth", "4", "--data", "ai.qdat"]
    err = interrupted_analysis(tmp_path, arguments, tmp_path / "many.jsonl")
    assert "Interrupted." in err and "saved" not in err
    stopped = os.stat(tmp_path / "ai.qdat")
    assert (stopped.st_ino, stopped.st_mtime_ns) == (first.st_ino, first.st_mtime_ns)

    _, deeper = analyse_at(5)
    assert deeper.st_ino != first.st_ino and deeper.st_size > first.st_size


def processes_in(directory):
    """The worker processes whose working directory is ``directory``, leaving
    out the dead: a zombie that nobody has waited for (an orphan's stays until
    the process that adopted it reaps it, which in a container may be never)
    and a process in the middle of its exit, whose memory, and with it its
    command line, is already gone."""
    found = []
    for pid in os.listdir("/proc"):
        try:
            cwd = os.readlink(f"/proc/{pid}/cwd")
            with open(f"/proc/{pid}/cmdline", "rb") as cmdline:
                command = cmdline.read()
            with open(f"/proc/{pid}/stat") as stat:
                state = stat.read().rsplit(")", 1)[1].split()[0]
        except (OSError, IndexError):
            continue
        exiting = not command
        if (
            cwd == str(directory)
            and b"resource_tracker" not in command
            and state != "Z"
            and not exiting
        ):
            found.append((pid, command))
    return found


def test_a_table_for_people_and_a_time_budget(tmp_path, capsys):
    game = random_game(2)
    (tmp_path / "in.txt").write_text(f"{START}\n{game.record()}\n")
    status = cli.main(
        ["analyse", str(tmp_path / "in.txt"), "--time", "0.05", "--jobs", "1", "--format", "table"]
    )
    out = capsys.readouterr().out
    assert status == 0
    assert out.startswith(f"1. {tmp_path / 'in.txt'}:1: black to move, depth ")
    assert "   best d3 c4 f5 e6 (" in out
    passer = side_name(next(side for side, move in game.moves if move is None))
    assert f"       {passer} passes\n" in out
    assert "   black lost " in out and "   white lost " in out
    lines = [line for line in out.splitlines() if line.startswith("   ") and ". " in line[:8]]
    assert len(lines) == len([move for _, move in game.moves if move is not None])


# -------------------------------------------------------- a lost cluster ---


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@pytest.fixture
def scheduler_and_worker():
    """A Dask scheduler and one worker, each a process of its own (so that
    the scheduler can be frozen or killed), at the address yielded."""
    address = f"tcp://127.0.0.1:{free_port()}"
    dask = [sys.executable, "-m", "dask"]
    quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
    scheduler = subprocess.Popen(
        dask
        + ["scheduler", "--host", "127.0.0.1", "--port", address.rsplit(":", 1)[1]]
        + ["--no-dashboard"],
        **quiet,
    )
    worker = subprocess.Popen(
        dask + ["worker", address, "--nthreads", "1", "--no-dashboard"], **quiet
    )
    try:
        with distributed.Client(address, timeout=60) as client:
            client.wait_for_workers(1, timeout=60)
        yield address, scheduler
    finally:
        for process in (worker, scheduler):
            process.kill()
            process.wait()


@pytest.mark.parametrize(
    "how, signum, status, said",
    [
        ("killed", signal.SIGKILL, 1, "quadrel analyse: lost the Dask scheduler at "),
        ("frozen", signal.SIGSTOP, 130, "Interrupted; AI data saved to ai.qdat."),
    ],
)
def test_a_lost_scheduler_is_one_line_and_the_work_done_is_kept(
    tmp_path, scheduler_and_worker, how, signum, status, said
):
    address, scheduler = scheduler_and_worker
    (tmp_path / "in.txt").write_text("\n".join(SLOW_ITEMS * 4))
    command = ["analyse", "in.txt", "--depth", str(SLOW_DEPTH), "--scheduler", address]
    out = tmp_path / "out.jsonl"
    with subprocess.Popen(
        QUADREL + command + ["-o", "out.jsonl", "--data", "ai.qdat"],
        cwd=tmp_path,
        stderr=subprocess.PIPE,
        text=True,
    ) as child:
        while not out.exists() or not out.read_text().count("\n"):
            assert child.poll() is None, child.communicate()
            time.sleep(0.05)
        os.kill(scheduler.pid, signum)
        if how == "frozen":  # nothing more comes; the user presses Ctrl-C
            time.sleep(1)
            child.send_signal(signal.SIGINT)
        try:
            err = child.communicate(timeout=120)[1]
        except subprocess.TimeoutExpired:
            child.kill()
            pytest.fail(f"quadrel analyse hung after its scheduler was {how}")
    assert child.returncode == status, err
    lines = [line for line in err.splitlines() if line]
    assert sum(line.startswith(said) for line in lines) == 1 and "Traceback" not in err
    assert len(lines) <= 4, err  # what happened, once; the counts; the save
    assert out.read_text().count("\n") >= 1 and (tmp_path / "ai.qdat").exists()


EARLIER_LINE = json.dumps({"item": 1, "position": START, "requested_depth": 1}) + "\n"


@pytest.mark.parametrize(
    "how, before",
    [
        ([], None),  # no OUT yet: none is made
        (["--overwrite"], "what an earlier run wrote\n"),
        (["--resume"], EARLIER_LINE + EARLIER_LINE + '{"item": 2, "posi'),
    ],
    ids=["new", "overwrite", "resume"],
)
def test_a_run_that_cannot_start_leaves_its_output_as_it_was(
    tmp_path, capsys, monkeypatch, how, before
):
    """An unreachable scheduler emptied an OUT given with --overwrite (and left
    an empty one otherwise), though exit status 2 says nothing was done."""
    from quadrel.batch import cluster

    monkeypatch.setattr(cluster, "CONNECT_SECONDS", 1.0)
    (tmp_path / "in.txt").write_text(f"{START}\nf5d6\n")
    out = tmp_path / "out.jsonl"
    if before is not None:
        out.write_text(before)
    address = f"tcp://127.0.0.1:{free_port()}"  # nothing listens there
    command = ["analyse", str(tmp_path / "in.txt"), "--depth", "1", "--scheduler", address]
    status = cli.main([*command, "-o", str(out), *how])
    assert status == 2
    assert f"cannot reach the Dask scheduler at {address}" in capsys.readouterr().err
    assert (out.read_text() if out.exists() else None) == before


def test_what_is_no_scheduler_address_is_one_line_at_once():
    result = run(["analyse", "--depth", "1", "--scheduler", "nonsense"], stdin="f5d6\n", timeout=60)
    assert result.returncode == 2 and result.stderr.count("\n") == 1
    assert "is not the address of a Dask scheduler" in result.stderr


# --------------------------------------------------- no room, killed ---


def test_a_full_output_disk_is_one_line_and_what_was_learnt_is_saved(tmp_path, small_disk):
    (tmp_path / "in.txt").write_text("\n".join([random_game(3).record()] * 12))
    (small_disk / "filler").write_bytes(b"x" * (small_disk_free(small_disk) - 3000))
    result = run(
        ["analyse", "in.txt", "--depth", "2", "--jobs", "1", "--data", "ai.qdat"]
        + ["-o", str(small_disk / "out.jsonl")],
        cwd=tmp_path,
    )
    assert result.returncode == 1, result.stderr
    assert "Traceback" not in result.stderr
    (said,) = [line for line in result.stderr.splitlines() if "cannot write" in line]
    assert "No space left on device" in said and "(--resume continues)" in said
    assert parse_saved((tmp_path / "ai.qdat").read_bytes())[4]  # what the tasks learnt


def small_disk_free(path):
    stats = os.statvfs(path)
    return stats.f_bavail * stats.f_frsize


def test_a_full_temporary_directory_loses_no_analysis(tmp_path, small_disk):
    # Deep enough that what a task learns does not fit in the small disk.
    (tmp_path / "in.txt").write_text("\n".join(SLOW_ITEMS))
    result = run(
        ["analyse", "in.txt", "--depth", "8", "--jobs", "1", "--data", "ai.qdat"]
        + ["-o", "out.jsonl"],
        cwd=tmp_path,
        env={**os.environ, "TMPDIR": str(small_disk)},
    )
    assert result.returncode == 3, result.stderr
    assert "what the analyses learnt could not be kept" in result.stderr
    assert "Traceback" not in result.stderr
    assert len((tmp_path / "out.jsonl").read_text().splitlines()) == len(SLOW_ITEMS)


def test_a_temporary_directory_without_room_for_the_snapshot_is_one_line(tmp_path, small_disk):
    """The snapshot of AI data larger than the temporary directory's room
    ended the command with a traceback."""
    quadrel.start_fresh()
    quadrel.search(MIDGAME, 8)  # a table of about a megabyte
    quadrel.save(tmp_path / "ai.qdat")
    (tmp_path / "in.txt").write_text(START + "\n")
    result = run(
        ["analyse", "in.txt", "--depth", "1", "--data", "ai.qdat", "-o", "out.jsonl"],
        cwd=tmp_path,
        env={**os.environ, "TMPDIR": str(small_disk)},
    )
    assert (result.returncode, result.stdout) == (2, "")
    assert result.stderr.splitlines() == [
        f"quadrel analyse: cannot write the batch's snapshot of the AI data in {small_disk}: "
        "No space left on device (TMPDIR names another temporary directory)"
    ]
    assert not (tmp_path / "out.jsonl").exists()


@pytest.mark.parametrize("output", ["stdout", "fifo"])
def test_a_reader_that_goes_away_is_said_without_advice_to_resume(tmp_path, output):
    """The reader of standard output (or of OUT, a pipe) went away, and the
    command advised --resume, which continues a file only."""
    (tmp_path / "in.txt").write_text("\n".join(SLOW_ITEMS * 4))
    command = QUADREL + ["analyse", "in.txt", "--depth", "6", "--jobs", "1", "--data", "ai.qdat"]
    reader = None
    if output == "fifo":
        os.mkfifo(tmp_path / "out")
        command += ["-o", "out", "--overwrite"]
        # Open before the command, which refuses a pipe that no one reads.
        reader = os.fdopen(os.open(tmp_path / "out", os.O_RDONLY | os.O_NONBLOCK), "rb")
    child = subprocess.Popen(command, cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    with reader or child.stdout as lines:
        while not lines.readline():  # one line, then the reader goes
            assert child.poll() is None, child.communicate()
            time.sleep(0.05)
    child.stdout.close()
    err = child.communicate(timeout=120)[1].decode()
    assert child.returncode == 141, err
    (said,) = [line for line in err.splitlines() if "went away" in line]
    where = "out" if output == "fifo" else "the output"
    assert said.startswith(f"quadrel analyse: the reader of {where} went away; ")
    assert "--resume" not in err and "Traceback" not in err
    assert parse_saved((tmp_path / "ai.qdat").read_bytes())[4]  # what was learnt is kept


def test_a_killed_batch_leaves_no_worker_and_its_folder_goes_with_the_next(tmp_path, monkeypatch):
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    (tmp_path / "in.txt").write_text("\n".join(SLOW_ITEMS * 3))
    out = tmp_path / "out.jsonl"
    child = subprocess.Popen(
        QUADREL + ["analyse", "in.txt", "--depth", str(SLOW_DEPTH), "--jobs", "2", "-o", str(out)],
        cwd=tmp_path,
        env={**os.environ, "TMPDIR": str(scratch)},
        stderr=subprocess.DEVNULL,
    )
    try:
        while not out.exists() or not out.read_text().count("\n"):
            assert child.poll() is None
            time.sleep(0.05)
        child.kill()
    finally:
        child.kill()
        child.wait()
    waited = 0.0
    while (left_running := processes_in(tmp_path)) and waited < 60:
        time.sleep(0.2)
        waited += 0.2
    assert not left_running, "the workers outlived the batch"
    (left,) = os.listdir(scratch)
    assert left.startswith(f"quadrel-batch-{child.pid}-")
    monkeypatch.setattr(tempfile, "tempdir", str(scratch))
    list(quadrel.analyse_many([quadrel.Board()], 1, jobs=1, learn=False))
    assert os.listdir(scratch) == []


def test_a_script_without_the_main_guard_is_told_why_its_workers_fail(tmp_path):
    script = tmp_path / "unguarded.py"
    script.write_text(
        "import quadrel\n"
        "# Far too deep for the batch's own process, which answers only what\n"
        "# takes it a few milliseconds: the task goes to a worker.\n"
        "for report in quadrel.analyse_many([quadrel.Board()], 20, jobs=1, learn=False):\n"
        "    print(report.index)\n"
    )
    result = subprocess.run(
        [sys.executable, str(script)], capture_output=True, text=True, cwd=tmp_path, timeout=300
    )
    assert result.returncode == 1
    assert 'must do so under `if __name__ == "__main__":`' in result.stderr.splitlines()[-1]
