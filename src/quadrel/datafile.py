"""AI data files: what one holds, merging several, and the data file of a
command, loaded at the start and saved without losing what other processes
saved meanwhile."""

from __future__ import annotations

import contextlib
import dataclasses
import errno
import fcntl
import os
from collections.abc import Iterator, Sequence

from ._native import native
from ._signals import STOP_SIGNALS, call_with_signals_held
from .aidata import StrPath, megabytes_to_bytes, save_within_limit, warn_of_non_finite
from .errors import DataFileError

FileStatus = native.FileStatus
FileSummary = native.FileSummary
MergeStep = native.MergeStep
CompactResult = native.CompactResult

FLAG_NAMES = {
    native.FLAG_EXACT: "exact",
    native.FLAG_LOWER: "lower bound",
    native.FLAG_UPPER: "upper bound",
}


def flag_name(flag: int) -> str:
    """What a table entry's flag byte says of its value: ``"exact"``, ``"lower
    bound"``, ``"upper bound"``, or ``"other (0x..)"`` for any other byte."""
    return FLAG_NAMES.get(flag, f"other ({flag:#04x})")


def summarize(path: StrPath) -> FileSummary:
    """Reads the file as the engine would, without loading it, and counts its
    entries by depth and by flag byte. Its ``status`` says whether the engine
    would load it (``FileStatus.OK``), and else ``problem`` what is wrong."""
    summary: FileSummary = native.summarize(os.fsencode(path))
    return summary


def merge_files(
    inputs: Sequence[StrPath], output: StrPath, *, megabytes: float | None = None
) -> list[MergeStep]:
    """Merges AI data files into ``output``.

    The first input gives the position keys (its step ``gives_keys``). Each
    later input with the same keys is merged entry by entry: for a key both
    hold, the deeper entry stays, at equal depth an exact one over a bound,
    otherwise the earlier one. An input with other keys cannot be merged (its
    keys name other positions) and is skipped (``FileStatus.OTHER_KEYS``). A
    missing or unusable input stops the merge and nothing is written. Returns
    what happened to each input read.

    With ``megabytes``, the merged table is held to that memory limit (see
    :func:`quadrel.set_table_limit`): where the entries do not all fit, the
    deeper ones stay.
    """
    if not inputs:
        raise ValueError("merge_files needs at least one input")
    limit = None if megabytes is None else megabytes_to_bytes(megabytes)
    steps: list[MergeStep] = native.merge_files(
        [os.fsencode(p) for p in inputs], os.fsencode(output), limit
    )
    return steps


def compact_file(path: StrPath, megabytes: float, output: StrPath | None = None) -> CompactResult:
    """Shrinks the AI data file at ``path`` to the entries that a table held to
    ``megabytes`` of memory keeps (see :func:`quadrel.set_table_limit`): the
    deepest that fit. Writes them to ``output``, by default over ``path``
    itself, safely (the old file stays whole until the new one is). The
    position keys stay, so the file still loads where the old one did.

    DataFileError when ``path`` is missing or is not AI data the engine
    loads; OSError when ``output`` cannot be written.
    """
    limit = megabytes_to_bytes(megabytes)
    source = os.fsencode(path)
    target = source if output is None else os.fsencode(output)
    with lock_directory_of(target):
        result: CompactResult = native.compact_file(source, target, limit)
    if not result.ok:
        raise DataFileError(f"{os.fsdecode(source)}: {result.problem}")
    return result


# --------------------------------------------------------------- the store ---


@dataclasses.dataclass(frozen=True)
class SaveReport:
    """What a save merged from the file first: entries another process had
    saved there since this one loaded it (``merged`` False when the file had
    not changed), or the reason it could not merge them; ``given_up``, the
    entries that the table, held to its memory limit (``limit`` bytes),
    gave up since the file was loaded or last saved: at the load, in
    searches and in the merge; and ``left_out``, the entries the table
    holds that the file left out to stay within the limit on disk too (the
    least valuable). Neither are in the file."""

    merged: bool = False
    added: int = 0
    replaced: int = 0
    not_merged: str | None = None
    given_up: int = 0
    limit: int | None = None
    left_out: int = 0


def _identity(path: str) -> tuple[int, int, int, int] | None:
    try:
        st = os.stat(path)
    except FileNotFoundError:
        return None
    return st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns


