"""The compiled row writer against the Python row builder, byte for byte:
real germline sets and simulated reads, the demo set, hand-made sets with
D and C alleles and odd names, and alignments no search would make."""

import dataclasses
import gzip
import random
import sys
from pathlib import Path

import pytest

import obel
from obel import Allele, Germline, _markup
from obel.airr_fields import FIELDS, format_alignments, format_table_rows, rearrangement_row, row_table
from obel.alignment import ReadAlignment, SegmentAlignment
from obel.annotate import annotate_chunk, search_records

annotate_module = sys.modules["obel.annotate"]

from receptor_data import mutate, random_seq, rc

ROOT = Path(__file__).resolve().parent.parent
DEMO = ROOT / "examples" / "demo"


def reference(alignments, germline):
    rows = [rearrangement_row(ra, germline) for ra in alignments]
    called = sum(1 for row in rows if row["v_call"] and row["j_call"])
    productive = sum(1 for row in rows if row["productive"])
    return format_table_rows(rows), called, productive


def assert_same(alignments, germline):
    want = reference(alignments, germline)
    got = format_alignments(alignments, germline)
    if got == want:
        return
    for i, (a, b) in enumerate(zip(want[0].splitlines(), got[0].splitlines())):
        if a != b:
            diff = [(f, x, y) for f, x, y in zip(FIELDS, a.split("\t"), b.split("\t")) if x != y]
            pytest.fail(f"row {i} ({alignments[i].name}) differs: {diff[:3]}")
    assert got == want


def ungapped(germline):
    """The same set with every V written without its IMGT gaps."""
    v = tuple(dataclasses.replace(a, gapped="") for a in germline.v)
    return Germline(v, germline.j, germline.d, germline.c)


def alignments_of(reads, germline, write_all):
    return search_records(reads, germline, obel.AnnotateOptions(write_all=write_all))[0]


# ------------------------------------------------------------------ sets and reads

@pytest.fixture(scope="module")
def demo():
    g = Germline.from_files(DEMO / "IGHV.fasta", DEMO / "IGHJ.fasta", DEMO / "IGHD.fasta")
    with gzip.open(DEMO / "reads.fastq.gz", "rt") as fh:
        lines = fh.read().splitlines()
    return g, [(lines[i][1:].split()[0], lines[i + 1]) for i in range(0, len(lines), 4)]


@pytest.fixture(scope="module")
def real_igh():
    """Human IGH (IMGT-gapped V) and simulated reads: full-length and 150-nt
    windows, both strands, heavy SHM, V indels."""
    sys.path.insert(0, str(ROOT / "bench"))
    try:
        import bench_accuracy
        import real_germline

        paths = real_germline.human_igh()
    except Exception as exc:          # offline with no cached copy
        pytest.skip(f"real germline set unavailable: {exc}")
    g = Germline.from_files(paths["V"], paths["J"], paths["D"])
    reads = {kind: [(s.name, s.seq) for s in bench_accuracy.simulate(g, "IGH", kind, 250, 7)]
             for kind in ("full", "w150")}
    return g, reads


@pytest.fixture(scope="module")
def odd_set():
    """A made-up locus with D and C alleles, names with spaces, commas and
    non-ASCII letters, and reads that run on into C."""
    rng = random.Random(3)
    vs = [Allele(f"IGHV9-{i}*01 ü,{i}", random_seq(rng, 290)) for i in range(6)]
    ds = [Allele(f"IGHD9-{i}*01", random_seq(rng, 20)) for i in range(3)]
    j_body = "TGGGGCCAGGGAACC"
    js = [Allele(f"IGHJ{i} Ω", random_seq(rng, 15) + j_body + random_seq(rng, 18)) for i in range(3)]
    cs = [Allele(f"IGHC{i}", random_seq(rng, 120)) for i in range(2)]
    g = Germline(vs, js, ds, cs)
    reads = []
    for i in range(240):
        v, d, j, c = rng.choice(vs), rng.choice(ds), rng.choice(js), rng.choice(cs)
        body = (mutate(rng, v.sequence[rng.randint(0, 150):], 0.05) + random_seq(rng, rng.randint(0, 6))
                + d.sequence[2:-2] + random_seq(rng, rng.randint(0, 6)) + j.sequence
                + (c.sequence[:rng.randint(0, 120)] if i % 3 else ""))
        reads.append((f"r{i} é", rc(body) if i % 2 else body.lower()))
    reads += [("background", random_seq(rng, 150)), ("short", "ACGT"), ("empty", "")]
    return g, reads


@pytest.mark.parametrize("write_all", [False, True])
@pytest.mark.parametrize("kind", ["full", "w150"])
@pytest.mark.parametrize("gaps", [True, False])
def test_real_germline_rows_are_identical(real_igh, kind, write_all, gaps):
    g, reads = real_igh
    g = g if gaps else ungapped(g)
    alignments = alignments_of(reads[kind], g, write_all)
    assert any(a.d for a in alignments)
    assert_same(alignments, g)


