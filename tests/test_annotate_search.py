"""The search for one read: mutated anchors, reads ending early, indels in V,
heavily mutated reads, and long reads aligned only around their V."""

import importlib
import random
from pathlib import Path

import pytest

import obel
from obel import Germline, _markup

DEMO = Path(__file__).resolve().parent.parent / "examples" / "demo"
annotate_module = importlib.import_module("obel.annotate")

V, D, J = "IGHV3-1*01", "IGHD2-1*01", "IGHJ4*01"


@pytest.fixture(scope="module")
def demo():
    return Germline.from_files(DEMO / "IGHV.fasta", DEMO / "IGHJ.fasta", DEMO / "IGHD.fasta")


def _allele(g, name):
    return next(a for a in g.v + g.d + g.j if a.name == name)


def _build(g, v_part, j_from=3, j_to=None, n1="GGTAC", n2="CCA"):
    """A read from a V stretch (starting at V position 0), D and a J slice;
    returns the read and the 0-based junction bounds."""
    va, da, ja = _allele(g, V), _allele(g, D), _allele(g, J)
    j_part = ja.sequence[j_from:j_to]
    seq = v_part + n1 + da.sequence + n2 + j_part
    j_start = len(seq) - len(j_part)
    return seq, j_start + ja.anchor - j_from + 3


def _block_mutate(seq, clean, hot, keep):
    """Runs of `hot` mutated bases (each changed to its transition partner)
    after every `clean` bases, as hot spots give; positions in `keep` stay."""
    out = list(seq)
    for i in range(len(seq)):
        if i % (clean + hot) >= clean and i not in keep:
            out[i] = {"A": "G", "G": "A", "C": "T", "T": "C"}[out[i]]
    return "".join(out)


def _hotspot_mutate(seq, rate, lo, hi, seed):
    """About `rate` of the bases in [lo, hi) changed, in clusters of three
    within four bases, as hot spots give them."""
    rng = random.Random(seed)
    out = list(seq)
    changed = set()
    while len(changed) < rate * (hi - lo):
        p = rng.randrange(lo, hi - 3)
        for q in (p, p + 1, p + 3):
            if q not in changed:
                changed.add(q)
                out[q] = rng.choice([b for b in "ACGT" if b != seq[q]])
    return "".join(out)


def _row(g, read):
    rows = list(obel.annotate([("r", read)], g))
    assert len(rows) == 1
    return rows[0]


@pytest.mark.parametrize("flip", [False, True])
@pytest.mark.parametrize("w_codon, j_tail, last_changed", [
    ("TGG", None, 0),     # the whole J
    ("TAG", None, 0),     # the J's Trp codon mutated (to a stop)
    ("TGT", None, 0),
    ("TGG", 5, 0),        # the read ends 5 bases into FWR4
    ("CGA", 4, 0),        # both at once
    ("TGG", 6, 3),        # ... with its last three bases changed
    ("TAG", 5, 2),
])
def test_junction_ends_at_the_j_anchor_whatever_the_read_holds_there(demo, flip, w_codon, j_tail,
                                                                      last_changed):
    va, ja = _allele(demo, V), _allele(demo, J)
    j_to = None if j_tail is None else ja.anchor + 3 + j_tail
    seq, w_end = _build(demo, va.sequence[120:], j_to=j_to)
    seq = seq[:w_end - 3] + w_codon + seq[w_end:]
    if last_changed:
        seq = seq[:-last_changed] + "".join({"A": "C", "C": "A", "G": "T", "T": "G"}[b]
                                            for b in seq[-last_changed:])
    junction = seq[va.anchor - 120:w_end]
    row = _row(demo, _markup.reverse_complement(seq) if flip else seq)
    assert (row["v_call"].split(",")[0], row["j_call"]) == (V, J)
    assert row["junction"] == junction and junction.endswith(w_codon)


@pytest.mark.parametrize("flip", [False, True])
@pytest.mark.parametrize("kind, size, at, cigar_op", [
    ("del", 3, 80, "3D"),
    ("ins", 2, 80, "2I"),          # a frameshift in V
    ("ins", 4, 200, "4I"),
    ("del", 1, 40, "1D"),
])
def test_v_indels_are_gapped_and_the_junction_stays_exact(demo, flip, kind, size, at, cigar_op):
    va = _allele(demo, V)
    v = va.sequence
    v_part = v[:at] + ("ACGTTG"[:size] if kind == "ins" else "") + v[at + (size if kind == "del" else 0):]
    shift = size if kind == "ins" else -size
    seq, w_end = _build(demo, v_part)
    junction = seq[va.anchor + shift:w_end]
    row = _row(demo, _markup.reverse_complement(seq) if flip else seq)
    assert row["v_call"].split(",")[0] == V and row["j_call"] == J
    assert cigar_op in row["v_cigar"]
    # The alignment runs over the indel to both ends of the V.
    assert (row["v_sequence_start"], row["v_germline_start"]) == (1, 1)
    assert row["v_germline_end"] >= len(v) - 2
    assert row["junction"] == junction


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_a_20_percent_mutated_v_is_aligned_to_its_ends(demo, seed):
    va = _allele(demo, V)
    v = va.sequence
    # Mutations everywhere in the V up to the cysteine but its first three
    # bases, so the true alignment spans the whole allele.
    mutated = _hotspot_mutate(v, 0.20, 3, va.anchor, seed)
    seq, w_end = _build(demo, mutated)
    row = _row(demo, seq)
    assert row["v_call"].split(",")[0].split("*")[0] == V.split("*")[0]
    assert (row["v_sequence_start"], row["v_germline_start"]) == (1, 1)
    assert row["v_germline_end"] >= len(v) - 3
    assert row["junction"] == seq[va.anchor:w_end]
    assert row["d_call"].startswith("IGHD2-1")


