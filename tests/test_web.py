"""quadrel serve's server without a browser: the WebSocket protocol of a
session (its own engine process), what it refuses, and who may connect.

The page's side is played by Starlette's test client; every wait for a
message has a deadline, so that a message that never comes fails the test
instead of hanging it."""

import asyncio
import contextlib
import http.client
import json
import os
import signal
import socket
import sys
import time
import urllib.request

import pytest

import quadrel
from browser import start_server, stop_server
from helpers import BLACK_STUCK, random_game, run_quadrel

pytest.importorskip("starlette", reason="the web extra is not installed")
pytest.importorskip("httpx2", reason="Starlette's test client needs httpx2")

import anyio  # noqa: E402  (with Starlette)
from starlette.testclient import TestClient  # noqa: E402
from starlette.websockets import WebSocketDisconnect  # noqa: E402

from quadrel.web.access import Access, RateLimit  # noqa: E402
from quadrel.web.server import Engines, ServerConfig, create_app  # noqa: E402

# The test client's server: where its requests arrive, and its page's origin.
ADDRESS, PORT = "127.0.0.1", 8765
ORIGIN = f"http://{ADDRESS}:{PORT}"
SOCKET = f"ws://{ADDRESS}:{PORT}/ws"
DEADLINE = 120  # seconds a message may take before the test fails
START = ["d3", "c4", "f5", "e6"]


class Page:
    """The page's side of a session: sends messages, reads what comes back."""

    def __init__(self, socket):
        self.socket = socket

    def send(self, kind, **fields):
        self.socket.send_text(json.dumps({"type": kind, **fields}))

    def send_raw(self, text):
        self.socket.send_text(text)

    def receive(self):
        async def within():
            with anyio.fail_after(DEADLINE):
                return await self.socket._send_rx.receive()

        message = self.socket.portal.call(within)
        self.socket._raise_on_close(message)
        return json.loads(message["text"])

    def until(self, test):
        """The next message for which `test` holds; the ones before it are
        returned too, for checks of what came on the way."""
        seen = []
        while True:
            message = self.receive()
            seen.append(message)
            if test(message):
                return message, seen

    def state(self, **fields):
        """The next state whose fields have these values (busy None unless
        given: the engine is done)."""
        fields.setdefault("busy", None)
        message, _ = self.until(
            lambda m: m["type"] == "state" and all(m[k] == v for k, v in fields.items())
        )
        return message

    def error(self):
        """The next error message's text (the engine's live updates can come
        before it)."""
        message, seen = self.until(lambda m: m["type"] not in ("thinking", "hint", "progress"))
        assert message["type"] == "error", message
        return message["message"]


@pytest.fixture
def server():
    """Starts the application with the settings given (ServerConfig's) and
    gives its test client; every client is closed at the end."""
    clients = []

    def start(**settings):
        app = create_app(ServerConfig(Access([ADDRESS]), **settings))
        client = TestClient(app, base_url=ORIGIN)
        client.__enter__()
        clients.append(client)
        return client

    yield start
    for client in clients:
        client.__exit__(None, None, None)


@contextlib.contextmanager
def session(client, origin=ORIGIN):
    with client.websocket_connect(SOCKET, headers={"origin": origin}) as socket:
        page = Page(socket)
        assert page.receive()["type"] == "hello"
        page.first = page.receive()
        yield page


def depth(page, plies):
    page.send("settings", strength={"depth": plies})
    page.state(strength={"depth": plies})


def board_cells(game):
    return quadrel.notation.position_text(game.board)[:64]


# ---------------------------------------------------------------- playing ---


def test_a_new_session_shows_the_start_with_black_to_move(server):
    with session(server()) as page:
        state = page.first
        assert state["board"] == "." * 27 + "OX......XO" + "." * 27
        assert state["turn"] == "black" and state["legal"] == START
        assert state["counts"] == {"black": 2, "white": 2} and state["ply"] == 0


