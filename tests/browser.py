"""The browser that the browser tests, scripts/screenshots and the web
benchmark drive: Debian's Chromium through Playwright (Playwright's own
browser download is not used), and a `quadrel serve` of their own in a child
process."""

import contextlib
import os
import re
import shutil
import signal
import subprocess
import sys
import threading

# The line quadrel serve prints once it listens.
ADDRESS = re.compile(r"the board is at (http://\S+/)")
# How long the server may take to start (it starts an engine first).
START_SECONDS = 120


def chromium_path():
    """The system's Chromium, or None."""
    return shutil.which("chromium") or shutil.which("chromium-browser")


def launch(playwright):
    """Headless Chromium; without its sandbox when running as root (as CI does),
    where Chromium refuses to start with it."""
    args = ["--no-sandbox"] if os.geteuid() == 0 else []
    return playwright.chromium.launch(executable_path=chromium_path(), headless=True, args=args)


def _first_line(stream, found):
    for line in stream:
        match = ADDRESS.search(line)
        if match:
            found.append(match.group(1))
            return


def start_server(data, *options, env=None):
    """Starts `quadrel serve --port 0 --data DATA OPTIONS` (in the environment
    `env`, by default this one's); gives the process and the board's address
    once it listens."""
    process = subprocess.Popen(
        [sys.executable, "-m", "quadrel", "serve", "--port", "0", "--data", str(data), *options],
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=env,
    )
    found = []
    reader = threading.Thread(target=_first_line, args=(process.stdout, found), daemon=True)
    reader.start()
    reader.join(START_SECONDS)
    if not found:
        stop_server(process, signal.SIGKILL)
        raise RuntimeError(f"quadrel serve did not start: {process.stderr.read()}")
    return process, found[0]


def stop_server(process, signum=signal.SIGINT):
    """Stops the server with `signum` (Ctrl-C's by default); gives its exit
    status and what it wrote to standard error."""
    if process.poll() is None:
        process.send_signal(signum)
    try:
        process.wait(timeout=60)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
    errors = process.stderr.read()
    for stream in (process.stdout, process.stderr):
        stream.close()
    return process.returncode, errors


@contextlib.contextmanager
def served(data, *options):
    """A `quadrel serve` (see start_server) for the block; stopped afterwards."""
    process, address = start_server(data, *options)
    try:
        yield address
    finally:
        stop_server(process)


def open_board(context, address):
    """A new tab on the board, connected and showing its first state."""
    page = context.new_page()
    page.set_default_timeout(60_000)
    page.goto(address)
    page.wait_for_selector("body[data-connected='true'][data-ply]")
    return page
