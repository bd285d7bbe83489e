"""The answers of the engine process as they travel over its socket: how the
engine process sends one, and how its parent reads one and checks it.

The parent reads nothing it has not checked: a length no answer has (a
wrong length would leave it waiting for bytes that never come), bytes that
do not unpickle, or a message that is not an answer of the running call
(an error of another call would be raised in this one) mean that the
stream can no longer be trusted.
"""

from __future__ import annotations

import pickle
from multiprocessing.connection import Connection
from typing import Any

from ..errors import EngineError

# The most bytes an answer may take: far more than a search's, and a bound
# on what a function run by Engine.call can give back.
MAX_ANSWER_BYTES = 1 << 30
# Each kind of answer and its length: (kind, call id[, result or error]).
ANSWER_LENGTHS = {"depth": 3, "done": 3, "stopped": 2, "error": 3}


class BrokenStream(Exception):
    """What the engine process sent is not an answer of the running call."""


def send_answer(conn: Connection[Any, Any], answer: tuple[Any, ...]) -> None:
    """Sends an answer. One that cannot be pickled, or would take more than
    :data:`MAX_ANSWER_BYTES`, is replaced by an error of the same call."""
    try:
        data = pickle.dumps(answer)
    except Exception as error:
        data = _error_of(answer, f"the answer cannot be sent: {type(error).__name__}: {error}")
    else:
        if len(data) > MAX_ANSWER_BYTES:
            data = _error_of(
                answer,
                f"the answer takes {len(data)} bytes; at most {MAX_ANSWER_BYTES} travel "
                "from the engine process",
            )
    conn.send_bytes(data)


def _error_of(answer: tuple[Any, ...], message: str) -> bytes:
    return pickle.dumps(("error", answer[1], EngineError(message)))


def receive_answer(conn: Connection[Any, Any], call_id: int) -> tuple[Any, ...]:
    """Reads the next answer of call ``call_id``. BrokenStream when what comes
    is not one; EOFError or OSError when the socket fails."""
    try:
        data = conn.recv_bytes(MAX_ANSWER_BYTES)
    except OSError as error:
        if error.errno is not None:
            raise  # the socket failed, not the message
        raise BrokenStream(f"sent a message that cannot be read ({error})") from None
    try:
        answer = pickle.loads(data)
    except Exception as error:
        raise BrokenStream(
            f"sent a message that cannot be read ({type(error).__name__}: {error})"
        ) from None
    return _checked(answer, call_id)


def _checked(answer: object, call_id: int) -> tuple[Any, ...]:
    if not (
        isinstance(answer, tuple)
        and len(answer) >= 2
        and ANSWER_LENGTHS.get(answer[0]) == len(answer)
    ):
        raise BrokenStream(f"sent {_sample(answer)}, which is not an answer")
    if answer[1] != call_id:
        raise BrokenStream(f"answered call {_sample(answer[1])} while call {call_id} was running")
    if answer[0] == "error" and not isinstance(answer[2], Exception):
        raise BrokenStream(f"sent {_sample(answer[2])} as an error, which is not an exception")
    return answer


def _sample(value: object) -> str:
    """``repr(value)``, cut short: a message shows what came, not all of it."""
    text = repr(value)
    return text if len(text) <= 60 else text[:57] + "..."


__all__ = ["MAX_ANSWER_BYTES", "BrokenStream", "receive_answer", "send_answer"]
