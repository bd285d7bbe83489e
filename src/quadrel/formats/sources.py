"""Where the readers of text formats take their text from, and how they say
what is wrong with it.

A reader takes the text itself (a ``str``) or anything that gives lines (an
open text file, a list of lines), and reads it a line at a time, so that a
file of any size is never held whole. A fault is one line: the input's name,
where in it, and what is wrong, as an :class:`quadrel.InputError`.
"""

from __future__ import annotations

from collections.abc import Iterable, Iterator
from typing import TypeAlias

from ..errors import InputError

TextSource: TypeAlias = str | Iterable[str]


def numbered_lines(source: TextSource) -> Iterator[tuple[int, str]]:
    """The lines of ``source``, numbered from 1, without their line ends; a
    byte-order mark at the very start is left out. A text breaks into lines
    where a file read as text does (``\\n``, ``\\r\\n``), not at the other
    characters ``str.splitlines`` takes for line ends, which a name may hold.

    >>> list(numbered_lines("\\ufeffa\\r\\nb\\x85c\\n"))
    [(1, 'a'), (2, 'b\\x85c')]
    """
    lines = source.removesuffix("\n").split("\n") if isinstance(source, str) else source
    for number, line in enumerate(lines, start=1):
        text = line.rstrip("\r\n")
        yield number, text.removeprefix("\ufeff") if number == 1 else text


def fault(name: str, where: str, error: ValueError | str) -> InputError:
    """The one-line error about ``name`` at ``where`` (``"line 3"``,
    ``"game 2 (byte 84)"``)."""
    return InputError([f"{name} {where}: {error}"])


__all__ = ["TextSource", "fault", "numbered_lines"]
