"""Prints how far the process's resident memory peaks above what it was
before loading DATA (after loading START).

Usage: load_resident.py START DATA
"""

import sys

from children.load_peak import growth


def main(start: str, data: str) -> None:
    print(growth(start, data, "VmHWM", "VmHWM"))


if __name__ == "__main__":
    main(*sys.argv[1:3])
