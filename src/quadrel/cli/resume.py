"""quadrel analyse --resume: what an earlier run already wrote to OUT, read
line by line (OUT may be far larger than memory), and OUT mended before the
run adds to it.

What is held is a few bytes for each item done: its index and a digest of
what names it (its kind and text), which the items of the input are held to
as they are read.
"""

from __future__ import annotations

import contextlib
import hashlib
import os
import stat
import sys
import tempfile
from collections.abc import Iterator
from dataclasses import dataclass, field
from typing import IO

from ..batch.items import Item
from ..batch.reports import depth_problem, item_key, output_key
from .status import CommandError

# No line of output is longer than this (a game's is some kilobytes): a
# longer one is no line of quadrel analyse output, and is not read whole.
MAX_OUTPUT_LINE = 1 << 22


def _digest(key: tuple[str, str]) -> bytes:
    return hashlib.blake2b("\0".join(key).encode(), digest_size=8).digest()


def _regular_file(path: str) -> IO[bytes]:
    """``path`` opened for reading and writing; CommandError unless it is a
    regular file (reading a pipe or a device to its end would not end)."""
    fd = os.open(path, os.O_RDWR | os.O_NONBLOCK | os.O_CLOEXEC)
    if not stat.S_ISREG(os.fstat(fd).st_mode):
        os.close(fd)
        raise CommandError(f"cannot resume {path}: --resume continues a regular file")
    os.set_blocking(fd, True)
    return os.fdopen(fd, "rb+")


def _lines(file: IO[bytes]) -> Iterator[tuple[int, bytes]]:
    """The whole lines of a file from its start, numbered from 1, each at most
    MAX_OUTPUT_LINE bytes (a longer one is given cut short); a last line
    without its newline is left out."""
    file.seek(0)
    number = 0
    while line := file.readline(MAX_OUTPUT_LINE + 1):
        if not line.endswith(b"\n"):
            if len(line) <= MAX_OUTPUT_LINE:
                return  # cut short: a run killed while writing it
        number += 1
        yield number, line


@dataclass
class Resumption:
    """What an earlier run already wrote to OUT (``path``), read without
    changing it: the items done, and how OUT is mended once the work can
    start (:meth:`mend`): a last line cut short (a run killed while writing
    it) is removed, and so is a line of an item that an earlier line holds."""

    path: str
    done: dict[int, bytes] = field(default_factory=dict)  # index: digest of what names it
    complete: int = 0  # the bytes of OUT up to its last whole line
    repeated: int = 0  # lines of an item that an earlier line holds

    @classmethod
    def read(cls, path: str, depth: int | None) -> Resumption:
        resumption = cls(path)
        try:
            with _regular_file(path) as file:
                for number, line in _lines(file):
                    resumption._take(number, line, depth)
                    resumption.complete += len(line)
        except FileNotFoundError:
            return resumption
        except OSError as error:
            raise CommandError(f"cannot resume {path}: {error.strerror}") from None
        return resumption

    def _take(self, number: int, line: bytes, depth: int | None) -> None:
        try:
            index, key, requested = output_key(line.decode())
        except (ValueError, UnicodeDecodeError):
            raise CommandError(
                f"cannot resume {self.path}: line {number} is not a line of quadrel analyse output"
            ) from None
        if (problem := depth_problem(requested, depth)) is not None:
            raise CommandError(f"cannot resume {self.path}: line {number} {problem}")
        if index in self.done:
            self.repeated += 1
        else:
            self.done[index] = _digest(key)

    def problem_with(self, index: int, item: Item | None) -> str | None:
        """Why OUT cannot be continued with ``item`` as the input's item
        ``index`` (None: the input has no such item), or None when it can."""
        digest = self.done.get(index)
        if digest is None or (item is not None and _digest(item_key(item)) == digest):
            return None
        number, key = self._line_of(index)
        return (
            f"cannot resume {self.path}: line {number} holds item {index + 1}, {key[0]} "
            f"{key[1]!r}, which is not that item of the input"
        )

    def beyond(self, items: int) -> str | None:
        """Why OUT cannot be continued by an input of ``items`` items: a line
        of an item the input does not have; or None."""
        extra = [index for index in self.done if index >= items]
        return None if not extra else self.problem_with(min(extra), None)

    def _line_of(self, index: int) -> tuple[int, tuple[str, str]]:
        """The first line of OUT that holds item ``index``, and what it names."""
        with _regular_file(self.path) as file:
            for number, line in _lines(file):
                found, key, _ = output_key(line.decode())
                if found == index:
                    return number, key
        raise AssertionError(f"item {index + 1} is in no line of {self.path}")

    def mend(self) -> None:
        """Mends OUT before the run adds to it."""
        try:
            if self.repeated:
                self._drop_repeated()
                return
            with _regular_file(self.path) as file:
                if os.fstat(file.fileno()).st_size > self.complete:
                    file.truncate(self.complete)
        except FileNotFoundError:
            pass
        except OSError as error:
            raise CommandError(f"cannot resume {self.path}: {error.strerror or error}") from None

    def _drop_repeated(self) -> None:
        """Replaces OUT by its lines without those of items held already,
        safely: a new file written beside it and renamed over it, so that a
        run killed meanwhile leaves the old one whole."""
        target = os.path.realpath(self.path)
        fd, temporary = tempfile.mkstemp(dir=os.path.dirname(target), prefix=".quadrel-resume-")
        try:
            seen: set[int] = set()
            with os.fdopen(fd, "wb") as out, _regular_file(self.path) as file:
                for _, line in _lines(file):
                    index = output_key(line.decode())[0]
                    if index not in seen:
                        seen.add(index)
                        out.write(line)
                out.flush()
                os.fsync(out.fileno())
            os.chmod(temporary, stat.S_IMODE(os.stat(target).st_mode))
            os.replace(temporary, target)
            _sync_directory(os.path.dirname(target))
        except BaseException:
            with contextlib.suppress(FileNotFoundError):
                os.unlink(temporary)
            raise
        print(
            f"note: {self.path} held {self.repeated} lines of items it held already; "
            "they were removed",
            file=sys.stderr,
        )


def _sync_directory(directory: str) -> None:
    """Makes a rename in ``directory`` survive a power loss."""
    fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


__all__ = ["Resumption"]
