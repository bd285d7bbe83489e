"""Faults from outside: memory running out, a process killed in the middle
of a save, a full disk, and threads calling the module at the same time.

Each fault that could take the test process with it runs in a child
process. Afterwards the AI data and every file on disk must be whole:
files parse strictly, they load without a warning, and searches agree with
the reference model loaded from the same data.
"""

import gc
import itertools
import json
import math
import os
import random
import re
import select
import signal
import struct
import subprocess
import sys
import threading
import time

import pytest

import _quadrel
import quadrel
from helpers import (
    UNDER_SANITIZERS,
    assert_well_formed,
    child_command,
    child_env,
    model_with_keys,
    run_child,
    seeded_keys,
)
from quadrel.fileformat import (
    COUNT,
    COUNT_OFFSET,
    FLAG_AT,
    HEADER_SIZE,
    MOVE_COUNT_AT,
    VAL_AT,
    record_size,
)
from reference import (
    FLAG_E,
    FLAG_L,
    FLAG_U,
    Model,
    encode_file,
    float_bits,
    parse_saved,
    random_game,
    start_board,
)

INF = math.inf
asan_reserves_address_space = pytest.mark.skipif(
    UNDER_SANITIZERS,
    reason="AddressSanitizer reserves terabytes of address space, so an "
    "address-space limit cannot stand for running out of memory",
)


def random_records(seed, count, moves_per_record):
    """`count` well-formed records on distinct random keys."""
    rng = random.Random(seed)
    keys = set()
    while len(keys) < count:
        keys.update(struct.unpack(f"<{count}Q", rng.randbytes(8 * count)))
    squares = [(c, r) for r in range(8) for c in range(8)]
    move_lists = [
        [squares[(i * 7 + j * 11) % 64] for j in range(n)]
        for i in range(64)
        for n in [moves_per_record(i)]
    ]
    flags = (FLAG_E, FLAG_L, FLAG_U)
    return [
        (
            key,
            (key % 40001) / 64.0 - 312.5,
            flags[key % 3],
            1 + (key >> 9) % 12,
            move_lists[(key >> 17) % 64],
        )
        for key in sorted(keys)[:count]
    ]


def assert_loads_in_fresh_process(path, tmp_path, parsed=None):
    """init in a new process takes the file without a warning, and saving
    straight away gives back the same data (`parsed`: the file, parsed)."""
    copy = tmp_path / "reloaded.qdat"
    run_child("load_quietly", path, copy, cwd=tmp_path)
    again = copy.read_bytes()
    if parsed is None and again == path.read_bytes():
        return  # the same bytes, in the same order
    assert parse_saved(again) == (parsed or parse_saved(path.read_bytes()))


def model_data(model):
    """The model's AI data in the form parse_saved gives."""
    return (
        model.zob_b,
        model.zob_w,
        model.zob_pb,
        model.zob_pw,
        {
            key: (float_bits(val), flag, depth, moves[:64])
            for key, (val, flag, depth, moves) in model.tt.items()
        },
    )


# --------------------------------------------------------------------------
# Memory exhaustion

# case, address space allowed over what the process uses before the call:
# bytes, or for "load" a share of what loading the whole file takes
MEMORY_CASES = [("search", 12 << 20), ("load", 0.8)]


