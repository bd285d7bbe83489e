"""The commands on what they were not made for: input files with a
byte-order mark, stray bytes or lines of absurd length, memory limits no
machine has, output that is a pipe, and output files to resume that hold
an item twice. Each is one line and no waiting, or the work done."""

import codecs
import json
import os
import re
import resource
import subprocess
import sys
import tracemalloc

import pytest

import quadrel
from helpers import UNDER_SANITIZERS
from helpers import run_quadrel as run
from quadrel.batch import pool
from reference import FLAG_E, encode_file, parse_saved

KEYS = ([11] * 64, [22] * 64, 33, 44)
START = "...........................OX......XO..........................." + " X"
WAIT = 120  # seconds; far beyond what any of these commands takes


# ------------------------------------------------------------------ input ---


def analyse(tmp_path, data, *args):
    (tmp_path / "in.txt").write_bytes(data)
    return run(
        ["analyse", "in.txt", "--depth", "1", "--jobs", "1", *args], cwd=tmp_path, timeout=WAIT
    )


@pytest.mark.parametrize(
    "data",
    [
        codecs.BOM_UTF8 + START.encode() + b"\n",
        b"# caf\xe9 au lait, written in Latin-1\n" + START.encode() + b"  # \xff\xfe\n",
    ],
    ids=["byte-order-mark", "latin-1-comments"],
)
def test_what_an_editor_adds_to_an_input_file_does_not_matter(tmp_path, data):
    result = analyse(tmp_path, data)
    assert result.returncode == 0, result.stderr
    assert [json.loads(line)["position"] for line in result.stdout.splitlines()] == [START]


def test_best_reads_a_position_after_a_byte_order_mark(tmp_path):
    rows = "\n".join(START[i : i + 8] for i in range(0, 64, 8))
    (tmp_path / "start.txt").write_bytes(codecs.BOM_UTF8 + rows.encode())
    result = run(["best", "start.txt", "--player", "black", "--depth", "1"], cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("best moves for black: ")


@pytest.mark.parametrize(
    "data, problem",
    [
        (b"f5d6\xe9c3\n", "byte 0xe9 is not UTF-8 text; items are written in ASCII"),
        (
            b"f5" * 100,
            "game 1: move 61 (f5) comes after the end of the game: a game has at most 60 moves",
        ),
        (
            b"X" * 5000 + b"  # a comment of any length: " + b"x" * 5000,
            "a line of more than 1000 characters; no position or game record takes as many, "
            "and the input is not read further",
        ),
        (b"." * 36 + b"Z" + b"." * 27 + b" X", "e5: 'Z' is not a cell (., X, O)"),
        (
            b"." * 27 + b"OX......XO" + b"." * 27,
            "no side to move: add X or O (black or white) after the position, or give "
            "--player (the player argument of parse_items)",
        ),
    ],
    ids=["stray-byte", "record-longer-than-a-game", "absurd-line", "wrong-cell", "no-side"],
)
def test_a_line_that_cannot_be_an_item_is_one_line_naming_it(tmp_path, data, problem):
    result = analyse(tmp_path, data + b"\n" + START.encode())
    assert (result.returncode, result.stdout) == (2, "")
    assert result.stderr == f"quadrel analyse: in.txt line 1: {problem}\n"


def with_little_memory():
    """A child's address space held to 4 GiB, so that a command that reads an
    endless input whole fails at once instead of taking the machine's memory
    (AddressSanitizer reserves far more at its start: no limit under it)."""
    if not UNDER_SANITIZERS:
        resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))


@pytest.mark.parametrize("device", ["/dev/zero", "/dev/urandom", "/dev/full"])
@pytest.mark.parametrize(
    "command, said",
    [
        (["analyse", "--depth", "1", "--jobs", "1"], "quadrel analyse: {name} line 1: "),
        (["best", "--player", "black"], "quadrel best: {name} holds more than a position"),
        (["solve", "--player", "black"], "quadrel solve: {name} holds more than a position"),
    ],
    ids=["analyse", "best", "solve"],
)
@pytest.mark.parametrize("given", ["file", "stdin"])
def test_an_input_that_never_ends_is_one_line_at_once(tmp_path, device, command, said, given):
    """Each read its input whole before looking at it: /dev/zero, /dev/urandom
    and /dev/full until the machine's memory was gone."""
    with open(device, "rb") as endless:
        result = subprocess.run(
            [sys.executable, "-m", "quadrel", *command] + ([device] if given == "file" else []),
            stdin=endless if given == "stdin" else subprocess.DEVNULL,
            capture_output=True,
            text=True,
            cwd=tmp_path,
            timeout=WAIT,
            preexec_fn=with_little_memory,
        )
    name = {"file": device, "stdin": "<stdin>" if command[0] == "analyse" else "standard input"}
    assert (result.returncode, result.stdout) == (2, ""), result.stderr
    assert result.stderr.count("\n") == 1 and result.stderr.startswith(
        said.format(name=name[given])
    )


RECORD = "f5d6" * 1_000_000  # four million characters


@pytest.mark.parametrize(
    "parse", [quadrel.parse_items, quadrel.GameRecord.parse, quadrel.Game.from_record]
)
def test_a_record_longer_than_a_game_is_refused_before_it_is_parsed(parse):
    """A record of 100 MB took 58 s and 6.9 GB to be told its second move was
    not legal: each of its squares became a move first. Refused as it is
    read, it takes no more memory than a copy or two of itself."""
    tracemalloc.start()
    try:
        with pytest.raises(ValueError, match="at most 60 moves|no position or game record"):
            parse(RECORD)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < 3 * len(RECORD)


# ----------------------------------------------------------------- output ---


