"""An engine behind the NBoard protocol or GTP as a process of its own, for
asyncio programs: :class:`AsyncProtocolEngine`, which runs the protocol's
conversations (:mod:`quadrel.engines.conversation`) over the process's
pipes. :class:`quadrel.engines.ProtocolEngine` is the same for programs
without asyncio.

Every wait has a deadline: an engine that hangs is ended after its limit's
time and the timeout, one that ends is seen at once, and one that sends what
is not its protocol's is ended too; each raises one
:class:`quadrel.EngineError` (``EngineTimeout``, ``EngineCrashed``,
``EngineProtocolError``), and every later call says the engine can no
longer be used. The engine runs in a session of its own, so that Ctrl-C in a
terminal reaches the program that drives it, which ends it.
"""

from __future__ import annotations

import asyncio
import contextlib
import time
from collections.abc import Sequence

from ..board import Board
from ..errors import EngineError
from ..game import Game
from .clients import Client, client_for, command_words
from .conversation import Conversation, EngineAnalysis, PlayResult, Send, as_game
from .failures import (
    DEFAULT_TIMEOUT,
    EXIT_SECONDS,
    MAX_LINE,
    QUIT_SECONDS,
    StderrTail,
    cannot_start,
    ended,
    overlong,
    stderr_tail,
    timed_out,
    unusable,
)
from .limit import Limit

_CHUNK = 1 << 16


