"""Loads a data file with every warning an error, then saves what it loaded.

Usage: load_quietly.py DATA SAVED
"""

import sys
import warnings

import _quadrel


def main(data: str, saved: str) -> None:
    warnings.simplefilter("error")
    _quadrel.init(data)
    _quadrel.save(saved)


if __name__ == "__main__":
    main(*sys.argv[1:3])
