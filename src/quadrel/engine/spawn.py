"""Starting the engine process and ending it: the child's command line and
environment, and what an exit status means."""

from __future__ import annotations

import contextlib
import os
import signal
import socket
import subprocess
import sys
from multiprocessing.connection import Connection
from typing import Any

# How long the end of an engine waits for the child to end by itself before
# killing it.
QUIT_SECONDS = 10.0
# The child's arguments: its end of the socket pair, and the parent's pid.
_CHILD_CODE = (
    "import sys; from quadrel.engine.child import serve; serve(int(sys.argv[1]), int(sys.argv[2]))"
)


def describe_exit(returncode: int | None) -> str:
    """``-9`` -> ``"killed by signal 9 (SIGKILL)"``, ``1`` -> ``"exit status 1"``."""
    if returncode is None:
        return "still running"
    if returncode < 0:
        try:
            name = signal.Signals(-returncode).name
        except ValueError:
            name = "unknown signal"
        return f"killed by signal {-returncode} ({name})"
    return f"exit status {returncode}"


def child_environment() -> dict[str, str]:
    """This process's environment, with its module path as the child's, so that
    a child process imports the same ``_quadrel`` and package as this one (as
    multiprocessing does for the processes it spawns)."""
    path = [entry for entry in sys.path if entry]
    return {**os.environ, "PYTHONPATH": os.pathsep.join(path)}


def start_engine_process() -> tuple[subprocess.Popen[bytes], Connection[Any, Any]]:
    """Starts an engine process (:func:`quadrel.engine.child.serve`) and gives
    it and this end of its socket pair."""
    ours, theirs = socket.socketpair()
    with ours, theirs:
        process = subprocess.Popen(
            [sys.executable, "-P", "-c", _CHILD_CODE, str(theirs.fileno()), str(os.getpid())],
            pass_fds=[theirs.fileno()],
            stdin=subprocess.DEVNULL,
            env=child_environment(),
        )
        return process, Connection(ours.detach())


def end_engine_process(process: subprocess.Popen[bytes], conn: Connection[Any, Any]) -> None:
    """Asks the child to quit and waits for it; kills it when it does not
    (it is in the middle of a call, or hangs). Also run when the Engine is
    collected or the interpreter exits without close()."""
    process.send_signal(signal.SIGCONT)  # a stopped child cannot read the quit
    with contextlib.suppress(OSError):
        conn.send(("quit",))
    try:
        process.wait(timeout=QUIT_SECONDS if process.poll() is None else 0)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
    conn.close()


__all__ = [
    "QUIT_SECONDS",
    "child_environment",
    "describe_exit",
    "end_engine_process",
    "start_engine_process",
]
