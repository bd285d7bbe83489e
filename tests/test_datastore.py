"""AI data files as the package handles them: summaries from the engine's
reader, merging, and the locked store that never drops another process's
work."""

import contextlib
import fcntl
import math
import os
import subprocess
import sys
import time

import pytest

import _quadrel
import quadrel
from helpers import (
    AFTER_D3,
    NOT_FINITE,
    child_command,
    child_env,
    file_attribute,
    file_with_value_after_d3,
    run_child,
)
from quadrel import _engine
from quadrel.datafile import flag_name
from quadrel.fileformat import MAGIC
from reference import FLAG_E, FLAG_L, FLAG_U, encode_file, float_bits, parse_saved

INF = math.inf
KEYS = ([11] * 64, [22] * 64, 33, 44)
OTHER_KEYS = ([55] * 64, [66] * 64, 77, 88)


def data_file(path, records, keys=KEYS):
    path.write_bytes(encode_file(*keys, records))
    return path


def entries(path):
    return parse_saved(path.read_bytes())[4]


def keys_of(path):
    return parse_saved(path.read_bytes())[:4]


def test_summary_counts_by_depth_and_flag(tmp_path):
    records = [
        (k, 0.5, [FLAG_E, FLAG_L, FLAG_U, ord("Z")][k % 4], k % 3, [(k % 8, 1)] * (k % 5))
        for k in range(40)
    ]
    summary = quadrel.summarize(data_file(tmp_path / "a.qdat", records))
    assert (
        summary.status is quadrel.FileStatus.OK
        and summary.ok
        and summary.problem is None
        and summary.path == str(tmp_path / "a.qdat")
        and summary.entries == 40
        and summary.size == (tmp_path / "a.qdat").stat().st_size
    )
    assert summary.depths == {0: 14, 1: 13, 2: 13}
    assert summary.flags == {FLAG_E: 10, FLAG_L: 10, FLAG_U: 10, ord("Z"): 10}
    assert [flag_name(flag) for flag in sorted(summary.flags)] == [
        "exact",
        "lower bound",
        "upper bound",
        "other (0x5a)",
    ]
    assert summary.moves == sum(k % 5 for k in range(40))


@pytest.mark.parametrize(
    "make, status, problem",
    [
        (lambda p: p.write_bytes(b"hello"), quadrel.FileStatus.UNUSABLE, "cut short"),
        (
            lambda p: p.write_bytes(b"hello, world, this is text"),
            quadrel.FileStatus.FOREIGN,
            "not an AI data file",
        ),
        (lambda p: p.mkdir(), quadrel.FileStatus.UNUSABLE, "not a regular file"),
        (lambda p: None, quadrel.FileStatus.MISSING, "No such file"),
    ],
)
def test_summary_of_what_is_no_data_file(tmp_path, make, status, problem):
    path = tmp_path / "x.qdat"
    make(path)
    summary = quadrel.summarize(path)
    assert not summary.ok and summary.status is status and problem in summary.problem


# ------------------------------------------------------------------ merge ---


