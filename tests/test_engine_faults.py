"""quadrel.Engine and quadrel.AsyncEngine when things go wrong around them:
stops racing each other and the call they stop, signals landing at the
wrong moment, a socket that says something else than an answer, a stopped
or orphaned engine process. Nothing may hang: every wait here has a
timeout, and a test that fails kills the engine process so that nothing
waits for it afterwards."""

import asyncio
import contextlib
import os
import pickle
import select
import signal
import socket
import struct
import subprocess
import sys
import threading
from multiprocessing.connection import Connection

import pytest

import quadrel
from helpers import MIDGAME, child_env
from quadrel.engine.child import _Child
from reference import parse_saved

ENDLESS = 30  # deeper than any test waits for: only a stop ends such a search
WAIT = 60  # seconds; far beyond what any of these steps takes


def sigint_blocked(pid):
    """Whether the main thread of process ``pid`` blocks SIGINT."""
    with open(f"/proc/{pid}/status") as status:
        mask = next(int(line.split()[1], 16) for line in status if line.startswith("SigBlk:"))
    return bool(mask >> (signal.SIGINT - 1) & 1)


@contextlib.contextmanager
def killed_if_stuck(engine):
    """Kills the engine process when the block fails, so that no waiting call
    or close() hangs the test run."""
    try:
        yield
    except BaseException:
        with contextlib.suppress(ProcessLookupError):
            os.kill(engine.pid, signal.SIGKILL)
        raise


def in_thread(function, *args):
    """Starts ``function(*args)`` in a daemon thread; returns the thread and
    a list that gets its result (or the exception it raised)."""
    outcome = []

    def run():
        try:
            outcome.append(function(*args))
        except BaseException as error:  # handed to the test
            outcome.append(error)

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return thread, outcome


def finished(thread):
    thread.join(WAIT)
    return not thread.is_alive()


def endless_search(engine):
    """Starts an endless search in a thread, and returns once it has finished
    its second depth: the thread and its outcome."""
    deep = threading.Event()
    started = in_thread(
        lambda: engine.search(MIDGAME, ENDLESS, on_depth=lambda c: c.depth >= 2 and deep.set())
    )
    assert deep.wait(WAIT), "the search never finished its second depth"
    return started


# ---------------------------------------------------------- signal masks ---


@pytest.fixture
def handler_raising_just_after_a_block(monkeypatch):
    """A signal that came just before a block of signals is handled as soon as
    the call that blocks returns: its handler raises right there, after the
    mask has changed."""
    real = signal.pthread_sigmask
    fired = []

    def pthread_sigmask(how, mask):
        previous = real(how, mask)
        if how == signal.SIG_BLOCK and set(mask) and not fired:
            fired.append(set(mask))
            raise KeyboardInterrupt
        return previous

    before = real(signal.SIG_BLOCK, ())
    assert not before & {signal.SIGINT, signal.SIGTERM}
    monkeypatch.setattr(signal, "pthread_sigmask", pthread_sigmask)
    yield fired
    real(signal.SIG_SETMASK, before)  # for the tests that follow, whatever this one left


@pytest.fixture
def engine_side():
    """The engine process's side of a socket pair, in the middle of call 1,
    and the parent's end."""
    ours, theirs = socket.socketpair()
    child = _Child(Connection(theirs.detach()))
    child.running, child.interruptible = 1, True
    parent = Connection(ours.detach())
    yield child, parent
    child.conn.close()
    parent.close()


def save_a_store(tmp_path, child, parent):
    store = quadrel.DataStore(tmp_path / "ai.qdat")
    store.open()
    store.save()


def send_a_depth(tmp_path, child, parent):
    child.send(("depth", 1, None))


def look_for_a_stop(tmp_path, child, parent):
    parent.send(("stop", 1))
    child.stop_waiting()


