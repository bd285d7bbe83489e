"""Loads ``quadrel._engine``, the package's own entry points into the engine.

They are compiled into the same shared object as ``_quadrel``, so that both
work on the one AI data of the process, under a module name of their own, so
that ``_quadrel`` itself offers its three functions and nothing else. Python
finds an extension module by its file name; this one shares ``_quadrel``'s
file, so it is loaded from there by name.
"""

from __future__ import annotations

import importlib.machinery
import importlib.util
import sys
import types

import _quadrel

ENGINE_MODULE = "quadrel._engine"


def load_engine_module() -> types.ModuleType:
    """``quadrel._engine`` from the file ``_quadrel`` was loaded from."""
    loaded = sys.modules.get(ENGINE_MODULE)
    if loaded is not None:
        return loaded
    path = _quadrel.__file__
    loader = importlib.machinery.ExtensionFileLoader(ENGINE_MODULE, path)
    spec = importlib.util.spec_from_loader(ENGINE_MODULE, loader, origin=path)
    if spec is None:  # pragma: no cover - spec_from_loader always gives one for a loader
        raise ImportError(f"cannot load {ENGINE_MODULE} from {path}")
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    sys.modules[ENGINE_MODULE] = module
    return module


load_engine_module()
