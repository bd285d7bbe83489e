"""quadrel analyse: many positions and games, on every core or on a Dask
cluster."""

from __future__ import annotations

import argparse
import contextlib
import errno
import os
import stat
import sys
import tempfile
import time
from collections.abc import Iterator, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import IO, Protocol

from ..batch import AnalysisIncomplete, Batch, parse_items
from ..batch.items import Item, input_text
from ..batch.pool import JOBS_PER_CORE, check_jobs, jobs_for, prestart
from ..batch.reports import completed_items, json_line
from ..batch.tasks import task_count
from ..datafile import DataStore
from ..errors import ClusterError, InputError, SnapshotError
from ..notation import parse_side
from .data import open_store_of, save_store, stopped
from .options import (
    PROCESS_TABLE_MEMORY,
    CommandAdder,
    add_data,
    add_memory,
    add_strength,
    non_negative_int,
    positive_int,
)
from .output import counted, format_report
from .status import (
    EXIT_CLOSED_PIPE,
    EXIT_INCOMPLETE,
    EXIT_NOT_SAVED,
    EXIT_OK,
    CommandError,
    Terminated,
    ignore_further_stops,
    quiet_output,
)

# Problems in the input shown before the rest are only counted.
SHOWN_PROBLEMS = 20


def read_items(files: Sequence[str], player: int | None) -> list[Item]:
    """The positions and games of the input files ('-': standard input), every
    problem in them one line of a CommandError."""
    items: list[Item] = []
    problems: list[str] = []
    for name in files or ["-"]:
        try:
            data = sys.stdin.buffer.read() if name == "-" else Path(name).read_bytes()
        except IsADirectoryError:
            raise CommandError(
                f"{name} is a directory, not a file of positions and games"
            ) from None
        except OSError as error:
            raise CommandError(f"cannot read {name}: {error.strerror}") from None
        text = input_text(data)
        try:
            items.extend(parse_items(text, "<stdin>" if name == "-" else name, player))
        except InputError as error:
            problems.extend(error.problems)
    if problems:
        shown = problems[:SHOWN_PROBLEMS]
        if len(problems) > len(shown):
            shown.append(f"and {len(problems) - len(shown)} more problems")
        raise CommandError("\nquadrel analyse: ".join(shown))
    return items


@dataclass
class Resumption:
    """What an earlier run already wrote to OUT, read without changing it: the
    items done, and how OUT is mended before it is added to (once the work
    can start): a last line cut short (a run killed while writing it) is
    removed, and so is a line of an item that an earlier line holds."""

    done: set[int]
    complete: int  # the bytes of OUT up to its last whole line
    kept: bytes | None  # OUT without the lines of items held already (None: none were)
    removed: int

    def mend(self, path: str) -> None:
        if self.kept is not None:
            _rewrite(path, self.kept)
            print(
                f"note: {path} held {self.removed} lines of items it held already; "
                "they were removed",
                file=sys.stderr,
            )
            return
        try:
            with _regular_file(path) as file:
                if os.fstat(file.fileno()).st_size > self.complete:
                    file.truncate(self.complete)
        except FileNotFoundError:
            pass
        except OSError as error:
            raise CommandError(f"cannot resume {path}: {error.strerror}") from None


def resume_output(path: str, items: Sequence[Item], depth: int | None) -> Resumption:
    """The items an earlier run already wrote to ``path`` (see Resumption)."""
    try:
        with _regular_file(path) as file:
            data = file.read()
    except FileNotFoundError:
        return Resumption(set(), 0, None, 0)
    except OSError as error:
        raise CommandError(f"cannot resume {path}: {error.strerror}") from None
    complete = data[: data.rfind(b"\n") + 1]
    lines = complete.splitlines(keepends=True)
    try:
        written = completed_items([line.decode() for line in lines], items, depth)
    except (ValueError, UnicodeDecodeError) as error:
        raise CommandError(f"cannot resume {path}: {error}") from None
    kept = _first_line_of_each_item(written, lines)
    removed = len(lines) - len(kept)
    return Resumption(set(written), len(complete), b"".join(kept) if removed else None, removed)