@pytest.mark.parametrize(
    "how, problem",
    [
        ("--overwrite", "cannot write out: no process reads that pipe"),
        ("--resume", "cannot resume out: --resume continues a regular file"),
    ],
)
def test_output_to_a_pipe_nobody_reads_is_one_line_not_a_wait(tmp_path, how, problem):
    (tmp_path / "in.txt").write_text(START + "\n")
    os.mkfifo(tmp_path / "out")
    result = run(
        ["analyse", "in.txt", "--depth", "1", "--jobs", "1", "-o", "out", how],
        cwd=tmp_path,
        timeout=WAIT,
    )
    assert (result.returncode, result.stderr) == (2, f"quadrel analyse: {problem}\n")


# ------------------------------------------------------- the memory limit ---


def test_a_data_file_shrunk_to_the_memory_limit_is_said_in_one_line(tmp_path):
    """selfplay --memory 64 silently shrank a 280 MB file to 100 MB: the
    table held to the limit gives up entries as the file loads."""
    data = tmp_path / "ai.qdat"
    records = [(key, 0.5, FLAG_E, 1 + key % 9, []) for key in range(1, 20_001)]
    data.write_bytes(encode_file(*KEYS, records))
    args = ["selfplay", "--depth", "1", "--quiet", "--data", "ai.qdat", "--memory", "0.25"]
    result = run(args, cwd=tmp_path, timeout=WAIT)
    assert result.returncode == 0, result.stderr
    notes = [line for line in result.stderr.splitlines() if "given up" in line]
    assert len(notes) == 1, result.stderr
    given_up = re.fullmatch(
        r"note: (\d+) entries were given up to the memory limit of 0\.2 MB and are not in "
        r"ai\.qdat; --memory raises the limit",
        notes[0],
    )
    assert given_up and int(given_up[1]) >= len(records) - len(parse_saved(data.read_bytes())[4])


@pytest.mark.parametrize(
    "command",
    [
        ["play", "--data", "ai.qdat"],
        ["selfplay", "--data", "ai.qdat"],
        ["best", "--player", "black"],
        ["merge", "ai.qdat", "-o", "out.qdat"],
        ["compact", "ai.qdat"],
        ["analyse"],
    ],
    ids=lambda command: command[0],
)
def test_a_memory_limit_beyond_any_machine_is_one_line_before_any_work(tmp_path, command):
    result = run([*command, "--memory", "1e14"], cwd=tmp_path, timeout=WAIT)
    assert result.returncode == 2 and "Traceback" not in result.stderr
    assert result.stderr.splitlines()[-1] == (
        f"quadrel {command[0]}: error: argument --memory: a memory limit must be at most "
        "134217728 megabytes (128 TiB, all that a process can address), got 1e+14"
    )
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize(
    "call",
    [
        lambda: quadrel.set_table_limit(1e14),
        lambda: quadrel.Engine(memory=1e14),
        lambda: quadrel.compact_file("ai.qdat", 1e14),
    ],
    ids=["set_table_limit", "Engine", "compact_file"],
)
def test_the_package_refuses_such_a_limit_with_a_value_error(call):
    with pytest.raises(ValueError, match="at most 134217728 megabytes"):
        call()


# ------------------------------------------------------------------- jobs ---


@pytest.mark.parametrize(
    "jobs", [lambda: pool.most_jobs() + 1, lambda: 10**20], ids=["many", "huge"]
)
def test_more_jobs_than_the_cores_can_run_is_one_line_before_any_work(tmp_path, jobs):
    """--jobs 1000 started a thousand processes, and a 20-digit value ended
    in an OverflowError traceback."""
    result = run(["analyse", "--depth", "1", "--jobs", jobs()], stdin=START, timeout=WAIT)
    assert (result.returncode, result.stdout) == (2, "") and "Traceback" not in result.stderr
    assert result.stderr.splitlines()[-1] == (
        f"quadrel analyse: error: argument --jobs: must be from 1 to {pool.most_jobs()} "
        f"({pool.JOBS_PER_CORE} a core, on the {pool.default_jobs()} cores this process may "
        f"run on), got {jobs()}"
    )
    with pytest.raises(ValueError, match=f"jobs must be from 1 to {pool.most_jobs()} "):
        next(quadrel.analyse_many([quadrel.Board()], 1, jobs=jobs()))


# ----------------------------------------------------------------- resume ---


def items_of(path):
    """The items of an output file, line by line, without the seconds they took."""
    return [
        {key: value for key, value in json.loads(line).items() if key != "seconds"}
        for line in path.read_text().splitlines()
    ]


def test_resume_leaves_each_item_once_in_the_output(tmp_path):
    """An output file that holds items twice (two runs resumed it at once, or a
    user joined two outputs) ends up with each item once, in the order of
    the lines that held them first, the missing ones after them."""
    data = f"{START}\nf5d6c3\nf5d6\n".encode()
    full = analyse(tmp_path, data, "-o", "full.jsonl")
    assert full.returncode == 0, full.stderr
    lines = (tmp_path / "full.jsonl").read_text().splitlines(keepends=True)
    (tmp_path / "part.jsonl").write_text(lines[1] + lines[0] + lines[1] + lines[0] + lines[1])
    resumed = analyse(tmp_path, data, "-o", "part.jsonl", "--resume")
    assert resumed.returncode == 0, resumed.stderr
    assert "part.jsonl held 3 lines of items it held already; they were removed" in resumed.stderr
    assert "(2 already done)" in resumed.stderr
    expected = items_of(tmp_path / "full.jsonl")
    assert items_of(tmp_path / "part.jsonl") == [expected[1], expected[0], expected[2]]
    assert sorted(os.listdir(tmp_path)) == ["full.jsonl", "in.txt", "part.jsonl"]
