"""What a match comes to: points and the average disc difference of the
first engine, with 95% confidence intervals by the normal approximation
over game pairs (the two games of an opening, one with each colour, are
one sample: pairing takes out most of what the opening itself gives)."""

from __future__ import annotations

import math
import statistics
from dataclasses import dataclass

# The normal distribution's 97.5% point: a two-sided 95% interval.
Z_95 = 1.959964
# The most a game can be won by.
MOST_DISCS = 64
# A share of the points this near 0 or 1 is all or nothing (what rounding
# leaves of an interval's end at the bound).
_EDGE = 1e-9


@dataclass(frozen=True)
class Outcome:
    """One game of a match: its number, its opening's, whether the first
    engine (A) had black, and the final score for A (A's discs minus B's,
    the empty squares to the winner)."""

    number: int
    opening: int
    a_black: bool
    a_score: float

    @property
    def a_points(self) -> float:
        return 1.0 if self.a_score > 0 else 0.5 if self.a_score == 0 else 0.0


@dataclass(frozen=True)
class Interval:
    """A mean and its 95% confidence interval (None: too few samples)."""

    mean: float
    low: float | None
    high: float | None

    @classmethod
    def of(cls, games: list[float], pairs: list[float], bounds: tuple[float, float]) -> Interval:
        """The mean of ``games``, within the interval the spread of ``pairs``
        (each a pair's mean) gives it where there are two pairs or more, cut
        to the ``bounds`` the values can take."""
        mean = statistics.fmean(games)
        if len(pairs) < 2:
            return cls(mean, None, None)
        half = Z_95 * statistics.stdev(pairs) / math.sqrt(len(pairs))
        return cls(mean, max(mean - half, bounds[0]), min(mean + half, bounds[1]))


@dataclass(frozen=True)
class MatchResult:
    """The first engine's points (a win 1, a draw half), its share of the
    points and its average disc difference a game, over the games played;
    the intervals over the complete pairs."""

    games: int
    wins: int
    draws: int
    losses: int
    points: float
    share: Interval
    discs: Interval
    pairs: int

    @classmethod
    def of(cls, outcomes: list[Outcome]) -> MatchResult:
        if not outcomes:
            raise ValueError("no game was played")
        by_opening: dict[int, list[Outcome]] = {}
        for outcome in outcomes:
            by_opening.setdefault(outcome.opening, []).append(outcome)
        pairs = [games for games in by_opening.values() if len(games) == 2]
        points = [outcome.a_points for outcome in outcomes]
        return cls(
            games=len(outcomes),
            wins=sum(point == 1.0 for point in points),
            draws=sum(point == 0.5 for point in points),
            losses=sum(point == 0.0 for point in points),
            points=sum(points),
            share=Interval.of(
                points, [statistics.fmean(g.a_points for g in pair) for pair in pairs], (0, 1)
            ),
            discs=Interval.of(
                [outcome.a_score for outcome in outcomes],
                [statistics.fmean(g.a_score for g in pair) for pair in pairs],
                (-MOST_DISCS, MOST_DISCS),
            ),
            pairs=len(pairs),
        )

    def elo(self) -> Interval | None:
        """The rating difference the share of points stands for
        (``400 log10(s / (1 - s))``), where the share is strictly between 0
        and 1, with the interval of the share's (an end at 0 or 1 of the
        share is an infinite one of the rating)."""
        if not _EDGE < self.share.mean < 1 - _EDGE:
            return None
        low, high = self.share.low, self.share.high
        return Interval(
            _elo(self.share.mean),
            None if low is None else _elo(low),
            None if high is None else _elo(high),
        )


def _elo(share: float) -> float:
    if share <= _EDGE:
        return -math.inf
    if share >= 1 - _EDGE:
        return math.inf
    return 400 * math.log10(share / (1 - share))


__all__ = ["MOST_DISCS", "Z_95", "Interval", "MatchResult", "Outcome"]