def test_merge_keeps_the_deeper_then_the_exact_then_the_earlier_entry(tmp_path):
    a = data_file(
        tmp_path / "a.qdat",
        [
            (1, 1.0, FLAG_L, 5, [(1, 1)]),  # deeper than b's: stays
            (2, 2.0, FLAG_E, 3, [(2, 2)]),  # shallower than b's: replaced
            (3, 3.0, FLAG_U, 4, []),  # equal depth, b exact: replaced
            (4, 4.0, FLAG_E, 4, [(4, 4)]),  # equal depth, both exact: a's stays
            (5, 5.0, FLAG_L, 4, []),  # equal depth, both bounds: a's stays
            (6, 6.0, FLAG_E, 1, []),  # only in a
        ],
    )
    b = data_file(
        tmp_path / "b.qdat",
        [
            (1, -1.0, FLAG_E, 4, []),
            (2, -2.0, FLAG_U, 6, [(0, 7)]),
            (3, -3.0, FLAG_E, 4, [(3, 3)]),
            (4, -4.0, FLAG_E, 4, []),
            (5, -5.0, FLAG_U, 4, []),
            (7, -7.0, FLAG_L, 2, [(7, 7)]),  # only in b
        ],
    )
    out = tmp_path / "out.qdat"
    steps = quadrel.merge_files([a, b], out)
    assert [(s.status, s.gives_keys, s.added, s.replaced, s.kept) for s in steps] == [
        (quadrel.FileStatus.OK, True, 6, 0, 0),
        (quadrel.FileStatus.OK, False, 1, 2, 3),
    ]
    assert [s.path for s in steps] == [str(a), str(b)]
    got = entries(out)
    assert {k: (flag, depth) for k, (_, flag, depth, _) in got.items()} == {
        1: (FLAG_L, 5),
        2: (FLAG_U, 6),
        3: (FLAG_E, 4),
        4: (FLAG_E, 4),
        5: (FLAG_L, 4),
        6: (FLAG_E, 1),
        7: (FLAG_L, 2),
    }
    assert got[2][3] == [(0, 7)] and got[4][3] == [(4, 4)]
    assert keys_of(out) == KEYS


def test_merge_skips_other_keys_and_stops_at_a_broken_input(tmp_path):
    a = data_file(tmp_path / "a.qdat", [(1, 1.0, FLAG_E, 1, [])])
    other = data_file(tmp_path / "other.qdat", [(2, 2.0, FLAG_E, 1, [])], OTHER_KEYS)
    out = tmp_path / "out.qdat"
    steps = quadrel.merge_files([a, other], out)
    assert [s.status for s in steps] == [quadrel.FileStatus.OK, quadrel.FileStatus.OTHER_KEYS]
    assert set(entries(out)) == {1}

    broken = tmp_path / "broken.qdat"
    broken.write_bytes(a.read_bytes()[:-3])
    out.unlink()
    steps = quadrel.merge_files([a, broken, other], out)
    assert [s.status for s in steps] == [quadrel.FileStatus.OK, quadrel.FileStatus.UNUSABLE]
    assert not out.exists()


# ------------------------------------------------------------------ store ---


def open_store(path, **kwargs):
    store = quadrel.DataStore(path, **kwargs)
    store.open()
    return store


def learn_something(depth=4):
    quadrel.search(quadrel.Board().play("d3"), depth)


def test_a_missing_file_is_created_at_once_so_that_others_share_its_keys(tmp_path):
    path = tmp_path / "ai.qdat"
    open_store(path)
    assert path.exists() and entries(path) == {}
    first_keys = keys_of(path)
    open_store(path)
    assert keys_of(path) == first_keys


def test_a_save_keeps_what_another_process_saved_meanwhile(tmp_path):
    path = tmp_path / "ai.qdat"
    store = open_store(path)
    learn_something()
    run_child("store_save", path, cwd=tmp_path)
    theirs = entries(path)
    report = store.save()
    mine_and_theirs = entries(path)
    assert report.merged and report.added > 0 and report.not_merged is None
    assert theirs and set(theirs) <= set(mine_and_theirs)
    assert len(mine_and_theirs) == quadrel.table_info().entries > len(theirs)


def test_at_a_save_the_deeper_entry_wins(tmp_path):
    path = tmp_path / "ai.qdat"
    store = open_store(path)
    learn_something(depth=3)
    saved = store.save()
    assert not saved.merged  # nobody else wrote: nothing to merge
    mine = entries(path)
    key, (val, flag, depth, moves) = next(iter(mine.items()))
    deeper = [(key, 1.5, FLAG_E, depth + 7, [(0, 0)])]
    data_file(path, deeper, keys_of(path))  # another process, same keys
    report = store.save()
    assert (report.merged, report.replaced) == (True, 1)
    assert entries(path)[key] == (float_bits(1.5), FLAG_E, depth + 7, [(0, 0)])
    assert len(entries(path)) == len(mine)


