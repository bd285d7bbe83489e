"""quadrel._engine, the package's native entry points, given wrong arguments
and sizes beyond any machine: a TypeError for a wrong type, a ValueError for
a wrong value or a size no process can address, a MemoryError for room the
system does not give, each at once. The calls run in a child process, so
that one that hangs fails the test instead of holding it up."""

import subprocess

from helpers import child_command, child_env

# Each call in turn, and what it raises (or the repr of what it returns);
# later calls see what earlier ones left.
CALLS = [
    # Room for a task's entries: a size that wrapped around never returned.
    ("engine.begin_task(2**64 - 1)", "ValueError"),
    ("engine.begin_task(2**63)", "ValueError"),
    ("engine.begin_task(2**40)", "MemoryError"),
    ("engine.end_task()", "RuntimeError"),  # none of them started a task
    ("engine.begin_task(-1)", "TypeError"),
    ("engine.begin_task(1.5)", "TypeError"),
    ("engine.begin_task(1000)", "None"),
    ("engine.end_task()", "TaskEnd(restored=True, entries=0)"),
    # The side to move of a solve: a type, then a value.
    ("engine.solve(engine.Board(), 1.5, nodes=10)", "TypeError"),
    ("engine.solve(engine.Board(), '1', nodes=10)", "TypeError"),
    ("engine.solve(engine.Board(), 3, nodes=10)", "ValueError"),
    ("engine.solve(engine.Board(), 2**70, nodes=10)", "ValueError"),
    ("engine.solve(engine.Board(), 2, nodes=10).player", "2"),
    ("engine.solve(engine.Board(), None, nodes='10')", "TypeError"),
    # Memory: beyond what a process can address, and what the system
    # does not give now.
    ("engine.set_solve_table_size(2**62)", "ValueError"),
    ("engine.set_solve_table_size(2**64 - 1)", "ValueError"),
    ("engine.set_solve_table_size(2**47)", "MemoryError"),
    ("engine.set_solve_table_size(1.5)", "TypeError"),
    ("engine.solve(engine.Board(), nodes=10).table_bytes", str(128 << 20)),  # as it was
    ("engine.set_table_limit(2**62)", "ValueError"),
    ("engine.table_info().limit", "None"),
    ("engine.merge_files(['none.qdat'], 'out.qdat', 2**64 - 1)", "ValueError"),
    ("engine.compact_file('none.qdat', 'out.qdat', 2**47 + 1)", "ValueError"),
    # A pickled TableInfo's state.
    ("engine.TableInfo.__new__(engine.TableInfo).__setstate__(('1', 2, None, 0))", "TypeError"),
    ("engine.TableInfo.__new__(engine.TableInfo).__setstate__((1, 2))", "TypeError"),
]


def test_wrong_arguments_and_absurd_sizes_are_refused_at_once(tmp_path):
    done = subprocess.run(
        child_command("native_calls", *(call for call, _ in CALLS)),
        capture_output=True,
        text=True,
        timeout=120,
        cwd=tmp_path,
        env=child_env(),
    )
    assert done.returncode == 0, done.stderr
    # Fewer lines than calls (a child that died on the way) leave pairs out.
    assert list(zip((call for call, _ in CALLS), done.stdout.splitlines(), strict=False)) == CALLS
