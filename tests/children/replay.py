"""Replays module calls one after another.

Usage: replay.py CALLS START RESULTS

Loads START, then makes the calls listed in the JSON file CALLS, each
["search", args], ["save", [path]] or ["init", [path]], and writes to
RESULTS a JSON list with, for each call, [moves, value in hex] of a search
and null otherwise.
"""

import json
import sys
from typing import Any

import _quadrel


def main(calls: str, start: str, results: str) -> None:
    _quadrel.init(start)
    out: list[Any] = []
    with open(calls) as f:
        listed = json.load(f)
    for kind, args in listed:
        if kind == "search":
            result = _quadrel.minimax_moves(*args)
            out.append([result["moves"], result["val"].hex()])
        else:
            getattr(_quadrel, kind)(*args)
            out.append(None)
    with open(results, "w") as f:
        json.dump(out, f)


if __name__ == "__main__":
    main(*sys.argv[1:4])
