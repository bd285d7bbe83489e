"""Matches between two engines: quadrel at a depth or a time a move, or
other engines over the NBoard protocol or GTP (:mod:`quadrel.engines`),
from varied openings with the colours alternated.

- :mod:`.players`: who plays, one word each (``depth=4``, ``time=0.5``,
  ``depth=8@nboard:edax -q``, ``gtp:./bot``);
- :mod:`.openings`: random first plies with a seed, or a file's games and
  positions;
- :mod:`.games`: one game played on from its opening and recorded;
- :mod:`.runner`: the games on several pairs of engines at once;
- :mod:`.results`: points and disc difference with their intervals.
"""

from .games import play_game
from .openings import random_openings, read_openings
from .players import Player, parse_player
from .results import Interval, MatchResult, Outcome
from .runner import Match, MatchFailed, Task, schedule

__all__ = [
    "Interval",
    "Match",
    "MatchFailed",
    "MatchResult",
    "Outcome",
    "Player",
    "Task",
    "parse_player",
    "play_game",
    "random_openings",
    "read_openings",
    "schedule",
]
