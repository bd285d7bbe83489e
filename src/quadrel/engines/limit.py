"""How long an engine behind a protocol may think: :class:`Limit`."""

from __future__ import annotations

import math
from dataclasses import dataclass


@dataclass(frozen=True)
class Limit:
    """A limit on one move or analysis, as python-chess's ``Limit``: a
    ``depth`` in plies, ``seconds`` of thought, or a number of ``nodes``;
    what is None is not limited. Each protocol carries what it can: NBoard
    a depth (``set depth``) and a time (the game's clock), GTP a time
    (``time_settings`` and ``time_left``); neither carries nodes.

    >>> Limit(depth=6)
    Limit(depth=6, seconds=None, nodes=None)
    """

    depth: int | None = None
    seconds: float | None = None
    nodes: int | None = None

    def __post_init__(self) -> None:
        for name in ("depth", "nodes"):
            value = getattr(self, name)
            if value is not None and (isinstance(value, bool) or not isinstance(value, int)):
                raise TypeError(f"a limit's {name} is a whole number, got {value!r}")
            if value is not None and value < 1:
                raise ValueError(f"a limit's {name} is 1 or more, got {value!r}")
        if self.seconds is not None and not (0 < self.seconds < math.inf):
            raise ValueError(f"a limit's seconds are more than 0, got {self.seconds!r}")


__all__ = ["Limit"]
