import random

import pytest

from obel import _markup as mk

I32_MAX = 2**31 - 1
I32_MIN = -(2**31)


@pytest.mark.parametrize(
    "qaln, taln, tstart, lo, hi, expected",
    [
        ("ACGTN", "acgAN", 1, 1, 5, 0.8),  # case folded; N against N is identical
        ("AC-T", "ACGT", 1, 1, 4, 0.75),  # a deletion is covered, not identical
        ("ACGGT", "AC--T", 1, 1, 3, 1.0),  # insertions are ignored
        ("AAAA", "ACCA", 5, 6, 7, 0.0),  # only target residues 2 and 3
        ("AAAA", "AAAC", 5, 6, 9, 2 / 3),
        ("ACGT", "ACGT", 1, 5, 9, -1.0),  # range misses the alignment
        ("ACGT", "ACGT", 1, 3, 2, -1.0),  # reversed range
        ("ACGT", "----", 1, 1, 4, -1.0),  # no target residue
        ("--", "--", 1, 1, 4, -1.0),
        ("\xe9", "\xc9", 1, 1, 2, 0.5),  # two UTF-8 bytes each: the lead bytes agree, no folding above ASCII
        ("AAAA", "ACCC", I32_MAX, I32_MIN, I32_MAX, 1.0),  # the counter must not wrap into the range
    ],
)
def test_aln_identity(qaln, taln, tstart, lo, hi, expected):
    assert mk.aln_identity(qaln, taln, tstart, lo, hi) == pytest.approx(expected)


@pytest.mark.parametrize(
    "interior, d, expected",
    [
        ("TTGGGACC", "GGGA", (4, 2, 5, 0, 3)),
        ("xxACGTxx", "acgt", (4, 2, 5, 0, 3)),
        ("AAAA", "TTTT", (0, -1, -1, -1, -1)),
        ("", "", (0, -1, -1, -1, -1)),
        ("ACGT", "", (0, -1, -1, -1, -1)),
        ("", "ACGT", (0, -1, -1, -1, -1)),
        # Ties: the lowest diagonal wins, then the earliest end on it.
        ("ACAC", "AC", (2, 0, 1, 0, 1)),
        ("ACGTTACG", "ACG", (3, 0, 2, 0, 2)),
        ("AxA", "AA", (1, 0, 0, 1, 1)),
        ("AAxAA", "AAAA", (2, 0, 1, 2, 3)),
        # A run back at exactly 0 restarts: the best segment is AA, not ATAA.
        ("ATAA", "AGAA", (2, 2, 3, 2, 3)),
        ("N", "n", (1, 0, 0, 0, 0)),  # no ambiguity logic: N is a letter like any other
        ("N", "A", (0, -1, -1, -1, -1)),
    ],
)
def test_d_local_align(interior, d, expected):
    assert mk.d_local_align(interior, d) == expected


def _brute_best(interior, d):
    best = 0
    for k in range(1 - len(d), len(interior)):
        js = range(max(k, 0), min(k + len(d), len(interior)))
        cols = [1 if interior[j].upper() == d[j - k].upper() else -1 for j in js]
        for a in range(len(cols)):
            best = max(best, max(sum(cols[a:b]) for b in range(a + 1, len(cols) + 1)))
    return best


def test_d_local_align_finds_the_best_segment():
    rng = random.Random(11)
    for _ in range(200):
        interior = "".join(rng.choice("ACgt") for _ in range(rng.randrange(0, 25)))
        d = "".join(rng.choice("acGT") for _ in range(rng.randrange(0, 10)))
        score, i0, i1, d0, d1 = mk.d_local_align(interior=interior, d=d)
        assert score == _brute_best(interior, d)
        if score == 0:
            assert (i0, i1, d0, d1) == (-1, -1, -1, -1)
            continue
        assert 0 <= i0 <= i1 < len(interior) and 0 <= d0 <= d1 < len(d) and i1 - i0 == d1 - d0
        recount = sum(1 if interior[i0 + x].upper() == d[d0 + x].upper() else -1 for x in range(i1 - i0 + 1))
        assert recount == score