def test_the_engine_answers_and_undo_takes_its_answer_back_with_the_move(server):
    with session(server()) as page:
        depth(page, 2)
        page.send("move", square="d3")
        answered = page.state(ply=2)
        assert answered["line"][0] == "d3" and answered["turn"] == "black"
        assert answered["last"] == answered["line"][1]
        game = quadrel.Game.from_record("".join(answered["line"]))
        assert answered["board"] == board_cells(game)
        assert answered["counts"] == dict(zip(("black", "white"), game.disc_counts(), strict=True))

        page.send("undo")
        back = page.state(ply=0)
        assert back["line"] == answered["line"] and back["legal"] == START  # kept for redo
        page.send("redo")
        assert page.state(ply=2)["board"] == answered["board"]

        page.send("undo")
        page.state(ply=0)
        page.send("move", square="d3")  # the move ahead: the line is kept
        assert page.state(ply=1, busy=None)["line"] == answered["line"]
        page.send("undo")
        page.state(ply=0)
        page.send("move", square="f5")  # another move: the engine answers it anew
        diverged = page.state(ply=2)
        assert diverged["line"][0] == "f5" and len(diverged["line"]) == 2


def test_the_engine_s_thinking_shows_live_and_move_now_plays_its_best_so_far(server):
    with session(server()) as page:
        depth(page, 20)  # minutes a move, unless stopped
        page.send("settings", mode="white")  # the engine plays black, and is to move
        page.until(lambda m: m["type"] == "thinking" and m["depth"] >= 3)
        page.send("move_now")
        moved = page.state(ply=1)
        assert moved["turn"] == "white" and moved["line"][0] in START


def test_a_hint_gives_every_legal_move_its_value(server, fresh_ai_data):
    with session(server()) as page:
        depth(page, 3)
        page.send("hint")
        hint, _ = page.until(lambda m: m["type"] == "hint" and m["final"])
        # The four first moves are the same move turned: one value, all best.
        assert sorted(line["square"] for line in hint["lines"]) == sorted(START)
        assert all(line["best"] for line in hint["lines"])
        assert hint["position"] == page.first["position"] and hint["depth"] == 3
        value = quadrel.analyse(quadrel.Board(), 3).value
        assert [line["label"] for line in hint["lines"]] == [f"{value:+.1f}"] * 4


def test_a_finished_game_loads_with_its_passes_and_its_end(server):
    game = random_game(2)  # black passes twice near the end
    with session(server()) as page:
        page.send("load", text=game.record())
        state = page.state(ply=game.moves_played())
        passed_after = [
            sum(move is not None for _, move in game.moves[:index])
            for index, (_, move) in enumerate(game.moves)
            if move is None
        ]
        assert state["passes"] == passed_after and passed_after
        winner, black, white = game.result()
        assert state["over"] == {
            "winner": {quadrel.BLACK: "black", quadrel.WHITE: "white", 0: None}[winner],
            "black": black,
            "white": white,
        }
        assert state["turn"] is None and state["notice"].startswith("Game over.")
        page.send("goto", ply=passed_after[0])  # just after the first pass
        assert "has no legal move and passes" in page.state(ply=passed_after[0])["notice"]


def test_a_position_loads_and_a_side_without_a_move_passes_at_once(server):
    cells = quadrel.notation.position_text(BLACK_STUCK)[:64]
    with session(server()) as page:
        page.send("settings", mode="humans")
        page.state(mode="humans")
        page.send("load", text=f"{cells} X")
        state = page.state(start=f"{cells} X")
        assert state["turn"] == "white" and state["board"] == cells
        assert state["notice"] == "Black has no legal move here and passes."
        page.send("analyse")
        assert "only a game from the usual start can be analysed" in page.error()


def test_a_kept_game_is_restored_after_a_reload(server):
    with session(server()) as page:
        page.send(
            "restore", start="", record="f5d6c3", ply=2, mode="humans", strength={"seconds": 0.5}
        )
        state = page.state(ply=2)
        assert state["line"] == ["f5", "d6", "c3"] and state["mode"] == "humans"
        assert state["strength"] == {"seconds": 0.5}
        page.send("restore", start="", record="f5f5", ply=1)
        assert "could not be restored: move 2 (f5) is not legal for white" in page.error()
        page.send("redo")  # the game in play is still the restored one
        assert page.state(ply=3)["line"] == ["f5", "d6", "c3"]


