from collections.abc import Sequence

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
                 seed_mask: str) -> None: ...
    def run(self, reads: Sequence[str], hits: Sequence[Sequence[int]], threads: int = 1
            ) -> list[_Call | bool | None]: ...
    def second_look(self, reads: Sequence[str], hits: Sequence[Sequence[Sequence[int]]], threads: int = 1
                    ) -> list[_Call | _Trace | bool | None]: ...
    def after_trace(self, reads: Sequence[str], hits: Sequence[Sequence[Sequence[int]]],
                    traced: Sequence[tuple[bool, int, int, int, int, int, str, str]], threads: int = 1
                    ) -> list[_Call | bool | None]: ...

def gapped_score(read: str, germ: str, gap_open: int, gap_extend: int) -> int: ...
def gapped_trace(read: str, germ: str, gap_open: int, gap_extend: int
                 ) -> tuple[int, str, str, int, int, int, int] | None: ...
