"""init and save against the AI data file: what loads, what falls back to
fresh data (and says so), and saves that never lose the previous file."""

import os
import pathlib
import random
import struct
import warnings

import pytest

import _quadrel
from helpers import run_child
from quadrel.fileformat import HEADER_SIZE, MAGIC
from reference import encode_file, parse_saved

INF = float("inf")

RNG = random.Random(2026)
ZOB_B = [RNG.getrandbits(64) for _ in range(64)]
ZOB_W = [RNG.getrandbits(64) for _ in range(64)]
ZOB_PB, ZOB_PW = RNG.getrandbits(64), RNG.getrandbits(64)


def keyed_file(records=(), **kwargs):
    return encode_file(ZOB_B, ZOB_W, ZOB_PB, ZOB_PW, list(records), **kwargs)


def file_with_raw_record(record):
    return keyed_file(count=1) + record


def saved_state(tmp_path, name="state.qdat"):
    path = tmp_path / name
    _quadrel.save(str(path))
    return parse_saved(path.read_bytes())


def init_quietly(path):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        _quadrel.init(path)
    return [w for w in caught if issubclass(w.category, RuntimeWarning)]


RECORDS = [
    (11, 1.25, ord("E"), 3, [(3, 2), (2, 3)]),
    (12, -7.5, ord("L"), 1, []),
    (13, 0.5, ord("U"), 2, [(c, c) for c in range(8)] * 8),  # 64 moves
]


def test_a_good_file_loads_keys_and_entries_silently(tmp_path, fresh_ai_data):
    path = tmp_path / "good.qdat"
    path.write_bytes(keyed_file(RECORDS) + b"trailing bytes are never read")
    assert init_quietly(str(path)) == []
    zob_b, zob_w, pb, pw, table = saved_state(tmp_path)
    assert (zob_b, zob_w, pb, pw) == (ZOB_B, ZOB_W, ZOB_PB, ZOB_PW)
    assert sorted(table) == [11, 12, 13]
    assert table[13][3] == [(c, c) for c in range(8)] * 8


def test_an_empty_table_saves_as_the_bare_header(tmp_path, fresh_ai_data):
    path = tmp_path / "empty.qdat"
    _quadrel.save(str(path))
    data = path.read_bytes()
    assert len(data) == HEADER_SIZE
    assert data.startswith(MAGIC) and data[-4:] == b"\x00\x00\x00\x00"


def test_missing_file_is_silent_and_drops_learnt_entries(tmp_path):
    good = tmp_path / "good.qdat"
    good.write_bytes(keyed_file(RECORDS))
    _quadrel.init(str(good))
    for missing in ["", str(tmp_path / "nope.qdat"), str(good / "below-a-file")]:
        _quadrel.init(str(good))
        assert init_quietly(missing) == []
        zob_b, _, _, _, table = saved_state(tmp_path)
        assert table == {} and zob_b != ZOB_B
    assert not (tmp_path / "nope.qdat").exists()


def test_a_directory_is_not_a_data_file(tmp_path):
    caught = init_quietly(str(tmp_path))
    assert len(caught) == 1


def test_loading_adds_to_the_table_and_later_records_win(tmp_path):
    first = tmp_path / "first.qdat"
    second = tmp_path / "second.qdat"
    first.write_bytes(keyed_file(RECORDS))
    second.write_bytes(
        keyed_file([(12, 99.0, ord("E"), 9, [(1, 1)]), (12, 98.0, ord("U"), 8, [(2, 2)])])
    )
    _quadrel.init(str(first))
    _quadrel.init(str(second))
    table = saved_state(tmp_path)[4]
    assert sorted(table) == [11, 12, 13]
    assert table[12] == (struct.pack("<d", 98.0), ord("U"), 8, [(2, 2)])


@pytest.mark.parametrize("convert", [str, os.fsencode, lambda p: bytearray(os.fsencode(p))])
def test_paths_as_str_bytes_and_bytearray(tmp_path, convert):
    path = tmp_path / "round.qdat"
    _quadrel.init(convert(str(tmp_path / "missing.qdat")))
    _quadrel.save(convert(str(path)))
    before = path.read_bytes()
    _quadrel.init(convert(str(path)))
    _quadrel.save(convert(str(path)))
    assert parse_saved(path.read_bytes()) == parse_saved(before)


@pytest.mark.parametrize("bad", [None, 3, pathlib.Path("x"), "lone \udcff surrogate"])
@pytest.mark.parametrize("function", [_quadrel.init, _quadrel.save])
def test_paths_of_other_types_are_refused(function, bad):
    with pytest.raises(TypeError):
        function(bad)


def test_a_lone_surrogate_name_works_as_bytes(tmp_path):
    raw = os.fsencode(str(tmp_path)) + b"/\xff.qdat"
    _quadrel.save(raw)
    _quadrel.init(raw)
    assert init_quietly(raw) == []


@pytest.mark.parametrize("function", [_quadrel.init, _quadrel.save])
def test_a_path_with_a_nul_byte_is_refused(tmp_path, function):
    target = tmp_path / "a"
    with pytest.raises(ValueError):
        function(str(target) + "\0.qdat")
    assert not target.exists()


def test_save_keeps_the_mode_of_the_file_it_replaces(tmp_path):
    path = tmp_path / "private.qdat"
    path.write_bytes(b"old")
    path.chmod(0o600)
    _quadrel.save(str(path))
    assert path.stat().st_mode & 0o777 == 0o600
    assert path.read_bytes().startswith(MAGIC)


def test_save_through_a_symlink_writes_the_linked_file(tmp_path):
    real = tmp_path / "real.qdat"
    real.write_bytes(b"old")
    link = tmp_path / "link.qdat"
    link.symlink_to(real)
    _quadrel.save(str(link))
    assert link.is_symlink()
    assert real.read_bytes().startswith(MAGIC)


def test_a_sparse_file_claiming_every_count_takes_memory_only_for_what_it_holds(tmp_path):
    """A gigabyte of nothing behind a header that claims 2^32 - 1 records:
    its zeros read as records of one key (until the file ends short of its
    count), and loading it makes no room for what the count or the size
    promise."""
    path = tmp_path / "sparse.qdat"
    path.write_bytes(keyed_file(count=2**32 - 1))
    os.truncate(path, 2**30)
    grown = int(run_child("load_resident", tmp_path / "missing.qdat", path, cwd=tmp_path))
    assert grown < 64 * 2**20


def test_a_failed_save_leaves_the_old_file_intact(tmp_path):
    path = tmp_path / "keep.qdat"
    path.write_bytes(keyed_file(RECORDS))
    before = path.read_bytes()
    out = run_child("full_disk", path, cwd=tmp_path)
    assert out.startswith("OSError")
    assert path.read_bytes() == before
    assert os.listdir(tmp_path) == ["keep.qdat"]
