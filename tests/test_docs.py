"""The examples of the README, of docs/ and of the other pages run as they
stand: each Python block as a script of its own, and each command of a
page's console blocks, in a fresh directory (so that no line of them goes
stale); `text` blocks (synopses, set-up sessions, output) are shown, not
run. Every link between the pages leads to a file, and every anchor to a
heading."""

import re
import shlex
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
README = ROOT / "README.md"
PAGES = [
    README,
    ROOT / "CHANGELOG.md",
    ROOT / "benchmarks" / "README.md",
    *sorted((ROOT / "docs").glob("*.md")),
]
BLOCK = re.compile(r"^```(\w+)\n(.*?)^```", re.MULTILINE | re.DOTALL)
# A Markdown link's target, [text](target), outside code blocks.
LINK = re.compile(r"\]\(([^)\s]+)\)")
HEADING = re.compile(r"^#+ (.+)$", re.MULTILINE)


def blocks(page, kind):
    return [body for tag, body in BLOCK.findall(page.read_text()) if tag == kind]


def commands(page):
    """A page's console blocks' commands in order. Installing is left out: the
    test command itself installs the package from the source tree and the wheel."""
    found = []
    for body in blocks(page, "console"):
        for line in body.splitlines():
            if line.startswith("$ ") and not line.startswith("$ pip install"):
                found.append(line[2:])
    return found


def name(page):
    return str(page.relative_to(ROOT))


PYTHON_BLOCKS = [(page, number) for page in PAGES for number in range(len(blocks(page, "python")))]


@pytest.mark.parametrize(
    "page, number", PYTHON_BLOCKS, ids=[f"{name(page)}-{n}" for page, n in PYTHON_BLOCKS]
)
def test_a_python_block_runs(tmp_path, page, number):
    script = tmp_path / "example.py"
    script.write_text(blocks(page, "python")[number])
    result = subprocess.run(
        [sys.executable, str(script)], cwd=tmp_path, capture_output=True, text=True, timeout=300
    )
    assert result.returncode == 0, result.stderr


@pytest.mark.parametrize("page", [p for p in PAGES if commands(p)], ids=name)
def test_the_console_commands_run(tmp_path, page):
    assert commands(README), "the README shows the command at work"
    quadrel = shlex.join([sys.executable, "-m", "quadrel"])
    for command in commands(page):
        line = re.sub(r"(^|\| )quadrel ", rf"\g<1>{quadrel} ", command)
        result = subprocess.run(
            line, shell=True, cwd=tmp_path, capture_output=True, text=True, timeout=300
        )
        assert result.returncode == 0, (command, result.stderr)


def anchors(page):
    """The anchors of a page's headings, as GitHub makes them: lower case, the
    punctuation but hyphens and underscores gone, spaces as hyphens, a number
    after a heading met before."""
    made = {}
    for heading in HEADING.findall(BLOCK.sub("", page.read_text())):
        slug = re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")
        made[slug] = made.get(slug, -1) + 1
        if made[slug]:
            made[f"{slug}-{made[slug]}"] = 0
    return set(made)


def links(page):
    return LINK.findall(BLOCK.sub("", page.read_text()))


def test_every_link_between_the_pages_leads_somewhere():
    broken = []
    for page in PAGES:
        for link in links(page):
            if re.match(r"\w+:", link):
                continue  # another site's, or mail
            path, _, anchor = link.partition("#")
            target = (page.parent / path).resolve() if path else page
            if not target.exists():
                broken.append(f"{name(page)}: {link}: no such file")
            elif anchor and target.suffix == ".md" and anchor not in anchors(target):
                broken.append(f"{name(page)}: {link}: no such heading")
    assert not broken, "\n".join(broken)
