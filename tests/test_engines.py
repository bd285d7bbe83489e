"""quadrel.engines: other engines as processes over the NBoard protocol and
GTP, against quadrel's own engines and against a fake engine that dies,
hangs and answers garbage."""

import asyncio
import sys

import pytest

import quadrel
from helpers import child_command, child_env
from quadrel.engines import (
    AsyncProtocolEngine,
    EngineCrashed,
    EngineError,
    EngineProtocolError,
    EngineTimeout,
    Limit,
    ProtocolEngine,
    popen,
    popen_gtp,
    popen_nboard,
)

QUADREL = [sys.executable, "-m", "quadrel"]
NBOARD = [*QUADREL, "nboard", "--data", "none"]
GTP = [*QUADREL, "gtp", "--data", "none", "--depth", "2"]
# What the fake engine's hang is given: beyond it, the driver ends it.
SHORT = 1.0


def fake(protocol, mode, timeout=SHORT):
    """The fake engine in ``mode``, driven with a short timeout."""
    return ProtocolEngine(child_command("fake_engine", protocol, mode), protocol, timeout=timeout)


@pytest.fixture(autouse=True)
def _child_path(monkeypatch):
    # the fake engine imports quadrel as the tests do
    monkeypatch.setenv("PYTHONPATH", child_env()["PYTHONPATH"])


@pytest.mark.parametrize(
    "opened, limit",
    [
        (lambda: popen_nboard(NBOARD), Limit(depth=3)),
        (lambda: popen(NBOARD, "nboard"), Limit(seconds=0.05)),
        (lambda: popen_gtp(GTP), Limit()),
        (lambda: popen(" ".join(GTP), "gtp"), Limit(seconds=0.05)),
    ],
    ids=["nboard-depth", "nboard-time", "gtp-level", "gtp-time"],
)
def test_quadrel_plays_a_whole_game_over_each_protocol(opened, limit):
    with opened() as engine:
        assert engine.name.startswith("quadrel")
        game = quadrel.Game()
        while not game.is_over():
            played = engine.play(game, limit)
            assert played.move in game.legal_moves() and played.seconds >= 0
            assert (played.value is None) == (engine.protocol == "gtp")
            game.push(played.move)
        # a pass happened or not, the game is played out
        assert game.result() is not None


def test_analyse_gives_the_best_lines_first():
    board = quadrel.Board().play("f5")
    with popen_nboard(NBOARD) as engine:
        analysis = engine.analyse(board, Limit(depth=3), lines=3)
        assert len(analysis.lines) == 3 and {line.depth for line in analysis.lines} == {"3"}
        values = [line.value for line in analysis.lines]
        assert values == sorted(values, reverse=True)
        assert {line.move for line in analysis.lines} <= set(board.legal_moves())
        own = quadrel.analyse(board, 3)
        assert analysis.best.value == pytest.approx(-own.value, abs=0.005)  # white's view
    game = quadrel.Game()
    game.push("f5")  # GTP gives an engine the moves from the start
    with popen_gtp(GTP) as engine:
        assert engine.analyse(game, Limit()).best.move in board.legal_moves()


def test_the_async_twin_plays_and_analyses():
    async def run():
        async with AsyncProtocolEngine(NBOARD, "nboard") as engine:
            played = await engine.play(quadrel.Board(), Limit(depth=2))
            analysis = await engine.analyse(quadrel.Board(), Limit(depth=2), lines=2)
        gtp = await AsyncProtocolEngine.popen(GTP, "gtp")
        try:
            reply = await gtp.play(quadrel.Game(), Limit())
        finally:
            await gtp.quit()
        return played, analysis, reply

    played, analysis, reply = asyncio.run(run())
    legal = quadrel.Board().legal_moves()
    assert played.move in legal and reply.move in legal and len(analysis.lines) == 2