@pytest.mark.parametrize("work", [save_a_store, send_a_depth, look_for_a_stop])
def test_a_signal_handled_as_the_block_begins_leaves_the_mask_as_it_was(
    tmp_path, fresh_ai_data, engine_side, handler_raising_just_after_a_block, work
):
    """Where a save or the engine process holds signals back, a handler that
    raises the moment they are blocked must not leave them blocked: SIGINT
    blocked in the engine process makes every later stop wait for the
    search to end, and SIGINT and SIGTERM blocked in a program that saves
    leave it deaf to Ctrl-C."""
    before = signal.pthread_sigmask(signal.SIG_BLOCK, ())
    with pytest.raises(KeyboardInterrupt):
        work(tmp_path, *engine_side)
    assert handler_raising_just_after_a_block, "nothing was blocked"
    assert signal.pthread_sigmask(signal.SIG_BLOCK, ()) == before


# ------------------------------------------------------------------ stops ---


def stop_with_the_others(engine, at_once):
    at_once.wait()
    return engine.stop()


def test_stops_from_many_threads_at_once_leave_sigint_to_the_engine():
    """Several threads stop one search at the same moment: each stop returns,
    and the engine process still takes SIGINT, so that the next stop ends the
    next search at once instead of waiting for it to finish."""
    with quadrel.Engine() as engine, killed_if_stuck(engine):
        for _ in range(3):
            search, _ = endless_search(engine)
            at_once = threading.Barrier(8)
            stops = [in_thread(stop_with_the_others, engine, at_once) for _ in range(8)]
            assert all(finished(thread) for thread, _ in stops), "a stop never returned"
            assert finished(search), "the stopped search never returned"
            assert not sigint_blocked(engine.pid), "SIGINT stays blocked in the engine process"
        search, outcome = endless_search(engine)
        stop = in_thread(engine.stop)[0]
        assert finished(stop) and finished(search)
        assert outcome[0].depth < ENDLESS


def test_an_engine_started_where_sigint_is_blocked_can_still_be_stopped():
    """A process inherits the signal mask of the thread that starts it."""

    def start_with_sigint_blocked():
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})  # in this thread only
        return quadrel.Engine()

    starting, started = in_thread(start_with_sigint_blocked)
    assert finished(starting)
    with started[0] as engine, killed_if_stuck(engine):
        search, outcome = endless_search(engine)
        stop = in_thread(engine.stop)[0]
        assert finished(stop), "the stop never returned"
        assert finished(search) and outcome[0].depth < ENDLESS


def test_cancelling_an_async_search_just_after_it_starts_stops_it():
    """The task is cancelled before the thread that makes the call has sent
    it: the call must not go on searching after the cancellation."""

    async def cancel_at_once(engine):
        for _ in range(10):
            search = asyncio.create_task(engine.search(MIDGAME, ENDLESS))
            await asyncio.sleep(0)  # the task starts; its thread may not have
            search.cancel()
            with pytest.raises(asyncio.CancelledError):
                await search
        # every search was stopped, or this waits behind an endless one
        return await asyncio.wait_for(engine.search(quadrel.Board(), 1), WAIT)

    async def scenario():
        async with quadrel.AsyncEngine() as engine:
            return await cancel_at_once(engine)

    assert asyncio.run(scenario()).depth == 1


# ------------------------------------------------------------- the socket ---


def write_on_the_engine_socket(data):
    """Run in the engine process by Engine.call: writes ``data`` on its socket
    (its descriptor is the engine process's first argument) before the call's
    own answer."""
    os.write(int(sys.argv[1]), data)


def framed(message):
    """``message`` as the engine process's socket carries it."""
    data = pickle.dumps(message)
    return struct.pack("!i", len(data)) + data