def test_a_file_with_other_keys_is_replaced_and_the_user_told(tmp_path):
    path = tmp_path / "ai.qdat"
    store = open_store(path)
    learn_something()
    data_file(path, [(1, 1.0, FLAG_E, 9, [])], OTHER_KEYS)
    report = store.save()
    assert not report.merged and "other position keys" in report.not_merged
    assert 1 not in entries(path) and len(entries(path)) == quadrel.table_info().entries


@pytest.mark.parametrize(
    "content, force, message",
    [
        (b"my notes\n", False, "is not an AI data file"),
        (MAGIC + b"\0" * 10, False, "cannot be used"),
        (b"my notes\n", True, None),
        (b"", False, None),
    ],
)
def test_a_file_that_is_not_usable_data_is_not_replaced_unless_forced(
    tmp_path, content, force, message
):
    path = tmp_path / "notes.txt"
    path.write_bytes(content)
    store = quadrel.DataStore(path, force=force)
    if message:
        with pytest.raises(quadrel.DataFileError, match=message):
            store.open()
        assert path.read_bytes() == content
    else:
        store.open()
        learn_something(2)
        store.save()
        assert entries(path)


@pytest.mark.parametrize(
    "name, message",
    [
        ("", "empty"),
        (".", "is a directory"),
        ("missing-dir/ai.qdat", "does not exist"),
        ("file/ai.qdat", "is not a directory"),
    ],
)
def test_paths_that_cannot_hold_data_are_refused_before_any_work(
    tmp_path, monkeypatch, name, message
):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "file").write_text("x")
    with pytest.raises(quadrel.DataFileError, match=message):
        quadrel.DataStore(name).open()
    assert sorted(os.listdir(tmp_path)) == ["file"]


@pytest.mark.parametrize(
    "name, attribute, given_to, reason",
    [
        ("ai.qdat", "i", "file", "the file is immutable (chattr +i)"),
        ("ai.qdat", "a", "file", "the file is append-only (chattr +a)"),
        ("ai.qdat", "i", "directory", "no file can be written in its directory"),
        # A name of 250 characters leaves no room for ".tmp.PID.N" within 255.
        ("a" * 250, None, None, "its name leaves no room for the name of the temporary file"),
    ],
)
def test_a_file_no_save_could_replace_is_refused_before_any_work(
    tmp_path, name, attribute, given_to, reason
):
    directory = tmp_path / "place"
    directory.mkdir()
    path = data_file(directory / name, [(1, 0.5, FLAG_E, 3, [])])
    before = path.read_bytes()
    held = (
        contextlib.nullcontext()
        if attribute is None
        else file_attribute(path if given_to == "file" else directory, attribute)
    )
    with held, pytest.raises(quadrel.DataFileError) as refused:
        quadrel.DataStore(path).open()
    assert str(refused.value).startswith(f"cannot save AI data to {path}: {reason}")
    assert os.listdir(directory) == [name] and path.read_bytes() == before


def test_a_missing_directory_is_made_when_asked(tmp_path):
    path = tmp_path / "new" / "deeper" / "ai.qdat"
    open_store(path, create_directory=True)
    assert path.exists()


def test_saves_remove_what_killed_saves_left_behind(tmp_path):
    path = tmp_path / "ai.qdat"
    store = open_store(path)
    sleeper = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(60)"])
    try:
        dead = subprocess.run(
            [sys.executable, "-c", "import os; print(os.getpid())"],
            capture_output=True,
            text=True,
            check=True,
        ).stdout.strip()
        left = [tmp_path / f"ai.qdat.tmp.{dead}.0", tmp_path / f"ai.qdat.tmp.{dead}.3"]
        kept = [
            tmp_path / f"ai.qdat.tmp.{sleeper.pid}.0",  # its process still runs
            tmp_path / f"other.qdat.tmp.{dead}.0",  # another file's
            tmp_path / f"ai.qdat.tmp.{dead}.x",
        ]  # not a name a save gives
        for p in left + kept:
            p.write_bytes(b"partial")
        store.save()
        assert sorted(os.listdir(tmp_path)) == sorted(["ai.qdat"] + [p.name for p in kept])
    finally:
        sleeper.kill()
        sleeper.wait()


