"""Another process on a shared data file: opens the store at PATH, searches
a position 5 plies deep and saves. With `when-told`, it prints "ready" once
it has searched and saves when a line comes on its standard input.

Usage: store_save.py PATH [when-told]
"""

import sys

import quadrel


def main(path: str, when_told: bool) -> None:
    store = quadrel.DataStore(path)
    store.open()
    quadrel.search(quadrel.Board().play("f5"), 5)
    if when_told:
        print("ready", flush=True)
        sys.stdin.readline()
    store.save()


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2:] == ["when-told"])
