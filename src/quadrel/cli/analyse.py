"""quadrel analyse: many positions and games, on every core or on a Dask
cluster.

The input is read as the work goes on (inputs.py, with --resume resume.py),
the reports written as they come, in input order: what the command holds is
a window of items in flight, whatever the input's size."""

from __future__ import annotations

import argparse
import contextlib
import errno
import itertools
import os
import sys
import time
from collections.abc import Iterator
from typing import IO, Protocol

from ..batch import AnalysisIncomplete, Batch
from ..batch.pool import JOBS_PER_CORE, check_jobs, default_jobs, jobs_for, prestart
from ..batch.reports import Report, json_line
from ..datafile import DataStore
from ..errors import ClusterError, SnapshotError
from ..notation import parse_side
from .data import open_store_of, save_store, stopped
from .inputs import Input
from .options import (
    PROCESS_TABLE_MEMORY,
    CommandAdder,
    add_data,
    add_memory,
    add_strength,
    non_negative_int,
    positive_int,
)
from .output import VALUES, counted, format_report
from .resume import Resumption
from .status import (
    EXIT_CLOSED_PIPE,
    EXIT_INCOMPLETE,
    EXIT_NOT_SAVED,
    EXIT_OK,
    CommandError,
    Terminated,
    data_statuses,
    ignore_further_stops,
    quiet_output,
)


def exists_refusal(args: argparse.Namespace) -> CommandError:
    return CommandError(f"{args.output} exists; --resume continues it, --overwrite replaces it")


def check_output(args: argparse.Namespace) -> None:
    """Refuses at once an OUT that the command would refuse to open later."""
    if args.output is not None and not (args.resume or args.overwrite):
        if os.path.lexists(args.output):
            raise exists_refusal(args)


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
def progress_bar(total: int | None) -> Iterator[Progress]:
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


class Writer:
    """The reports as the command writes them, counted: in input order, and on
    a stop those done after an item still running."""

    def __init__(
        self,
        out: IO[str],
        bar: Progress,
        numbers: dict[int, int],
        args: argparse.Namespace,
        depth: int | None,
    ):
        self.out, self.bar, self.numbers = out, bar, numbers
        self.table = is_table(args)
        self.depth = depth
        self.written = 0
        self.late = 0  # written after an item still running

    def write(self, report: Report) -> None:
        number = self.numbers.pop(report.index)
        text = (
            format_report(report, number) if self.table else json_line(report, number, self.depth)
        )
        write_line(self.out, text, self.bar)
        self.written += 1

    def write_late(self, reports: list[Report]) -> None:
        for report in reports:
            self.write(report)
            self.late += 1


def is_table(args: argparse.Namespace) -> bool:
    return args.format == "table" or (
        args.format is None and args.output is None and sys.stdout.isatty()
    )


def how_many(written: int, total: int | None) -> str:
    """'3 of 10 items', or '3 items' when the input's size is not known."""
    return counted(written, "item") if total is None else f"{written} of {total} items"


def late_said(writer: Writer) -> str:
    if not writer.late:
        return ""
    return (
        f"; the last {writer.late} finished after an item still running and follow it "
        "out of order (each names its item)"
    )