@asan_reserves_address_space
@pytest.mark.parametrize("case, headroom", MEMORY_CASES, ids=[c for c, _ in MEMORY_CASES])
def test_running_out_of_memory_leaves_whole_entries(tmp_path, case, headroom):
    """A search or a load that runs out of address space raises
    MemoryError; the process carries on, the table holds only whole,
    well-formed entries (for a load, each exactly as in the file), a later
    search agrees with the model loaded from the saved table, and the saved
    file loads again without a warning."""
    start = tmp_path / "start.qdat"
    start.write_bytes(encode_file(*seeded_keys(1), []))
    big = tmp_path / "big.qdat"
    # Fewer records than a load stores on two threads: the second thread's
    # address space (its stack, the C library's heap for it) is most of the
    # peak of such a load, which, when no thread can be made, stores on one
    # within much less, so a share of its peak need not run out.
    records = random_records(2, 60_000, lambda i: 8 + i % 3) if case == "load" else []
    big.write_bytes(encode_file(*seeded_keys(3), records))
    saved, after, again = (tmp_path / n for n in ("saved.qdat", "after.qdat", "again.qdat"))
    if case == "load":
        headroom = int(headroom * int(run_child("load_peak", start, big, cwd=tmp_path)))

    out = run_child(
        "memory", case, start, big, saved, after, again, headroom, cwd=tmp_path
    ).splitlines()
    assert out[0] == "MemoryError", out
    assert out[1].startswith("depth 0 ")

    data = saved.read_bytes()
    table = parse_saved(data)[4]
    print(f"{case}: {len(table)} entries in the table when memory ran out")
    if case == "search":
        assert table, "nothing was stored before memory ran out"
        assert_well_formed(table, 40)
    else:
        from_file = {
            key: (float_bits(val), flag, depth, moves) for key, val, flag, depth, moves in records
        }
        assert all(from_file[key] == entry for key, entry in table.items())
        assert len(table) < len(records), "the whole file loaded: memory never ran out"

    model = Model()
    assert model.load_bytes(data)
    board, player = random_game(random.Random(11), 24)[-1]
    want = model.minimax_moves(board, player, 3, -INF, INF)
    assert out[2] == f"search {[list(m) for m in want['moves']]} {want['val'].hex()}"
    after_data = parse_saved(after.read_bytes())
    assert after_data == model_data(model)
    assert parse_saved(again.read_bytes()) == after_data
    assert_loads_in_fresh_process(after, tmp_path, after_data)


# --------------------------------------------------------------------------
# A save killed at any moment

# Fewer and smaller under the sanitizers, where loading and saving are slower.
KILLS = 16 if UNDER_SANITIZERS else 24
BASE_ENTRIES = 1_000_000 if UNDER_SANITIZERS else 1_500_000
MARKER_KEY = 0x5AFE_5AFE_5AFE_5AFE
RECORD_SIZE = record_size(1)  # every record of these files holds one move


def read_line(proc, timeout):
    """The child's next line, or '' when it does not come within timeout."""
    ready, _, _ = select.select([proc.stdout], [], [], timeout)
    return proc.stdout.readline() if ready else ""


def whole_file_version(data, header, count):
    """The marker value of `data` if it is a whole file of `count` one-move
    records after `header`, in any order. The entries' order differs from
    process to process, so only the fields' places are checked here, at C
    speed: every move count is 1 and every flag one of E, L, U."""
    assert len(data) == HEADER_SIZE + RECORD_SIZE * count, (
        f"{len(data)} bytes, a whole file has {HEADER_SIZE + RECORD_SIZE * count}"
    )
    assert data[:HEADER_SIZE] == header
    body = HEADER_SIZE
    count_at = body + MOVE_COUNT_AT
    assert data[count_at::RECORD_SIZE] == b"\x01" * count, "a move count is not 1"
    for offset in (1, 2, 3):
        assert data[count_at + offset :: RECORD_SIZE] == bytes(count), "a move count is not 1"
    assert set(data[body + FLAG_AT :: RECORD_SIZE]) <= {FLAG_E, FLAG_L, FLAG_U}
    key = struct.pack("<Q", MARKER_KEY)
    at = data.find(key, body)
    while at >= 0 and (at - body) % RECORD_SIZE:
        at = data.find(key, at + 1)
    assert at >= 0, "the marker entry is missing"
    return struct.unpack_from("<d", data, at + VAL_AT)[0]


