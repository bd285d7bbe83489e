"""quadrel.Engine and quadrel.AsyncEngine: the engine in a process of its own."""

import asyncio
import os
import signal
import threading
import time

import pytest

import quadrel
from helpers import MIDGAME, file_with_value_after_d3, random_boards
from reference import parse_saved

ENDLESS = 30  # deeper than any test waits for: only a stop ends such a search


@pytest.fixture
def engine():
    with quadrel.Engine() as running:
        yield running


def test_the_caller_runs_on_while_the_engine_searches_and_stop_gives_the_deepest_depth(engine):
    # The thread can tick, and then stop the search, only if the caller's
    # process keeps running while the engine searches: an endless search
    # ends only by that stop.
    ticks, stopped = [], []

    def ticker():
        while len(ticks) < 20:
            ticks.append(time.perf_counter())
            time.sleep(0.01)
        stopped.append(engine.stop())

    depths = []
    thread = threading.Thread(target=ticker)
    thread.start()
    answer = engine.search(MIDGAME, ENDLESS, on_depth=depths.append)
    thread.join()
    assert len(ticks) == 20
    assert [choice.depth for choice in depths] == list(range(1, len(depths) + 1))
    assert answer == stopped[0] == depths[-1] and answer.depth < ENDLESS
    # the engine is ready for the next call at once
    assert engine.search(quadrel.Board(), 1).depth == 1
    assert engine.stop() is None  # nothing runs


@pytest.mark.parametrize(
    "call",
    [
        lambda target, board: target.search(board, 6, **depth_kw(target)),
        lambda target, board: target.analyse(board, 5, **depth_kw(target)),
    ],
)
def test_answers_equal_the_same_calls_in_process(tmp_path, call):
    """The engine process searches depth after depth (as the package does with
    on_depth), from the same AI data: the answers are the same."""
    data = tmp_path / "ai.qdat"
    quadrel.start_fresh()
    quadrel.search(MIDGAME, 7, player=quadrel.BLACK)  # a table that answers some positions
    quadrel.save(data)
    positions = random_boards(1, 4) + [MIDGAME]
    with quadrel.Engine(data, save_on_close=False) as engine:
        in_engine = [call(engine, board) for board in positions]
    quadrel.start_fresh()  # and then exactly what the engine process loaded
    quadrel.init(data)
    in_process = [call(quadrel, board) for board in positions]
    assert in_engine == in_process


def depth_kw(target):
    # In-process calls deepen when given on_depth; the engine always does.
    return {"on_depth": lambda result: None} if target is quadrel else {}


def stopped_then_killed(engine):
    os.kill(engine.pid, signal.SIGSTOP)  # it answers nothing any more
    engine.kill()


@pytest.mark.parametrize(
    "signum, when, end",
    [
        (signal.SIGKILL, "searching", None),
        (signal.SIGTERM, "idle", None),
        (signal.SIGKILL, "searching", stopped_then_killed),
    ],
)
def test_a_dead_engine_process_raises_in_the_caller_and_never_hangs(signum, when, end):
    engine = quadrel.Engine()
    name = signal.Signals(signum).name

    def kill(_=None):
        if end is not None:
            end(engine)
        else:
            os.kill(engine.pid, signum)

    if when == "searching":
        with pytest.raises(quadrel.EngineCrashed, match=f"killed by signal {signum} .{name}."):
            engine.search(MIDGAME, ENDLESS, on_depth=kill)
    else:
        kill()
    for call in (lambda: engine.search(MIDGAME, 1), engine.table_info):
        with pytest.raises(quadrel.EngineCrashed, match="ended unexpectedly"):
            call()
    assert engine.stop() is None
    engine.close()  # nothing left to save or to end
    engine.close()


def test_an_exception_in_the_caller_stops_the_engine_search_and_a_stray_sigint_does_not(engine):
    def interrupt(choice):
        if choice.depth == 3:
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        engine.search(MIDGAME, ENDLESS, on_depth=interrupt)
    # stopped, or this would wait for the endless search
    assert engine.search(MIDGAME, 2).depth == 2

    # Ctrl-C in a terminal reaches every process of the group: the engine
    # process goes on with what it was asked.
    def stray_sigint(choice):
        if choice.depth == 2:
            os.kill(engine.pid, signal.SIGINT)

    assert engine.search(MIDGAME, 5, on_depth=stray_sigint).depth == 5


def test_errors_in_the_engine_process_reach_the_caller(engine):
    with pytest.raises(ValueError, match="player must be 1") as raised:
        engine.search(MIDGAME, 2, player=3)
    assert any("in the engine process" in note for note in raised.value.__notes__)
    with pytest.raises(quadrel.EngineError, match="no data file"):
        engine.save()
    assert engine.search(MIDGAME, 2).depth == 2
    within = engine.best_moves(MIDGAME, 0.1)
    assert within.depth >= 1 and set(within.moves) <= set(MIDGAME.legal_moves())


