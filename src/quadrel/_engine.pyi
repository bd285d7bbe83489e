"""The quadrel package's entry points into the engine that _quadrel runs."""

from typing import TypedDict

class _Status(TypedDict):
    status: str
    problem: str
    errno: int

class _Summary(_Status):
    bytes: int
    entries: int
    moves: int
    depths: dict[int, int]
    flags: dict[int, int]

class _MergeCounts(_Status):
    added: int
    replaced: int
    kept: int

class _TableInfo(TypedDict):
    entries: int
    bytes: int

def init(path: str | bytes) -> _Status: ...
def table_info() -> _TableInfo: ...
def summarize(path: str | bytes) -> _Summary: ...
def merge_into_table(path: str | bytes) -> _MergeCounts: ...
def merge_files(inputs: list[str | bytes], output: str | bytes) -> list[_MergeCounts]: ...
