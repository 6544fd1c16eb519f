"""The AIRR row: IMGT-gapped alignments, regions, orientation, translations and flags."""

import gzip
import random
from pathlib import Path

import pytest

import obel
from obel import Germline, _markup
from obel.airr_fields import FIELDS, rearrangement_row, translate_aligned
from obel.alignment import ReadAlignment, SegmentAlignment

DEMO = Path(__file__).resolve().parent.parent / "examples" / "demo"
J_SEQ = "ACTACTTTGACTACTGGGGCCAGGGAACCCTGGTCACCGTCTCCTCAG"      # W of WGQG at 15


@pytest.mark.parametrize("nt, frame, aa", [
    ("...ATG", 0, ".M"),
    ("..ATGA", 0, "X*"),             # a codon half gap, half base is X
    ("A...TG", 1, "."),
    ("ATG......TGG", 0, "M..W"),
    ("ATG.......TGG", 0, "M..X"),    # a run that is not whole codons leaves X behind it
    ("AT-GGG", 0, "XG"),
    ("......", 2, "."),
    ("", 0, ""),
])
def test_translate_aligned(nt, frame, aa):
    assert translate_aligned(nt, frame) == aa


def _worked_v(seed=5):
    """A 320-position gapped V: 9 gaps inside CDR1 (IMGT 97-105), the
    cysteine at 310-312, no stop in frame."""
    rng = random.Random(seed)
    codons = [c for c in (a + b + e for a in "ACGT" for b in "ACGT" for e in "ACGT")
              if _markup.translate(c) not in ("*", "C")]
    gapped = [rng.choice(codons) for _ in range(107)]
    gapped[32:35] = ["..."] * 3                 # IMGT codons 33-35: positions 97-105
    gapped[103] = "TGT"                         # codon 104
    return "".join(gapped)[:318]


@pytest.fixture(scope="module")
def worked(tmp_path_factory):
    d = tmp_path_factory.mktemp("worked")
    gapped = _worked_v()
    (d / "v.fa").write_text(f">X|IGHV9-1*01|Homo sapiens|F|V-REGION|\n{gapped.lower()}\n")
    (d / "j.fa").write_text(f">IGHJ9*01\n{J_SEQ}\n")
    (d / "v_plain.fa").write_text(f">IGHV9-1*01\n{gapped.replace('.', '')}\n")
    return gapped, Germline.from_files(d / "v.fa", d / "j.fa"), Germline.from_files(d / "v_plain.fa", d / "j.fa")