def test_a_stop_before_the_first_depth_is_no_answer(engine):
    started = threading.Event()

    def stop_soon():
        started.wait()
        while engine.stop() is None and not answered:
            time.sleep(0.001)

    answered = []
    thread = threading.Thread(target=stop_soon)
    thread.start()
    started.set()
    try:
        answered.append(engine.call(time.sleep, 60))
    except quadrel.SearchStopped:
        answered.append("stopped")
    except BaseException as error:  # the stopping thread must end whatever happened
        answered.append(error)
    thread.join()
    assert answered == ["stopped"]


@pytest.mark.parametrize(
    "close, saved",
    [
        (lambda engine: engine.close(), True),
        (lambda engine: engine.__exit__(None, None, None), True),
        (lambda engine: engine.close(save=False), False),
    ],
)
def test_close_saves_to_the_data_file_unless_told_not_to(tmp_path, close, saved):
    data = tmp_path / "ai.qdat"
    engine = quadrel.Engine(data)
    assert data.exists() and not parse_saved(data.read_bytes())[4]  # created at the start
    engine.search(MIDGAME, 4)
    entries = engine.table_info().entries
    close(engine)
    assert len(parse_saved(data.read_bytes())[4]) == (entries if saved else 0)
    with pytest.raises(quadrel.EngineError, match="closed"):
        engine.search(MIDGAME, 1)


def test_a_data_file_that_cannot_serve_is_refused_in_the_caller(tmp_path):
    notes = tmp_path / "notes.txt"
    notes.write_text("my notes\n")
    with pytest.raises(quadrel.DataFileError, match="not an AI data file"):
        quadrel.Engine(notes)
    assert notes.read_text() == "my notes\n"


def test_what_loading_the_data_file_warned_of_is_a_warning_in_the_caller(tmp_path):
    data = file_with_value_after_d3(tmp_path / "ai.qdat", float("nan"))
    with pytest.warns(RuntimeWarning, match="1 entry whose value is not a finite number"):
        engine = quadrel.Engine(data, save_on_close=False)
    with engine:
        start = quadrel.Board()
        assert engine.search(start, 3).moves == start.legal_moves()


def test_the_engine_process_holds_its_table_to_the_memory_limit():
    with quadrel.Engine(memory=0.25, save_on_close=False) as engine:
        engine.search(MIDGAME, 6)
        info = engine.table_info()
    assert info.limit == 2**18 and 0 < info.bytes <= 2**18
    assert quadrel.table_info().limit is None  # the caller's own table is not limited
    with pytest.raises(ValueError, match="megabytes"):
        quadrel.Engine(memory=0)


def test_save_merges_with_what_another_process_saved(tmp_path):
    data = tmp_path / "ai.qdat"
    with quadrel.Engine(data) as first, quadrel.Engine(data) as second:
        first.search(MIDGAME, 4)
        second.search(quadrel.Board(), 4)  # no position in common
        learnt = first.table_info().entries, second.table_info().entries
        first.save()
        report = second.save()
        assert report.merged and report.added == learnt[0]
    assert len(parse_saved(data.read_bytes())[4]) == sum(learnt)


def test_the_async_engine_keeps_the_loop_running_and_cancelling_stops_the_search(fresh_ai_data):
    async def scenario():
        loop_thread = threading.get_ident()
        async with quadrel.AsyncEngine() as engine:
            depths = []
            search = asyncio.create_task(
                engine.search(
                    MIDGAME,
                    ENDLESS,
                    on_depth=lambda choice: depths.append((choice.depth, threading.get_ident())),
                )
            )
            for _ in range(20):  # the loop runs on while the engine searches
                await asyncio.sleep(0.01)
            search.cancel()
            with pytest.raises(asyncio.CancelledError):
                await search
            assert depths and all(thread == loop_thread for _, thread in depths)
            # stopped, or this would wait for the endless search
            answer = await engine.analyse(quadrel.Board(), 2)

            third_depth = asyncio.Event()
            search = asyncio.create_task(
                engine.search(
                    MIDGAME,
                    ENDLESS,
                    on_depth=lambda choice: choice.depth == 3 and third_depth.set(),
                )
            )
            await third_depth.wait()
            stopped = await engine.stop()
            assert await search == stopped and stopped.depth < ENDLESS
            return answer

    answer = asyncio.run(scenario())
    quadrel.start_fresh()
    assert answer == quadrel.analyse(quadrel.Board(), 2, on_depth=lambda a: None)
