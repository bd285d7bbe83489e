"""What every test may use: a fixture that starts the process's AI data
afresh, and a small file system of its own. (The tests import the reference
model and their helpers by name: pytest puts this folder on the import path,
see pyproject.toml.)"""

import subprocess

import pytest

import quadrel


@pytest.fixture
def fresh_ai_data():
    """The process's AI data started afresh (new keys, an empty table, no
    memory limit), and again afterwards, whatever the test did."""
    quadrel.set_table_limit(None)
    quadrel.start_fresh()
    yield
    quadrel.set_table_limit(None)
    quadrel.start_fresh()


@pytest.fixture
def small_disk(tmp_path):
    """A 256 KiB file system of its own (tmpfs; needs the right to mount)."""
    mount_point = tmp_path / "disk"
    mount_point.mkdir()
    result = subprocess.run(
        ["mount", "-t", "tmpfs", "-o", "size=256k,mode=0755", "tmpfs", str(mount_point)],
        capture_output=True,
        text=True,
    )
    if result.returncode != 0:
        pytest.skip(f"cannot mount a small tmpfs here: {result.stderr.strip()}")
    try:
        yield mount_point
    finally:
        subprocess.run(["umount", "-l", str(mount_point)], check=True)
