"""SegmentMapper against a slow, literal Python model of the mapper, on
random targets and reads that exercise repeats, invalid bytes, case, both
strands, wrapped diagonals, chain mode and the split flag."""

import random

import pytest

from obel._vorn import SegmentMapper

CODE = {ord(c): i for i, c in enumerate("ACGT")}
CODE.update({ord(c): i for i, c in enumerate("acgt")})
COMPLEMENT = {ord("A"): "T", ord("C"): "G", ord("G"): "C", ord("T"): "A",
              ord("a"): "T", ord("c"): "G", ord("g"): "C", ord("t"): "A"}


# ---- the model: every step literally, no index tricks -------------------------

def kmers(data, k):
    """(code, first-base position) of every window of k valid bases."""
    mask = (1 << (2 * k)) - 1
    code = run = 0
    for i, byte in enumerate(data):
        b = CODE.get(byte)
        if b is None:
            code = run = 0
            continue
        code = ((code << 2) | b) & mask
        run += 1
        if run >= k:
            yield code, i - k + 1


def revcomp(data):
    return "".join(COMPLEMENT.get(b, "N") for b in reversed(data)).encode()


def model_index(seqs, k):
    index = {}
    for t, s in enumerate(seqs):
        for code, p in kmers(s, k):
            index.setdefault(code, []).append((t, p))
    return index


def extend(strand, target, d):
    f0, end = max(0, d), min(len(target) + d, len(strand))
    best, best_f, best_g, total, s = 0, f0, f0 - 1, 0, f0
    for i in range(f0, end):
        c = strand[i]
        total += 2 if (c == target[i - d] and c in CODE) else -3
        if total > best:
            best, best_f, best_g = total, s, i
        if total < 0:
            total, s = 0, i + 1
        elif best - total > 20:
            break
    return (best, best_f, best_g) if best_g >= best_f else None


def model_map(seqs, groups, k, reads, max_tied=8, min_score=40, max_indel=0, chain_offset=0):
    seqs = [s.encode() if isinstance(s, str) else bytes(s) for s in seqs]
    index = model_index(seqs, k)
    max_tied = max(max_tied, 1)
    out = []
    for qi, read in enumerate(reads):
        read = read.encode()
        e = len(read)
        if e < k:
            continue
        cands = []
        for rc, strand in ((0, read), (1, revcomp(read))):
            seeds = []
            for code, q in kmers(strand, k):
                for t, p in index.get(code, ()):
                    seeds.append((t << 32) | ((q - p + 32768) & 0xFFFFFFFF))
            seeds.sort()
            runs = {}
            for key in seeds:
                runs[key] = runs.get(key, 0) + 1  # dicts keep the sorted order
            by_target = {}
            for key, count in runs.items():
                by_target.setdefault(key >> 32, []).append((key & 0xFFFFFFFF, count))
            for t, diags in by_target.items():
                split = 0
                if max_indel >= 1:
                    prev = None
                    for w, count in diags:
                        if count >= 3:
                            if prev is not None and w - prev <= max_indel:
                                split = 1
                                break
                            prev = w
                results = []
                for w, _ in diags:
                    d = (w - (1 << 32) if w >= 1 << 31 else w) - 32768
                    r = extend(strand, seqs[t], d)
                    if r:
                        score, f, g = r
                        qs, qe = (e - f, e - g) if rc else (f + 1, g + 1)
                        results.append((d, [t, score, qs, qe, f - d + 1, rc, split]))
                if chain_offset == 0:
                    cands += [c for _, c in results if c[1] >= min_score]
                    continue
                best = second = None
                for d, c in results:
                    if best is None or c[1] > best[1][1]:
                        best, second = (d, c), best
                    elif second is None or c[1] > second[1][1]:
                        second = (d, c)
                if best is None:
                    continue
                total = best[1][1]
                if second and abs(best[0] - second[0]) <= chain_offset:
                    lo1, hi1 = sorted(best[1][2:4])
                    lo2, hi2 = sorted(second[1][2:4])
                    if hi1 < lo2 or hi2 < lo1:
                        total += second[1][1]
                if total >= min_score:
                    cands.append([best[1][0], total] + best[1][2:])
        cands.sort(key=lambda c: (-c[1], c[0]))  # stable: generation order breaks the rest
        seen = {}
        for c in cands:
            g = groups[c[0]]
            if g not in seen:
                seen[g] = [c[1], 1]
            elif c[1] == seen[g][0] and seen[g][1] < max_tied:
                seen[g][1] += 1
            else:
                continue
            out.append((qi, *c))
    return out


# ---- random worlds ------------------------------------------------------------

def rand_seq(rng, n, alphabet="ACGT"):
    return "".join(rng.choice(alphabet) for _ in range(n))


def mutate(rng, s, rate):
    return "".join(rng.choice("ACGT") if rng.random() < rate else c for c in s)


