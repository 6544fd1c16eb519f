from collections.abc import Callable, Sequence
from typing import Any

class RowTable:
    def __init__(self, columns: Sequence[str], v: Sequence[tuple[str, int, int, str, str]],
                 d: Sequence[tuple[str, int, int, str, str]], j: Sequence[tuple[str, int, int, str, str]],
                 c: Sequence[tuple[str, int, int, str, str]]) -> None: ...
    def table(self, alignments: Sequence[Any],
              fallback: Callable[[Any], tuple[str, bool, bool]]) -> tuple[str, int, int]: ...
