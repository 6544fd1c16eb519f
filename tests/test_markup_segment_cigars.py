import random
import re

import pytest

from obel import _markup as mk

# Scaffold V 1..10, J 15..20, C from 21; the alignment starts at scaffold 3
# and query 2 of a 28-residue query.
QALN = "GTCC-tTTACGTACGTNAGTACGTA"
TALN = "GTACGT--ACGTACGTACGTACGTA"
FULL = {
    "c_cigar": "20S5M3S",
    "j_cigar": "14S6M8S",
    "j_mutations": "C4A",
    "v_cigar": "1S2N4M1D1M2I2M18S",
    "v_mutations": "A5C",
}


def cigars(t_vend, t_jstart, t_vjend):
    return mk.segment_cigars(QALN, TALN, 2, 3, 28, t_vend, t_jstart, t_vjend)


def test_scaffold_example_values_and_key_order():
    got = cigars(10, 15, 20)
    assert got == FULL
    assert list(got) == ["c_cigar", "j_cigar", "j_mutations", "v_cigar", "v_mutations"]


@pytest.mark.parametrize(
    "bounds, kept",
    [
        ((0, 15, 20), ["c_cigar", "j_cigar", "j_mutations"]),
        ((10, 0, 20), ["c_cigar", "v_cigar", "v_mutations"]),
        ((10, 15, 0), ["v_cigar", "v_mutations"]),
        ((0, 0, 0), []),
    ],
)
def test_absent_boundaries_drop_their_segments(bounds, kept):
    got = cigars(*bounds)
    assert got == {k: FULL[k] for k in kept}
    assert list(got) == kept


@pytest.mark.parametrize(
    "qaln, taln, qstart, tstart, qlen, bounds, expected",
    [
        # A J with only insertion columns has a body, and no N.
        ("ACGTACGGG", "ACGTAC---", 1, 1, 9, (6, 7, 10), {"j_cigar": "6S3I", "v_cigar": "6M3S"}),
        # An insertion after the last V position goes with the next position: J ...
        ("ACGTTACG", "ACGT-ACG", 1, 1, 8, (4, 5, 7), {"j_cigar": "4S1I3M", "v_cigar": "4M4S"}),
        # ... or nowhere when that position lies between V and J.
        ("ACGTTACG", "ACGT-ACG", 1, 1, 8, (4, 6, 7), {"j_cigar": "6S2M", "v_cigar": "4M4S"}),
        # Only the c/a column is a substitution: N, U and case never are.
        ("cNUa", "aAAA", 1, 1, 4, (10, 0, 0), {"v_cigar": "4M", "v_mutations": "A1C"}),
        # A gap over a gap inside a segment is a D.
        ("A-C", "A-C", 1, 1, 2, (10, 0, 0), {"v_cigar": "1M1D1M"}),
        # Overlapping boundaries: V wins.
        ("ACGTAC", "ACGTAC", 1, 1, 6, (4, 3, 5), {"c_cigar": "5S1M", "j_cigar": "4S2N1M1S", "v_cigar": "4M2S"}),
        # A segment holding only deletions has no body.
        ("AC--", "ACGT", 1, 1, 2, (2, 3, 4), {"v_cigar": "2M"}),
        # Counters past 2^31 - 1 must not wrap back into V.
        ("ACGT", "ACGT", 2**31 - 1, 2**31 - 3, 2**31 - 1, (2**31 - 1, 0, 0), {"v_cigar": "2147483646S2147483644N3M"}),
    ],
)
def test_segment_cases(qaln, taln, qstart, tstart, qlen, bounds, expected):
    got = mk.segment_cigars(qaln, taln, qstart, tstart, qlen, *bounds)
    assert got == expected


def test_every_cigar_accounts_for_the_whole_query():
    rng = random.Random(3)
    for _ in range(300):
        cols = []
        for _ in range(rng.randrange(1, 60)):
            kind = rng.random()
            q = "-" if kind < 0.12 else rng.choice("ACGTNacgt")
            t = "-" if 0.08 < kind < 0.22 else rng.choice("ACGTN")
            cols.append((q, t))
        qaln = "".join(q for q, _ in cols)
        taln = "".join(t for _, t in cols)
        qstart = rng.randrange(1, 6)
        qlen = qstart - 1 + sum(q != "-" for q in qaln) + rng.randrange(0, 6)
        tstart = rng.randrange(-3, 10)
        vend, jstart, vjend = (rng.choice([0, rng.randrange(1, 70)]) for _ in range(3))
        got = mk.segment_cigars(
            qaln=qaln, taln=taln, qstart=qstart, tstart=tstart, qlen=qlen, t_vend=vend, t_jstart=jstart, t_vjend=vjend
        )
        for key in ("v_cigar", "j_cigar", "c_cigar"):
            if key in got:
                ops = re.findall(r"(\d+)([SNMID])", got[key])
                assert "".join(n + op for n, op in ops) == got[key]
                assert sum(int(n) for n, op in ops if op in "SMI") == qlen
        for key in ("v_mutations", "j_mutations"):
            if key in got:
                assert re.fullmatch(r"[ACGT]-?\d+[ACGT](,[ACGT]-?\d+[ACGT])*", got[key])