def test_the_engine_plays_a_perfect_endgame_when_asked_to(server):
    # Black to move with 10 empty squares: only h8 wins, which the engine's
    # own search at depth 1 does not find.
    example = "OOOOOOO.OOOOXXX.OOXOXXXXOOXOOOXXOXOOOOXXOO.OXXOXO..OOOOO...OOO.. X"
    with session(server()) as page:
        page.send("settings", mode="humans", strength={"depth": 1, "perfect": 12})
        page.state(mode="humans", strength={"depth": 1, "perfect": 12})
        page.send("load", text=example)
        page.state(start=example)
        page.send("settings", mode="white")  # the engine plays black, and is to move
        thought, _ = page.until(lambda m: m["type"] == "thinking")
        assert page.state(ply=1)["line"] == ["h8"]


# --------------------------------------------------------------- analysis ---


def test_a_game_s_analysis_gives_each_move_its_value_and_loss(server):
    record = "f5d6c3d3c4f4f6f3e6e7"
    with session(server()) as page:
        depth(page, 1)  # a move's value at depth 1 does not depend on the table
        page.send("load", text=record)
        page.state(ply=10)
        page.send("analyse")
        analysis, seen = page.until(lambda m: m["type"] == "analysis")
        progress = [m["done"] for m in seen if m["type"] == "progress"]
        assert progress == list(range(11))
    turns = quadrel.GameRecord.parse(record).turns()
    assert analysis["record"] == record and len(analysis["points"]) == len(turns)
    for turn, point in zip(turns, analysis["points"], strict=True):
        lines = quadrel.analyse(turn.board, 1)
        value = next(line.value for line in lines.lines if line.move == turn.move)
        mover_sign = 1 if turn.player == quadrel.BLACK else -1
        assert point["ply"] == turn.number and point["square"] == quadrel.square_name(turn.move)
        assert point["value"] == value
        assert point["best"] == [quadrel.square_name(move) for move in lines.best]
        assert point["loss"] == pytest.approx(mover_sign * (lines.value - value))
    for side in ("black", "white"):
        own = [point for point in analysis["points"] if point["player"] == side]
        worst = [point for point in own if point["worst"]]
        if max(point["loss"] for point in own) > 0:
            assert worst == [max(own, key=lambda point: point["loss"])]
        assert analysis["loss"][side] == pytest.approx(sum(point["loss"] for point in own))
    assert analysis["report"]["game"] == record  # as quadrel analyse writes it


def test_an_analysis_can_be_cancelled_and_the_engine_is_free_again(server):
    record = random_game(4).record()
    with session(server()) as page:
        depth(page, 12)
        page.send("load", text=record)
        page.state()
        page.send("analyse")
        page.until(lambda m: m["type"] == "progress")
        page.send("cancel")
        _, seen = page.until(lambda m: m["type"] == "progress" and m.get("cancelled"))
        page.state(busy=None)
        depth(page, 1)
        page.send("goto", ply=0)
        page.state(ply=0)
        page.send("hint")
        _, seen = page.until(lambda m: m["type"] == "hint" and m["final"])
        assert not [m for m in seen if m["type"] == "analysis"]


# ------------------------------------------------------------- bad input ---

BAD_MESSAGES = [
    ("{", "not JSON"),
    ("[1, 2]", "a JSON object with a type"),
    ('{"square": "d3"}', "a JSON object with a type"),
    ('{"type": "shutdown"}', "unknown message type 'shutdown'"),
    ('{"type": "undo", "path": "/etc/passwd"}', "has no field 'path'"),
    ('{"type": "move", "square": "z9"}', "a square is a column a-h and a row 1-8"),
    ('{"type": "move", "square": [3, 2]}', "a move names its square"),
    ('{"type": "move", "square": "a1"}', "a1 is not a legal move for black; legal: d3 c4 f5 e6"),
    (
        '{"type": "settings", "strength": {"depth": 99}}',
        "the depth must be a whole number from 1 to 20",
    ),
    ('{"type": "settings", "strength": {"depth": true}}', "the depth must be a whole number"),
    (
        '{"type": "settings", "strength": {"depth": 3, "perfect": 30}}',
        "the perfect endgame's empty squares must be a whole number from 0 to 20",
    ),
    ('{"type": "settings", "strength": {"seconds": 1e999}}', "the time a move must be"),
    (
        '{"type": "settings", "strength": {"depth": 3, "seconds": 1}}',
        "a depth or a number of seconds",
    ),
    ('{"type": "new", "mode": "root"}', "the mode is one of black, white, humans, engines"),
    ('{"type": "goto", "ply": 61}', "the move number must be a whole number from 0 to 60"),
    ('{"type": "goto", "ply": 5}', "this game has moves 0 to 0, not 5"),
    ('{"type": "undo"}', "there is no move to take back"),
    ('{"type": "redo"}', "there is no move to play again"),
    ('{"type": "cancel"}', "no analysis is running"),
    ('{"type": "move_now"}', "the engine is not thinking"),
    ('{"type": "analyse"}', "there is no move to analyse"),
    ('{"type": "load", "text": "hello"}', "neither a game record"),
    ('{"type": "load", "text": "f5f5"}', "move 2 (f5) is not legal for white"),
    ('{"type": "load", "text": "f5\\nd3"}', "not 2 items"),
    ('{"type": "load", "text": 42}', "the pasted text must be text"),
    ('{"type": "load", "text": "%s"}' % ("f5" * 1001), "longer than 2000 characters"),
    (json.dumps({"type": "load", "text": "x" * 5000}), "more than 4096 bytes"),
    ("[" * 2040 + "]" * 2040, "a JSON object with a type"),
]