# Ctrl-C and SIGTERM wait while a save merges and writes, so that it is never
# cut between the two.


# The memory limit a data file was last saved under, kept beside its bytes
# (in an extended attribute, where the file system has them: the file's own
# layout has no room for it).
_LIMIT_ATTRIBUTE = "user.quadrel.table-limit"


def _note_limit(path: str, limit: int | None) -> None:
    with contextlib.suppress(OSError):
        os.setxattr(path, _LIMIT_ATTRIBUTE, b"none" if limit is None else str(limit).encode())


def saved_limit(path: StrPath) -> int | None | str:
    """The table's memory limit in bytes that the data file at ``path`` was
    last saved under by a :class:`DataStore` (a command or an engine process),
    None when it had none, ``"unknown"`` when the file does not say."""
    try:
        noted = os.getxattr(path, _LIMIT_ATTRIBUTE).decode()
    except (OSError, UnicodeDecodeError):
        return "unknown"
    if noted == "none":
        return None
    return int(noted) if noted.isdigit() else "unknown"


class DataStore:
    """The AI data file of a command.

    :meth:`open` checks the path, refuses to replace a file that is not AI
    data (unless ``force``), loads it, or creates it with fresh AI data so
    that processes started together share the same position keys.
    :meth:`save` merges what the file gained since it was loaded or last
    saved (another process saving to it) and then writes. Both take an
    advisory lock on the file's directory, so that two processes never
    interleave a load or a save.
    """

    def __init__(self, path: StrPath, *, force: bool = False, create_directory: bool = False):
        self.path = os.fsdecode(path)
        self.force = force
        self.create_directory = create_directory
        self.loaded = False
        # The file holds all that the AI data held when it was loaded or last
        # saved: until the AI data changes, a save has nothing to add.
        self.up_to_date = False
        self._seen: tuple[int, int, int, int] | None = None
        self._dropped = 0  # the table's count of entries given up, at the last load or save

    @property
    def directory(self) -> str:
        """The directory of the file itself, a symbolic link followed."""
        return os.path.dirname(resolve_link(self.path))

    # -- open ---------------------------------------------------------------

    def open(self) -> None:
        """Checks the path, then loads the file under the lock, or creates it
        with fresh AI data. DataFileError for a path that cannot serve: a
        directory, a missing directory (unless ``create_directory``), one
        where no file can be written, a file that a save could not replace
        (an immutable one, say), or a file that is not usable AI data (unless
        ``force``); nothing is written then."""
        self._check_path()
        self._dropped = native.table_info().dropped
        with self._locked():
            if _identity(self.path) is None:
                native.start_fresh()
                self._write()
            else:
                self._load()
        self.loaded = True

    def _check_path(self) -> None:
        if not self.path:
            raise DataFileError("the AI data path is empty")
        if os.path.islink(self.path) and not os.path.exists(resolve_link(self.path)):
            raise DataFileError(
                f"{self.path} is a symbolic link to {os.readlink(self.path)}, which does not "
                "exist; refusing to replace the link"
            )
        if os.path.isdir(self.path):
            raise DataFileError(f"{self.path} is a directory, not an AI data file")
        if os.path.exists(self.path) and not os.path.isfile(self.path):
            raise DataFileError(f"{self.path} is not a regular file")
        directory = self.directory
        if not os.path.isdir(directory):
            if os.path.exists(directory):
                raise DataFileError(
                    f"cannot keep AI data in {self.path}: {directory} is not a directory"
                )
            if not self.create_directory:
                raise DataFileError(
                    f"cannot keep AI data in {self.path}: the directory {directory} does not exist"
                )
            try:
                os.makedirs(directory, exist_ok=True)
            except OSError as error:
                raise DataFileError(
                    f"cannot create the directory {directory}: {error.strerror}"
                ) from None
        self._check_replaceable()

    def _check_replaceable(self) -> None:
        """Saving writes a new file beside the old one and renames it over it:
        what must be allowed, found before any work rather than after it."""
        checked = native.check_replaceable(os.fsencode(self.path))
        if not checked.ok:
            raise DataFileError(f"cannot save AI data to {self.path}: {checked.problem}")

    def _load(self) -> None:
        """Loads the file; one that is not usable AI data is not replaced unless
        forced (an empty file is, as it holds nothing). Entries whose value is
        not a finite number are left out, with a RuntimeWarning (see
        :func:`quadrel.init`); the next save writes the file without them."""
        loaded = native.init(os.fsencode(self.path))
        self._seen = _identity(self.path)
        self.up_to_date = loaded.ok and not loaded.not_finite
        if loaded.ok:
            warn_of_non_finite(self.path, loaded.not_finite, stacklevel=4)
        if loaded.ok or self.force or os.path.getsize(self.path) == 0:
            return
        if loaded.status is FileStatus.FOREIGN:
            raise DataFileError(
                f"{self.path} is not an AI data file; refusing to replace it (--force replaces it)"
            )
        raise DataFileError(
            f"{self.path} cannot be used: {loaded.problem}; refusing to replace "
            "it (--force starts afresh and replaces it)"
        )

    # -- save ---------------------------------------------------------------

    def save(self) -> SaveReport:
        """Merges what the file gained meanwhile, then writes the AI data.
        DataFileError when it cannot be written (the file then stays as it was)."""
        if not self.loaded:
            raise DataFileError("the AI data was never loaded, so there is nothing to save")
        return call_with_signals_held(STOP_SIGNALS, self._merge_and_write)

    def _merge_and_write(self) -> SaveReport:
        with self._locked():
            report = self._merge_changes()
            left_out = self._write()
        table = native.table_info()
        # The count starts again from 0 when the table is started afresh.
        given_up = (
            table.dropped - self._dropped if table.dropped >= self._dropped else table.dropped
        )
        self._dropped = table.dropped
        return dataclasses.replace(report, given_up=given_up, limit=table.limit, left_out=left_out)

    def _merge_changes(self) -> SaveReport:
        now = _identity(self.path)
        if now is None or now == self._seen:
            return SaveReport()
        step = native.merge_into_table(os.fsencode(self.path))
        if step.ok:
            return SaveReport(True, step.added, step.replaced)
        if step.status is FileStatus.MISSING:
            return SaveReport()
        if step.status is FileStatus.OTHER_KEYS:
            reason = "it now holds AI data drawn with other position keys, which cannot be merged"
        else:
            reason = f"it can no longer be used ({step.problem})"
        return SaveReport(not_merged=reason)

    def _write(self) -> int:
        """Writes the file, held to the memory limit; gives the entries it left
        out (see :class:`SaveReport`)."""
        try:
            # Through a link whose target is gone since: its target is written.
            left_out = save_within_limit(resolve_link(self.path))
        except OSError as error:
            raise DataFileError(
                f"cannot save AI data to {self.path}: {error.strerror or error}"
            ) from None
        _note_limit(self.path, native.table_info().limit)
        self._seen = _identity(self.path)
        self.up_to_date = True
        return left_out

    @contextlib.contextmanager
    def _locked(self) -> Iterator[None]:
        with lock_directory_of(self.path):
            yield


