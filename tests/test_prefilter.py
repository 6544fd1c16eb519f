"""obel._prefilter: the two-strand k-mer index and its read tests."""

import random

import pytest

from obel import _prefilter
from obel._prefilter import Prefilter

BASE = {"A": 0, "C": 1, "G": 2, "T": 3, "a": 0, "c": 1, "g": 2, "t": 3}
COMPLEMENT = str.maketrans("ACGTacgt", "TGCATGCA")


# ---- a slow, obviously right model of the index and the count ----------------

def kmer_codes(text, k):
    """Codes of every window of k valid bases, in text order (bytes of UTF-8)."""
    data = text.encode() if isinstance(text, str) else bytes(text)
    mask = (1 << (2 * k)) - 1
    out, code, run = [], 0, 0
    for byte in data:
        b = BASE.get(chr(byte)) if byte < 128 else None
        if b is None:
            code = run = 0
            continue
        code = ((code << 2) | b) & mask
        run += 1
        if run >= k:
            out.append(code)
    return out


def model_index(targets, k):
    codes = set()
    for t in targets:
        t = t.decode("latin-1") if isinstance(t, (bytes, bytearray)) else t
        rc = "".join(c.translate(COMPLEMENT) if c in BASE else "N" for c in reversed(t))
        codes.update(kmer_codes(t, k))
        codes.update(kmer_codes(rc, k))
    return codes


def model_hits(codes, text, k, min_hits):
    limit = max(min_hits, 1)
    count = 0
    for c in kmer_codes(text, k):
        if c in codes:
            count += 1
            if count >= limit:
                break
    return count


def random_text(rng, n, alphabet="ACGT"):
    return "".join(rng.choice(alphabet) for _ in range(n))


@pytest.fixture(scope="module")
def twelve_a():
    return Prefilter(["A" * 12], k=12)


# ---- module surface ----------------------------------------------------------

def test_module_surface():
    assert _prefilter.__doc__ == (
        "Exact k-mer prefilter: reject reads that cannot align, before MMseqs2 sees them.")
    assert [n for n in vars(_prefilter) if not n.startswith("__")] == ["Prefilter"]
    assert Prefilter.__doc__ is None
    members = [n for n in vars(Prefilter) if n in ("__init__", "hits", "mask", "filter", "size", "k")]
    assert members == ["__init__", "hits", "mask", "filter", "size", "k"]
    docs = {
        "__init__": "Index every k-mer of `targets` and of their reverse complements.",
        "hits": "Indexed k-mers found in `sequence`, counted no further than `min_hits`.",
        "mask": "1 for each sequence with >= min_hits indexed k-mers, 0 otherwise.",
        "filter": "The subset of `records` whose element `seq_index` has >= min_hits indexed k-mers.",
    }
    for name, doc in docs.items():
        assert getattr(Prefilter, name).__doc__.rstrip().endswith("\n" + doc), name
    assert Prefilter.size.__doc__ == "Distinct indexed k-mers."
    assert Prefilter.k.__doc__ == "k-mer length."
    p = Prefilter(["ACGT" * 8])
    with pytest.raises(AttributeError):
        p.size = 3
    with pytest.raises(AttributeError):
        p.k = 12


# ---- construction --------------------------------------------------------------

@pytest.mark.parametrize("targets, k, size", [
    ([], 16, 0),
    (["ACGT"], 16, 0),
    (["A" * 12], 12, 2),                  # all-A code 0 and, from the other strand, all-T
    (["AAAAAATTTTTT"], 12, 1),            # its own reverse complement
    (["T" * 32], 32, 2),                  # all 64 bits set, and 0
    (["A" * 12, "A" * 12, "T" * 12], 12, 2),  # repeats and reverse complements add nothing
    (["AAAAAANAAAAAA"], 12, 0),           # the N breaks both windows
    (["ACGTACGUACGTACGTA"], 12, 0),       # so does a U
])
def test_size(targets, k, size):
    p = Prefilter(targets, k=k)
    assert p.size == size
    assert p.k == k


def test_k32_extreme_codes_are_found():
    p = Prefilter(["T" * 32], 32)
    assert p.hits("T" * 32) == 1 and p.hits("A" * 32) == 1
    assert p.hits("A" * 31 + "C") == 0 and p.hits("G" + "T" * 31) == 0


@pytest.mark.parametrize("k", [12, 13, 16, 24, 31, 32])
def test_matches_model_on_random_targets_and_reads(k):
    rng = random.Random(k)
    targets = [random_text(rng, rng.randint(0, 120), "ACGTacgtN") for _ in range(30)]
    p = Prefilter(targets, k=k)
    codes = model_index(targets, k)
    assert p.size == len(codes)
    reads = []
    for _ in range(300):
        if rng.random() < 0.5:
            t = rng.choice(targets)
            a = rng.randint(0, len(t))
            read = t[a:a + rng.randint(0, 90)]
            if rng.random() < 0.5:
                read = read.translate(COMPLEMENT)[::-1]
        else:
            read = random_text(rng, rng.randint(0, 90), "ACGTN")
        # A mutation or two, so that counts fall between 0 and the total.
        read = "".join(rng.choice("ACGT") if rng.random() < 0.02 else c for c in read)
        reads.append(read)
    for read in reads:
        for m in (1, 3, 1000):
            assert p.hits(read, m) == model_hits(codes, read, k, m), (read, m)
    for m in (1, 4):
        expect = [int(model_hits(codes, r, k, m) >= m) for r in reads]
        assert p.mask(reads, min_hits=m, threads=3) == expect