def test_every_bad_message_gets_a_clear_reply_and_changes_nothing(server):
    with session(server()) as page:
        for text, reply in BAD_MESSAGES:
            page.send_raw(text)
            assert reply in page.error(), text[:80]
        page.socket.send_bytes(b'{"type": "undo"}')
        assert "text messages only" in page.error()
        page.send("settings", mode="humans")  # still the start, and it still plays
        assert page.state(mode="humans")["board"] == page.first["board"]
        page.send("move", square="d3")
        assert page.state(ply=1)["turn"] == "white"


def test_a_move_on_the_engine_s_side_is_refused(server):
    with session(server()) as page:
        page.send("settings", mode="engines", strength={"depth": 20})
        page.until(lambda m: m["type"] == "thinking")
        page.send("move", square="d3")
        assert page.error() == "the engine is thinking: 'Move now' makes it play at once"
        page.send("hint")
        assert page.error() == "the engine is thinking about its move"


def test_a_flood_of_messages_is_held_to_a_rate(server):
    with session(server()) as page:
        for _ in range(150):
            page.send("undo")
        time.sleep(0.5)  # the rate lets messages in again
        page.send("goto", ply=0)
        _, seen = page.until(lambda m: m["type"] == "state")
        errors = [m["message"] for m in seen if m["type"] == "error"]
        assert "too many messages at once: some were not read" in errors
        assert len(errors) < 150


def test_the_rate_limit_lets_a_burst_through_then_its_rate():
    now = [0.0]
    limit = RateLimit(rate=10, burst=5, clock=lambda: now[0])
    assert [limit.allow() for _ in range(6)] == [True] * 5 + [False]
    assert limit.warn() and not limit.warn()
    now[0] += 0.25  # two and a half messages' worth
    assert [limit.allow() for _ in range(3)] == [True, True, False]
    now[0] += 1.0
    assert limit.warn()


# ---------------------------------------------------------------- access ---


# The addresses a server listens on and the names given with --host (with the
# addresses they resolved to), where a connection arrived, the name its Host
# and Origin headers give, and whether that name leads to the server only.
NAMES = [
    (["127.0.0.1"], {}, "127.0.0.1", "127.0.0.1", True),
    (["127.0.0.1"], {}, "127.0.0.1", "[::ffff:127.0.0.1]", True),  # the same, as IPv6
    # Another program can listen on the same port of ::1, which browsers try
    # first for localhost.
    (["127.0.0.1"], {}, "127.0.0.1", "[::1]", False),
    (["127.0.0.1"], {}, "127.0.0.1", "localhost", False),
    (["127.0.0.1"], {}, "127.0.0.1", "evil.example", False),
    (["127.0.0.1", "::1"], {}, "::1", "localhost", True),
    (["127.0.0.1", "::1"], {}, "127.0.0.1", "LocalHost", True),
    (["127.0.0.1", "::1"], {}, "::1", "[::1]", True),
    # Every interface: the address the connection came to, and no other.
    (["0.0.0.0"], {}, "192.168.1.5", "192.168.1.5", True),
    (["0.0.0.0"], {}, "192.168.1.5", "10.0.0.1", False),  # a page of another machine
    (["0.0.0.0"], {}, "127.0.0.1", "192.168.1.5", False),
    (["0.0.0.0"], {}, "127.0.0.1", "[::1]", False),
    (["0.0.0.0"], {}, "127.0.0.1", "localhost", False),
    (["0.0.0.0"], {}, "192.168.1.5", "board.example", False),  # DNS rebinding
    (["::"], {}, "::ffff:127.0.0.1", "localhost", True),  # IPv4 on the IPv6 socket
    (["::"], {}, "::ffff:127.0.0.1", "127.0.0.1", True),
    (["::"], {}, "fe80::1%eth0", "[fe80::1]", True),
    (["::"], {}, "::1", "[fe80::1]", False),
    # A name given with --host: when the server listens on all it stands for.
    (["192.168.1.5"], {"board.lan": ["192.168.1.5"]}, "192.168.1.5", "board.lan", True),
    (["192.168.1.5"], {"board.lan": ["192.168.1.5", "fd00::5"]}, "192.168.1.5", "board.lan", False),
    (["192.168.1.5"], {}, "192.168.1.5", "127.0.0.1", False),
]


