"""scripts/api-reference: the API reference built from the docstrings, and
the faults in them that it refuses, on small packages made for the test (the
test command builds the package's own)."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

SCRIPT = Path(__file__).resolve().parent.parent / "scripts" / "api-reference"

# A package whose public class takes a documented call from a base class in a
# private module, as quadrel.Engine takes stop() from the engine link.
BASE = '''
class Link:
    def stop(self) -> None:
        """Stops the running call."""
'''
PACKAGE = '''
"""A package. {reference}"""

from ._link import Link

__all__ = ["Engine", "search"]


class Engine(Link):
    """Runs searches; :meth:`Engine.stop` ends one early."""


def search() -> None:
    """Searches; see :class:`Engine`."""
'''


def build(tmp_path, reference, more=""):
    package = tmp_path / "src" / "pkg"
    package.mkdir(parents=True)
    (package / "_link.py").write_text(BASE)
    (package / "__init__.py").write_text(PACKAGE.format(reference=reference) + more)
    out = tmp_path / "api"
    result = subprocess.run(
        [sys.executable, str(SCRIPT), str(out), "pkg"],
        env={**os.environ, "PYTHONPATH": str(tmp_path / "src")},
        capture_output=True,
        text=True,
        timeout=120,
    )
    return result, out


def test_a_class_s_calls_from_a_private_base_are_documented_and_linked(tmp_path):
    result, out = build(tmp_path, "Start with :func:`search`.")
    assert result.returncode == 0, result.stderr
    page = (out / "pkg.html").read_text()
    assert 'id="Engine.stop"' in page and "Stops the running call." in page
    assert '<a href="#Engine.stop">Engine.stop()</a>' in page
    # The marks of the check are gone, from the pages and from the search's index.
    assert "\ue000" not in page and "ue000" not in (out / "search.js").read_text()


@pytest.mark.parametrize(
    "reference, said",
    [
        (":func:`seach`", "pkg.html: seach() names nothing documented"),
        (":class:`pkg._link.Link`", "pkg.html: pkg._link.Link names nothing documented"),
        (":meth:`Engine.start`", "pkg.html: Engine.start() names nothing documented"),
    ],
)
def test_a_reference_to_nothing_documented_fails_the_build(tmp_path, reference, said):
    result, _ = build(tmp_path, reference)
    assert result.returncode == 1 and said in result.stderr


def test_a_warning_from_pdoc_fails_the_build(tmp_path):
    result, _ = build(tmp_path, "", '__all__ += ["missing"]\n')
    assert result.returncode == 1
    assert "Found 'missing' in pkg.__all__, but it does not resolve" in result.stderr


def test_a_directory_that_holds_something_else_is_not_replaced(tmp_path):
    kept = tmp_path / "api" / "notes.txt"
    kept.parent.mkdir()
    kept.write_text("mine")
    result, _ = build(tmp_path, "")
    assert result.returncode == 2 and kept.read_text() == "mine"
    assert "holds no API reference; not replacing it" in result.stderr
