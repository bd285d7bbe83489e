"""Saves a table over DATA with the file size limited to 4096 bytes, as a
full disk would stop it; prints "OSError ERRNO" when the save fails.

Usage: full_disk.py DATA
"""

import math
import resource
import signal
import sys

import _quadrel
from reference import start_board


def main(path: str) -> None:
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    _quadrel.init(path)
    _quadrel.minimax_moves(start_board(), 1, 7, -math.inf, math.inf)
    resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))
    try:
        _quadrel.save(path)
    except OSError as error:
        print("OSError", error.errno)


if __name__ == "__main__":
    main(sys.argv[1])