def test_a_25_percent_mutated_read_passes_the_prefilter(demo):
    va = _allele(demo, V)
    seq, w_end = _build(demo, va.sequence)
    # 12 clean bases, 4 mutated, over the whole read but the junction's
    # anchor codons: not one 16-mer of the germline survives, so the 16-mer
    # prefilter alone drops the read.
    keep = set(range(va.anchor, va.anchor + 3)) | set(range(w_end - 3, w_end))
    seq = _block_mutate(seq, 12, 4, keep)
    assert demo.indexes().prefilter.mask([seq]) == [0]
    rows = list(obel.annotate([("r", seq), ("noise", "ACGT" * 40)], demo))
    assert [r["sequence_id"] for r in rows] == ["r"]
    assert rows[0]["v_call"].split(",")[0].split("*")[0] == V.split("*")[0]
    assert rows[0]["j_call"] == J
    assert rows[0]["junction"] == seq[va.anchor:w_end]


@pytest.mark.parametrize("flip", [False, True])
def test_a_window_without_one_exact_12_mer_still_gets_its_v_and_j(demo, flip):
    va = _allele(demo, V)
    seq, w_end = _build(demo, va.sequence)
    # Two mutated bases after every ten, over a 150-nt window up to the J's
    # end: every 12-mer of the germline is broken, as dense hot spots break
    # them, while one base in six is changed.
    lo = w_end + 20 - 150
    window = _block_mutate(seq[lo:w_end + 20], 10, 2, set())
    germ_12mers = {a.sequence[i:i + 12] for a in demo.v + demo.j for i in range(len(a.sequence) - 11)}
    assert not any(window[i:i + 12] in germ_12mers for i in range(len(window) - 11))
    read = _markup.reverse_complement(window) if flip else window
    rows = list(obel.annotate([("r", read), ("noise", "ACGT" * 40)], demo))
    assert [r["sequence_id"] for r in rows] == ["r"]
    assert rows[0]["v_call"].split(",")[0].split("*")[0] == V.split("*")[0]
    assert rows[0]["j_call"].split("*")[0] == J.split("*")[0]


def test_a_j_mutated_at_one_base_in_four_after_a_v_is_still_called(demo):
    va, ja = _allele(demo, V), _allele(demo, J)
    # Clustered changes leave no +2/-3 run of the J that any bar takes;
    # the J still stands out over its whole length at +1/-1.
    changed = {2, 3, 8, 10, 12, 13, 27, 30, 32, 34, 38, 41, 42}
    j = "".join({"A": "G", "G": "A", "C": "T", "T": "C"}[c] if i in changed else c
                for i, c in enumerate(ja.sequence))
    seq, w_end = _build(demo, va.sequence, j_from=0)
    seq = seq[:len(seq) - len(j)] + j + "GATTACAGATTACAGATTACA"
    row = _row(demo, seq)
    assert row["v_call"].split(",")[0] == V and row["j_call"] == J
    assert row["junction"] == seq[va.anchor:w_end]


class _Recording:
    """parasail, with the lengths of the read windows it is given kept."""

    def __init__(self, real):
        self.real, self.lengths = real, []

    def __getattr__(self, name):
        fn = getattr(self.real, name)
        if not name.startswith("sw_"):
            return fn

        def wrapped(read, germ, *args):
            self.lengths.append(len(read))
            return fn(read, germ, *args)
        return wrapped


def test_a_long_read_with_a_v_insertion_is_aligned_in_a_window(demo, monkeypatch):
    va = _allele(demo, V)
    v = va.sequence
    rng = random.Random(5)
    flank = 100_000
    left = "".join(rng.choice("ACGT") for _ in range(flank))
    right = "".join(rng.choice("ACGT") for _ in range(flank))
    seq, w_end = _build(demo, v[:150] + "TA" + v[150:])
    parasail, matrix = annotate_module._parasail()
    recording = _Recording(parasail)
    monkeypatch.setattr(annotate_module, "_PARASAIL", (recording, matrix))
    # The compiled traceback is given the same window.
    real = annotate_module._tracer()
    assert real is not None

    class Tracer:
        def trace(self, read, germ, *args):
            recording.lengths.append(len(read))
            return real.trace(read, germ, *args)

    monkeypatch.setattr(annotate_module, "_tracer", Tracer)
    row = _row(demo, left + seq + right)
    assert row["v_call"].split(",")[0] == V and row["j_call"] == J
    assert "2I" in row["v_cigar"]
    assert row["junction"] == seq[va.anchor + 2:w_end]
    assert recording.lengths
    assert max(recording.lengths) <= len(v) + 2 + 2 * annotate_module.GAPPED_MARGIN
