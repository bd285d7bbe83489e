"""Saves to PATH in a fresh process that never called init.

Usage: save_before_init.py PATH
"""

import sys

import _quadrel

if __name__ == "__main__":
    _quadrel.save(sys.argv[1])
