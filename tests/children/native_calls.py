"""Evaluates each argument, in order, as an expression on the package's
native module (named `engine`) and prints, a line each, the name of the
exception it raised or the repr of its value.

Usage: native_calls.py EXPRESSION...
"""

import sys

from quadrel._native import native as engine


def main() -> None:
    for expression in sys.argv[1:]:
        try:
            outcome = repr(eval(expression, {"engine": engine}))
        except Exception as error:
            outcome = type(error).__name__
        print(outcome, flush=True)


if __name__ == "__main__":
    main()
