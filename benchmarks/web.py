"""quadrel serve measured in the browser: how long the page takes to load, and
how long from a click on a square to the engine's answer drawn on the board
at depth 6. Chromium (headless, through Playwright, as the browser tests run
it) against a `quadrel serve` of its own on this machine; every time is taken
by the page itself (the Performance API), so it holds what a person waits
for: the network, the server, the engine process and the drawing.

Usage: .venv/bin/python benchmarks/web.py [--runs N]
"""

import argparse
import statistics
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

from playwright.sync_api import Page, sync_playwright  # noqa: E402

from browser import launch, open_board, served  # noqa: E402

# In the page: the time of the click on the board, and of the first frame
# drawn once the engine's answer (move 2) is on the board and it is idle.
WATCH = """() => {
  window.benchTimes = {};
  document.getElementById("board").addEventListener("click", (event) => {
    window.benchTimes.click = event.timeStamp;
  }, { capture: true });
  new MutationObserver(() => {
    const times = window.benchTimes;
    const answered = document.body.dataset.ply === "2" && document.body.dataset.busy === "";
    if (answered && times.click !== undefined && times.drawn === undefined) {
      requestAnimationFrame(() => { times.drawn = performance.now(); });
    }
  }).observe(document.body, { attributes: true });
}"""
LOAD_TIMES = """() => {
  const navigation = performance.getEntriesByType("navigation")[0];
  return {
    dom: navigation.domContentLoadedEventEnd,
    load: navigation.loadEventEnd,
    board: performance.getEntriesByName("board-ready")[0].startTime,
  };
}"""
OPENINGS = ["d3", "c4", "f5", "e6"]


def summary(name: str, values: list[float]) -> str:
    return (
        f"{name:<48s} median {statistics.median(values):7.1f} ms   "
        f"min {min(values):7.1f}   max {max(values):7.1f}   ({len(values)} runs)"
    )


def click_to_answer(page: Page, square: str) -> float:
    """Milliseconds from a click on `square` to the engine's answer drawn."""
    page.evaluate("() => { window.benchTimes = {}; }")
    page.locator(f"#board .square[data-square='{square}']").click()
    page.wait_for_function("() => window.benchTimes.drawn !== undefined")
    times = page.evaluate("() => window.benchTimes")
    return float(times["drawn"] - times["click"])


def new_game(page: Page) -> None:
    page.get_by_role("button", name="New game").click()
    page.wait_for_selector("body[data-ply='0'][data-busy='']")


def set_depth(page: Page, depth: int) -> None:
    page.select_option("#strength-kind", "depth")
    page.fill("#strength-value", str(depth))
    page.press("#strength-value", "Tab")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=20)
    runs = parser.parse_args().runs
    loads: dict[str, list[float]] = {"dom": [], "load": [], "board": []}
    reloads: list[float] = []
    first_moves: list[float] = []
    moves: list[float] = []
    with (
        tempfile.TemporaryDirectory() as scratch,
        served(Path(scratch) / "ai.qdat") as address,
        sync_playwright() as playwright,
    ):
        browser = launch(playwright)
        for run in range(runs):
            # A new context each time: nothing cached, and a session (an engine
            # process) of its own, as a new tab opened on the board.
            context = browser.new_context()
            page = open_board(context, address)
            for key, value in page.evaluate(LOAD_TIMES).items():
                loads[key].append(value)
            page.evaluate(WATCH)
            first_moves.append(click_to_answer(page, OPENINGS[run % 4]))  # depth 6, the default
            context.close()
        context = browser.new_context()
        page = open_board(context, address)
        set_depth(page, 6)
        page.evaluate(WATCH)
        for run in range(runs):
            new_game(page)
            moves.append(click_to_answer(page, OPENINGS[run % 4]))
        for _ in range(runs):
            page.reload()
            page.wait_for_selector("body[data-connected='true'][data-ply]")
            reloads.append(page.evaluate(LOAD_TIMES)["board"])
        browser.close()
    print(summary("page load: DOMContentLoaded", loads["dom"]))
    print(summary("page load: load event", loads["load"]))
    print(summary("page load: first board drawn (WebSocket state)", loads["board"]))
    print(summary("page reload in the same tab: first board drawn", reloads))
    print(summary("click to the engine's move, depth 6, new tab", first_moves))
    print(summary("click to the engine's move, depth 6", moves))


if __name__ == "__main__":
    main()
