"""Calls init or save on a path that is no plain file, from fresh AI data.

Usage: bad_place.py init|save PATH

Prints "OSError ERRNO" when the call raised OSError, otherwise "returned"
and the number of warnings it issued; then "table" and the number of
entries the table holds afterwards.
"""

import sys
import warnings

import _quadrel
from reference import parse_saved


def main(function: str, path: str) -> None:
    _quadrel.init("missing.qdat")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            getattr(_quadrel, function)(path)
        except OSError as error:
            print("OSError", error.errno)
        else:
            print("returned", len(caught))
    _quadrel.save("state.qdat")
    with open("state.qdat", "rb") as f:
        print("table", len(parse_saved(f.read())[4]))


if __name__ == "__main__":
    main(*sys.argv[1:3])