def test_dense_index_matches_model():
    # Enough random targets to fill over a quarter of all 11-base windows:
    # the count then runs without the window filter.
    rng = random.Random(3)
    k = 16
    targets = [random_text(rng, 1000) for _ in range(800)]
    kmers = set()
    for t in targets:
        for s in (t, t.translate(COMPLEMENT)[::-1]):
            kmers.update(s[i:i + k] for i in range(len(s) - k + 1))
    p = Prefilter(targets, k)
    assert p.size == len(kmers)
    reads = [rng.choice(targets)[:60] for _ in range(100)] + [random_text(rng, 150) for _ in range(300)]
    reads = ["".join(rng.choice("ACGT") if rng.random() < 0.05 else c for c in r) for r in reads]
    for r in reads:
        expect = sum(r[i:i + k] in kmers for i in range(len(r) - k + 1))
        assert p.hits(r, 1000) == expect
    assert p.mask(reads, 2, 2) == [int(p.hits(r, 2) >= 2) for r in reads]


def test_case_bytes_and_iterables_index_the_same_kmers():
    rng = random.Random(7)
    targets = [random_text(rng, 80) for _ in range(5)]
    reads = [random_text(rng, 40) for _ in range(50)] + [t[10:50] for t in targets]
    ref = Prefilter(targets, 14)
    expect = ref.mask(reads)
    variants = [
        [t.lower() for t in targets],
        [t.encode() for t in targets],
        [bytearray(t.encode()) for t in targets],
        tuple(targets),
        set(targets),
        (t for t in targets),
        dict.fromkeys(targets).keys(),
        targets + [t.translate(COMPLEMENT)[::-1] for t in targets],
    ]
    for v in variants:
        p = Prefilter(v, k=14)
        assert p.size == ref.size
        assert p.mask(reads) == expect


def test_non_ascii_target_bytes_are_invalid():
    # "é" is two UTF-8 bytes, both invalid: the windows around it break.
    p = Prefilter(["A" * 12 + "é" + "C" * 12], 12)
    assert p.size == 4
    assert p.hits("A" * 12 + "C") == 1 and p.hits("A" * 11 + "C") == 0


@pytest.mark.parametrize("k", [11, 33, 0, -16])
def test_k_out_of_range(k):
    with pytest.raises(ValueError, match=r"^k must be between 12 and 32$"):
        Prefilter(["ACGT" * 10], k=k)


@pytest.mark.parametrize("args", [
    ("ACGTACGTACGTACGT",),
    (b"ACGTACGTACGTACGT",),
    (["ACGT", 1],),
    ([None],),
    (["ACGT"], 16.0),
    (["ACGT"], 2 ** 31),
    (["ACGT"], "16"),
])
def test_constructor_type_errors(args):
    with pytest.raises(TypeError):
        Prefilter(*args)


def test_keywords_and_index_like_k():
    class Twelve:
        def __index__(self):
            return 12

    p = Prefilter(targets=["A" * 12], k=Twelve())
    assert p.k == 12 and p.size == 2


# ---- hits ----------------------------------------------------------------------

@pytest.mark.parametrize("read, min_hits, expect", [
    ("A" * 13, 5, 2),                     # two overlapping windows, both indexed
    ("A" * 13, 1, 1),
    ("A" * 13, 0, 1),                     # a limit below 1 acts as 1
    ("A" * 13, -3, 1),
    ("T" * 12, 1, 1),                     # the other strand is indexed
    ("a" * 12, 1, 1),
    ("AAAAAANAAAAAA", 1, 0),
    ("A" * 11, 1, 0),
    ("", 1, 0),
    ("A" * 40, 2 ** 31 - 1, 29),          # counts every position of a repeated k-mer
    ("A" * 12 + "é" + "T" * 12, 5, 2),
])
def test_hits(twelve_a, read, min_hits, expect):
    assert twelve_a.hits(read, min_hits) == expect
    assert twelve_a.hits(sequence=read.encode(), min_hits=min_hits) == expect
    assert twelve_a.hits(bytearray(read.encode()), min_hits) == expect


@pytest.mark.parametrize("args", [(None,), (["A" * 12],), ("A" * 12, 1.0), ("A" * 12, 2 ** 31)])
def test_hits_type_errors(twelve_a, args):
    with pytest.raises(TypeError):
        twelve_a.hits(*args)