FAULTS = [
    (
        "nboard",
        "dies",
        EngineCrashed,
        "ended unexpectedly (exit status 3); its last words: 'fake engine: out of memory'",
    ),
    ("gtp", "dies", EngineCrashed, "(exit status 3)"),
    ("nboard", "hangs", EngineTimeout, "did not answer within"),
    ("gtp", "hangs", EngineTimeout, "did not answer within"),
    ("nboard", "garbage", EngineProtocolError, "'=== ZZ/x'"),
    ("gtp", "garbage", EngineProtocolError, "answered 'hello' to '6 genmove black', which is not"),
    ("nboard", "illegal", EngineProtocolError, "played a1 for black, which is not a legal move"),
    ("gtp", "illegal", EngineProtocolError, "played a1 for black"),
    ("nboard", "pass", EngineProtocolError, "passed for black, who has legal moves"),
    ("gtp", "pass", EngineProtocolError, "passed for black"),
    ("nboard", "overlong", EngineProtocolError, "a line of more than"),
    ("gtp", "overlong", EngineProtocolError, "a line of more than"),
    ("gtp", "wrong-id", EngineProtocolError, "answered command 11 where 6"),
]


@pytest.mark.parametrize("protocol, mode, error, words", FAULTS)
def test_a_faulty_engine_raises_one_clear_error_and_is_ended(protocol, mode, error, words):
    engine = fake(protocol, mode)
    limit = Limit(depth=1) if protocol == "nboard" else Limit()
    with pytest.raises(error) as raised:
        engine.play(quadrel.Game(), limit)
    assert words in str(raised.value)
    assert engine.returncode is not None  # ended, not left behind
    with pytest.raises(EngineError, match="can no longer be used"):
        engine.play(quadrel.Game(), limit)
    engine.quit()


@pytest.mark.parametrize(
    "protocol, mode, error, words",
    [
        ("nboard", "silent", EngineTimeout, "did not answer within"),
        ("gtp", "silent", EngineTimeout, "did not answer within"),
        ("gtp", "small-board", EngineError, "does not play on an 8x8 board"),
    ],
)
def test_an_engine_that_fails_its_greeting_is_not_kept(protocol, mode, error, words):
    with pytest.raises(error, match=words):
        fake(protocol, mode)


def test_a_command_that_does_not_start_is_one_error():
    with pytest.raises(EngineError, match="cannot start '/no/such/engine'"):
        popen_nboard(["/no/such/engine"])


def test_stale_answers_unknown_lines_and_short_hints_are_read_through():
    with fake("nboard", "chatty", timeout=30) as engine:
        played = engine.play(quadrel.Board(), Limit(depth=1))
        assert played.move == quadrel.Board().legal_moves()[0] and played.value == 1.0
        # asked for three moves, it names its best only, as the protocol allows
        analysis = engine.analyse(quadrel.Board(), Limit(depth=1), lines=3)
        assert [line.move for line in analysis.lines] == [played.move]


@pytest.mark.parametrize(
    "protocol, limit, words",
    [
        ("nboard", Limit(), "an NBoard engine thinks to a depth or for a time"),
        ("nboard", Limit(nodes=1000), "carries no node limit"),
        ("gtp", Limit(depth=4), "GTP carries no depth"),
    ],
)
def test_a_limit_the_protocol_cannot_carry_leaves_the_engine_as_it_was(protocol, limit, words):
    with popen(NBOARD if protocol == "nboard" else GTP, protocol) as engine:
        with pytest.raises(ValueError, match=words):
            engine.play(quadrel.Board(), limit)
        good = Limit(depth=1) if protocol == "nboard" else Limit()
        assert engine.play(quadrel.Board(), good).move in quadrel.Board().legal_moves()


def test_a_gtp_engine_is_given_games_from_the_usual_start_only():
    stuck = quadrel.Board("X" * 40 + "O" * 20 + "X...", quadrel.WHITE)
    with popen_gtp(GTP) as engine:
        with pytest.raises(ValueError, match="from the usual start"):
            engine.play(stuck, Limit())


@pytest.mark.parametrize(
    "fields, error",
    [
        ({"depth": 0}, ValueError),
        ({"depth": 2.5}, TypeError),
        ({"depth": True}, TypeError),
        ({"seconds": 0}, ValueError),
        ({"seconds": float("inf")}, ValueError),
        ({"nodes": -1}, ValueError),
    ],
)
def test_a_limit_is_checked_where_it_is_made(fields, error):
    with pytest.raises(error):
        Limit(**fields)
