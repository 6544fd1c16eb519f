import random

import pytest

from obel import _markup as mk

I32_MAX = 2**31 - 1
I32_MIN = -(2**31)


@pytest.mark.parametrize(
    "qaln, taln, ref_off, qry_off, lo, hi, expected",
    [
        ("AC-GT", "ACTG-", 0, 0, 2, 2, (-1, -1)),  # the only candidate is a deletion
        ("AC-GT", "ACTG-", 0, 0, 1, 3, (1, 2)),
        ("ACGGT", "AC--T", 10, 0, 11, 12, (1, 4)),  # inserted residues inside the interval
        ("ACGGT", "AC--T", 10, 0, 12, 12, (4, 4)),
        ("ACGT", "ACGT", 10, 0, 0, 9, (-1, -1)),  # wholly before
        ("ACGT", "ACGT", 10, 0, 14, 20, (-1, -1)),  # wholly after
        ("ACGT", "ACGT", 0, 0, 3, 1, (-1, -1)),  # reversed interval
        ("A--C", "A--C", 0, 5, 0, 1, (5, 6)),  # an empty column advances nothing
        ("ACGTAC", "ACG", 0, 0, 0, 9, (0, 2)),  # only the common length is walked
        ("ac.t", "AC.T", 0, 0, 2, 3, (2, 3)),  # lower case and '.' are residues
        ("ACGTACGT", "ACGTACGT", 0, 0, 2, I32_MAX, (2, 7)),  # end + 1 must not wrap
        ("ACGTACGT", "ACGTACGT", I32_MAX - 4, 0, I32_MAX - 2, I32_MAX, (2, 4)),
    ],
)
def test_project_region(qaln, taln, ref_off, qry_off, lo, hi, expected):
    assert mk.project_region(qaln, taln, ref_off, qry_off, lo, hi) == expected


def test_transfer_regions_walks_all_regions_independently():
    got = mk.transfer_regions("AC-GTA", "ACTG-A", 1, 1, [1, 3, 2, 6, 4], [2, 3, 4, 6, 1])
    assert got == [(1, 2), (-1, -1), (2, 3), (-1, -1), (-1, -1)]
    # Repeats and any order; extra ends are ignored.
    assert mk.transfer_regions(
        qaln="ACGT", taln="ACGT", q_start=5, t_start=1, region_starts=[3, 1, 3], region_ends=(4, 2, 4, 99)
    ) == [(7, 8), (5, 6), (7, 8)]
    assert mk.transfer_regions("ACGT", "ACGT", 1, 1, [], []) == []


@pytest.mark.parametrize(
    "t_start, starts, ends, expected",
    [
        (1, [I32_MIN], [I32_MAX], [(1, 4)]),  # start - 1 below the 32-bit range
        (I32_MAX, [I32_MAX], [I32_MAX], [(1, 1)]),  # the counter passes 2^31 - 1
        (I32_MAX - 1, [1], [I32_MAX], [(1, 2)]),
    ],
)
def test_transfer_regions_at_32_bit_limits(t_start, starts, ends, expected):
    assert mk.transfer_regions("ACGT", "ACGT", 1, t_start, starts, ends) == expected


def test_transfer_regions_rejects_missing_ends():
    with pytest.raises(ValueError, match="^transfer_regions: region_ends has fewer entries than region_starts$"):
        mk.transfer_regions("ACGT", "ACGT", 1, 1, [1, 2], [3])


@pytest.mark.parametrize("starts", ["12", [1.0], [2**31], [None]])
def test_transfer_regions_region_list_conversion(starts):
    with pytest.raises(TypeError):
        mk.transfer_regions("ACGT", "ACGT", 1, 1, starts, [1])


def _random_alignment(rng, n):
    q, t = [], []
    for _ in range(n):
        kind = rng.random()
        q.append("-" if kind < 0.15 else rng.choice("ACGT"))
        t.append("-" if 0.1 < kind < 0.3 else rng.choice("ACGTN"))
    return "".join(q), "".join(t)


def test_transfer_regions_agrees_with_project_region():
    rng = random.Random(7)
    for _ in range(300):
        qaln, taln = _random_alignment(rng, rng.randrange(0, 40))
        ref_off, qry_off = rng.randrange(0, 20), rng.randrange(0, 20)
        lo = rng.randrange(-5, 60)
        hi = lo + rng.randrange(-3, 30)
        first, last = mk.project_region(qaln, taln, ref_off, qry_off, lo, hi)
        [(qs, qe)] = mk.transfer_regions(qaln, taln, qry_off + 1, ref_off + 1, [lo + 1], [hi + 1])
        assert (qs, qe) == ((-1, -1) if first < 0 else (first + 1, last + 1))
        if first >= 0:  # inside the query's aligned span
            assert qry_off <= first <= last < qry_off + len(qaln) - qaln.count("-")
