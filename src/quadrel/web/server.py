"""The web server: the page's files, and the WebSocket over which each browser
session (a :class:`Session`) plays and analyses with its own engine process.

Needs the web extra (``pip install 'quadrel[web]'``: Starlette, uvicorn and
websockets); only ``quadrel serve`` imports this module.
"""

from __future__ import annotations

import asyncio
import contextlib
import logging
import signal
import socket
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from pathlib import Path
from types import FrameType
from typing import Any

import uvicorn
from starlette.applications import Starlette
from starlette.responses import FileResponse, PlainTextResponse, Response
from starlette.routing import Mount, Route, WebSocketRoute
from starlette.staticfiles import StaticFiles
from starlette.types import ASGIApp, Message, Receive, Scope, Send
from starlette.websockets import WebSocket

from .._signals import STOP_SIGNALS
from ..engine import AsyncEngine
from ..errors import QuadrelError
from .access import Access, RateLimit
from .messages import MAX_MESSAGE_BYTES, BadMessage, parse_message
from .session import Session, error_json
from .views import JSON

STATIC = Path(__file__).resolve().parent / "static"
# How long the engine of a session that ended may take to stop its search,
# save its AI data and end before it is killed as one that does not answer
# (stopped, or hung). A save of a full 256 MiB table, merged into its file,
# takes 0.7 s on this project's machine.
END_WAIT = 30.0
# Frames beyond this end the connection; a message beyond MAX_MESSAGE_BYTES
# is only refused, with a message on the page.
FRAME_LIMIT = 16 * MAX_MESSAGE_BYTES
# The page's files are its own: no other site frames them, and they load
# nothing from anywhere else.
HEADERS = [
    (
        b"content-security-policy",
        b"default-src 'self'; img-src 'self' data:; frame-ancestors 'none'; "
        b"base-uri 'none'; form-action 'none'",
    ),
    (b"x-content-type-options", b"nosniff"),
    (b"referrer-policy", b"no-referrer"),
    (b"cache-control", b"no-cache"),
]
log = logging.getLogger("quadrel.web")


@dataclass(frozen=True)
class ServerConfig:
    """What ``quadrel serve`` was given: the AI data file, the memory limit of
    all the engines together (MiB, None: none), and how many sessions run
    at once."""

    access: Access
    data: str | None = None
    memory: float | None = None
    force: bool = False
    sessions: int = 4
    end_wait: float = END_WAIT


class Engines:
    """The sessions' engine processes: at most ``sessions`` at once, each held
    to its share of the memory limit.

    A spare engine is kept started while a session's place is free, so that a
    new tab's first engine move does not wait for a process to start (half
    a second); the first one starts before the server opens, which checks
    the AI data file. A spare counts against the places: with every place
    taken there is none.
    """

    def __init__(self, config: ServerConfig):
        self.config = config
        self.free = config.sessions
        self.changed = asyncio.Condition()
        self.spare: asyncio.Future[AsyncEngine] | None = None
        # The ends of sessions (their engines saving): their places come back soon.
        self.closing: set[asyncio.Task[None]] = set()

    @property
    def memory_each(self) -> float | None:
        memory = self.config.memory
        return None if memory is None else memory / self.config.sessions

    async def _new(self) -> AsyncEngine:
        config = self.config
        return await AsyncEngine(config.data, self.memory_each, force=config.force).start()

    async def start(self) -> AsyncEngine:
        """An engine for a session that has taken its place: the spare, or a new
        one; then a new spare while a place is free."""
        spare, self.spare = self.spare, None
        engine = None
        if spare is not None:
            with contextlib.suppress(Exception):  # a new one says what is wrong
                engine = await spare
        if engine is None:
            engine = await self._new()
        if self.free > 0:
            self.spare = asyncio.ensure_future(self._new())
        return engine

    async def start_spare(self) -> None:
        """Starts the first spare and waits for it: DataFileError when the AI
        data file cannot serve."""
        self.spare = asyncio.ensure_future(self._new())
        await self.spare

    async def close_spare(self) -> None:
        """Ends the spare, which never played: nothing of it to save."""
        spare, self.spare = self.spare, None
        if spare is not None:
            with contextlib.suppress(Exception):
                await (await spare).close(save=False)

    async def take(self) -> bool:
        """Takes a session's place: at once when one is free, and when none is
        but a session is ending (a tab just closed or reloaded) once that has
        ended; False at once when every place is taken by a session that runs."""
        async with self.changed:
            await self.changed.wait_for(lambda: self.free > 0 or not self.closing)
            if self.free == 0:
                return False
            self.free -= 1
            return True

    def end(self, session: Session) -> asyncio.Task[None]:
        """Ends a session whose page went away: stops its engine and saves its
        AI data, then frees its place. A task of its own, which the server
        waits for before it stops, so that a cancelled connection cannot cut
        the save short."""
        task = asyncio.ensure_future(self._end(session))
        self.closing.add(task)
        return task

    async def _end(self, session: Session) -> None:
        try:
            await self._close(session)
        except QuadrelError as error:
            log.error("quadrel serve: a session's AI data could not be saved: %s", error)
        finally:
            async with self.changed:  # the place and the end together, for take()
                self.free += 1
                self.closing.discard(asyncio.current_task())
                self.changed.notify_all()

    async def _close(self, session: Session) -> None:
        """Closes the session; its engine is killed when it has not ended within
        ``end_wait``, which ends the waits on it."""
        closing = asyncio.ensure_future(session.close())
        wait = self.config.end_wait
        if not (await asyncio.wait({closing}, timeout=wait))[0]:
            log.error(
                "quadrel serve: a session's engine did not end within %g s (stopped, or hung): "
                "it was killed, and what it learnt since its last save is lost",
                wait,
            )
            session.kill()
        await closing

    async def wait_ended(self) -> None:
        while self.closing:
            await asyncio.gather(*self.closing, return_exceptions=True)