def _first_line_of_each_item(written: Sequence[int], lines: Sequence[bytes]) -> list[bytes]:
    """``lines`` without those of an item (its index in ``written``) that an
    earlier line holds."""
    seen: set[int] = set()
    kept = []
    for index, line in zip(written, lines, strict=True):
        if index not in seen:
            seen.add(index)
            kept.append(line)
    return kept


def _rewrite(path: str, data: bytes) -> None:
    """Replaces what the file at ``path`` holds by ``data``, safely: a new file
    written beside it and renamed over it, so that a run killed meanwhile
    leaves the old one whole."""
    target = os.path.realpath(path)
    try:
        fd, temporary = tempfile.mkstemp(dir=os.path.dirname(target), prefix=".quadrel-resume-")
        try:
            with os.fdopen(fd, "wb") as file:
                file.write(data)
                file.flush()
                os.fsync(file.fileno())
            os.chmod(temporary, stat.S_IMODE(os.stat(target).st_mode))
            os.replace(temporary, target)
            _sync_directory(os.path.dirname(target))
        except BaseException:
            with contextlib.suppress(FileNotFoundError):
                os.unlink(temporary)
            raise
    except OSError as error:
        raise CommandError(f"cannot resume {path}: {error.strerror or error}") from None


def _sync_directory(directory: str) -> None:
    """Makes a rename in ``directory`` survive a power loss."""
    fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def _regular_file(path: str) -> IO[bytes]:
    """``path`` opened for reading and writing; CommandError unless it is a
    regular file (reading a pipe or a device to its end would not end)."""
    fd = os.open(path, os.O_RDWR | os.O_NONBLOCK | os.O_CLOEXEC)
    if not stat.S_ISREG(os.fstat(fd).st_mode):
        os.close(fd)
        raise CommandError(f"cannot resume {path}: --resume continues a regular file")
    os.set_blocking(fd, True)
    return os.fdopen(fd, "rb+")


class OutputFailed(Exception):
    """The output could not be written (a full disk, a reader that went
    away): the analysis stops, and what was written and learnt is kept."""

    def __init__(self, error: OSError):
        super().__init__(error.strerror or str(error))
        self.closed = error.errno == errno.EPIPE  # the reader of a pipe went away


def resumable(args: argparse.Namespace) -> str:
    """What a line that says how many items were written adds: that --resume
    continues OUT, when it is a file that can be continued."""
    return " (--resume continues)" if args.output and os.path.isfile(args.output) else ""


def exists_refusal(args: argparse.Namespace) -> CommandError:
    return CommandError(f"{args.output} exists; --resume continues it, --overwrite replaces it")


def check_output(args: argparse.Namespace) -> None:
    """Refuses at once an OUT that the command would refuse to open later."""
    if args.output is not None and not (args.resume or args.overwrite):
        if os.path.lexists(args.output):
            raise exists_refusal(args)


@contextlib.contextmanager
def open_output(args: argparse.Namespace) -> Iterator[IO[str]]:
    """OUT opened for writing, which the command does once the work can start:
    a run that cannot start leaves OUT as it was. The opening never waits: a
    pipe that no process reads is refused at once instead of blocking the
    command. A failure to write what is left when it closes is OutputFailed."""
    if args.output is None:
        yield sys.stdout
        return
    how = os.O_APPEND if args.resume else os.O_TRUNC if args.overwrite else os.O_EXCL
    flags = os.O_WRONLY | os.O_CREAT | os.O_NONBLOCK | os.O_CLOEXEC | how
    try:
        fd = os.open(args.output, flags, 0o666)
    except FileExistsError:
        raise exists_refusal(args) from None
    except OSError as error:
        reason = "no process reads that pipe" if error.errno == errno.ENXIO else error.strerror
        raise CommandError(f"cannot write {args.output}: {reason}") from None
    os.set_blocking(fd, True)  # only the opening must not wait
    file = os.fdopen(fd, "w")
    try:
        yield file
    finally:
        try:
            file.close()
        except OSError as error:
            raise OutputFailed(error) from None


class Progress(Protocol):
    def update(self, n: float = 1) -> bool | None: ...

    def write(self, s: str, file: IO[str]) -> None: ...


