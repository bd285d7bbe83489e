"""Searches, drops _quadrel from sys.modules, imports it again and saves
through the new module object to shared.qdat; prints the new module's
public names.

Usage: reimport.py (in the directory where shared.qdat is to go)
"""

import math
import sys

import _quadrel
from reference import start_board


def main() -> None:
    _quadrel.init("missing.qdat")
    _quadrel.minimax_moves(start_board(), 1, 2, -math.inf, math.inf)
    del sys.modules["_quadrel"]
    import _quadrel as again

    again.save("shared.qdat")
    print(sorted(n for n in dir(again) if not n.startswith("_")))


if __name__ == "__main__":
    main()