class BadFrameFilter(logging.Filter):
    """Leaves out uvicorn's traceback for a text frame that is not UTF-8: the
    connection is closed with 1007 (invalid data), as the protocol has it,
    and a page's broken frame is no fault of the server's to log."""

    def filter(self, record: logging.LogRecord) -> bool:
        error = record.exc_info[1] if record.exc_info else None
        return not (isinstance(error, UnicodeDecodeError) and "UTF-8" in record.getMessage())


@contextlib.contextmanager
def bad_frames_unlogged() -> Iterator[None]:
    """:class:`BadFrameFilter` on uvicorn's log (which uvicorn.Config sets up)."""
    uvicorn_log, bad_frames = logging.getLogger("uvicorn.error"), BadFrameFilter()
    uvicorn_log.addFilter(bad_frames)
    try:
        yield
    finally:
        uvicorn_log.removeFilter(bad_frames)


class Guard:
    """Refuses requests that do not name this server in their Host header, and
    adds the page's security headers to every response."""

    def __init__(self, app: ASGIApp, access: Access):
        self.app, self.access = app, access

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] not in ("http", "websocket"):
            await self.app(scope, receive, send)
            return
        host = dict(scope["headers"]).get(b"host", b"").decode("latin-1")
        if not self.access.host_allowed(host, scope.get("server")):
            if scope["type"] == "websocket":
                await send({"type": "websocket.close", "code": 1008})
            else:
                await PlainTextResponse("not this server's name", 400)(scope, receive, send)
            return

        async def send_with_headers(message: Message) -> None:
            if message["type"] == "http.response.start":
                message["headers"] = [*message.get("headers", []), *HEADERS]
            await send(message)

        await self.app(scope, receive, send_with_headers)


async def _write(websocket: WebSocket, outbox: asyncio.Queue[JSON]) -> None:
    """Sends the session's messages in order, until the page goes away."""
    with contextlib.suppress(Exception):  # the connection closed
        while True:
            await websocket.send_json(await outbox.get())


async def _read(websocket: WebSocket, session: Session, limit: RateLimit) -> None:
    """Hands each message of the page to the session, checked, until the page
    goes away."""
    while True:
        frame = await websocket.receive()
        if frame["type"] == "websocket.disconnect":
            return
        if not limit.allow():
            if limit.warn():
                session.post(error_json("too many messages at once: some were not read"))
            continue
        try:
            message = parse_message(frame.get("text") or frame.get("bytes") or "")
        except BadMessage as error:
            session.post(error_json(str(error)))
            continue
        try:
            await session.handle(message)
        except Exception as error:  # one message's fault ends neither the session nor the server
            log.exception("a message of a session failed")
            session.post(error_json(f"internal error: {type(error).__name__}: {error}"))


