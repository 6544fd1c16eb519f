"""Nucleotide and codon utilities, and the string comparison kernels, against
hand-worked cases and a plain Python model of each on random strings."""

import os
import random

import pytest

from obel import _markup as m

BASES = "ACGT"
CODE = "KNKNTTTTRSRSIIMIQHQHPPPPRRRRLLLLEDEDAAAAGGGGVVVV*Y*YSSSS*CWCLFLF"
BACK = dict(zip("ARNDCQEGHILKMFPSTWYV", "GCC AGG AAC GAC TGC CAG GAG GGC CAC ATC CTG AAG ATG TTC CCC AGC ACC "
                                        "TGG TAC GTG".split()))


# ---- plain models on bytes ---------------------------------------------------
def model_codon(c):
    up = bytes(c).upper().decode("latin-1")
    if any(x not in BASES for x in up):
        return "X"
    return CODE[16 * BASES.index(up[0]) + 4 * BASES.index(up[1]) + BASES.index(up[2])]


def model_translate(nt, frame):
    start = max(frame, 0)
    return "".join(model_codon(nt[p:p + 3]) for p in range(start, len(nt) - 2, 3))


def model_frame(nt):
    counts = [model_translate(nt, f).count("*") for f in range(3)]
    return counts.index(min(counts))


def model_revcomp(nt):
    comp = dict(zip("ACGTacgt", "TGCATGCA"))
    return "".join(comp.get(c, "N") for c in reversed(nt))


def model_count(a, a_off, b, b_off, n, max_mm):
    if a_off > len(a) or b_off > len(b):
        return max_mm + 1
    mm = sum(x != y for x, y in zip(a[a_off:a_off + n], b[b_off:b_off + n]))
    return mm if mm <= max_mm or mm == 0 else max_mm + 1


def random_bytes(rng, n, alphabet=b"ACGTacgtNn-\xc3"):
    return bytes(rng.choice(alphabet) for _ in range(n))


# ---- translation and frames ------------------------------------------------------
@pytest.mark.parametrize(
    "nt, frame, aa",
    [
        ("ATGTAA", 0, "M*"),
        ("atg", 0, "M"),
        ("ATGN", 0, "M"),            # partial codon dropped
        ("ANG", 0, "X"),
        ("AUG", 0, "X"),             # U is not a nucleotide here
        ("AATG", 1, "M"),
        ("ATG", -5, "M"),            # negative frames count as 0
        ("ATGATG", 3, "M"),          # frames above 2 are not folded
        ("ATG", 5, ""),
        ("ATG", 1000, ""),
        ("", 0, ""),
        ("AT\u00e9G", 0, "X"),       # the two UTF-8 bytes of é are two invalid positions
        ("TTTTTCTTATTGTGATAGTAAtgg", 0, "FFLL***W"),
    ],
)
def test_translate(nt, frame, aa):
    assert m.translate(nt, frame) == aa


@pytest.mark.parametrize(
    "nt, frame",
    [("", 0), ("ATG", 0), ("TA", 0), ("TAA", 1), ("TAAATAAATAA", 0), ("TAAATGA", 2), ("TAATAGCTAACTGA", 1)],
)
def test_detect_coding_frame(nt, frame):
    assert m.detect_coding_frame(nt) == frame


def test_whole_codon_table():
    codons = [a + b + c for a in BASES for b in BASES for c in BASES]
    assert m.translate("".join(codons)) == CODE
    assert m.translate("".join(codons).lower()) == CODE


def test_translation_matches_model_on_random_input():
    rng = random.Random(7)
    for _ in range(400):
        nt = random_bytes(rng, rng.randrange(0, 40), b"ACGTACGTACGTacgtNU\xc3")
        frame = rng.randrange(-3, 6)
        assert m.translate(nt, frame) == model_translate(nt, frame)
        assert m.detect_coding_frame(nt) == model_frame(nt)


@pytest.mark.skipif(os.environ.get("OBEL_SANITIZED") is not None, reason="needs 2 GiB in one allocation")
def test_positions_past_two_gib():
    avail = next((int(line.split()[1]) for line in open("/proc/meminfo") if line.startswith("MemAvailable")), 0)
    if avail < 8 << 20:
        pytest.skip("needs about 8 GiB of free memory")
    nt = bytearray(b"A") * (2**31 + 8)
    nt[2**31 + 1:2**31 + 4] = b"TAA"       # the only stop, in frame 0 beyond 2^31
    nt[2**31 + 5:2**31 + 8] = b"TGG"
    # Kept out of assert and exception reports: either would print the 2 GiB buffer.
    try:
        got = (m.translate(nt, 2**31 - 1), m.detect_coding_frame(nt))
    except Exception as e:
        pytest.fail(f"{type(e).__name__} on a 2 GiB string")
    assert got == ("NKW", 1)


# ---- reverse complement and back-translation ----------------------------------------
@pytest.mark.parametrize(
    "nt, rc",
    [("ACGTacgtN-", "NNACGTACGT"), ("", ""), ("A\u00e9C", "GNNT"), ("RYKMSWBDHVU", "N" * 11)],
)
def test_reverse_complement(nt, rc):
    assert m.reverse_complement(nt) == rc


def test_reverse_complement_matches_model():
    rng = random.Random(11)
    for n in list(range(20)) + [1000]:
        nt = random_bytes(rng, n).decode("latin-1")
        assert m.reverse_complement(nt.encode("latin-1")) == model_revcomp(nt)