def run(args: argparse.Namespace) -> int:
    player = None if args.player is None else parse_side(args.player)
    if args.resume and args.output is None:
        raise CommandError("--resume needs --output FILE")
    if args.resume and is_table(args):
        raise CommandError("--resume continues JSON lines output, not a table")
    depth = None if args.time else args.depth
    check_output(args)
    resumption = Resumption.read(args.output, depth) if args.resume else None
    source = Input(args.files, player, resumption)
    source.check()
    todo = source.todo()
    first = next(todo, None)
    if first is None and source.stop_said is not None:
        raise CommandError(source.stop_said)  # nothing to analyse: nothing is done
    starting = None  # as many workers as the pool has
    if source.todo_tasks is not None:
        jobs = jobs_for(args.jobs, source.todo_tasks)
    else:  # a stream: each worker starts when a task finds none free
        jobs, starting = args.jobs or default_jobs(), 0
    if args.scheduler is None and first is not None:
        prestart(jobs, starting)  # the workers start while the AI data loads
    store = open_store_of(args)
    started = time.perf_counter()
    total = source.todo_items
    writer: Writer | None = None
    batch = Batch(
        depth,
        seconds=args.time,
        jobs=jobs,
        scheduler=args.scheduler,
        learn=store is not None,
        memory=args.memory,
        exact=args.exact,
    )
    items = [] if first is None else itertools.chain([first], todo)
    try:
        with batch:  # connected, the workers started and the snapshot taken
            if resumption is not None:
                resumption.mend()
            with open_output(args) as out, progress_bar(source.todo_tasks) as bar:
                writer = Writer(out, bar, source.numbers, args, depth)
                try:
                    for report in batch.run(items, on_task=bar.update, items_wait=source.streamed):
                        writer.write(report)
                except (KeyboardInterrupt, Terminated, ClusterError):
                    ignore_further_stops()  # nothing cuts short what follows
                    writer.write_late(batch.unreported())
                    raise
    except OutputFailed as error:
        assert writer is not None
        status = output_failed(args, error, how_many(writer.written, total))
    except SnapshotError as error:
        raise CommandError(str(error)) from None
    except ClusterError as error:
        if writer is None:
            raise CommandError(str(error)) from None
        where = "" if args.output is None else f" and written to {args.output}{resumable(args)}"
        print(
            f"quadrel analyse: {error}; {how_many(writer.written, total)} analysed{where}"
            + late_said(writer),
            file=sys.stderr,
        )
        status = EXIT_INCOMPLETE
    except AnalysisIncomplete as incomplete:
        for failure in incomplete.failures:
            number = source.numbers.pop(failure.index)
            print(
                f"quadrel analyse: item {number} ({failure.item.source}) not analysed: "
                f"{failure.reason}",
                file=sys.stderr,
            )
        status = EXIT_INCOMPLETE
    except (KeyboardInterrupt, Terminated) as stop:
        ignore_further_stops()
        written = 0 if writer is None else writer.written
        print(
            f"\n{how_many(written, total)} analysed"
            + ("" if args.output is None else f" and written to {args.output}{resumable(args)}")
            + ("" if writer is None else late_said(writer)),
            file=sys.stderr,
        )
        with contextlib.redirect_stdout(sys.stderr):  # standard output holds the analyses
            return stopped(stop, store_to_save(store, batch))
    else:
        status = EXIT_OK
    if source.stop_said is not None:
        print(f"quadrel analyse: {source.stop_said}", file=sys.stderr)
        status = EXIT_INCOMPLETE if status == EXIT_OK else status
    where = (
        f"on the Dask cluster at {args.scheduler}"
        if args.scheduler
        else f"on {'up to ' if starting == 0 else ''}{counted(jobs, 'process', 'processes')}"
    )
    done = 0 if resumption is None else len(resumption.done)
    written = 0 if writer is None else writer.written
    print(
        f"analysed {counted(written, 'item')} ({done} already done) in "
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


def output_failed(args: argparse.Namespace, error: OutputFailed, written: str) -> int:
    """Says that the output could not be written, and gives the exit status."""
    where = args.output or "the output"
    what = f"cannot write {where}: {error}"
    if error.closed:
        what = f"the reader of {where} went away"
    print(f"quadrel analyse: {what}; {written} written{resumable(args)}", file=sys.stderr)
    if not error.closed:
        return EXIT_INCOMPLETE
    if args.output is None:
        quiet_output()
    return EXIT_CLOSED_PIPE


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
        "the best move, in input order, each as soon as it and those before it are done. A "
        "file is read through first, so that every problem in it is said before any work; "
        "standard input is read as it comes, and a problem there ends the reading. Every "
        "position starts from the AI data as loaded at the start, so the output is the same "
        "whatever --jobs or cluster; what the searches learnt is merged into --data, saved at "
        "the end.",
        f"{VALUES}\n\n"
        + data_statuses(
            incomplete="some items were not analysed, or standard input had a problem (each "
            "said on standard error)"
        ),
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
        "--resume",
        action="store_true",
        help="skip the items OUT already holds (a stopped run writes those done out of order) "
        "and add the others",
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
