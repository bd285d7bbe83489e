"""The engine in a process of its own: :class:`Engine`, and
:class:`AsyncEngine` for asyncio programs. The caller is never frozen by a
search, and can stop one early with the deepest depth it finished."""

from ..errors import EngineCrashed, EngineError, SearchStopped
from .aio import AsyncEngine
from .process import Engine
from .spawn import describe_exit

__all__ = [
    "AsyncEngine",
    "Engine",
    "EngineCrashed",
    "EngineError",
    "SearchStopped",
    "describe_exit",
]
