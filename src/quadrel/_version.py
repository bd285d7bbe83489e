"""The package's version, read from its installed metadata when first asked
for (importlib.metadata is slow to import, and most programs never ask)."""

from __future__ import annotations

_known: list[str] = []


def version() -> str:
    if not _known:
        from importlib import metadata

        _known.append(metadata.version("quadrel"))
    return _known[0]


__all__ = ["version"]