def test_a_save_killed_at_any_moment_leaves_the_old_or_the_new_file(tmp_path):
    """A process holding a table of one and a half million entries saves it
    over and over to one target, each time with one entry changed to a new
    version number, and is killed with SIGKILL, again and again: half the
    time while its temporary file is being written, half the time at a
    random moment.
    After every kill the target is a whole file of a version that the
    killed process (or an earlier one) saved or was saving, and only
    temporary files of the killed process lie beside it. At the end the
    target parses strictly to exactly the expected entries and loads
    without a warning in a fresh process."""
    rng = random.Random(99)
    records = random_records(6, BASE_ENTRIES, lambda i: 1)
    base = tmp_path / "base.qdat"
    base.write_bytes(encode_file(*seeded_keys(5), records))
    header = base.read_bytes()[:COUNT_OFFSET] + COUNT.pack(BASE_ENTRIES + 1)
    out_dir, scratch = tmp_path / "out", tmp_path / "scratch"
    out_dir.mkdir()
    scratch.mkdir()
    target = out_dir / "ai.qdat"

    def saver(first, mode):
        return subprocess.Popen(
            child_command("saver", base, target, scratch, first, mode, MARKER_KEY),
            stdout=subprocess.PIPE,
            text=True,
            env=child_env(),
        )

    def version_on_disk(path=target):
        return whole_file_version(path.read_bytes(), header, BASE_ENTRIES + 1)

    proc = saver(0, "once")
    lines = proc.communicate(timeout=300)[0].splitlines()
    assert proc.returncode == 0 and lines[0] == "ready", lines
    save_seconds = float(lines[1].split()[2])
    assert version_on_disk() == 0

    on_disk, first = 0, 1
    kills = writing_kills = replaced = 0
    for round_ in range(KILLS):
        proc = saver(first, "loop")
        try:
            assert read_line(proc, 300) == "ready\n"
            if round_ % 2 == 0:
                # Wait for this process's temporary file, then kill while it grows.
                prefix = f"{target.name}.tmp.{proc.pid}."
                deadline = time.monotonic() + 300
                while not any(n.startswith(prefix) for n in os.listdir(out_dir)):
                    assert proc.poll() is None and time.monotonic() < deadline
                    time.sleep(0.0005)
                time.sleep(rng.uniform(0, save_seconds))
            else:
                time.sleep(rng.uniform(0, 3 * save_seconds))
        finally:
            proc.kill()
            rest = proc.communicate()[0]
        assert proc.returncode == -signal.SIGKILL
        kills += 1

        saved = [int(line.split()[1]) for line in rest.splitlines() if line.startswith("saved")]
        if saved:
            allowed = {saved[-1], saved[-1] + 1}
            first = saved[-1] + 2
        else:
            allowed = {on_disk, first}
            first += 1
        previous, on_disk = on_disk, version_on_disk()
        assert on_disk in allowed, f"kill {kills}: version {on_disk}, expected one of {allowed}"
        replaced += on_disk != previous

        temp = re.compile(re.escape(target.name) + rf"\.tmp\.{proc.pid}\.\d+")
        others = [n for n in os.listdir(out_dir) if n != target.name]
        assert all(temp.fullmatch(n) for n in others), others
        writing_kills += bool(others)
        for name in others:
            os.unlink(out_dir / name)

    assert kills == KILLS
    assert writing_kills > 0, "no kill came while a temporary file was being written"
    print(
        f"kills survived: {kills}; {writing_kills} left a half-written temporary file, "
        f"{replaced} came after the target had been replaced by a newer version"
    )

    expected = {
        key: (float_bits(val), flag, depth, moves) for key, val, flag, depth, moves in records
    }
    expected[MARKER_KEY] = (float_bits(float(on_disk)), FLAG_E, 1, [(0, 0)])
    assert parse_saved(target.read_bytes()) == (*seeded_keys(5), expected)
    copy = tmp_path / "reloaded.qdat"
    run_child("load_quietly", target, copy, cwd=tmp_path)
    assert version_on_disk(copy) == on_disk


# --------------------------------------------------------------------------
# A full disk


@pytest.mark.parametrize("filled_by", ["old file", "other file"])
def test_a_full_disk_fails_the_save_and_keeps_everything(tmp_path, small_disk, filled_by):
    """When the disk fills up during a save, save raises OSError (no space)
    naming the path; the old file and everything else on the disk stay as
    they were, no temporary file is left, and once there is room again the
    same table saves completely."""
    records = random_records(8, 4000, lambda i: i % 3)  # about 130 KiB as a file
    data = tmp_path / "data.qdat"
    data.write_bytes(encode_file(*seeded_keys(9), records))
    quadrel.start_fresh()
    _quadrel.init(str(data))
    reference_copy = tmp_path / "reference.qdat"
    _quadrel.save(str(reference_copy))
    expected = reference_copy.read_bytes()
    assert 100_000 < len(expected) < 140_000

    target = small_disk / "ai.qdat"
    if filled_by == "old file":
        _quadrel.save(str(target))
        filler = target
    else:
        filler = small_disk / "filler"
        filler.write_bytes(b"\xa5" * 160_000)
    before = {name: (small_disk / name).read_bytes() for name in os.listdir(small_disk)}

    with pytest.raises(OSError) as info:
        _quadrel.save(str(target))
    assert info.value.errno == 28  # ENOSPC
    assert info.value.filename == str(target)
    assert {name: (small_disk / name).read_bytes() for name in os.listdir(small_disk)} == before

    filler.unlink()
    _quadrel.save(str(target))
    assert os.listdir(small_disk) == ["ai.qdat"]
    assert target.read_bytes() == expected


