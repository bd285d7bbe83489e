"""Prints how far the process's resident memory peaks above what it was
before loading DATA (after loading START).

Usage: load_resident.py START DATA
"""

import sys

import _quadrel
from children.load_peak import status


def main(start: str, data: str) -> None:
    _quadrel.init(start)
    before = status("VmHWM")
    _quadrel.init(data)
    print(status("VmHWM") - before)


if __name__ == "__main__":
    main(*sys.argv[1:3])
