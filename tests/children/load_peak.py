"""Prints how far the process's address space peaks above its size before
loading DATA (after loading START).

Usage: load_peak.py START DATA
"""

import sys

import _quadrel


def status(field: str) -> int:
    """A size from /proc/self/status, in bytes."""
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith(field))


def main(start: str, data: str) -> None:
    _quadrel.init(start)
    before = status("VmSize")
    _quadrel.init(data)
    print(status("VmPeak") - before)


if __name__ == "__main__":
    main(*sys.argv[1:3])