@pytest.mark.parametrize(
    "aa, unknown, nt",
    [
        ("MA*", None, "ATGGCCNNN"),
        ("ma", None, "NNNNNN"),
        ("AXK", "", "GCCAAG"),
        ("X", "---", "---"),
        ("BZJUO0-\u00e9", "?", "?" * 9),   # é is two bytes, so two unknowns
        ("", "NNN", ""),
        ("K", "LONGER", "AAG"),
        ("KX", "\u00e9\u00e9", "AAG\u00e9\u00e9"),
    ],
)
def test_back_translate(aa, unknown, nt):
    assert (m.back_translate(aa) if unknown is None else m.back_translate(aa, unknown)) == nt


def test_back_translation_table():
    letters = "".join(BACK)
    assert m.back_translate(letters) == "".join(BACK.values())
    assert m.translate(m.back_translate(letters)) == letters
    every_byte = bytes(range(256))
    assert m.back_translate(every_byte, "-") == "".join(BACK.get(chr(b), "-") for b in range(256))


# ---- comparison kernels ---------------------------------------------------------------
@pytest.mark.parametrize(
    "a, b, prefix, suffix",
    [
        ("", "ACGT", 0, 0),
        ("ACGT", "ACGA", 3, 0),
        ("ACG", "ACGT", 3, 0),
        ("acg", "ACG", 0, 0),
        ("ACGT", "TCGT", 0, 3),
        ("GT", "ACGT", 0, 2),
        ("N", "N", 1, 1),
        ("\u00e9", "\u00e8", 1, 0),              # share their first UTF-8 byte
        ("A" * 40, "A" * 40, 40, 40),
        ("A" * 17 + "C" + "A" * 20, "A" * 38, 17, 20),
    ],
)
def test_common_prefix_and_suffix(a, b, prefix, suffix):
    assert m.common_prefix(a, b) == m.common_prefix(b, a) == prefix
    assert m.common_suffix(a, b) == m.common_suffix(b, a) == suffix


@pytest.mark.parametrize(
    "a, b, max_mm, ok",
    [
        ("", "ACGT", 0, True),
        ("ACGT", "ACGA", 0, False),
        ("ACGT", "ACGA", 1, True),
        ("AAAA", "TTTTTTTT", 4, True),          # only the common length counts
        ("AAAA", "TTTT", 3, False),
        ("A" * 30, "T" * 30, 29, False),
        ("A" * 30, "T" * 30, 30, True),
        ("ACGT" * 5, "ACGT" * 5, 0, True),
    ],
)
def test_within_mismatches(a, b, max_mm, ok):
    assert m.within_mismatches(a, b, max_mm) is ok


@pytest.mark.parametrize(
    "a, a_off, b, b_off, n, max_mm, count",
    [
        ("ACGT", 0, "AGGA", 0, 4, 5, 2),
        ("ACGT", 0, "AGGA", 0, 4, 1, 2),        # cap exceeded: max_mm + 1
        ("ACGT", 0, "AGGA", 0, 4, 0, 1),
        ("ACGT", 5, "ACGT", 0, 4, 3, 4),        # offset past the end
        ("ACGT", 0, "ACGT", 9, 4, 3, 4),
        ("ACGT", 4, "TTTT", 0, 4, 3, 0),        # offset at the end: empty window
        ("ACGT", 2, "GTAA", 0, 10, 3, 0),       # clipped to two bytes
        ("ACGT", 0, "TGCA", 0, 0, 3, 0),
        ("ACGT", 0, "TGCA", 0, 4, -1, 0),
        ("ACGT", 0, "ACGT", 0, 4, -1, 0),
        ("ACGT", 9, "ACGT", 0, 4, -1, 0),
        ("ACGT", 0, "ACGT", 0, 4, -5, 0),       # no mismatch: the true count, whatever the cap
        ("ACGT", 0, "ACGA", 0, 4, -5, -4),
        ("A", 2, "A", 0, 1, 2**31 - 1, 2**31),  # widened: never a wrapped negative
        ("A" * 50, 0, "T" * 50, 0, 50, 2**31 - 1, 50),
        ("A" * 50, 0, "T" * 50, 0, 50, -(2**31), -(2**31) + 1),
    ],
)
def test_count_mismatches(a, a_off, b, b_off, n, max_mm, count):
    assert m.count_mismatches(a, a_off, b, b_off, n, max_mm) == count


def test_comparison_kernels_match_model_on_random_input():
    rng = random.Random(5)
    for _ in range(1500):
        base = random_bytes(rng, rng.randrange(0, 70), b"ACGT")
        a = bytearray(base)
        for _ in range(rng.randrange(0, 6)):    # a few scattered differences, sometimes none
            if a:
                a[rng.randrange(len(a))] = rng.choice(b"ACGTN")
        a = bytes(a[rng.randrange(0, 3):]) + random_bytes(rng, rng.randrange(0, 3))
        b = base
        common = min(len(a), len(b))
        mm = sum(x != y for x, y in zip(a, b))
        pre = next((i for i in range(common) if a[i] != b[i]), common)
        suf = next((i for i in range(common) if a[-1 - i] != b[-1 - i]), common)
        assert m.common_prefix(a, b) == pre
        assert m.common_suffix(a, b) == suf
        max_mm = rng.randrange(0, 6)
        assert m.within_mismatches(a, b, max_mm) is (mm <= max_mm)
        a_off, b_off = rng.randrange(0, len(a) + 3), rng.randrange(0, len(b) + 3)
        n, cap = rng.randrange(0, 80), rng.randrange(-2, 8)
        assert m.count_mismatches(a, a_off, b, b_off, n, cap) == model_count(a, a_off, b, b_off, n, cap)