@pytest.mark.parametrize("listening, names, arrived, name, allowed", NAMES)
def test_a_request_names_the_address_it_came_to_or_a_name_only_of_the_server(
    listening, names, arrived, name, allowed
):
    access = Access(listening, names)
    assert access.host_allowed(f"{name}:8765", (arrived, 8765)) is allowed
    assert access.origin_allowed(f"http://{name}:8765", (arrived, 8765)) is allowed


def test_a_request_names_the_port_it_came_to_and_the_origin_the_server_s_page():
    access = Access(["127.0.0.1"])
    arrival = ("127.0.0.1", 8765)
    assert access.origin_allowed("http://127.0.0.1:8765/", arrival)
    origins = [
        "http://127.0.0.1:3000",
        "http://127.0.0.1",
        "https://127.0.0.1:8765",
        "http://127.0.0.1:8765/page",
        "http://127.0.0.1:port",
        "http://[127.0.0.1",
        "http://[zz]:8765",
        "null",
        "",
        None,
    ]
    assert [origin for origin in origins if access.origin_allowed(origin, arrival)] == []
    hosts = ["127.0.0.1:3000", "127.0.0.1", "127.0.0.1:port", "[127.0.0.1", "[zz]:8765", "", None]
    assert [host for host in hosts if access.host_allowed(host, arrival)] == []
    assert access.host_allowed("127.0.0.1", ("127.0.0.1", 80))  # no port: http's
    assert not access.host_allowed("127.0.0.1:8765", None)  # arrived nowhere known
    assert not access.origin_allowed("http://127.0.0.1:8765", None)


@pytest.mark.parametrize("origin", [None, "http://evil.example", f"http://{ADDRESS}:8080"])
def test_a_session_from_another_page_is_refused(server, origin):
    client = server()
    headers = {} if origin is None else {"origin": origin}
    with pytest.raises(WebSocketDisconnect) as refused:
        with client.websocket_connect(SOCKET, headers=headers):
            pass
    assert refused.value.code == 1008


def test_the_page_is_served_with_its_headers_only_under_the_server_s_name(server):
    client = server()
    page = client.get("/")
    assert page.status_code == 200 and '<div id="board"' in page.text
    assert "frame-ancestors 'none'" in page.headers["content-security-policy"]
    assert client.get("/static/app.js").headers["content-type"].startswith("text/javascript")
    assert client.get("/", headers={"host": "evil.example"}).status_code == 400
    assert client.get("/static/../server.py").status_code == 404


def test_a_session_past_the_limit_is_told_at_once_and_one_that_ends_frees_its_place(server):
    client = server(sessions=1)
    with contextlib.ExitStack() as first_tab:
        first = first_tab.enter_context(session(client))
        first.send("goto", ply=0)
        first.state(ply=0)
        with client.websocket_connect(SOCKET, headers={"origin": ORIGIN}) as second:
            # The first tab closes before the second has read a word: told at
            # once, the second does not wait for the place.
            first_tab.close()
            full = Page(second).receive()
            assert full["type"] == "full" and "already runs 1 session, the most" in full["message"]
            with pytest.raises(WebSocketDisconnect) as refused:
                Page(second).receive()
            assert refused.value.code == 1013  # try again later
    with session(client) as third:  # the place of the first, once it has ended
        assert third.first["type"] == "state"


