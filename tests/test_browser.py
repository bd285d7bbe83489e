"""The board in a real browser, used as a person uses it: Chromium driven by
Playwright against a `quadrel serve` of the tests' own.

Skipped where the browser, Playwright or the web extra is missing and under
the sanitizers; scripts/test sets QUADREL_BROWSER_TESTS=required for its
first run, where a missing piece fails instead."""

import os
import re

import pytest

import quadrel
from browser import chromium_path, launch, open_board, served
from helpers import UNDER_SANITIZERS

REQUIRED = os.environ.get("QUADREL_BROWSER_TESTS") == "required"

if UNDER_SANITIZERS:
    pytest.skip("Chromium does not run under the sanitizers' runtime", allow_module_level=True)
if not REQUIRED:
    pytest.importorskip("playwright.sync_api", reason="Playwright is not installed")
    pytest.importorskip("starlette", reason="the web extra is not installed")
    if chromium_path() is None:
        pytest.skip("Chromium is not installed (scripts/setup --dev)", allow_module_level=True)

from playwright.sync_api import expect, sync_playwright  # noqa: E402

RECORD = "f5d6c3d3c4f4f6f3e6e7"


@pytest.fixture(scope="module")
def address(tmp_path_factory):
    with served(tmp_path_factory.mktemp("serve") / "ai.qdat") as url:
        yield url


@pytest.fixture(scope="module")
def browser():
    with sync_playwright() as playwright:
        chromium = launch(playwright)
        yield chromium
        chromium.close()


@pytest.fixture
def context(browser):
    context = browser.new_context(viewport={"width": 1200, "height": 900})
    yield context
    context.close()


@pytest.fixture
def board(context, address):
    return open_board(context, address)


def square(page, name):
    return page.locator("#board").get_by_role("button", name=re.compile(f"^{name}:"))


def cells(page):
    return "".join(
        page.locator("#board .square").evaluate_all("els => els.map(e => e.dataset.cell)")
    )


def settled(page, ply):
    """Waits until `ply` moves are played and the engine is idle."""
    page.wait_for_selector(f"body[data-ply='{ply}'][data-busy='']")


def set_depth(page, depth):
    page.select_option("#strength-kind", "depth")
    page.fill("#strength-value", str(depth))
    page.press("#strength-value", "Tab")  # the change reaches the server


def position_cells(game):
    return "".join(
        "." if cell == 0 else "X" if cell == 1 else "O" for row in game.board for cell in row
    )


def test_a_short_game_against_the_engine_to_its_end(board):
    set_depth(board, 1)
    board.get_by_role("button", name="New game").click()
    settled(board, 0)
    while board.locator("body").get_attribute("data-turn") == "black":
        ply = int(board.locator("body").get_attribute("data-ply"))
        board.locator("#board .square.legal").first.click()
        # The engine has answered (or black must play again, or the game is over).
        board.wait_for_selector(
            f"body:not([data-ply='{ply}'])[data-busy=''][data-turn='black'], body[data-turn='over']"
        )
    game = quadrel.Game.from_record(board.input_value("#record"))
    assert game.is_over()
    black, white = game.disc_counts()
    expect(board.locator("#counts")).to_have_text(f"Black {black}, white {white}.")
    expect(board.locator("#notice")).to_contain_text("Game over.")
    assert cells(board) == position_cells(game)
    expect(board.locator("#moves li")).to_have_count(game.moves_played())


def test_move_now_stops_a_long_search(board):
    set_depth(board, 20)  # minutes a move
    board.select_option("#mode", "white")  # the engine plays black, and starts thinking
    expect(board.locator("#thinking")).to_have_text(re.compile(r"depth ([3-9]|1\d)"))
    board.get_by_role("button", name="Move now").click()
    settled(board, 1)
    expect(board.locator("#turn")).to_have_text("White to move.")
    assert board.locator("#board .square.last").count() == 1


