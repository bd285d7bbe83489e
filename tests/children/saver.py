"""Saves over one target again and again, each time with one entry changed.

Usage: saver.py BASE TARGET SCRATCH FIRST once|loop MARKER_KEY

Loads BASE, prints "ready", then, from version FIRST on: loads BASE's keys
with one entry on MARKER_KEY whose value is the version number, saves to
TARGET and prints "saved VERSION SECONDS". "once" stops after the first
save; "loop" goes on until the process is killed.
"""

import os
import sys
import time

import _quadrel
from quadrel.fileformat import COUNT, COUNT_OFFSET
from reference import FLAG_E, encode_record


def main(base: str, target: str, scratch: str, first: str, mode: str, marker_key: int) -> None:
    with open(base, "rb") as f:
        header = f.read(COUNT_OFFSET)  # magic, version and the key tables
    _quadrel.init(base)
    print("ready", flush=True)
    version = int(first)
    marker = os.path.join(scratch, "marker.qdat")
    while True:
        # One entry whose value is the version number, on the base data.
        with open(marker, "wb") as f:
            f.write(
                header
                + COUNT.pack(1)
                + encode_record(marker_key, float(version), FLAG_E, 1, [(0, 0)])
            )
        _quadrel.init(marker)
        began = time.perf_counter()
        _quadrel.save(target)
        # One string, one write: with PYTHONUNBUFFERED set, print writes each of
        # its arguments apart, and a kill between them leaves half a line.
        print(f"saved {version} {time.perf_counter() - began}", flush=True)
        if mode == "once":
            break
        version += 1


if __name__ == "__main__":
    base, target, scratch, first, mode, marker_key = sys.argv[1:7]
    main(base, target, scratch, first, mode, int(marker_key))