@pytest.mark.parametrize("write_all", [False, True])
@pytest.mark.parametrize("gaps", [True, False])
def test_demo_rows_are_identical(demo, write_all, gaps):
    g, reads = demo
    g = g if gaps else ungapped(g)
    assert_same(alignments_of(reads, g, write_all), g)


@pytest.mark.parametrize("write_all", [False, True])
def test_d_c_and_odd_names_rows_are_identical(odd_set, write_all):
    g, reads = odd_set
    alignments = alignments_of(reads, g, write_all)
    assert any(a.c for a in alignments) and any(a.d for a in alignments)
    assert_same(alignments, g)


def test_annotate_chunk_writes_the_rows_and_counts_of_the_python_rows(demo):
    g, reads = demo
    options = obel.AnnotateOptions(write_all=True)
    result = annotate_chunk((g, options), reads[:300])
    text, called, productive = reference(alignments_of(reads[:300], g, True), g)
    assert (result.text, result.annotated, result.productive, result.written) == (
        text, called, productive, 300)


@pytest.mark.parametrize("write_all", [False, True])
@pytest.mark.parametrize("which", ["full", "w150", "odd"])
def test_rows_written_in_the_search_call_are_the_python_rows(real_igh, odd_set, which, write_all):
    g, reads = odd_set if which == "odd" else (real_igh[0], real_igh[1][which])
    options = obel.AnnotateOptions(write_all=write_all)
    # The compiled call must write most rows itself, or this compares the
    # Python rows with themselves.
    items = annotate_module._search_chunk(reads, g, options, 1, row_table(g))[0]
    assert sum(isinstance(x, str) for x in items) > len(items) // 2
    result = annotate_chunk((g, options), reads)
    text, called, productive = reference(alignments_of(reads, g, write_all), g)
    assert (result.text, result.annotated, result.productive) == (text, called, productive)


class Seq(str):
    pass


@pytest.mark.parametrize("change", [
    lambda name, seq: (name + "\udc80", seq),          # a name UTF-8 cannot carry
    lambda name, seq: ("read-é", seq),                  # a non-ASCII name
    lambda name, seq: (name, Seq(seq)),                 # a str subclass as the sequence
])
def test_reads_the_search_call_cannot_write_get_the_python_row_or_its_error(demo, change):
    g, reads = demo
    reads = [change(*r) if i % 7 == 3 else r for i, r in enumerate(reads[:120])]
    options = obel.AnnotateOptions()
    try:
        want = reference(alignments_of(reads, g, False), g)
    except Exception as exc:
        with pytest.raises(type(exc)):
            annotate_chunk((g, options), reads)
        return
    result = annotate_chunk((g, options), reads)
    assert (result.text, result.annotated, result.productive) == want


# ------------------------------------------------------------------ hand-made alignments

def _segment(read, germ, allele, q1, t1, n, score=50):
    return SegmentAlignment(allele, score, read[q1 - 1:q1 - 1 + n], germ[t1 - 1:t1 - 1 + n], q1, t1,
                            q1 + n - 1, t1 + n - 1)


@pytest.fixture(scope="module")
def made(demo):
    """One read of the demo set's alleles, and its alignments by hand."""
    g, _ = demo
    v, d, j = g.v[0], g.d[0], g.j[0]
    read = v.sequence[100:] + "GGTAC" + d.sequence + "CCA" + j.sequence
    nv = len(v.sequence) - 100
    va = _segment(read, v.sequence, 0, 1, 101, nv)
    da = _segment(read, d.sequence, 0, nv + 6, 1, len(d.sequence), 12)
    ja = _segment(read, j.sequence, 0, len(read) - len(j.sequence) + 1, 1, len(j.sequence))
    return g, read, va, da, ja


def _cases(g, read, va, da, ja):
    gap_v = SegmentAlignment(0, 40, va.qaln[:30] + "-" + va.qaln[31:], va.taln, va.q1, va.t1, va.q2 - 1, va.t2)
    ins_v = SegmentAlignment(0, 40, va.qaln[:30] + "AA" + va.qaln[30:], va.taln[:30] + "--" + va.taln[30:],
                             va.q1, va.t1, va.q2, va.t2)
    tie = SegmentAlignment(1, 50, "", "", 0, 0, 0, 0)
    base = ReadAlignment("r", read, read, False, [va], [da], [ja], [], 40, len(read) - 10)
    r = dataclasses.replace
    return {
        "V, D and J": base,
        "ties": r(base, v=[va, tie], d=[da, dataclasses.replace(tie, allele=2)]),
        "V only": r(base, d=[], j=[], junction_start=-1, junction_end=-1),
        "J only": r(base, v=[], d=[], junction_start=-1, junction_end=-1),
        "no calls": r(base, v=[], d=[], j=[], junction_start=-1, junction_end=-1),
        "no junction": r(base, junction_start=-1, junction_end=-1),
        "junction past the read": r(base, junction_end=len(read) + 50),
        "deletion in V": r(base, v=[gap_v]),
        "insertion in V": r(base, v=[ins_v]),
        "reverse strand": r(base, sequence=_markup.reverse_complement(read).lower(), rev_comp=True),
        "dot in the read": r(base, oriented=read[:50] + "." + read[51:]),
        "odd name": r(base, name="naïve 細胞 #1"),
    }


