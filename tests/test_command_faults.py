"""The commands on what they were not made for: input files with a
byte-order mark, stray bytes or lines of absurd length, memory limits no
machine has, output that is a pipe, and output files to resume that hold
an item twice. Each is one line and no waiting, or the work done."""

import os
import re

import pytest

import quadrel
from helpers import run_quadrel as run
from reference import FLAG_E, encode_file, parse_saved

KEYS = ([11] * 64, [22] * 64, 33, 44)
START = "...........................OX......XO..........................." + " X"
WAIT = 120  # seconds; far beyond what any of these commands takes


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