def test_the_engines_share_the_memory_limit():
    config = ServerConfig(Access([ADDRESS]), memory=64, sessions=4)

    async def limit():
        engines = Engines(config)
        engine = await engines.start()
        try:
            return (await engine.table_info()).limit
        finally:
            await engine.close()
            await engines.close_spare()

    assert asyncio.run(limit()) == 16 * 2**20


def engine_pids(client):
    """The process ids of the engines the client's server starts, as they start."""
    engines = client.app.state.engines
    started = []
    start = engines.start

    async def recording_start():
        engine = await start()
        started.append(engine.engine.pid)
        return engine

    engines.start = recording_start
    return started


def test_a_crashed_engine_is_said_and_replaced(server):
    client = server()
    pids = engine_pids(client)
    with session(client) as page:
        depth(page, 20)
        page.send("settings", mode="white")  # the engine plays black, and starts thinking
        page.until(lambda m: m["type"] == "thinking")
        os.kill(pids[0], signal.SIGKILL)
        assert "ended unexpectedly (killed by signal 9 (SIGKILL))" in page.error()
        page.send("settings", strength={"depth": 2})  # the engine's turn: it moves again
        assert page.state(ply=1)["turn"] == "white" and len(pids) == 2


def test_a_page_that_goes_away_stops_its_search_and_saves_the_ai_data(server, tmp_path):
    data = tmp_path / "ai.qdat"
    client = server(data=str(data))
    started = engine_pids(client)
    with session(client) as page:
        page.send("settings", mode="engines", strength={"depth": 20})
        page.until(lambda m: m["type"] == "thinking" and m["depth"] >= 3)
    deadline = time.monotonic() + DEADLINE
    while _running(started[0]):
        assert time.monotonic() < deadline, "the engine process of a closed page still runs"
        time.sleep(0.05)
    summary = quadrel.summarize(data)
    assert summary.ok and summary.entries > 0


def test_a_closed_session_s_engine_that_does_not_answer_is_killed_and_frees_its_place(server):
    client = server(sessions=1, end_wait=0.5)
    started = engine_pids(client)
    try:
        with session(client) as page:
            page.send("settings", mode="engines", strength={"depth": 20})
            page.until(lambda m: m["type"] == "thinking")
            os.kill(started[0], signal.SIGSTOP)  # it can neither stop its search nor save
        engines = client.app.state.engines
        deadline = time.monotonic() + DEADLINE
        while engines.free == 0:
            assert time.monotonic() < deadline, "a closed session kept its place"
            time.sleep(0.05)
        assert not _running(started[0])
        with session(client) as again:
            assert again.first["type"] == "state"
    finally:
        with contextlib.suppress(ProcessLookupError):
            os.kill(started[0], signal.SIGCONT)


def children_of(pid):
    """The process ids of the child processes of ``pid``."""
    children = []
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/children") as listed:
            children += [int(child) for child in listed.read().split()]
    return children


