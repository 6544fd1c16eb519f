"""_placement.place_best: the tied-best D/J placements of an allele set in one call."""

import random

import pytest

from obel import _markup
from obel._placement import place_best


def model(stretch, alleles, min_score=1, stretch_slack=-1, allele_slack=-1):
    """Each allele searched alone with d_local_align, end rule, tied best kept."""
    top, found = max(min_score, 1), []
    for i, a in enumerate(alleles):
        score, i0, i1, d0, d1 = _markup.d_local_align(stretch, a)
        if score < top:
            continue
        if (stretch_slack >= 0 or allele_slack >= 0) and not (
                (stretch_slack >= 0 and i1 >= len(stretch) - 1 - stretch_slack)
                or (allele_slack >= 0 and d1 >= len(a) - 1 - allele_slack)):
            continue
        if score > top:
            top, found = score, []
        found.append((i, score, i0, i1, d0, d1))
    return found


@pytest.mark.parametrize("stretch, alleles, args, expected", [
    ("TTGGGACC", ["GGGA"], (), [(0, 4, 2, 5, 0, 3)]),
    ("xxACGTxx", ["acgt", "ACG", "ACGT"], (), [(0, 4, 2, 5, 0, 3), (2, 4, 2, 5, 0, 3)]),
    ("ACAC", ["AC"], (), [(0, 2, 0, 1, 0, 1)]),                 # lower diagonal wins the tie
    ("AAAA", ["TTTT"], (), []),
    ("", ["ACGT"], (), []),
    ("ACGTACGT", [], (), []),
    ("GGGGACGTAC", ["ACGTAC", "TTACGTACTT"], (6,), [(0, 6, 4, 9, 0, 5), (1, 6, 4, 9, 2, 7)]),
    ("GGGGACGTAC", ["ACGTAC"], (7,), []),                        # below min_score
    # End rule: the placement must reach the stretch's or the allele's end.
    ("ACGTACGGGGGG", ["TTACGTACTT"], (1, 0, 0), []),
    ("GGGGGGACGTAC", ["TTACGTACTT"], (1, 0, 0), [(0, 6, 6, 11, 2, 7)]),
    ("ACGTACGGGGGG", ["TTACGTACTT"], (1, 1, 2), [(0, 6, 0, 5, 2, 7)]),
])
def test_worked_examples(stretch, alleles, args, expected):
    assert place_best(stretch, alleles, *args) == expected
    assert model(stretch, alleles, *args) == expected


@pytest.mark.parametrize("seed", range(4))
def test_agrees_with_searching_each_allele_alone(seed):
    rng = random.Random(seed)
    for _ in range(3000):
        stretch = "".join(rng.choice("ACGTn") for _ in range(rng.choice([rng.randint(0, 30), rng.randint(60, 150)])))
        alleles = ["".join(rng.choice("ACGTa") for _ in range(rng.choice([rng.randint(0, 20), rng.randint(50, 90)])))
                   for _ in range(rng.randint(0, 6))]
        if alleles and len(stretch) > 20:
            # Plant a true placement so that high bars and ties occur.
            k = rng.randrange(len(alleles))
            i = rng.randrange(len(stretch) - 10)
            alleles[k] = alleles[k][:3] + stretch[i:i + rng.randint(5, 40)] + alleles[k][3:]
        args = (rng.randint(-1, 10), rng.choice([-1, 0, 2]), rng.choice([-1, 0, 3]))
        assert place_best(stretch, alleles, *args) == model(stretch, alleles, *args)


@pytest.mark.parametrize("bad", [None, 5, [1, 2], ["ACGT", None]])
def test_wrong_kinds_raise_type_error(bad):
    with pytest.raises(TypeError):
        place_best("ACGT", bad)
