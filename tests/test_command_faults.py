"""The commands on what they were not made for: input files with a
byte-order mark, stray bytes or lines of absurd length, memory limits no
machine has, output that is a pipe, and output files to resume that hold
an item twice. Each is one line and no waiting, or the work done."""

import os

import pytest

from helpers import run_quadrel as run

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