class AsyncProtocolEngine:
    """An engine process spoken to over ``protocol`` (``"nboard"`` or
    ``"gtp"``), started with ``command`` (a list of words, or a string split
    as a shell would): ``await AsyncProtocolEngine.popen(command, protocol)``,
    or ``async with AsyncProtocolEngine(command, protocol)``, starts and
    greets it. ``timeout`` is how long it may take to answer beyond its
    limit's time; ``name`` what it is called until it says its own name.
    Cancelling a call ends the engine, whose state is then not known.

    >>> import asyncio, sys, quadrel
    >>> from quadrel.engines import AsyncProtocolEngine, Limit
    >>> async def first_move():
    ...     command = [sys.executable, "-m", "quadrel", "gtp", "--data", "none", "--depth", "2"]
    ...     async with AsyncProtocolEngine(command, "gtp") as engine:
    ...         return (await engine.play(quadrel.Board(), Limit())).move
    >>> asyncio.run(first_move()) in quadrel.Board().legal_moves()
    True
    """

    def __init__(
        self,
        command: str | Sequence[str],
        protocol: str = "nboard",
        *,
        timeout: float = DEFAULT_TIMEOUT,
        name: str | None = None,
    ):
        self.command = command_words(command)
        self.client: Client = client_for(protocol, name or self.command[0], timeout)
        self.protocol = protocol
        self._process: asyncio.subprocess.Process | None = None
        self._lock = asyncio.Lock()  # one conversation at a time
        self._failure: BaseException | None = None
        self._asked_at = time.monotonic()
        self._said: StderrTail = stderr_tail()
        self._listening: asyncio.Task[None] | None = None

    @classmethod
    async def popen(
        cls,
        command: str | Sequence[str],
        protocol: str = "nboard",
        *,
        timeout: float = DEFAULT_TIMEOUT,
        name: str | None = None,
    ) -> AsyncProtocolEngine:
        """An engine started and greeted."""
        return await cls(command, protocol, timeout=timeout, name=name).start()

    @property
    def name(self) -> str:
        """The engine's name: its own once it has said it."""
        return self.client.name

    @property
    def pid(self) -> int | None:
        """The engine process's id, None before it starts."""
        return None if self._process is None else self._process.pid

    @property
    def returncode(self) -> int | None:
        """The engine process's exit status, None while it runs."""
        return None if self._process is None else self._process.returncode

    async def start(self) -> AsyncProtocolEngine:
        """Starts the engine process and greets it (``async with`` does this)."""
        if self._process is not None:
            return self
        try:
            self._process = await asyncio.create_subprocess_exec(
                *self.command,
                stdin=asyncio.subprocess.PIPE,
                stdout=asyncio.subprocess.PIPE,
                stderr=asyncio.subprocess.PIPE,
                start_new_session=True,
                limit=MAX_LINE,
            )
        except OSError as error:
            raise cannot_start(self.command, error) from None
        self._listening = asyncio.create_task(self._listen())
        try:
            await self._run(self.client.start())
        except BaseException:
            await self.kill()
            raise
        return self

    async def play(self, position: Game | Board, limit: Limit) -> PlayResult:
        """The engine's move for the side to move of ``position`` (a
        :class:`quadrel.Game`, or a :class:`quadrel.Board`) within ``limit``,
        checked against the rules."""
        game = as_game(position)
        return await self._run(self.client.play(game, limit))

    async def analyse(
        self, position: Game | Board, limit: Limit, *, lines: int = 1
    ) -> EngineAnalysis:
        """The engine's best ``lines`` moves of ``position`` with their values,
        best first (GTP: the best move only, without a value)."""
        if lines < 1:
            raise ValueError(f"lines is 1 or more, got {lines!r}")
        return await self._run(self.client.analyse(as_game(position), limit, lines))

    async def quit(self) -> None:
        """Asks the engine to end, and ends it when it does not within a few
        seconds. Does nothing more once it has ended."""
        process = self._process
        if process is None:
            return
        if process.returncode is None and self._failure is None:
            with contextlib.suppress(EngineError):
                await self._run(self.client.quit())
        self._failure = self._failure or EngineError(f"{self.name} has quit")
        assert process.stdin is not None
        with contextlib.suppress(OSError):
            process.stdin.close()
        try:
            await asyncio.wait_for(process.wait(), QUIT_SECONDS)
        except TimeoutError:
            await self.kill()
        await self._stop_listening()

    async def kill(self) -> None:
        """Ends the engine at once."""
        self._failure = self._failure or EngineError(f"{self.name} was ended")
        if self._process is not None:
            with contextlib.suppress(OSError):
                self._process.kill()
            await self._process.wait()
        await self._stop_listening()

    async def __aenter__(self) -> AsyncProtocolEngine:
        return await self.start()

    async def __aexit__(self, *exc: object) -> None:
        await self.quit()

    # -- inside --------------------------------------------------------------

    async def _run[T](self, conversation: Conversation[T]) -> T:
        """Runs a conversation to its end. An engine that fails in it is
        ended, and every later conversation is refused; a question refused
        before anything was sent (one the protocol cannot ask) leaves the
        engine as it was."""
        async with self._lock:
            if self._failure is not None:
                raise unusable(self.name, self._failure)
            sent = False
            try:
                step = next(conversation)
                while True:
                    if isinstance(step, Send):
                        await self._send(step.line)
                        sent = True
                        step = conversation.send(None)
                    else:
                        step = conversation.send(await self._receive(step.deadline, step.quiet))
            except StopIteration as done:
                result: T = done.value
                return result
            except Exception as failure:
                if sent:
                    self._fail(failure)
                    await self._process_ended()
                raise
            except BaseException as failure:  # cancelled: what the engine does is not known
                self._fail(failure)
                raise
            finally:
                conversation.close()

    def _fail(self, failure: BaseException) -> None:
        self._failure = failure
        if self._process is not None:
            with contextlib.suppress(OSError):
                self._process.kill()

    async def _process_ended(self) -> None:
        if self._process is not None:
            await self._process.wait()

    async def _send(self, line: str) -> None:
        assert self._process is not None and self._process.stdin is not None
        try:
            self._process.stdin.write(line.encode() + b"\n")
            await self._process.stdin.drain()
        except OSError:
            raise await self._ended() from None
        self._asked_at = time.monotonic()

    async def _receive(self, deadline: float, quiet: bool) -> str | None:
        assert self._process is not None and self._process.stdout is not None
        try:
            async with asyncio.timeout_at(_loop_time(deadline)):
                raw = await self._process.stdout.readline()
        except TimeoutError:
            if quiet:
                return None
            raise timed_out(self.name, deadline - self._asked_at, self._said) from None
        except ValueError:  # a line longer than the stream's limit
            raise overlong(self.name) from None
        if not raw:
            raise await self._ended()
        return raw.decode("utf-8", "replace").rstrip("\r\n")

    async def _ended(self) -> EngineError:
        assert self._process is not None
        try:
            returncode: int | None = await asyncio.wait_for(self._process.wait(), EXIT_SECONDS)
        except TimeoutError:
            returncode = None
        else:
            await self._heard_all()
        return ended(self.name, returncode, self._said)

    async def _listen(self) -> None:
        """Keeps the last lines of what the engine says on standard error,
        reading all of it (an engine blocks when no one reads)."""
        assert self._process is not None and self._process.stderr is not None
        partial = b""
        with contextlib.suppress(OSError):
            while chunk := await self._process.stderr.read(_CHUNK):
                *lines, partial = (partial + chunk).split(b"\n")
                partial = partial[-MAX_LINE:]
                for line in lines:
                    self._said.append(line.decode("utf-8", "replace").rstrip("\r"))
        if partial:
            self._said.append(partial.decode("utf-8", "replace"))

    async def _heard_all(self) -> None:
        """Waits a moment for the last of standard error."""
        if self._listening is not None:
            with contextlib.suppress(TimeoutError, asyncio.CancelledError):
                await asyncio.wait_for(asyncio.shield(self._listening), EXIT_SECONDS)

    async def _stop_listening(self) -> None:
        """Stops reading standard error, once what is left of it is read."""
        if self._listening is not None:
            await self._heard_all()
            self._listening.cancel()
            with contextlib.suppress(asyncio.CancelledError):
                await self._listening


def _loop_time(deadline: float) -> float:
    """A ``time.monotonic()`` deadline on the running loop's clock."""
    return asyncio.get_running_loop().time() + (deadline - time.monotonic())


async def popen_async(
    command: str | Sequence[str],
    protocol: str = "nboard",
    *,
    timeout: float = DEFAULT_TIMEOUT,
    name: str | None = None,
) -> AsyncProtocolEngine:
    """An engine started with ``command``, spoken to over ``protocol``, for
    asyncio."""
    return await AsyncProtocolEngine.popen(command, protocol, timeout=timeout, name=name)


__all__ = ["AsyncProtocolEngine", "popen_async"]