class _NoProgress:
    """What stands in for the progress bar where none is shown: the lines
    written as tqdm would write them."""

    def update(self, n: float = 1) -> None:
        pass

    def write(self, s: str, file: IO[str]) -> None:
        file.write(s + "\n")


@contextlib.contextmanager
def progress_bar(total: int) -> Iterator[Progress]:
    """A bar of the positions done on standard error when it is a terminal
    (after a second). tqdm takes a third of the command's start to import,
    which a run whose standard error goes elsewhere does without."""
    if not sys.stderr.isatty():
        yield _NoProgress()
        return
    from tqdm import tqdm

    with tqdm(total=total, unit="position", delay=1.0, file=sys.stderr) as bar:
        yield bar


def write_line(out: IO[str], text: str, bar: Progress) -> None:
    """Writes a report's text, at once (a run stopped later keeps it)."""
    try:
        bar.write(text, file=out)
        out.flush()
    except OSError as error:
        raise OutputFailed(error) from None


def job_count(text: str) -> int:
    """A --jobs: a whole number of worker processes, as many as a pool may have."""
    jobs = positive_int(text)
    try:
        check_jobs(jobs)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error).removeprefix("jobs ")) from None
    return jobs


# Positions with at most this many empty squares are solved by default: a
# fraction of a second each.
EXACT_EMPTIES = 14


def run(args: argparse.Namespace) -> int:
    player = None if args.player is None else parse_side(args.player)
    items = read_items(args.files, player)
    if args.resume and args.output is None:
        raise CommandError("--resume needs --output FILE")
    table = args.format == "table" or (
        args.format is None and args.output is None and sys.stdout.isatty()
    )
    if args.resume and table:
        raise CommandError("--resume continues JSON lines output, not a table")
    depth = None if args.time else args.depth
    check_output(args)
    resumption = resume_output(args.output, items, depth) if args.resume else None
    done = set() if resumption is None else resumption.done
    todo = [index for index in range(len(items)) if index not in done]
    todo_items = [items[index] for index in todo]
    tasks = task_count(todo_items)
    jobs = jobs_for(args.jobs, tasks)
    if args.scheduler is None and todo:
        prestart(jobs)  # the workers start while the AI data loads
    store = open_store_of(args)
    started = time.perf_counter()
    written = 0
    running = False  # connected and the batch started, so a lost cluster loses only the rest
    batch = Batch(
        depth,
        seconds=args.time,
        jobs=jobs,
        scheduler=args.scheduler,
        learn=store is not None,
        memory=args.memory,
        exact=args.exact,
    )
    try:
        with batch:  # connected, the workers started and the snapshot taken
            if resumption is not None:
                resumption.mend(args.output)
            with open_output(args) as out, progress_bar(tasks) as bar:
                running = True
                for report in batch.run(todo_items, on_task=bar.update):
                    number = todo[report.index] + 1
                    text = (
                        format_report(report, number) if table else json_line(report, number, depth)
                    )
                    write_line(out, text, bar)
                    written += 1
    except OutputFailed as error:
        where = args.output or "the output"
        what = f"cannot write {where}: {error}"
        if error.closed:
            what = f"the reader of {where} went away"
        print(
            f"quadrel analyse: {what}; {written} of {len(todo)} items written{resumable(args)}",
            file=sys.stderr,
        )
        status = EXIT_INCOMPLETE
        if error.closed:
            status = EXIT_CLOSED_PIPE
            if args.output is None:
                quiet_output()
    except SnapshotError as error:
        raise CommandError(str(error)) from None
    except ClusterError as error:
        if not running:
            raise CommandError(str(error)) from None
        where = "" if args.output is None else f" and written to {args.output}{resumable(args)}"
        print(
            f"quadrel analyse: {error}; {written} of {len(todo)} items analysed{where}",
            file=sys.stderr,
        )
        status = EXIT_INCOMPLETE
    except AnalysisIncomplete as incomplete:
        for failure in incomplete.failures:
            print(
                f"quadrel analyse: item {todo[failure.index] + 1} ({failure.item.source}) not "
                f"analysed: {failure.reason}",
                file=sys.stderr,
            )
        status = EXIT_INCOMPLETE
    except (KeyboardInterrupt, Terminated) as stop:
        ignore_further_stops()
        print(
            f"\n{written} of {len(todo)} items analysed"
            + ("" if args.output is None else f" and written to {args.output}{resumable(args)}"),
            file=sys.stderr,
        )
        with contextlib.redirect_stdout(sys.stderr):  # standard output holds the analyses
            return stopped(stop, store_to_save(store, batch))
    else:
        status = EXIT_OK
    where = (
        f"on the Dask cluster at {args.scheduler}"
        if args.scheduler
        else f"on {counted(jobs, 'process', 'processes')}"
    )
    print(
        f"analysed {counted(written, 'item')} ({len(items) - len(todo)} already done) in "
        f"{time.perf_counter() - started:.1f} s {where}",
        file=sys.stderr,
    )
    if batch.learn_problem is not None:
        print(
            "quadrel analyse: some of what the analyses learnt could not be kept "
            f"({batch.learn_problem}); the AI data is saved with the rest",
            file=sys.stderr,
        )
        status = EXIT_NOT_SAVED if status == EXIT_OK else status
    to_save = store_to_save(store, batch)
    if to_save is not None:
        with contextlib.redirect_stdout(sys.stderr):
            save_store(to_save)
    return status