def test_engine_paths_of_every_kind(tmp_path):
    path = tmp_path / "ai.qdat"
    quadrel.init(tmp_path / "missing.qdat")
    learn_something(2)
    quadrel.save(path)
    count = quadrel.table_info().entries
    quadrel.init(os.fsencode(tmp_path / "missing.qdat"))
    assert quadrel.table_info().entries == 0
    quadrel.init(path)
    assert quadrel.table_info().entries == count > 0


# ------------------------------------------------------- symbolic links ---

WAIT = 60  # seconds; far beyond what any step here takes


def waits_for_lock(pid, directory):
    """Whether process ``pid`` waits for a flock on ``directory`` (/proc/locks
    lists a waiter as "N: -> FLOCK ... PID MAJ:MIN:INODE ...")."""
    inode = os.stat(directory).st_ino
    with open("/proc/locks") as locks:
        for line in locks:
            fields = line.split()
            if fields[1] == "->" and fields[2] == "FLOCK":
                if int(fields[5]) == pid and int(fields[6].rsplit(":", 1)[1]) == inode:
                    return True
    return False


def test_processes_reaching_one_file_by_different_paths_take_the_same_lock(tmp_path):
    """One process saves to the file by its path, another through a symbolic
    link in another directory. The second one's save must wait for the
    first one's lock (on the file's own directory) and then merge what the
    first one wrote; with the lock on the link's directory, the two saves
    ran at once and one lost the other's entries."""
    (tmp_path / "data").mkdir()
    (tmp_path / "elsewhere").mkdir()
    path, link = tmp_path / "data" / "ai.qdat", tmp_path / "elsewhere" / "ai.qdat"
    open_store(path)
    link.symlink_to(path)
    other = subprocess.Popen(
        child_command("store_save", link, "when-told"),
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        text=True,
        env=child_env(),
    )
    try:
        assert other.stdout.readline() == "ready\n"
        learn_something()
        directory = os.open(path.parent, os.O_RDONLY | os.O_DIRECTORY)
        fcntl.flock(directory, fcntl.LOCK_EX)  # this process's save, begun
        other.stdin.write("save now\n")
        other.stdin.flush()
        deadline = time.monotonic() + WAIT
        while other.poll() is None and not waits_for_lock(other.pid, path.parent):
            assert time.monotonic() < deadline, "the other process neither saved nor waited"
            time.sleep(0.01)
        quadrel.save(path)  # the rest of this process's save: the file had not changed
        mine = set(entries(path))
        os.close(directory)
        assert other.wait(WAIT) == 0
    finally:
        other.kill()
        other.wait()
    assert set(entries(path)) > mine, "the other process's entries are lost"
    assert link.is_symlink() and os.readlink(link) == str(path)


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda link: link.symlink_to(link.parent / "missing.qdat"), "which does not exist"),
        (lambda link: link.symlink_to(link), "symbolic links go round in a circle"),
    ],
    ids=["dangling", "loop"],
)
def test_a_link_that_names_no_file_is_refused_in_one_line_and_kept(tmp_path, make, message):
    link = tmp_path / "ai.qdat"
    make(link)
    target = os.readlink(link)
    with pytest.raises(quadrel.DataFileError, match=message) as raised:
        quadrel.DataStore(link).open()
    assert "\n" not in str(raised.value)
    assert os.readlink(link) == target and sorted(os.listdir(tmp_path)) == ["ai.qdat"]