# --------------------------------------------------------------------------
# Threads


def prepared_files(tmp_path):
    """Files the threads load: the start keys with entries of their own,
    other keys, and entries on keys of positions the threads search."""
    keys = seeded_keys(21)
    model = model_with_keys(keys)
    rng = random.Random(21)
    on_positions = []
    for board, player in random_game(rng, 40)[4::6]:
        on_positions.append(
            (
                model.full_key(board, player),
                rng.uniform(-50, 50),
                rng.choice([FLAG_E, FLAG_L, FLAG_U]),
                rng.randint(1, 4),
                [(rng.randrange(8), rng.randrange(8))],
            )
        )
    images = {
        "start": encode_file(*keys, []),
        "same-keys": encode_file(*keys, random_records(22, 300, lambda i: i % 3)),
        "other-keys": encode_file(*seeded_keys(23), random_records(24, 300, lambda i: 1)),
        "on-positions": encode_file(*keys, on_positions),
    }
    paths = {}
    for name, image in images.items():
        paths[name] = tmp_path / f"{name}.qdat"
        paths[name].write_bytes(image)
    return paths


THREADS = 5
CALLS_PER_THREAD = 60


def test_threads_calling_at_once_match_the_same_calls_one_after_another(tmp_path):
    """Several threads search (depths 1-3, various windows), save (to files
    of their own and to one shared file) and load prepared files at the same
    time, with a tiny switch interval so that threads change as often as
    possible. Every call takes a sequence number the moment it returns;
    replayed one after another in that order in a fresh process from the
    same start, every search gives the same moves and value bits and every
    save the same data, and every file written parses strictly."""
    files = prepared_files(tmp_path)
    loadable = [str(files[n]) for n in ("same-keys", "other-keys", "on-positions")]
    saves, replay_saves = tmp_path / "saves", tmp_path / "replay"
    saves.mkdir()
    replay_saves.mkdir()
    positions = [pos for seed in range(6) for pos in random_game(random.Random(seed), 50)[2::5]]
    functions = {"search": _quadrel.minimax_moves, "save": _quadrel.save, "init": _quadrel.init}
    tickets = itertools.count()
    log, errors = [], []

    def worker(number):
        rng = random.Random(number)
        try:
            for i in range(CALLS_PER_THREAD):
                roll = rng.random()
                if roll < 0.7:
                    board, player = rng.choice(positions)
                    window = rng.choice(
                        [(-INF, INF), (-INF, INF), (-30.0, 30.0), (5.0, 5.0), (math.nan, INF)]
                    )
                    kind, args = "search", (board, player, rng.randint(1, 3), *window)
                elif roll < 0.85:
                    name = "shared.qdat" if rng.random() < 0.4 else f"{number}-{i}.qdat"
                    kind, args = "save", (str(saves / name),)
                else:
                    kind, args = "init", (rng.choice(loadable),)
                # map and zip run the call and take the next ticket inside C
                # code, with no Python bytecode between them, so no other
                # thread can finish a call in between: tickets follow the
                # order in which the calls completed.
                call = map(functions[kind], *[[a] for a in args])
                result, ticket = next(zip(call, tickets, strict=False))
                log.append((ticket, kind, args, result, number))
                if rng.random() < 0.5:
                    time.sleep(0)  # lets another thread in now
        except BaseException as error:
            errors.append(error)

    quadrel.start_fresh()
    _quadrel.init(str(files["start"]))
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        threads = [threading.Thread(target=worker, args=(n,)) for n in range(THREADS)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    finally:
        sys.setswitchinterval(interval)
    assert errors == []
    log.sort(key=lambda entry: entry[0])
    assert [entry[0] for entry in log] == list(range(THREADS * CALLS_PER_THREAD))
    switches = sum(a[4] != b[4] for a, b in itertools.pairwise(log))
    print(f"{len(log)} calls from {THREADS} threads, {switches} changes of thread between calls")
    final = tmp_path / "final.qdat"
    _quadrel.save(str(final))

    def in_replay(path):
        return path.replace(str(saves), str(replay_saves))

    calls = []
    for _, kind, args, _, _ in log:
        calls.append([kind, [in_replay(args[0])] if kind == "save" else list(args)])
    calls.append(["save", [str(replay_saves / "final.qdat")]])
    (tmp_path / "calls.json").write_text(json.dumps(calls))
    run_child(
        "replay", tmp_path / "calls.json", files["start"], tmp_path / "results.json", cwd=tmp_path
    )
    replayed = json.loads((tmp_path / "results.json").read_text())

    last_shared = None
    # The replay ends with one call more: the final save.
    for (ticket, kind, args, result, _), again in zip(log, replayed[:-1], strict=True):
        if kind == "search":
            got = [[list(m) for m in result["moves"]], result["val"].hex()]
            assert got == again, f"call {ticket}: search {args[1:]}"
        elif kind == "save":
            if args[0].endswith("shared.qdat"):
                last_shared = args[0]
                continue
            assert parse_saved(open(args[0], "rb").read()) == parse_saved(
                open(in_replay(args[0]), "rb").read()
            ), f"call {ticket}: {args[0]}"
    if last_shared:
        assert parse_saved(open(last_shared, "rb").read()) == parse_saved(
            open(in_replay(last_shared), "rb").read()
        )
    replay_final = replay_saves / "final.qdat"
    assert parse_saved(final.read_bytes()) == parse_saved(replay_final.read_bytes())
    assert not [n for n in os.listdir(saves) if ".tmp." in n]


# A search lets the interpreter run Python code of other parts of the
# program in the middle: pending signal handlers (so that Ctrl-C works) and,
# through the same check, a due garbage collection with its callbacks and
# finalizers. Such code may let go of the lock that serialises the threads.

PAUSE_SETUPS = ["garbage-collection", "signal-handler"]


@pytest.mark.parametrize("pause", PAUSE_SETUPS)
def test_a_call_from_another_thread_waits_while_a_search_is_paused(tmp_path, pause):
    """While a search in the main thread is held up in Python code that it
    ran (a collection callback, or a signal handler, that sleeps), another
    thread's ordinary call waits for the search to finish and then
    succeeds, with the result it would have had after the search."""
    held, give_up = threading.Event(), threading.Event()
    outcome = {}

    def hold_up():
        """Sleeps if it runs inside the search (only there is a module call
        refused), letting the other thread run."""
        if held.is_set():
            return
        try:
            _quadrel.minimax_moves(start_board(), 1, 0, -INF, INF)
        except RuntimeError:
            held.set()
            signal.setitimer(signal.ITIMER_REAL, 0)
            time.sleep(0.3)

    def on_collection(phase, info):
        if phase == "start" and threading.current_thread() is threading.main_thread():
            hold_up()

    def other_thread():
        while not held.wait(0.01):
            if give_up.is_set():
                return
        try:
            outcome["other"] = _quadrel.minimax_moves(start_board(), 2, 2, -INF, INF)
        except Exception as error:  # reported below
            outcome["other"] = error

    quadrel.start_fresh()
    helper = threading.Thread(target=other_thread)
    helper.start()
    thresholds = gc.get_threshold()
    old_handler = signal.getsignal(signal.SIGALRM)
    try:
        if pause == "garbage-collection":
            gc.callbacks.append(on_collection)
            gc.set_threshold(1)  # a collection falls due as the board's tuple is made
            make_board = lambda: map(list, start_board())  # noqa: E731
        else:
            signal.signal(signal.SIGALRM, lambda signum, frame: hold_up())
            signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
            make_board = start_board
        # deep enough that the search looks for pending Python code often
        for depth in range(11, 15):
            _quadrel.minimax_moves(make_board(), 1, depth, -INF, INF)
            if held.is_set():
                break
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old_handler)
        gc.set_threshold(*thresholds)
        if on_collection in gc.callbacks:
            gc.callbacks.remove(on_collection)
        give_up.set()
        helper.join()
    if not held.is_set():
        pytest.skip("this build runs no Python code during a search")
    assert isinstance(outcome["other"], dict), f"the other thread's call gave {outcome['other']!r}"
    assert outcome["other"] == _quadrel.minimax_moves(start_board(), 2, 2, -INF, INF)
