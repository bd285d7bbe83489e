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


def growth(start: str, data: str, before_field: str, peak_field: str) -> int:
    """How far ``peak_field`` ends above ``before_field`` measured between
    loading START and loading DATA."""
    _quadrel.init(start)
    before = status(before_field)
    _quadrel.init(data)
    return status(peak_field) - before


def main(start: str, data: str) -> None:
    print(growth(start, data, "VmSize", "VmPeak"))


if __name__ == "__main__":
    main(*sys.argv[1:3])
