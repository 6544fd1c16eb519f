from collections.abc import Sequence

def place_best(stretch: str, alleles: Sequence[str], min_score: int = 1, stretch_end_slack: int = -1,
               allele_end_slack: int = -1) -> list[tuple[int, int, int, int, int, int]]: ...
