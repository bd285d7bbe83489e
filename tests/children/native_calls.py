"""Evaluates each argument, in order, as an expression on the package's
native module (named `engine`) and prints, a line each, the name of the
exception it raised or "returned".

Usage: native_calls.py EXPRESSION...
"""

import sys

from quadrel._native import native as engine


def main() -> None:
    for expression in sys.argv[1:]:
        try:
            eval(expression, {"engine": engine})
        except Exception as error:
            print(type(error).__name__, flush=True)
        else:
            print("returned", flush=True)


if __name__ == "__main__":
    main()
