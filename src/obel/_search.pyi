from collections.abc import Sequence

from ._placement import SeedIndex
from ._prefilter import Prefilter
from ._rows import RowTable
from ._vorn import SegmentMapper

# (allele, score, qaln, taln, q1, t1, q2, t2, identity)
_Alignment = tuple[int, int, str, str, int, int, int, int, float]
# (rc, oriented, v, d, j, c, junction_start, junction_end)
_Call = tuple[bool, str, list[_Alignment], list[_Alignment], list[_Alignment], list[_Alignment], int, int]
# (rc, V alleles tied at the best gapped score, diagonal to trace the first on, score)
_Trace = tuple[bool, list[int], int, int]

class FirstPass:
    def __init__(self, v: Sequence[str], v_anchors: Sequence[int], j: Sequence[str], j_anchors: Sequence[int],
                 c: Sequence[str], d: Sequence[str], min_v_score: int, min_j_score: int, min_c_score: int,
                 max_tied: int, min_d_score: int, min_j_rescue_score: int, write_all: bool,
                 seed_mask: str, seeds: SeedIndex | None = None) -> None: ...
    def run(self, reads: Sequence[str], hits: Sequence[Sequence[int]], threads: int = 1
            ) -> list[_Call | bool | None]: ...
    def map_rows(self, mapper: SegmentMapper, reads: Sequence[str], names: Sequence[str], given: Sequence[str],
                 table: RowTable, max_tied: int, min_score: int, max_indel: int, threads: int = 1
                 ) -> tuple[list[str | _Call | bool | int | None], int, int,
                            list[tuple[int, int, int, int, int, int, int, int]]]: ...
    def screen(self, prefilter: Prefilter, reads: Sequence[str], min_hits: int, min_seeds: int,
               max_v_per_strand: int, dropped_min_score: int, threads: int = 1
               ) -> tuple[list[int], list[tuple[int, list[tuple[int, ...]]]]] | None: ...
    def seed_hits(self, reads: Sequence[str], min_seeds: int, max_v_per_strand: int
                  ) -> list[list[tuple[int, ...]] | None]: ...
    def hard_look(self, rescue_mapper: SegmentMapper, reads: Sequence[str],
                  first_hits: Sequence[Sequence[Sequence[int]]],
                  seeded: Sequence[Sequence[Sequence[int]] | None], rescue_min_score: int, max_indel: int,
                  seeds_unless_v_score: int, min_seeds: int, max_v_per_strand: int, threads: int = 1
                  ) -> list[tuple[_Call | _Trace | bool | None,
                                  list[tuple[int, ...]] | None]]: ...
    def hard_rows(self, rescue_mapper: SegmentMapper, reads: Sequence[str],
                  first_hits: Sequence[Sequence[Sequence[int]]],
                  seeded: Sequence[Sequence[Sequence[int]] | None], names: Sequence[str], given: Sequence[str],
                  table: RowTable, tracer: ParasailTrace | None, rescue_min_score: int, max_indel: int,
                  seeds_unless_v_score: int, min_seeds: int, max_v_per_strand: int, threads: int = 1
                  ) -> tuple[list[tuple[str | _Call | _Trace | bool | None, list[tuple[int, ...]] | None]],
                             int, int]: ...
    def look_rows(self, reads: Sequence[str], hits: Sequence[Sequence[Sequence[int]]], names: Sequence[str],
                  given: Sequence[str], table: RowTable, tracer: ParasailTrace | None, threads: int = 1
                  ) -> tuple[list[str | _Call | _Trace | bool | None], int, int]: ...
    def second_look(self, reads: Sequence[str], hits: Sequence[Sequence[Sequence[int]]], threads: int = 1
                    ) -> list[_Call | _Trace | bool | None]: ...
    def after_trace(self, reads: Sequence[str], hits: Sequence[Sequence[Sequence[int]]],
                    traced: Sequence[tuple[bool, int, int, int, int, int, str, str]], threads: int = 1
                    ) -> list[_Call | bool | None]: ...

class ParasailTrace:
    def __init__(self, library: str) -> None: ...
    def trace(self, read: str, germ: str, gap_open: int, gap_extend: int
              ) -> tuple[int, str, str, int, int, int, int] | None: ...

def gapped_score(read: str, germ: str, gap_open: int, gap_extend: int) -> int: ...
def gapped_trace(read: str, germ: str, gap_open: int, gap_extend: int
                 ) -> tuple[int, str, str, int, int, int, int] | None: ...