def _running(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


# ------------------------------------------------------------ the command ---


@pytest.mark.parametrize(
    "signum, status, said",
    [
        (signal.SIGINT, 130, "Interrupted"),
        (signal.SIGTERM, 143, "Terminated"),
        (signal.SIGHUP, 129, "Hung up"),
    ],
)
def test_serve_serves_its_page_and_saves_the_ai_data_when_stopped(tmp_path, signum, status, said):
    from websockets.exceptions import InvalidStatus
    from websockets.sync.client import connect

    data = tmp_path / "ai.qdat"
    process, address = start_server(data)
    try:
        assert address.startswith("http://127.0.0.1:")
        with urllib.request.urlopen(address, timeout=DEADLINE) as response:
            assert b"<title>quadrel</title>" in response.read()
        socket_address = "ws" + address.removeprefix("http") + "ws"
        with connect(socket_address, origin=address.rstrip("/"), open_timeout=DEADLINE) as page:
            assert json.loads(page.recv(timeout=DEADLINE))["type"] == "hello"
            page.send(json.dumps({"type": "move", "square": "f5"}))
            while (message := json.loads(page.recv(timeout=DEADLINE)))["type"] != "state" or (
                message["ply"] < 2 or message["busy"]
            ):
                pass
        with pytest.raises(InvalidStatus) as refused:
            connect(socket_address, origin="http://evil.example", open_timeout=DEADLINE)
        assert refused.value.response.status_code == 403
    finally:
        if signum == signal.SIGHUP:  # a terminal that closes hangs up the whole job
            for engine in children_of(process.pid):
                os.kill(engine, signum)
        returncode, errors = stop_server(process, signum)
    assert returncode == status, errors
    assert f"{said}; AI data saved to {data}." in errors and "Traceback" not in errors
    assert quadrel.summarize(data).entries > 0


# quadrel serve --host HOST, and requests sent to one of this machine's
# addresses with the names of their Host and Origin headers: whether the page
# and the WebSocket are served.
SERVED = {
    "127.0.0.1": [
        ("127.0.0.1", "127.0.0.1", "127.0.0.1", True, True),
        ("127.0.0.1", "127.0.0.1", "[::1]", True, False),  # a page of a program on ::1
        ("127.0.0.1", "localhost", "localhost", False, False),
    ],
    "localhost": [
        ("127.0.0.1", "localhost", "localhost", True, True),
        ("::1", "localhost", "localhost", True, True),
        ("::1", "[::1]", "[::1]", True, True),
    ],
    "0.0.0.0": [
        ("127.0.0.1", "127.0.0.1", "127.0.0.1", True, True),
        ("127.0.0.2", "127.0.0.2", "127.0.0.2", True, True),  # another of its addresses
        ("127.0.0.2", "127.0.0.2", "127.0.0.1", True, False),
        ("127.0.0.1", "127.0.0.1", "10.1.2.3", True, False),  # a page of another machine
        ("127.0.0.1", "127.0.0.1", "[::1]", True, False),
        ("127.0.0.1", "localhost", "localhost", False, False),
    ],
    "::": [
        ("127.0.0.1", "localhost", "localhost", True, True),
        ("::1", "[::1]", "[::1]", True, True),
        ("127.0.0.1", "127.0.0.1", "[::1]", True, False),
    ],
}
HANDSHAKE = {
    "Upgrade": "websocket",
    "Connection": "Upgrade",
    "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ==",
    "Sec-WebSocket-Version": "13",
}


def status_of(address, port, headers):
    """The status of a request of / (or with HANDSHAKE's headers, of the
    WebSocket; 101: opened) sent to address:port with exactly these headers."""
    connection = http.client.HTTPConnection(address, port, timeout=DEADLINE)
    try:
        path = "/ws" if "Upgrade" in headers else "/"
        connection.putrequest("GET", path, skip_host=True, skip_accept_encoding=True)
        for name, value in headers.items():
            connection.putheader(name, value)
        connection.endheaders()
        return connection.getresponse().status
    finally:
        connection.close()


def has_ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6) as probe:
            probe.bind(("::1", 0))
    except OSError:
        return False
    return True


IPV6 = has_ipv6_loopback()


@pytest.mark.parametrize(
    "host",
    [
        pytest.param(host, marks=pytest.mark.skipif(not IPV6, reason="no ::1 here"))
        if host in ("localhost", "::")
        else host
        for host in SERVED
    ],
)
def test_serve_answers_only_names_that_lead_to_it(tmp_path, host):
    process, address = start_server(tmp_path / "ai.qdat", "--host", host)
    try:
        port = int(address.rsplit(":", 1)[1].rstrip("/"))
        assert address == f"http://{'localhost' if host == 'localhost' else '127.0.0.1'}:{port}/"
        seen = []
        for connect, name, origin, *_ in SERVED[host]:
            page_status = status_of(connect, port, {"Host": f"{name}:{port}"})
            opened = status_of(
                connect,
                port,
                {"Host": f"{name}:{port}", "Origin": f"http://{origin}:{port}"} | HANDSHAKE,
            )
            seen.append((connect, name, origin, page_status == 200, opened == 101))
    finally:
        stop_server(process)
    assert seen == SERVED[host]