def _full_message(sessions: int) -> JSON:
    return {
        "type": "full",
        "message": f"The server already runs {sessions} session{'s' if sessions != 1 else ''}, "
        "the most it runs at once (quadrel serve --sessions): close another tab, then "
        "try again.",
    }


async def session_socket(websocket: WebSocket) -> None:
    config: ServerConfig = websocket.app.state.config
    engines: Engines = websocket.app.state.engines
    if not config.access.origin_allowed(
        websocket.headers.get("origin"), websocket.scope.get("server")
    ):
        await websocket.close(code=1008)  # before accepting: the browser sees a refusal
        return
    await websocket.accept()
    if not await engines.take():
        await websocket.send_json(_full_message(config.sessions))
        await websocket.close(code=1013)
        return
    outbox: asyncio.Queue[JSON] = asyncio.Queue()
    session = Session(outbox.put_nowait, engines.start, saves=config.data is not None)
    writer = asyncio.create_task(_write(websocket, outbox))
    try:
        session.open()
        await _read(websocket, session, RateLimit())
    finally:
        writer.cancel()
        await asyncio.shield(engines.end(session))


async def index(request: Any) -> Response:
    return FileResponse(STATIC / "index.html")


def create_app(config: ServerConfig) -> Starlette:
    """The application; its engines start as sessions open (see :class:`Engines`)."""
    app = Starlette(
        routes=[
            Route("/", index),
            Mount("/static", StaticFiles(directory=STATIC), name="static"),
            WebSocketRoute("/ws", session_socket),
        ]
    )
    app.state.config = config
    app.state.engines = Engines(config)
    app.add_middleware(Guard, access=config.access)
    return app


class Stops:
    """The signals that stop the server, as they come. uvicorn handles them
    itself only while it serves: one that comes while the server starts
    (during ``on_ready``, say, which may wait for a browser) stops it as soon
    as it serves."""

    def __init__(self) -> None:
        self.signals: list[int] = []
        self.server: uvicorn.Server | None = None

    def record(self, signum: int, frame: FrameType | None) -> None:
        self.signals.append(signum)
        if self.server is not None:  # a hang-up too, which uvicorn does not handle
            self.server.should_exit = True

    def follow(self, server: uvicorn.Server) -> None:
        """Stops ``server`` on every signal from now on, and at once on one that
        came before."""
        self.server = server
        server.should_exit = bool(self.signals)


def serve(
    sockets: list[socket.socket], config: ServerConfig, on_ready: Callable[[], None]
) -> int | None:
    """Serves on the listening ``sockets`` until SIGINT, SIGTERM or SIGHUP, which
    it returns (None when it ended otherwise). The AI data file is checked by
    starting the first engine before ``on_ready`` is called; the sessions'
    engines are closed, saving their AI data, before it returns."""
    stops = Stops()
    previous = {sig: signal.signal(sig, stops.record) for sig in STOP_SIGNALS}
    try:
        asyncio.run(_serve(sockets, create_app(config), on_ready, stops))
    finally:
        for sig, handler in previous.items():
            signal.signal(sig, handler)
    return stops.signals[0] if stops.signals else None


async def _serve(
    sockets: list[socket.socket], app: Starlette, on_ready: Callable[[], None], stops: Stops
) -> None:
    engines: Engines = app.state.engines
    await engines.start_spare()
    try:
        if stops.signals:
            return
        server = uvicorn.Server(
            uvicorn.Config(
                app,
                log_level="warning",
                access_log=False,
                lifespan="off",
                server_header=False,
                ws_max_size=FRAME_LIMIT,
                timeout_graceful_shutdown=30,
            )
        )
        stops.follow(server)
        with bad_frames_unlogged():
            on_ready()
            await server.serve(sockets=sockets)
    finally:
        await engines.wait_ended()
        await engines.close_spare()


__all__ = ["STATIC", "Engines", "Guard", "ServerConfig", "create_app", "serve"]
