"""The package's modules call downwards only: every import inside the package
goes to a module of the same layer or a lower one, and no import goes round
in a circle (which would make what a module can use depend on which module
was imported first). The engine's callers include its public header alone,
and its headers include none in a circle."""

import ast
import re
from pathlib import Path

import quadrel

PACKAGE = Path(quadrel.__file__).resolve().parent

# Lowest first. A module of a folder is in the folder's layer.
LAYERS = [
    {"quadrel._native", "quadrel._signals", "quadrel._version", "quadrel.errors"},
    {"quadrel.board"},
    {"quadrel.notation", "quadrel.aidata", "quadrel.deepening"},
    {"quadrel.search", "quadrel.game", "quadrel.datafile", "quadrel.fileformat"},
    {"quadrel.endgame", "quadrel.formats"},
    {"quadrel.protocols"},
    {"quadrel.engine"},
    {"quadrel.engines"},
    {"quadrel.match"},
    {"quadrel.batch"},
    {"quadrel.web"},
    {"quadrel.cli"},
    {"quadrel", "quadrel.__main__"},
]


def module_name(path):
    parts = ["quadrel", *path.relative_to(PACKAGE).with_suffix("").parts]
    return ".".join(parts[:-1] if parts[-1] == "__init__" else parts)


def layer_of(name):
    for number, layer in enumerate(LAYERS):
        if name in layer or any(name.startswith(f"{top}.") for top in layer if top != "quadrel"):
            return number
    raise AssertionError(f"{name} is in no layer: add it to LAYERS")


def imports_of(path, name):
    """The package's modules that the module at `path` imports, anywhere in it."""
    package = name if path.name == "__init__.py" else name.rsplit(".", 1)[0]
    found = set()
    for node in ast.walk(ast.parse(path.read_text())):
        if isinstance(node, ast.ImportFrom):
            if node.level:
                base = package.rsplit(".", node.level - 1)[0] if node.level > 1 else package
                if node.module:
                    found.add(f"{base}.{node.module}")
                else:  # from . import a, b: the modules a and b
                    found.update(f"{base}.{alias.name}" for alias in node.names)
            elif node.module and node.module.split(".")[0] == "quadrel":
                found.add(node.module)
        elif isinstance(node, ast.Import):
            found.update(a.name for a in node.names if a.name.split(".")[0] == "quadrel")
    return {target for target in found if module_path(target) is not None}


def module_path(name):
    if name == "quadrel":
        return PACKAGE / "__init__.py"
    relative = Path(*name.split(".")[1:])
    for candidate in (PACKAGE / relative.with_suffix(".py"), PACKAGE / relative / "__init__.py"):
        if candidate.is_file():
            return candidate
    return None


def import_graph():
    graph = {}
    for path in sorted(PACKAGE.rglob("*.py")):
        name = module_name(path)
        graph[name] = imports_of(path, name) - {name}
    return graph


def test_every_import_goes_to_the_same_layer_or_a_lower_one():
    upward = [
        f"{name} -> {target}"
        for name, targets in import_graph().items()
        for target in targets
        if layer_of(target) > layer_of(name)
    ]
    assert upward == []


def assert_no_circle(graph):
    """Fails with the first path that goes round in `graph` (name -> names)."""
    state = {}  # name -> "open" while on the path, "done" once explored

    def visit(name, path):
        state[name] = "open"
        for target in sorted(graph.get(name, ())):
            if state.get(target) == "open":
                raise AssertionError(" -> ".join([*path, name, target]))
            if target not in state:
                visit(target, [*path, name])
        state[name] = "done"

    for name in sorted(graph):
        if name not in state:
            visit(name, [])


def test_no_import_goes_round_in_a_circle():
    assert_no_circle(import_graph())


# ------------------------------------------------------------ the engine ---

ROOT = Path(__file__).resolve().parent.parent
ENGINE = ROOT / "engine"
# What a caller of the engine reaches: engine.h and the headers it includes.
PUBLIC_HEADERS = {"engine.h", "memory.h", "square.h", "table.h"}
# The door to the engine's insides for the tests, benchmarks and tools.
TEST_SUPPORT = "testing.h"


def engine_includes(path):
    """The files of engine/ that the file at `path` includes."""
    names = re.findall(r'^#include "([^"]+)"', path.read_text(), flags=re.MULTILINE)
    return {name for name in names if (ENGINE / name).is_file()}


def may_include(path):
    """The files of engine/ that the file at `path` may include."""
    everything = {p.name for p in ENGINE.iterdir()}
    if path.parent == ENGINE:
        if path.name in PUBLIC_HEADERS:
            return PUBLIC_HEADERS
        return everything if path.name == TEST_SUPPORT else everything - {TEST_SUPPORT}
    if path.parent == ROOT / "module":
        return {"engine.h"}
    return PUBLIC_HEADERS | {TEST_SUPPORT}


def sources_including_the_engine():
    for folder in ("engine", "module", "tests/cpp", "benchmarks", "fuzz", "scripts"):
        for path in sorted((ROOT / folder).iterdir()):
            if path.suffix in (".cpp", ".h"):
                yield path


def test_the_engines_insides_are_included_by_its_own_files_alone():
    stray = [
        f"{path.relative_to(ROOT)} includes {name}"
        for path in sources_including_the_engine()
        for name in sorted(engine_includes(path) - may_include(path))
    ]
    assert stray == []


def test_no_engine_header_includes_itself_through_others():
    assert_no_circle({path.name: engine_includes(path) for path in ENGINE.glob("*.h")})
