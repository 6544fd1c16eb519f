"""_placement.place_best and PlaceIndex: the tied-best D/J placements of an allele set in one call."""

import random

import pytest

from obel import _markup
from obel._placement import PlaceIndex, SeedIndex, diagonal_segments, place_best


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
    placer = PlaceIndex(alleles)
    assert placer.place_best(stretch, *args) == expected
    assert placer.place_many([stretch, "", stretch], *args) == [expected, [], expected]


@pytest.mark.parametrize("n", [120, 249, 250, 251, 254, 255, 256, 300])
def test_long_identical_runs_score_in_full(n):
    """Scores near and past what a byte holds: a whole-length match, and one
    cut in two by a mismatch (the second half wins only when longer)."""
    allele = "".join("ACGT"[(i * 7 + i // 5) % 4] for i in range(n))
    stretch = "GG" + allele + "TT"
    assert PlaceIndex([allele]).place_best(stretch) == [(0, n, 2, n + 1, 0, n - 1)]
    cut = n // 3
    broken = stretch[:2 + cut] + ("A" if stretch[2 + cut] != "A" else "C") + stretch[3 + cut:]
    expected = model(broken, [allele, allele[cut + 1:]])
    assert expected[0][1] >= n - 2
    assert PlaceIndex([allele, allele[cut + 1:]]).place_best(broken) == expected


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
        expected = model(stretch, alleles, *args)
        assert place_best(stretch, alleles, *args) == expected
        assert PlaceIndex(alleles).place_best(stretch, *args) == expected


@pytest.mark.parametrize("seed", range(3))
def test_one_prepared_set_places_many_stretches(seed):
    """One PlaceIndex over related alleles (copies, point variants, both
    cases, N) against many stretches, singly and as a batch."""
    rng = random.Random(100 + seed)
    root = ["".join(rng.choice("ACGT") for _ in range(rng.randint(10, 40))) for _ in range(8)]
    alleles = []
    for r in root:
        for _ in range(rng.randint(1, 4)):
            a = list(r)
            for _ in range(rng.randint(0, 2)):
                a[rng.randrange(len(a))] = rng.choice("ACGTNacgtn")
            alleles.append("".join(a))
    alleles += ["", "N" * 12, rng.choice(root).lower()]
    placer = PlaceIndex(alleles)
    assert len(placer) == len(alleles)
    stretches = []
    for _ in range(400):
        piece = rng.choice(alleles)
        piece = piece[rng.randint(0, 5):len(piece) - rng.randint(0, 5)]
        noise = lambda: "".join(rng.choice("ACGTN") for _ in range(rng.randint(0, 12)))  # noqa: E731
        stretches.append(noise() + "".join(c if rng.random() < 0.9 else rng.choice("ACGTn") for c in piece) + noise())
    for args in [(), (6,), (1, 0, -1), (3, -1, 2), (5, 4, 4)]:
        expected = [model(st, alleles, *args) for st in stretches]
        assert [placer.place_best(st, *args) for st in stretches] == expected
        assert placer.place_many(stretches, *args) == expected


@pytest.mark.parametrize("bad", [None, 5, [1, 2], ["ACGT", None]])
def test_wrong_kinds_raise_type_error(bad):
    with pytest.raises(TypeError):
        place_best("ACGT", bad)


def segment_model(read, allele, diag, match=2, mismatch=-3):
    """The maximal-sum run along one diagonal, earliest on ties, by brute force."""
    best = (0, -1, -1)
    cols = [(j, read[j].upper() == allele[j - diag].upper() and read[j].upper() in "ACGT")
            for j in range(len(read)) if 0 <= j - diag < len(allele)]
    for a in range(len(cols)):
        total = 0
        for b in range(a, len(cols)):
            total += match if cols[b][1] else mismatch
            if total > best[0] or (total == best[0] and total > 0 and
                                   (cols[b][0] < best[2] or (cols[b][0] == best[2] and cols[a][0] < best[1]))):
                best = (total, cols[a][0], cols[b][0])
    return best


@pytest.mark.parametrize("read, alleles, diags, expected", [
    ("ACGTACGT", ["ACGTACGT"], [0], [(16, 0, 7)]),
    ("TTACGTAC", ["ACGTAC"], [2], [(12, 2, 7)]),
    ("ACGTACGT", ["ACGTACGT"], [-3], [(0, -1, -1)]),           # shifted: every column differs
    # A cluster of mismatches the running sum survives: the run spans it.
    ("AAAAAAAAAAGGAAAAAAAAAA", ["A" * 22], [0], [(34, 0, 21)]),
    ("NNNN", ["NNNN"], [0], [(0, -1, -1)]),                     # only A, C, G, T match
    ("acgt", ["ACGT"], [0], [(8, 0, 3)]),
    ("ACGT", ["ACGT", "ACGT"], [4, -4], [(0, -1, -1), (0, -1, -1)]),   # no overlap
    ("ACGT", ["ACGT"], [2**62], [(0, -1, -1)]),                 # far off either way
    ("ACGT", ["ACGT"], [-2**62], [(0, -1, -1)]),
    ("", ["ACGT"], [0], [(0, -1, -1)]),
    ("ACGT", [], [], []),
])
def test_diagonal_segments_cases(read, alleles, diags, expected):
    assert diagonal_segments(read, alleles, diags) == expected


def test_diagonal_segments_agree_with_brute_force():
    rng = random.Random(3)
    for _ in range(300):
        allele = "".join(rng.choice("ACGT") for _ in range(rng.randint(1, 40)))
        read = "".join(c if rng.random() < 0.7 else rng.choice("ACGTN") for c in allele)
        read = "".join(rng.choice("ACGT") for _ in range(rng.randint(0, 8))) + read
        diag = rng.randint(-len(allele), len(read))
        ((score, q0, q1),) = diagonal_segments(read, [allele], [diag])
        assert (score, q0, q1) == segment_model(read, allele, diag)
        assert diagonal_segments(read, [allele], [diag], 1, -1)[0][0] == segment_model(read, allele, diag, 1, -1)[0]


def test_diagonal_segments_needs_one_diagonal_per_allele():
    with pytest.raises(ValueError, match="same length"):
        diagonal_segments("ACGT", ["ACGT"], [0, 1])


def seed_model(read, alleles, mask, min_seeds):
    """Each allele's best diagonal per strand, every seed match counted by
    trying each read and allele offset: the allele's reverse complement
    against the read is the allele against the read's reverse complement
    with the mask reversed."""
    counts = {}
    for strand, (r, m) in enumerate([(read, mask), (_markup.reverse_complement(read), mask[::-1])]):
        used = [i for i, c in enumerate(m) if c == "1"]
        for a, allele in enumerate(alleles):
            for i in range(len(r) - len(m) + 1):
                for p in range(len(allele) - len(m) + 1):
                    if all(r[i + o] == allele[p + o] and r[i + o] in "ACGT" for o in used):
                        key = (a, strand, i - p)
                        counts[key] = counts.get(key, 0) + 1
    best = {}
    for (a, s, d), n in sorted(counts.items()):
        if n >= min_seeds and n > best.get((a, s), (0, 0))[1]:
            best[a, s] = (d, n)
    return sorted((a, s, d, n) for (a, s), (d, n) in best.items())


@pytest.mark.parametrize("mask", ["111010010100110111", "1101", "1", "1" + "0" * 28 + "101"])
def test_seed_index_agrees_with_brute_force(mask):
    rng = random.Random(len(mask))
    for _ in range(20):
        alleles = ["".join(rng.choice("ACGT") for _ in range(rng.randint(0, 40))) for _ in range(3)]
        source = rng.choice(alleles) + "".join(rng.choice("ACGT") for _ in range(10))
        read = "".join(c if rng.random() < 0.8 else rng.choice("ACGTN") for c in source)
        if rng.random() < 0.5:
            read = _markup.reverse_complement(read.replace("N", "A"))
        ix = SeedIndex(alleles, mask)
        for min_seeds in (1, 2, 3):
            found = ix.diagonals(read, min_seeds)
            assert sorted(found) == seed_model(read, alleles, mask, min_seeds)
            assert [n for *_, n in found] == sorted((n for *_, n in found), reverse=True)
            assert ix.mask([read], min_seeds) == [bool(found)]


@pytest.mark.parametrize("mask", ["", "0111", "1110", "1x1", "1" * 15, "1" + "0" * 31 + "1"])
def test_seed_index_refuses_bad_masks(mask):
    with pytest.raises(ValueError, match="mask"):
        SeedIndex(["ACGT"], mask)


def test_seed_mask_of_a_batch_is_each_read_alone():
    """One call reuses its scratch from read to read: receptor reads (which
    stop at their first seeds) between random ones, lower case and
    non-bases, a read longer than a thousand bases, short and empty reads."""
    rng = random.Random(8)
    alleles = ["".join(rng.choice("ACGT") for _ in range(rng.randint(250, 320))) for _ in range(12)]
    ix = SeedIndex(alleles)
    reads = []
    for i in range(400):
        kind = i % 5
        if kind == 0:
            a = rng.choice(alleles)
            start = rng.randint(0, len(a) - 100)
            read = "".join(c if rng.random() < 0.85 else rng.choice("ACGT") for c in a[start:start + 150])
            read = read if rng.random() < 0.5 else _markup.reverse_complement(read)
        elif kind == 1:
            read = "".join(rng.choice("ACGTacgtN") for _ in range(rng.randint(0, 40)))
        elif kind == 2:
            read = "".join(rng.choice("ACGT") for _ in range(rng.randint(1000, 1400))) + rng.choice(alleles)[:60]
        else:
            read = "".join(rng.choice("ACGT") for _ in range(150))
        reads.append(read.lower() if i % 7 == 0 else read)
    for min_seeds in (1, 2, 4):
        assert ix.mask(reads, min_seeds) == [bool(ix.diagonals(r, min_seeds)) for r in reads]