def test_serve_answers_broken_requests_cleanly_and_logs_no_traceback(tmp_path):
    from websockets.exceptions import ConnectionClosedError
    from websockets.sync.client import connect

    process, address = start_server(tmp_path / "ai.qdat")
    try:
        port = int(address.rsplit(":", 1)[1].rstrip("/"))
        assert status_of("127.0.0.1", port, {"Host": "["}) == 400
        socket_address = "ws" + address.removeprefix("http") + "ws"
        with connect(socket_address, origin=address.rstrip("/"), open_timeout=DEADLINE) as page:
            assert json.loads(page.recv(timeout=DEADLINE))["type"] == "hello"
            page.send(b"\xff\xfe{", text=True)  # a text frame that is not UTF-8
            with pytest.raises(ConnectionClosedError) as closed:
                while True:
                    page.recv(timeout=DEADLINE)
        assert closed.value.rcvd.code == 1007  # invalid data
    finally:
        returncode, errors = stop_server(process)
    assert returncode == 130 and "Traceback" not in errors, errors


@pytest.mark.parametrize("browser", [False, True])
def test_serve_open_opens_the_board_or_says_where_it_is_and_ctrl_c_stops_it_meanwhile(
    tmp_path, browser
):
    graphical = ("DISPLAY", "WAYLAND_DISPLAY", "BROWSER")
    env = {name: value for name, value in os.environ.items() if name not in graphical}
    env["PATH"] = str(tmp_path)  # no browser of any kind to be found
    opened = tmp_path / "opened"
    if browser:  # one that takes a while to start: Ctrl-C comes meanwhile
        env["BROWSER"] = str(tmp_path / "browser")
        (tmp_path / "browser").write_text(f'#!/bin/sh\necho "$1" > {opened}\n/bin/sleep 1\n')
        (tmp_path / "browser").chmod(0o755)
    process, address = start_server(tmp_path / "ai.qdat", "--open", env=env)
    returncode, errors = stop_server(process)
    assert returncode == 130, errors
    if browser:
        assert opened.read_text() == f"{address}\n" and "no browser" not in errors
    else:
        said = f"quadrel serve: no browser was found to open the board in: open {address} by hand"
        assert f"{said}\n" in errors


def test_serve_refuses_what_it_cannot_do_in_one_line(tmp_path):
    notes = tmp_path / "notes.txt"
    notes.write_text("my notes, not AI data\n" * 20)
    with socket.socket() as taken, socket.socket(socket.AF_INET6) as taken_on_ipv6:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = str(taken.getsockname()[1])
        cases = [
            (["--port", port], f"cannot listen on 127.0.0.1 port {port}: it is in use"),
            (["--port", "70000"], "must be 0 to 65535"),
            (["--host", "no-such-host.invalid"], "cannot listen on no-such-host.invalid"),
            (["--memory", "0.1", "--sessions", "4"], "shared among 4 sessions is less than"),
            (["--data", str(notes)], "is not an AI data file"),
        ]
        if IPV6:  # another program on ::1, which a browser may take localhost for
            taken_on_ipv6.bind(("::1", 0))
            taken_on_ipv6.listen()
            ipv6_port = str(taken_on_ipv6.getsockname()[1])
            message = f"cannot listen on localhost port {ipv6_port}: it is in use on ::1"
            cases.append((["--host", "localhost", "--port", ipv6_port], message))
        for options, message in cases:
            data = [] if "--data" in options else ["--data", str(tmp_path / "ai.qdat")]
            result = run_quadrel(["serve", "--port", "0", *data, *options], timeout=DEADLINE)
            assert result.returncode == 2 and message in result.stderr, (options, result.stderr)
            assert result.stderr.count("\n") <= 3, result.stderr  # a line, not a traceback
    assert notes.read_text() == "my notes, not AI data\n" * 20


def test_without_the_web_extra_serve_says_how_to_get_it_and_nothing_else_needs_it():
    hidden = "import sys; sys.modules.update(starlette=None); "
    result = subprocess_run(
        hidden + "from quadrel.cli import main; sys.exit(main(['serve', '--port', '0']))"
    )
    assert result.returncode == 2
    assert result.stderr == (
        "quadrel serve: the web extra is missing (starlette is not installed): "
        "pip install 'quadrel[web]'\n"
    )
    imported = subprocess_run(
        "import sys, quadrel, quadrel.cli, quadrel.web.session; "
        "web = {'starlette', 'uvicorn', 'websockets'}; "
        "print(sorted({m.split('.')[0] for m in sys.modules} & web))"
    )
    assert imported.stdout.strip() == "[]", imported.stderr


def subprocess_run(code):
    import subprocess

    return subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, timeout=DEADLINE
    )