# (indel kind, ungapped germline position (1-based) it starts at, length,
#  regions expected on the read)
@pytest.mark.parametrize("kind, at, n, frameshift", [
    ("none", 0, 0, False),
    ("del", 151, 3, False),          # in FWR2: FWR2 three bases shorter, later regions shift back
    ("ins", 140, 2, True),
    ("del", 170, 1, True),
])
def test_worked_example_gapped_rows(worked, kind, at, n, frameshift):
    gapped, gl, _ = worked
    v = gl.v[0].sequence
    assert gl.v[0].gapped == gapped
    first = 31                                   # the read starts at V base 31
    mut = 200                                    # one substitution at V base 200
    mut_base = "A" if v[mut - 1] != "A" else "C"
    qrow, trow = [], []
    for t in range(first, len(v) + 1):
        base = mut_base if t == mut else v[t - 1]
        if kind == "del" and at <= t < at + n:
            qrow.append("-")
            trow.append(v[t - 1])
            continue
        qrow.append(base)
        trow.append(v[t - 1])
        if kind == "ins" and t == at:
            qrow.append("G" * n)
            trow.append("-" * n)
    qaln, taln = "".join(qrow), "".join(trow)
    v_part = qaln.replace("-", "")
    n_part = "GGTC"
    read = v_part + n_part + J_SEQ
    q2 = len(v_part)
    va = SegmentAlignment(0, 100, qaln, taln, 1, first, q2, len(v))
    ja = SegmentAlignment(0, 90, J_SEQ, J_SEQ, q2 + len(n_part) + 1, 1, len(read), len(J_SEQ))
    shift = -n if kind == "del" else n if kind == "ins" else 0
    cys = 301 - (first - 1) + shift               # cysteine: ungapped V base 301
    junction_end = q2 + len(n_part) + 15 + 2
    ra = ReadAlignment("r", read, read, False, [va], [], [ja], [], cys, junction_end)
    row = rearrangement_row(ra, gl)

    # The gapped read row: IMGT position 1 on, '.' before the read and in
    # the germline's gaps, '-' for deleted bases, insertions left out.
    expected, t = [], 0
    for ch in gapped:
        if ch == ".":
            expected.append(".")
            continue
        t += 1
        if t < first:
            expected.append(".")
        elif kind == "del" and at <= t < at + n:
            expected.append("-")
        else:
            expected.append(mut_base if t == mut else ch)
    v_cols = "".join(expected)
    assert row["sequence_alignment"] == v_cols + n_part + J_SEQ
    assert row["germline_alignment"] == gapped + "N" * len(n_part) + J_SEQ
    assert (row["v_germline_start"], row["v_germline_end"]) == (1, len(gapped))
    assert (row["v_alignment_start"], row["v_alignment_end"]) == (1, len(gapped))
    assert row["v_sequence_alignment"] == v_cols and row["v_germline_alignment"] == gapped
    assert (row["j_alignment_start"], row["j_germline_start"]) == (len(gapped) + len(n_part) + 1, 1)
    assert (row["v_sequence_start"], row["v_sequence_end"]) == (1, q2)
    # The CDR1 gap codons translate as '.', the rest codon by codon.
    assert row["germline_alignment_aa"][32:35] == "..."
    assert row["v_germline_alignment_aa"] == row["germline_alignment_aa"][:106]
    assert row["np1"] == n_part and row["np1_length"] == 4 and row["np2_length"] is None

    # Regions on the read: V base b sits at read position b - 30 (+ the indel
    # after it). CDR1 is IMGT 79-114, ungapped 79-105; FWR2 106-156; CDR2 157-186.
    def on_read(b):
        return b - (first - 1) + (shift if kind != "none" and b >= at + (n if kind == "del" else 1) else 0)
    assert (row["cdr1_start"], row["cdr1_end"]) == (on_read(79), on_read(105))
    assert (row["fwr2_start"], row["fwr2_end"]) == (on_read(106), on_read(156))
    assert (row["cdr2_start"], row["cdr2_end"]) == (on_read(157), on_read(186))
    assert (row["fwr1_start"], row["fwr1_end"]) == (1, on_read(78))
    for region in ("fwr1", "cdr1", "fwr2", "cdr2", "fwr3", "cdr3", "fwr4"):
        assert row[region] == read[row[f"{region}_start"] - 1:row[f"{region}_end"]], region
    assert row["cdr1_aa"] == _markup.translate(v[78:105])
    # The junction's first and last codons close FWR3 and open FWR4.
    assert row["fwr3_end"] == cys + 2 and row["cdr3_start"] == cys + 3
    assert row["cdr3_end"] == junction_end - 3 and row["fwr4_start"] == junction_end - 2
    assert row["fwr4_aa"].startswith("WGQG") and row["fwr3_aa"].endswith("C")

    assert row["v_frameshift"] is frameshift
    assert row["productive"] is (not frameshift and row["vj_in_frame"] and not row["stop_codon"])
    assert row["junction_aa"] == _markup.translate(read[cys - 1:junction_end])
    assert row["junction_aa_length"] == len(row["junction_aa"])


def test_ungapped_v_set_keeps_ungapped_numbering(worked):
    _, gapped_set, plain = worked
    v = plain.v[0].sequence
    read = v[30:] + "GGTC" + J_SEQ
    rows = {name: row for name, gl in (("gapped", gapped_set), ("plain", plain))
            for row in obel.annotate([("r", read)], gl)}
    row = rows["plain"]
    assert row["v_germline_start"] == 31 and row["sequence_alignment"].startswith(v[30:])
    assert row["germline_alignment"].startswith(v[30:])
    assert not row.get("fwr1") and not row.get("cdr1")          # IMGT regions need a gapped V
    # What does not depend on the numbering is the same with either set.
    for key in ("junction", "cdr3", "fwr4", "v_call", "productive", "v_sequence_start", "v_sequence_end"):
        assert row.get(key) == rows["gapped"].get(key), key


@pytest.fixture(scope="module")
def demo_rows():
    demo = Germline.from_files(DEMO / "IGHV.fasta", DEMO / "IGHJ.fasta", DEMO / "IGHD.fasta")
    with gzip.open(DEMO / "reads.fastq.gz", "rt") as fh:
        lines = fh.read().splitlines()
    reads = [(lines[i][1:].split()[0], lines[i + 1]) for i in range(0, len(lines), 4)]
    return demo, reads, list(obel.annotate(reads, demo))


