"""Another process on a shared data file: opens the store at PATH, searches
a position 5 plies deep and saves.

Usage: store_save.py PATH
"""

import sys

import quadrel


def main(path: str) -> None:
    store = quadrel.DataStore(path)
    store.open()
    quadrel.search(quadrel.Board().play("f5"), 5)
    store.save()


if __name__ == "__main__":
    main(sys.argv[1])
