"""quadrel._engine, the package's native entry points, given wrong arguments
and sizes beyond any machine: a TypeError for a wrong type, a ValueError for
a wrong value or a size no process can address, a MemoryError for room the
system does not give, each at once. The calls run in a child process, so
that one that hangs fails the test instead of holding it up."""

import subprocess

from helpers import child_command, child_env

# Each call in turn, and what it raises (or "returned"); later calls see
# what earlier ones left.
CALLS = [
    # Room for a task's entries: a size that wrapped around never returned.
    ("engine.begin_task(2**64 - 1)", "ValueError"),
    ("engine.begin_task(2**63)", "ValueError"),
    ("engine.begin_task(2**40)", "MemoryError"),
    ("engine.end_task()", "RuntimeError"),  # none of them started a task
    ("engine.begin_task(-1)", "TypeError"),
    ("engine.begin_task(1.5)", "TypeError"),
    ("engine.begin_task(1000)", "returned"),
    ("engine.end_task()", "returned"),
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
    assert list(zip((call for call, _ in CALLS), done.stdout.split(), strict=False)) == CALLS