def make_world(seed):
    rng = random.Random(seed)
    k = rng.choice([12, 13, 16])
    targets = []
    for _ in range(rng.randint(1, 3)):                      # families of near-identical members
        root = rand_seq(rng, rng.randint(40, 160))
        targets += [mutate(rng, root, 0.04) for _ in range(rng.randint(1, 3))]
    targets.append(rand_seq(rng, 12) * 4)                   # a repeat: many seeds per k-mer
    targets.append(rand_seq(rng, 30) + "N" + rand_seq(rng, 30).lower())
    targets.append(rand_seq(rng, rng.randint(0, k)))        # shorter than k: no postings
    rng.shuffle(targets)
    groups = [rng.randint(0, 2) for _ in targets]
    reads = []
    for _ in range(60):
        src = rng.choice(targets)
        kind = rng.random()
        if kind < 0.15:
            read = rand_seq(rng, rng.randint(0, 90))
        else:
            a = rng.randint(0, max(0, len(src) - 20))
            piece = src[a:a + rng.randint(20, 120)]
            if rng.random() < 0.4:                           # an indel: two nearby diagonals
                cut = rng.randint(0, len(piece))
                piece = piece[:cut] + rand_seq(rng, rng.randint(1, 6)) + piece[cut + rng.randint(0, 3):]
            read = rand_seq(rng, rng.randint(0, 15)) + mutate(rng, piece, 0.03) + rand_seq(rng, rng.randint(0, 15))
            if rng.random() < 0.15:
                read = read[:len(read) // 2] + "N" + read[len(read) // 2:]
            if rng.random() < 0.15:
                read = read.lower()
            if rng.random() < 0.5:
                read = revcomp(read.encode()).decode()
        reads.append(read)
    return targets, groups, k, reads


PARAMS = [
    {},
    {"min_score": 0, "max_tied": 1},
    {"min_score": 24, "max_tied": 2, "max_indel": 3},
    {"min_score": 30, "chain_offset": 8, "max_indel": 1},
    {"min_score": 30, "chain_offset": -1},
]


@pytest.mark.parametrize("seed", range(12))
def test_matches_model_on_random_worlds(seed):
    targets, groups, k, reads = make_world(seed)
    mapper = SegmentMapper(targets, groups, k)
    for params in PARAMS:
        assert mapper.map(reads, **params) == model_map(targets, groups, k, reads, **params), params


def test_matches_model_past_the_wrapped_diagonal():
    # Target positions more than 32768 beyond the read position give
    # diagonals below -32768, which are visited after the others.
    rng = random.Random(7)
    motif = rand_seq(rng, 40)
    target = rand_seq(rng, 100) + motif + rand_seq(rng, 35000) + motif + rand_seq(rng, 200)
    other = rand_seq(rng, 30) + motif[5:] + rand_seq(rng, 30)
    targets, groups = [target, other], [0, 1]
    reads = [motif, rand_seq(rng, 10) + motif + rand_seq(rng, 5), target[35100:35260],
             revcomp(target[35130:35200].encode()).decode()]
    mapper = SegmentMapper(targets, groups, 12)
    for params in ({"max_tied": 4}, {"chain_offset": 40000, "min_score": 20}, {"max_indel": 70000}):
        got = mapper.map(reads, **params)
        assert got == model_map(targets, groups, 12, reads, **params), params
    assert any(h[5] > 35000 for h in mapper.map(reads, max_tied=4))


def test_matches_model_on_a_large_index():
    # Past about 131,000 distinct k-mers the mapper probes the prefix bitmap
    # for every code instead of its smaller two-strand filter first.
    rng = random.Random(99)
    targets = [rand_seq(rng, 300) for _ in range(480)]
    groups = [t % 3 for t in range(len(targets))]
    reads = []
    for _ in range(30):
        piece = mutate(rng, rng.choice(targets)[rng.randint(0, 150):][:120], 0.03)
        reads.append(revcomp(piece.encode()).decode() if rng.random() < 0.5 else piece)
    mapper = SegmentMapper(targets, groups, 16)
    assert mapper.size > 135_000
    assert mapper.map(reads, max_indel=2) == model_map(targets, groups, 16, reads, max_indel=2)


def allele_world(seed):
    """Genes of near-identical alleles, as real germline sets have: a k-mer
    of a read lands in every allele of its gene and of the genes like it, at
    the same offset, so most diagonals tie or lose to one allele."""
    rng = random.Random(seed)
    targets, groups = [], []
    founder = rand_seq(rng, 220)
    for gene in range(6):
        root = mutate(rng, founder, 0.08)                    # genes of one subgroup
        if gene % 3 == 2:
            root = root[:100] + rand_seq(rng, 2) + root[100:]  # an indel between genes: another offset
        for _ in range(rng.randint(2, 6)):
            allele = list(root)
            for _ in range(rng.randint(0, 3)):               # alleles: a few substitutions
                allele[rng.randrange(len(allele))] = rng.choice("ACGT")
            cut = rng.randint(0, 4)                          # and partial ends
            targets.append("".join(allele)[cut:len(allele) - rng.randint(0, 4)])
            groups.append(0)
    js = [rand_seq(rng, 48) for _ in range(3)]
    for j in js:
        for _ in range(2):
            targets.append(mutate(rng, j, 0.02))
            groups.append(1)
    reads = []
    for _ in range(40):
        v = rng.choice(targets[:-6])
        read = mutate(rng, v[-rng.randint(60, 120):], 0.03) + rand_seq(rng, rng.randint(0, 12)) + rng.choice(js)
        if rng.random() < 0.2:
            cut = rng.randint(20, len(read) - 20)             # an indel in the read: two diagonals
            read = read[:cut] + read[cut + rng.randint(1, 3):]
        if rng.random() < 0.1:
            read = read.lower()
        if rng.random() < 0.5:
            read = revcomp(read.encode()).decode()
        reads.append(read)
    return targets, groups, reads


@pytest.mark.parametrize("seed", range(4))
def test_matches_model_on_allele_families(seed):
    targets, groups, reads = allele_world(seed)
    mapper = SegmentMapper(targets, groups, 16)
    for params in PARAMS + [{"max_tied": 100, "min_score": 0}, {"max_tied": 100, "chain_offset": 4, "max_indel": 4}]:
        assert mapper.map(reads, **params) == model_map(targets, groups, 16, reads, **params), params