def store_to_save(store: DataStore | None, batch: Batch) -> DataStore | None:
    """The data file when it lacks what the AI data holds, else None. Analyses
    answered from the AI data learn nothing: its file already holds it all,
    and rewriting it would cost as much as the analyses."""
    if store is None or (store.up_to_date and not batch.learnt_anything):
        return None
    return store


# ----------------------------------------------------------------- parser ---


def add_parser(command: CommandAdder) -> None:
    analyse_parser = command(
        "analyse",
        "analyse many positions and games, on every core or on a Dask cluster",
        "Reads positions (one line of 64 cells '.', 'X', 'O' and the side to move X or O; or "
        "8 lines of 8 cells and a line with the side to move) and game records (one game a "
        "line, moves like f5d6c3; a side without a move passes) and gives every move of each "
        "position with its own value, and each move of each game with what it lost against "
        "the best move. Every position starts from the AI data as loaded at the start, so the "
        "output is the same whatever --jobs or cluster; what the searches learnt is merged "
        f"into --data at the end. Exits with {EXIT_INCOMPLETE} when some items could not be "
        "analysed (each said on standard error).",
    )
    analyse_parser.add_argument(
        "files", nargs="*", metavar="FILE", help="positions and games ('-' or none: standard input)"
    )
    analyse_parser.add_argument(
        "--player", choices=["black", "white"], help="the side to move of positions that name none"
    )
    add_strength(analyse_parser, 8)
    where = analyse_parser.add_mutually_exclusive_group()
    where.add_argument(
        "--jobs",
        type=job_count,
        metavar="N",
        help="engine processes on this machine (default: one a core; at most "
        f"{JOBS_PER_CORE} a core)",
    )
    where.add_argument(
        "--scheduler",
        metavar="ADDRESS",
        help="run on the Dask cluster of this scheduler (tcp://host:8786; "
        "pip install 'quadrel[cluster]', and quadrel on every worker)",
    )
    analyse_parser.add_argument(
        "--format",
        choices=["json", "table"],
        help="JSON lines (the default unless the output is a terminal) or a table for people",
    )
    analyse_parser.add_argument(
        "-o", "--output", metavar="OUT", help="write to OUT instead of standard output"
    )
    analyse_parser.add_argument(
        "--resume", action="store_true", help="skip the items OUT already holds and add the others"
    )
    analyse_parser.add_argument("--overwrite", action="store_true", help="replace an existing OUT")
    analyse_parser.add_argument(
        "--exact",
        type=non_negative_int,
        metavar="N",
        default=EXACT_EMPTIES,
        help="solve positions with at most N empty squares too: the exact result with perfect "
        "play (passes; the empty squares go to the winner), every move's exact score, and "
        f"for a game each move's exact loss in discs (default {EXACT_EMPTIES}; 0: never)",
    )
    add_data(analyse_parser, None)
    add_memory(analyse_parser, PROCESS_TABLE_MEMORY)
    analyse_parser.set_defaults(run=run)
