"""The README's examples run as they stand: each Python block as a script of
its own, and each command of the console blocks, in a fresh directory (so
that no line of it goes stale)."""

import re
import shlex
import subprocess
import sys
from pathlib import Path

import pytest

README = Path(__file__).resolve().parent.parent / "README.md"
BLOCK = re.compile(r"^```(\w+)\n(.*?)^```", re.MULTILINE | re.DOTALL)


def blocks(kind):
    return [body for tag, body in BLOCK.findall(README.read_text()) if tag == kind]


def commands():
    """The console blocks' commands in order. Installing is left out: the test
    command itself installs the package from the source tree and the wheel."""
    found = []
    for body in blocks("console"):
        for line in body.splitlines():
            if line.startswith("$ ") and not line.startswith("$ pip install"):
                found.append(line[2:])
    return found


@pytest.mark.parametrize("number", range(len(blocks("python"))))
def test_a_python_block_runs(tmp_path, number):
    script = tmp_path / "example.py"
    script.write_text(blocks("python")[number])
    result = subprocess.run(
        [sys.executable, str(script)], cwd=tmp_path, capture_output=True, text=True, timeout=300
    )
    assert result.returncode == 0, result.stderr


def test_the_console_commands_run(tmp_path):
    assert commands(), "the README shows the command at work"
    quadrel = shlex.join([sys.executable, "-m", "quadrel"])
    for command in commands():
        line = re.sub(r"^quadrel ", quadrel + " ", command)
        result = subprocess.run(
            line, shell=True, cwd=tmp_path, capture_output=True, text=True, timeout=300
        )
        assert result.returncode == 0, (command, result.stderr)
