"""The one loader of the engine's native code; every module of the package
takes it from here.

- ``core`` is ``_quadrel``, the engine module with its three functions
  (``init``, ``save``, ``minimax_moves``).
- ``native`` is ``quadrel._engine``, the package's own entry points into the
  same engine: compiled into ``_quadrel``'s shared object, so that both work
  on the one AI data of the process, under a module name of their own, so
  that ``_quadrel`` offers its three functions and nothing else. Python finds
  an extension module by its file name; this one shares ``_quadrel``'s file,
  so it is loaded from there by name.
"""

from __future__ import annotations

import importlib.machinery
import importlib.util
import sys
import types
from pathlib import Path

import _quadrel as core

NATIVE_MODULE = "quadrel._engine"


def _load_native() -> types.ModuleType:
    """``quadrel._engine`` from the file ``_quadrel`` was loaded from."""
    loaded = sys.modules.get(NATIVE_MODULE)
    if loaded is not None:
        return loaded
    path = core.__file__
    loader = importlib.machinery.ExtensionFileLoader(NATIVE_MODULE, path)
    spec = importlib.util.spec_from_loader(NATIVE_MODULE, loader, origin=path)
    if spec is None:  # pragma: no cover - spec_from_loader always gives one for a loader
        raise ImportError(f"cannot load {NATIVE_MODULE} from {path}")
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    sys.modules[NATIVE_MODULE] = module
    return module


_load_native()

from . import _engine as native  # noqa: E402  (the module _load_native just registered)

# The evaluation in discs reads its weights from the package at its first use.
EVAL_WEIGHTS = str(Path(__file__).with_name("eval.weights"))
native.use_eval_weights(EVAL_WEIGHTS)

__all__ = ["EVAL_WEIGHTS", "core", "native"]
