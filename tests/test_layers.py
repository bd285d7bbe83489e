"""The package's modules call downwards only: every import inside the package
goes to a module of the same layer or a lower one, and no import goes round
in a circle (which would make what a module can use depend on which module
was imported first)."""

import ast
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
    {"quadrel.engine"},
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


def test_no_import_goes_round_in_a_circle():
    graph = import_graph()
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