def test_a_save_through_a_link_whose_file_was_removed_writes_its_file(tmp_path):
    path, link = tmp_path / "ai.qdat", tmp_path / "link.qdat"
    link.symlink_to(path)
    path.write_bytes(b"")
    store = open_store(link)
    learn_something()
    path.unlink()
    store.save()
    assert link.is_symlink() and len(entries(path)) == quadrel.table_info().entries > 0


# ------------------------------------------------------- the memory limit ---

MANY = [(key, 0.5, FLAG_E, 1 + key % 9, []) for key in range(1, 20_001)]  # > 0.25 MB of table


@pytest.mark.parametrize("where", ["load", "merge"])
def test_a_save_says_how_many_entries_the_memory_limit_gave_up(tmp_path, fresh_ai_data, where):
    """A table held to a memory limit gives up entries: those of the file as it
    loads, or those another process saved, as they are merged. The file then
    holds fewer entries than before (and fewer still may fit in a file of
    the limit's size); the report says how many went."""
    path, held = tmp_path / "ai.qdat", tmp_path / "held.qdat"
    if where == "load":
        data_file(path, MANY)
    quadrel.set_table_limit(0.25)
    store = open_store(path)
    if where == "merge":
        data_file(path, MANY, keys_of(path))  # another process saved these meanwhile
    quadrel.save(held)  # what the table holds before the save
    before = set(entries(path)) | set(entries(held))
    report = store.save()
    assert report.given_up + report.left_out == len(before) - len(entries(path)) > 0
    assert report.limit == 2**18
    assert store.save().given_up == 0  # nothing given up since


# ---------------------------------------------------- values not finite ---

LEFT_OUT = r"ai\.qdat: 1 entry whose value is not a finite number \(NaN or infinite\) left out"


@pytest.mark.parametrize("value", NOT_FINITE)
def test_an_entry_of_no_finite_value_is_left_out_with_one_warning(tmp_path, fresh_ai_data, value):
    # With a NaN on the position after d3, the searches from the start gave
    # no move, or d3 alone (a NaN compares false with every value); +inf
    # ended the command with an OverflowError.
    path = file_with_value_after_d3(tmp_path / "ai.qdat", value)
    with pytest.warns(RuntimeWarning, match=LEFT_OUT) as warned:
        quadrel.init(path)
    assert len(warned) == 1 and _engine.table_entry(AFTER_D3) is None
    start = quadrel.Board()
    assert quadrel.search(start, 3).moves == start.legal_moves()
    assert quadrel.best_moves(start, 0.05).moves == start.legal_moves()
    assert all(math.isfinite(line.value) for line in quadrel.analyse(start, 2).lines)

    # _quadrel alone takes the file as it is.
    _quadrel.init(str(path))
    held = _quadrel.minimax_moves(AFTER_D3.rows(), AFTER_D3.turn, 3, -INF, INF)
    assert float_bits(held["val"]) == float_bits(value) and held["moves"] == [(2, 4)]


def test_a_store_leaves_such_an_entry_out_and_its_save_drops_it(tmp_path, fresh_ai_data):
    path = file_with_value_after_d3(tmp_path / "ai.qdat", math.nan)
    store = quadrel.DataStore(path)
    with pytest.warns(RuntimeWarning, match=LEFT_OUT):
        store.open()
    store.save()
    assert entries(path) == {}


def test_merging_and_compacting_leave_such_entries_out_and_a_summary_counts_them(tmp_path):
    path = file_with_value_after_d3(tmp_path / "ai.qdat", math.inf)
    assert (quadrel.summarize(path).entries, quadrel.summarize(path).not_finite) == (1, 1)
    merged, compacted = tmp_path / "merged.qdat", tmp_path / "compacted.qdat"
    steps = quadrel.merge_files([path, path], merged)
    assert [step.not_finite for step in steps] == [1, 1] and entries(merged) == {}
    assert quadrel.compact_file(path, 1, compacted).not_finite == 1
    assert entries(compacted) == {}