def test_demo_regions_tile_the_read_and_match_the_junction(demo_rows):
    _, _, rows = demo_rows
    full = [r for r in rows if r.get("fwr3") and r["junction"] and r.get("fwr4")]
    assert len(full) > 0.9 * len(rows)          # the demo reads hold the V from FWR3 on
    for row in rows:
        seq = row["sequence"].upper()
        for region in ("fwr1", "cdr1", "fwr2", "cdr2", "fwr3", "cdr3", "fwr4"):
            if row.get(region):
                assert row[region] == seq[row[f"{region}_start"] - 1:row[f"{region}_end"]]
                assert len(row[f"{region}_aa"]) in (len(row[region]) // 3, len(row[region]) // 3 - 1)
        if row["junction"]:
            assert row["cdr3"] == row["junction"][3:-3]
            assert row["cdr3_aa"] == row["junction_aa"][1:-1] or not row["vj_in_frame"]
    for row in full:
        # Without indels the regions the read holds tile it up to FWR4.
        if "-" in row["sequence_alignment"] or "I" in row["v_cigar"]:
            continue
        held = [r for r in ("fwr1", "cdr1", "fwr2", "cdr2", "fwr3", "cdr3", "fwr4") if row.get(r)]
        assert [row[f"{r}_end"] + 1 for r in held[:-1]] == [row[f"{r}_start"] for r in held[1:]], row["sequence_id"]


def test_reverse_strand_rows_read_as_the_rearrangement(demo_rows):
    demo, reads, rows = demo_rows
    some = [(n, s) for n, s in reads if n.startswith("receptor")][:40]
    both = list(obel.annotate([(n, s) for n, s in some] + [(n, _markup.reverse_complement(s)) for n, s in some],
                              demo))
    fwd = {r["sequence_id"]: r for r in both if not r["rev_comp"]}
    rev = {r["sequence_id"]: r for r in both if r["rev_comp"]}
    assert rev and set(rev) <= set(fwd) | {n for n, _ in some}
    for name, r in rev.items():
        f = fwd.get(name)
        if f is None:
            continue
        # V before J on `sequence` whichever strand came in; every other field the same.
        assert r["sequence"] == f["sequence"].upper()
        assert {k: v for k, v in r.items() if k not in ("rev_comp", "sequence")} == \
               {k: v for k, v in f.items() if k not in ("rev_comp", "sequence")}
    for r in both:
        if "I" not in r["v_cigar"]:        # read insertions leave the gapped rows
            seq = r["sequence"].upper()
            assert r["v_sequence_start"] < r["j_sequence_start"]
            assert r["v_sequence_alignment"].replace(".", "").replace("-", "") == \
                   seq[r["v_sequence_start"] - 1:r["v_sequence_end"]]


def test_rows_without_calls_fill_every_flag(demo_rows):
    demo, _, _ = demo_rows
    v = demo.v[0].sequence
    rows = list(obel.annotate([("v_only", v[100:]), ("nothing", "ACGT" * 30), ("j_only", demo.j[0].sequence * 3)],
                              demo, options=obel.AnnotateOptions(write_all=True)))
    assert [r["sequence_id"] for r in rows] == ["v_only", "nothing", "j_only"]
    for r in rows:
        assert set(r) <= set(FIELDS)
        for flag in ("rev_comp", "productive", "stop_codon", "vj_in_frame", "v_frameshift", "complete_vdj"):
            assert isinstance(r[flag], bool), (r["sequence_id"], flag)
        assert r.get("np2_length") is None
    assert rows[0]["v_call"] and not rows[0]["j_call"] and rows[0].get("fwr3")


def _moved_gaps(gapped):
    """The same V with its gap codons moved from CDR1 into CDR2."""
    plain = gapped.replace(".", "")
    return plain[:165] + "." * 9 + plain[165:]


def test_each_germline_set_gets_its_own_rows(worked, tmp_path):
    gapped, gl, plain = worked
    moved = _moved_gaps(gapped)
    (tmp_path / "v.fa").write_text(f">X|IGHV9-1*01|Homo sapiens|F|V-REGION|\n{moved.lower()}\n")
    (tmp_path / "j.fa").write_text(f">IGHJ9*01\n{J_SEQ}\n")
    other = Germline.from_files(tmp_path / "v.fa", tmp_path / "j.fa")
    read = ("r", plain.v[0].sequence[30:] + "GGTC" + J_SEQ)
    # Same allele names, other gaps, used in turn in one process; then the
    # first set again as a new object of equal content.
    rows = [next(obel.annotate([read], g)) for g in (gl, other, plain, gl, Germline(gl.v, gl.j))]
    for row, layout in zip(rows, (gapped, moved, None, gapped, gapped)):
        if layout is None:
            assert "." not in row["germline_alignment"] and not row.get("cdr1")
            continue
        assert row["germline_alignment"].startswith(layout)
        assert row["v_germline_end"] == len(layout)
        dots = [i for i, ch in enumerate(layout) if ch == "." and i >= 30 + layout[:30].count(".")]
        assert all(row["sequence_alignment"][i] == "." for i in dots)
    assert rows[0] == rows[3] == rows[4]
    assert rows[1]["cdr1"] != rows[0]["cdr1"] and rows[1]["cdr2"] != rows[0]["cdr2"]


# (read row, germline row, first read base, first germline base, read length, allele length)
@pytest.mark.parametrize("qaln, taln, q1, t1, qlen, glen", [
    ("ACGTAC", "ACGAAC", 1, 1, 6, 6),             # the whole read, the whole allele
    ("ACGTAC", "ACGAAC", 5, 9, 20, 14),           # clipped both sides, germline skipped
    ("ACGTAC", "ACGAAC", 5, 9, 10, 40),           # read ends with the alignment
    ("ACGTAC", "ACGAAC", 3, 9, 20, 12),           # runs past the allele's end: those columns are no V
    ("ACG-AC", "ACGAAC", 2, 1, 12, 30),           # a deletion
    ("ACGTTAC", "ACG-AAC", 2, 4, 12, 30),         # an insertion
    ("NNNN", "ACGT", 1, 1, 4, 4),
    ("", "", 1, 1, 10, 30),                       # no columns: no CIGAR
])
def test_gapless_cigar_is_the_kernels(qaln, taln, q1, t1, qlen, glen):
    from obel.airr_fields import _segment_fields

    aln = SegmentAlignment(0, 0, qaln, taln, q1, t1, q1 + len(qaln.replace("-", "")) - 1,
                           t1 + len(taln.replace("-", "")) - 1)
    row: dict[str, object] = {}
    _segment_fields(row, "v", aln, qlen, glen)
    assert row["v_cigar"] == _markup.segment_cigars(qaln, taln, q1, t1, qlen, glen, 0, 0).get("v_cigar", "")


def test_read_row_translation_is_translate_aligned(worked):
    # The allele's own gap codons and the padding's stand for the row's
    # dots: check against the general translation for every start and end.
    from obel.airr_fields import _VFacts

    gapped = worked[0]
    facts = _VFacts(gapped)
    plain = gapped.replace(".", "")
    rng = random.Random(3)
    for t1 in range(1, len(plain), 7):
        for t2 in (t1, min(len(plain), t1 + 80), len(plain)):
            pad, end = facts.columns[t1 - 1], facts.columns[t2 - 1] + 1
            qrow = "".join(rng.choice("ACGT-") for _ in range(t2 - t1 + 1))
            seq = "." * pad + facts.insert_gaps(qrow, t1 - 1) + "GGTCAAT"
            assert len(seq) == end + 7
            assert facts.read_row_aa(seq, pad, end) == translate_aligned(seq, 0), (t1, t2)


@pytest.mark.parametrize("unknown", ["", "...", "..", "NNN"])
def test_read_row_translation_with_unknown_bases(worked, unknown):
    # A read may carry '.' for unknown bases (old FASTQ): a whole codon of
    # them reads as a gap codon, as in the general translation of the row.
    gapped, gl, _ = worked
    v = gl.v[0].sequence
    at = 150                                     # 0-based V base, codon-aligned in IMGT numbering
    v_read = v[30:at] + unknown + v[at + len(unknown):]
    read = v_read + "GGTC" + J_SEQ
    va = SegmentAlignment(0, 100, v_read, v[30:], 1, 31, len(v_read), len(v))
    ja = SegmentAlignment(0, 90, J_SEQ, J_SEQ, len(v_read) + 5, 1, len(read), len(J_SEQ))
    row = rearrangement_row(ReadAlignment("r", read, read, False, [va], [], [ja]), gl)
    assert row["sequence_alignment_aa"] == translate_aligned(row["sequence_alignment"], 0)
    assert row["germline_alignment_aa"] == translate_aligned(row["germline_alignment"], 0)
    assert (row["sequence_alignment_aa"][53] == ".") is (unknown == "...")     # gapped 159-161