def resolve_link(path: str) -> str:
    """The absolute path of the file ``path`` names, symbolic links followed,
    also to a target that does not exist (yet): where a save writes.
    DataFileError when the links go round in a circle."""
    try:
        return os.path.realpath(path, strict=True)
    except OSError as error:
        if error.errno == errno.ELOOP:
            raise DataFileError(
                f"cannot use {path}: its symbolic links go round in a circle"
            ) from None
    return os.path.realpath(path)


@contextlib.contextmanager
def lock_directory_of(path: StrPath) -> Iterator[None]:
    """An exclusive advisory lock on the directory of the file ``path`` names
    (a symbolic link followed: processes reaching one file by different paths
    take the same lock), held for the block: what loads and saves of AI data
    files take, so that two processes never interleave them (a lock on the
    file itself would not survive the rename that replaces it).
    DataFileError when the directory cannot be opened, or the links go round
    in a circle."""
    directory = os.path.dirname(resolve_link(os.fsdecode(path)))
    try:
        fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    except OSError as error:
        raise DataFileError(f"cannot lock {directory}: {error.strerror}") from None
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        yield
    finally:
        os.close(fd)


__all__ = [
    "CompactResult",
    "DataStore",
    "FileStatus",
    "FileSummary",
    "MergeStep",
    "SaveReport",
    "compact_file",
    "flag_name",
    "lock_directory_of",
    "merge_files",
    "resolve_link",
    "saved_limit",
    "summarize",
]
