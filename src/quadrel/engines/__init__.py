"""Other engines, as processes spoken to over the field's protocols (the
NBoard protocol and GTP), in python-chess's shape:

- :class:`ProtocolEngine` (``popen``, ``popen_nboard``, ``popen_gtp``):
  ``play(position, Limit(...))`` gives a :class:`PlayResult` (the move, or a
  pass, with the engine's value), ``analyse`` an :class:`EngineAnalysis`,
  ``quit`` ends it, and ``with`` does so too;
- :class:`AsyncProtocolEngine` (``popen_async``): the same as coroutines;
- :class:`Limit`: a depth, a time or nodes.

An engine that ends, hangs or answers what its protocol does not allow
raises one :class:`quadrel.EngineError` (``EngineCrashed``,
``EngineTimeout``, ``EngineProtocolError``) and is ended; nothing waits
for ever.
"""

from ..errors import EngineCrashed, EngineError, EngineProtocolError, EngineTimeout
from .aio import AsyncProtocolEngine, popen_async
from .conversation import AnalysisLine, EngineAnalysis, PlayResult
from .limit import Limit
from .process import ProtocolEngine, popen, popen_gtp, popen_nboard

__all__ = [
    "AnalysisLine",
    "AsyncProtocolEngine",
    "EngineAnalysis",
    "EngineCrashed",
    "EngineError",
    "EngineProtocolError",
    "EngineTimeout",
    "Limit",
    "PlayResult",
    "ProtocolEngine",
    "popen",
    "popen_async",
    "popen_gtp",
    "popen_nboard",
]
