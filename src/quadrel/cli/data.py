"""The AI data file of a command: where it is kept by default, loading it at
the start, and saving it at the end or when the command is stopped."""

from __future__ import annotations

import argparse
import os
import sys
from pathlib import Path

from ..aidata import megabytes
from ..datafile import DataStore
from ..errors import DataFileError
from .status import EXIT_NOT_SAVED, STOPS, CommandError, ignore_further_stops, signal_of


def default_data_path() -> Path:
    """Where play and selfplay keep the AI data unless told otherwise:
    ``$XDG_DATA_HOME/quadrel/ai.qdat``, or ``~/.local/share/quadrel/ai.qdat``."""
    base = os.environ.get("XDG_DATA_HOME") or os.path.join(
        os.path.expanduser("~"), ".local", "share"
    )
    return Path(base) / "quadrel" / "ai.qdat"


# The data files the running command has opened, for the save that follows
# a closed output pipe (the command's own code is cut short there).
_opened: list[DataStore] = []


def open_store(path: str, force: bool, create_directory: bool) -> DataStore:
    store = DataStore(path, force=force, create_directory=create_directory)
    try:
        store.open()
    except DataFileError as error:
        raise CommandError(str(error)) from None
    _opened.append(store)
    return store


def save_opened_quietly() -> None:
    """Saves every data file the command opened, saying nothing (the output is
    gone); what cannot be saved stays as it was on disk."""
    while _opened:
        store = _opened.pop()
        try:
            store.save()
        except DataFileError:
            pass


def forget_opened() -> None:
    _opened.clear()


def last_opened() -> DataStore | None:
    return _opened[-1] if _opened else None


def open_store_of(args: argparse.Namespace) -> DataStore | None:
    """The command's --data opened, None for none; the user's default data
    file's directory is made when missing."""
    if args.data is None:
        return None
    return open_store(args.data, args.force, args.data == str(default_data_path()))


def save_store(store: DataStore | None) -> None:
    """Saves, telling what was merged from other processes; CommandError when
    the AI data cannot be written. Nothing to do without a data file."""
    if store is None:
        return
    try:
        report = store.save()
    except DataFileError as error:
        raise CommandError(f"{error}; the AI data of this run is lost", EXIT_NOT_SAVED) from None
    if report.merged and (report.added or report.replaced):
        print(
            f"(merged {report.added + report.replaced} entries that another process saved to "
            f"{store.path} meanwhile)"
        )
    if report.given_up or report.left_out:
        print(
            f"note: {report.given_up + report.left_out} entries were given up to the memory limit"
            + ("" if report.limit is None else f" of {megabytes(report.limit)}")
            + f" and are not in {store.path}; --memory raises the limit",
            file=sys.stderr,
        )
    if report.not_merged:
        print(
            f"note: {store.path} changed meanwhile and {report.not_merged}; it was replaced by "
            "this process's AI data",
            file=sys.stderr,
        )


def stopped(stop: BaseException, store: DataStore | None) -> int:
    """After Ctrl-C, SIGTERM or SIGHUP: saves what was learnt and gives the exit
    status."""
    ignore_further_stops()
    what, status = STOPS[signal_of(stop)]
    if store is None or not store.loaded:
        print(f"\n{what}.", file=sys.stderr)
        return status
    try:
        save_store(store)
    except CommandError as error:
        print(f"\n{what}; {error}", file=sys.stderr)
        return status
    print(f"\n{what}; AI data saved to {store.path}.", file=sys.stderr)
    return status