@pytest.mark.parametrize(
    "data, problem",
    [
        (struct.pack("!i", 2**31 - 1), "sent a message that cannot be read (bad message length)"),
        (struct.pack("!iQ", -1, 2**40), "sent a message that cannot be read (bad message length)"),
        (struct.pack("!i", 3) + b"\xff\xfe\xfd", "sent a message that cannot be read"),
        (framed(("error", 1000, ValueError("meant for another call"))), "answered call 1000 "),
        (framed(("done", 2)), "sent ('done', 2), which is not an answer"),
        (framed(("error", 2, "no exception")), "sent 'no exception' as an error"),
    ],
    ids=["2GB-length", "8-byte-length", "not-a-pickle", "other-call", "short", "not-an-error"],
)
def test_what_is_not_an_answer_of_the_call_ends_the_engine_with_one_line(data, problem):
    """A length header no answer has would leave the caller waiting for ever
    for its bytes; an answer of another call would be taken for this one's.
    The call raises EngineCrashed saying what came, at once, and the engine
    process is ended: nothing it sends afterwards can be trusted."""
    engine = quadrel.Engine()
    with killed_if_stuck(engine):
        # The engine's opening was call 1: this is call 2.
        calling, outcome = in_thread(engine.call, write_on_the_engine_socket, data)
        assert finished(calling), "the call never returned"
        assert isinstance(outcome[0], quadrel.EngineCrashed), outcome
        message = str(outcome[0])
        assert problem in message and "it was ended" in message and "\n" not in message
        assert engine._process.poll() is not None
        with pytest.raises(quadrel.EngineCrashed) as later:
            engine.search(MIDGAME, 1)
        assert str(later.value) == message
        engine.close()


def test_an_answer_that_cannot_travel_is_an_error_of_its_call():
    with quadrel.Engine() as engine, killed_if_stuck(engine):
        with pytest.raises(quadrel.EngineError, match="the answer cannot be sent: .*pickle"):
            engine.call(threading.Lock)
        assert engine.search(MIDGAME, 2).depth == 2


# ---------------------------------------------------------------- closing ---


@pytest.mark.parametrize("searching", [False, True], ids=["idle", "searching"])
def test_close_ends_an_engine_process_that_was_stopped_with_sigstop(tmp_path, searching):
    """close() saves and ends the engine process even when someone stopped
    it (SIGSTOP), in the middle of a search or between calls."""
    data = tmp_path / "ai.qdat"
    engine = quadrel.Engine(data)
    with killed_if_stuck(engine):
        engine.search(MIDGAME, 3)
        learnt = engine.table_info().entries
        search = endless_search(engine)[0] if searching else None
        os.kill(engine.pid, signal.SIGSTOP)
        closing = in_thread(engine.close)[0]
        assert finished(closing), "close() never returned"
        assert search is None or finished(search)
        assert engine._process.poll() == 0
        assert len(parse_saved(data.read_bytes())[4]) >= learnt > 0


# -------------------------------------------------------- a parent's death ---


def announced_endless_search():
    """Run in the engine process by Engine.call: says so on the standard output
    it shares with its parent, then searches for hours without a word to its
    parent (no depth is reported)."""
    print("searching", flush=True)
    return quadrel.search(MIDGAME, ENDLESS)


# A program with an engine: it prints the engine's pid, then leaves the
# engine idle, or has it search (the engine process itself says when).
PARENT = """
import sys
import quadrel
from test_engine_faults import announced_endless_search
engine = quadrel.Engine()
print(engine.pid, flush=True)
if sys.argv[1] == "searching":
    engine.call(announced_endless_search)
else:
    print("idle", flush=True)
    sys.stdin.read()
"""


@pytest.mark.parametrize("engine_is", ["searching", "idle"])
def test_the_engine_process_ends_when_its_parent_is_killed(engine_is):
    """A program killed with SIGKILL cannot close its engine: the engine
    process must notice and end by itself, also in the middle of a search
    that would go on for hours."""
    parent = subprocess.Popen(
        [sys.executable, "-c", PARENT, engine_is],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        text=True,
        env=child_env(),
    )
    pid = int(parent.stdout.readline())
    ended = os.pidfd_open(pid)  # readable once the engine process has ended
    try:
        assert parent.stdout.readline() == f"{engine_is}\n"
        parent.kill()
        parent.wait()
        assert select.select([ended], [], [], WAIT)[0], "the engine process still runs"
    finally:
        with contextlib.suppress(ProcessLookupError):
            signal.pidfd_send_signal(ended, signal.SIGKILL)
        os.close(ended)
        parent.kill()
        parent.wait()