CASES = ["V, D and J", "ties", "V only", "J only", "no calls", "no junction", "junction past the read",
         "deletion in V", "insertion in V", "reverse strand", "dot in the read", "odd name"]


@pytest.mark.parametrize("case", CASES)
@pytest.mark.parametrize("gaps", [True, False])
def test_hand_made_rows_are_identical(made, case, gaps):
    g, *parts = made
    g = g if gaps else ungapped(g)
    assert_same([_cases(g, *parts)[case]], g)


class Name(str):
    pass


@pytest.mark.parametrize("change", [
    {"allele": 10_000},            # no such allele: IndexError either way
    {"allele": -1},                # the last allele, as Python indexes
    {"qaln": "ACGT"},              # rows of different lengths
    {"t1": 0},
    {"t2": 10_000},
    {"q1": -5},
    {"q2": 2**31},                 # beyond 32 bits
])
def test_alignments_the_kernel_leaves_aside_get_the_python_row_or_its_error(made, change):
    g, read, va, da, ja = made
    ra = ReadAlignment("r", read, read, False, [dataclasses.replace(va, **change)], [da], [ja], [], 40,
                       len(read) - 10)
    try:
        want = reference([ra], g)
    except Exception as exc:
        with pytest.raises(type(exc)):
            format_alignments([ra], g)
    else:
        assert format_alignments([ra], g) == want


@pytest.mark.parametrize("change", [
    {"name": Name("r")},                       # a str subclass
    {"sequence": "ACGTé"},                     # non-ASCII bases
    {"rev_comp": 1},                           # an int, written as 1
    {"name": "bad \udc80 name"},               # a lone surrogate: UnicodeEncodeError
])
def test_reads_of_unusual_types_get_the_python_row_or_its_error(made, change):
    g, read, va, da, ja = made
    ra = dataclasses.replace(ReadAlignment("r", read, read, False, [va], [da], [ja], [], 40, len(read) - 10),
                             **change)
    try:
        want = reference([ra], g)
    except Exception as exc:
        with pytest.raises(type(exc)):
            format_alignments([ra], g)
    else:
        # Among rows the kernel writes, the fallback row keeps its place.
        plain = dataclasses.replace(ra, **{k: "r" if k == "name" else read if k == "sequence" else False
                                           for k in change})
        three = [plain, ra, plain]
        assert format_alignments(three, g) == reference(three, g)


@pytest.mark.parametrize("seed", range(4))
def test_perturbed_alignments_match_the_python_row_or_its_error(demo, seed):
    """Coordinates, rows and alleles shaken at random: the kernel writes the
    Python row or leaves the read to it, never a row of its own."""
    g, reads = demo
    g = g if seed % 2 else ungapped(g)
    rng = random.Random(seed)
    found = [a for a in alignments_of(reads[:200], g, False) if a.v and a.j]
    values = [0, 1, -1, 2, 3, 7, 2**31 - 1, -2**31, 300, 400]
    for _ in range(150):
        ra = dataclasses.replace(rng.choice(found))
        for _ in range(rng.randint(1, 3)):
            what = rng.choice(["v", "d", "j", "junction_start", "junction_end"])
            if what.startswith("junction"):
                setattr(ra, what, getattr(ra, what) + rng.randint(-20, 20) if rng.random() < 0.7
                        else rng.choice(values))
                continue
            alns = list(getattr(ra, what))
            if not alns:
                continue
            a = dataclasses.replace(alns[0])
            field = rng.choice(["q1", "q2", "t1", "t2", "allele", "qaln", "taln"])
            if field in ("qaln", "taln"):
                s = getattr(a, field)
                k = rng.randrange(len(s) + 1)
                setattr(a, field, rng.choice([s[:k] + "-" + s[k + 1:], s[:k], s[:k] + "." + s[k:]]))
            elif rng.random() < 0.7:
                setattr(a, field, getattr(a, field) + rng.randint(-12, 12))
            else:
                setattr(a, field, rng.choice(values))
            alns[0] = a
            setattr(ra, what, alns)
        try:
            want = reference([ra], g)
        except Exception as exc:
            with pytest.raises(type(exc)):
                format_alignments([ra], g)
        else:
            assert_same([ra], g)
