"""quadrel info, merge and compact: looking into AI data files, merging them
and shrinking them to a memory budget."""

from __future__ import annotations

import argparse
import os
import sys

from ..aidata import BYTES_PER_MB, megabytes
from ..datafile import (
    FileStatus,
    compact_file,
    flag_name,
    lock_directory_of,
    merge_files,
    saved_limit,
    summarize,
)
from ..errors import DataFileError
from .options import CommandAdder, megabytes_budget, memory_limit
from .status import EXIT_INCOMPLETE, EXIT_NOT_SAVED, EXIT_OK, CommandError, exit_statuses

# Entries a merge or a compacting leaves out, after their count.
NOT_FINITE = "left out, their value not a finite number"


def run_info(args: argparse.Namespace) -> int:
    summary = summarize(args.path)
    if summary.status is FileStatus.MISSING:
        print(f"quadrel info: cannot read {args.path}: {summary.problem}", file=sys.stderr)
        return EXIT_INCOMPLETE
    print(f"file: {summary.path}")
    print(f"size: {summary.size} bytes ({megabytes(summary.size)})")
    limit = saved_limit(args.path)
    if limit is None:
        print("last saved under: no memory limit")
    elif not isinstance(limit, str):
        print(f"last saved under: a memory limit of {megabytes(limit)}")
    if not summary.ok:
        print(f"loads: no ({summary.problem})")
        return EXIT_INCOMPLETE
    print("loads: yes")
    print(f"entries: {summary.entries}")
    if summary.not_finite:
        print(f"values not finite (NaN or infinite): {summary.not_finite} (left out when loaded)")
    if summary.entries:
        print("depths:")
        for depth, count in sorted(summary.depths.items()):
            print(f"  {depth:4d}: {count}")
        print("flags:")
        by_name: dict[str, int] = {}
        for flag, count in summary.flags.items():
            by_name[flag_name(flag)] = by_name.get(flag_name(flag), 0) + count
        for name, count in sorted(by_name.items(), key=lambda item: -item[1]):
            print(f"  {name}: {count} ({100 * count / summary.entries:.1f}%)")
    return EXIT_OK


def check_output(output: str, force: bool) -> None:
    """CommandError when ``output`` is a directory, or a file that is not AI
    data and ``force`` was not given."""
    if os.path.isdir(output):
        raise CommandError(f"{output} is a directory, not an AI data file")
    if os.path.exists(output) and not force:
        existing = summarize(output)
        if not existing.ok and existing.size:
            raise CommandError(
                f"{output} is not usable AI data ({existing.problem}); refusing to "
                "replace it (--force replaces it)"
            )


def run_merge(args: argparse.Namespace) -> int:
    output = args.output
    check_output(output, args.force)
    try:
        with lock_directory_of(output):
            steps = merge_files(args.inputs, output, megabytes=args.memory)
    except (DataFileError, OSError) as error:
        raise CommandError(
            f"cannot write {output}: {getattr(error, 'strerror', None) or error}", EXIT_NOT_SAVED
        ) from None
    skipped = False
    for step in steps:
        given_up = f", {step.given_up} given up to --memory" if step.given_up else ""
        given_up += f", {step.not_finite} {NOT_FINITE}" if step.not_finite else ""
        if step.gives_keys:
            print(
                f"{step.path}: {step.added} entries (its position keys are the output's){given_up}"
            )
        elif step.ok:
            print(
                f"{step.path}: {step.added} added, {step.replaced} replaced, {step.kept} kept"
                f"{given_up}"
            )
        elif step.status is FileStatus.OTHER_KEYS:
            skipped = True
            print(f"{step.path}: skipped: {step.problem}", file=sys.stderr)
        else:
            raise CommandError(f"cannot merge {step.path}: {step.problem}; nothing written")
    print(f"wrote {output}: {summarize(output).entries} entries")
    return EXIT_INCOMPLETE if skipped else EXIT_OK


def run_compact(args: argparse.Namespace) -> int:
    source, output = args.path, args.output or args.path
    if output != source:
        check_output(output, args.force)
    before = os.path.getsize(source) if os.path.isfile(source) else 0
    try:
        report = compact_file(source, args.memory, output)
    except DataFileError as error:
        raise CommandError(f"cannot compact {error}") from None
    except OSError as error:
        raise CommandError(
            f"cannot write {output}: {error.strerror or error}", EXIT_NOT_SAVED
        ) from None
    after = os.path.getsize(output)
    print(
        f"wrote {output}: kept {report.kept} of {report.kept + report.dropped} entries "
        f"(the deepest that fit in {megabytes(args.memory * BYTES_PER_MB)}); "
        f"{megabytes(before)} -> {megabytes(after)}"
        + (f"; {report.not_finite} {NOT_FINITE}" if report.not_finite else "")
    )
    return EXIT_OK


def add_parser(command: CommandAdder) -> None:
    info = command(
        "info",
        "what an AI data file holds",
        "Whether the file loads, its size, its entries by depth and by flag.",
        exit_statuses(incomplete="the file does not load"),
    )
    info.add_argument("path", metavar="PATH", help="the AI data file")
    info.set_defaults(run=run_info)

    merge = command(
        "merge",
        "merge AI data files into one",
        "Merges AI data files drawn with the same position keys: for a position "
        "several hold, the deepest entry is kept, at equal depth an exact one over a "
        "bound, otherwise the earlier one. Files with other keys are skipped.",
        exit_statuses(
            incomplete="an input was skipped (its position keys are not the others')",
            not_saved="OUT could not be written",
        ),
    )
    merge.add_argument("inputs", nargs="+", metavar="INPUT", help="AI data files")
    merge.add_argument("-o", "--output", required=True, metavar="OUT", help="the merged file")
    merge.add_argument("--force", action="store_true", help="replace an OUT that is not AI data")
    merge.add_argument(
        "--memory",
        type=memory_limit,
        metavar="MB",
        default=None,
        help="the most memory in MiB the merged table takes; where not all fits, the "
        "deeper entries stay (default: no limit, every entry is kept)",
    )
    merge.set_defaults(run=run_merge)

    compact = command(
        "compact",
        "shrink an AI data file to a memory budget",
        "Keeps the entries of an AI data file that fit in a table of --memory MB, the "
        "deepest first, and writes them over the file (or to --output). The position "
        "keys stay, so the file loads where it did.",
        exit_statuses(not_saved="OUT could not be written"),
    )
    compact.add_argument("path", metavar="PATH", help="the AI data file")
    compact.add_argument("-o", "--output", metavar="OUT", help="write to OUT instead of PATH")
    compact.add_argument("--force", action="store_true", help="replace an OUT that is not AI data")
    compact.add_argument(
        "--memory",
        type=megabytes_budget,
        metavar="MB",
        required=True,
        help="the memory budget in MiB of the table whose entries are kept",
    )
    compact.set_defaults(run=run_compact)