def test_a_loaded_game_s_analysis_has_a_point_per_move_that_goes_to_its_position(board):
    set_depth(board, 2)
    board.fill("#paste", RECORD)
    board.get_by_role("button", name="Load").click()
    settled(board, 10)
    board.get_by_role("button", name="Analyse the game").click()
    points = board.locator(".chart .point")
    expect(points).to_have_count(len(RECORD) // 2)
    expect(board.locator("#summary")).to_contain_text("Black lost")
    points.nth(4).click()  # the fifth move's point
    settled(board, 5)
    assert cells(board) == position_cells(quadrel.Game.from_record(RECORD[:10]))
    expect(board.locator("#moves button.current")).to_have_text("5. c4")


def test_the_position_editor_sets_up_a_position_to_play_from(board):
    board.select_option("#mode", "humans")  # no engine move after the position is set
    board.get_by_role("button", name="Edit a position").click()
    board.get_by_role("button", name="Empty board").click()
    for name, clicks in (("d4", 1), ("e4", 2), ("f4", 2), ("c5", 1)):
        for _ in range(clicks):
            square(board, name).click()
    board.get_by_role("radio", name="white").check()
    wanted = ["."] * 64
    wanted[27], wanted[28], wanted[29], wanted[34] = "X", "O", "O", "X"  # d4, e4, f4, c5
    wanted = "".join(wanted)
    assert board.input_value("#edit-text") == f"{wanted} O"  # the text the command line reads
    expected = quadrel.Board(wanted, quadrel.WHITE)
    board.get_by_role("button", name="Play from here").click()
    # Ply 0 holds before the click too (the start position, black to move):
    # the side to move tells the new position has been drawn.
    expect(board.locator("#turn")).to_have_text("White to move.")
    settled(board, 0)
    assert cells(board) == wanted
    legal = board.locator("#board .square.legal").evaluate_all(
        "els => els.map(e => e.dataset.square)"
    )
    assert legal == [quadrel.square_name(move) for move in expected.legal_moves()]


def test_a_position_pasted_in_the_editor_and_bad_text_get_their_answers(board):
    board.get_by_role("button", name="Edit a position").click()
    start = "." * 27 + "OX" + "." * 6 + "XO" + "." * 27
    board.fill("#edit-text", f"{start} O")
    assert cells(board) == start  # the editor's board follows the text
    board.fill("#edit-text", "not a position")
    board.get_by_role("button", name="Play from here").click()
    expect(board.get_by_role("alert")).to_contain_text("neither a game record")
    board.fill("#paste", "f5f5")
    board.get_by_role("button", name="Load").click()
    expect(board.get_by_role("alert")).to_contain_text("move 2 (f5) is not legal for white")


def test_a_reload_mid_game_carries_on_with_the_game(board):
    board.select_option("#mode", "humans")
    board.wait_for_selector("body[data-ply='0'][data-busy='']")
    square(board, "d3").click()
    settled(board, 1)
    square(board, "c3").click()
    settled(board, 2)
    before = cells(board)
    board.reload()
    board.wait_for_selector("body[data-connected='true']")
    settled(board, 2)
    assert cells(board) == before
    expect(board.locator("#moves li")).to_have_count(2)
    expect(board.locator("#mode")).to_have_value("humans")
    board.get_by_role("button", name="Undo").click()
    settled(board, 1)


def test_two_tabs_are_two_games(context, address):
    first, second = open_board(context, address), open_board(context, address)
    for page in (first, second):
        page.select_option("#mode", "humans")
        page.wait_for_selector("body[data-busy='']")
    square(first, "d3").click()
    settled(first, 1)
    square(second, "f5").click()
    settled(second, 1)
    assert first.input_value("#record") == "d3" and second.input_value("#record") == "f5"


def test_the_board_fits_a_phone_s_screen_and_plays_by_touch(browser, address):
    phone = browser.new_context(
        viewport={"width": 390, "height": 844}, has_touch=True, is_mobile=True
    )
    try:
        page = open_board(phone, address)
        box = page.locator("#board").bounding_box()
        assert box["x"] >= 0 and box["x"] + box["width"] <= 390
        assert page.evaluate("document.documentElement.scrollWidth") <= 390
        square(page, "f5").tap()
        settled(page, 2)  # the engine answered
    finally:
        phone.close()


def test_a_tab_past_the_session_limit_says_why_with_its_controls_disabled(context, tmp_path):
    with served(tmp_path / "ai.qdat", "--sessions", "1") as address:
        first = open_board(context, address)
        second = context.new_page()
        second.goto(address)
        second.wait_for_selector("body[data-connected='full']")
        expect(second.locator("#connection")).to_contain_text("already runs 1 session")
        controls = "main button, main input, main select, main textarea"
        assert second.locator(controls).evaluate_all("els => els.filter(e => !e.disabled)") == []
        first.close()
        second.get_by_role("button", name="Try again").click()
        second.wait_for_selector("body[data-connected='true'][data-ply='0']")
        expect(second.get_by_role("button", name="Try again")).to_be_hidden()
        square(second, "f5").click()
        settled(second, 2)  # the engine answered
