"""obel assemble: hand-made clones, the outputs, mates, and runs that must agree."""

import csv
import gzip
import random
import subprocess
import sys
from pathlib import Path

import airr
import pytest

import obel
from obel import Allele, AssembleOptions, Germline, InputError
from obel.alignment import SegmentAlignment
from obel.assemble import (CLONE_FIELDS, CONTIG_FIELDS, _cluster_junctions, _read_position,
                           assemble_recruited, recruit_records)

DEMO = Path(__file__).resolve().parent.parent / "examples" / "demo"
RNG = random.Random(5)
LEADER = "ATG" + "".join(RNG.choice("ACGT") for _ in range(57))
CONSTANT = "".join(RNG.choice("ACGT") for _ in range(150))
_COMP = str.maketrans("ACGT", "TGCA")


def rc(s):
    return s.translate(_COMP)[::-1]


@pytest.fixture(scope="module")
def demo():
    return Germline.from_files(DEMO / "IGHV.fasta", DEMO / "IGHJ.fasta", DEMO / "IGHD.fasta")


def _allele(alleles, name):
    return next(a for a in alleles if a.name == name)


def transcript(g, v="IGHV1-1*01", d="IGHD1-1*01", j="IGHJ4*01", n1="GGTACC", n2="ATCGGA"):
    """Leader + V(D)J + C start, and its junction."""
    va, da, ja = _allele(g.v, v), _allele(g.d, d), _allele(g.j, j)
    while (len(va.sequence) - va.anchor + len(n1 + da.sequence + n2) + ja.anchor + 3) % 3:
        n2 += "A"
    vdj = va.sequence + n1 + da.sequence + n2 + ja.sequence
    j_start = len(vdj) - len(ja.sequence)
    junction = vdj[va.anchor:j_start + ja.anchor + 3]
    return LEADER + vdj + CONSTANT, junction


def tile(t, length=100, step=20, start=0, errors=(), flip=True):
    """Reads over a transcript every `step` bases and one at its end, every
    other one reverse complemented; `errors` is (read number, transcript
    position, quality)."""
    out = []
    starts = list(range(start, len(t) - length + 1, step))
    if starts[-1] != len(t) - length:
        starts.append(len(t) - length)
    for n, s in enumerate(starts):
        seq = list(t[s:s + length])
        qual = ["I"] * length
        for r, pos, q in errors:
            if r == n and s <= pos < s + length:
                seq[pos - s] = "A" if seq[pos - s] != "A" else "C"
                qual[pos - s] = chr(q + 33)
        seq, qual = "".join(seq), "".join(qual)
        if flip and n % 2:
            seq, qual = rc(seq), qual[::-1]
        out.append((f"r{s}", seq, qual))
    return out


def clones_of(assembly):
    return {c["junction"]: c for c in assembly.clones}


# ------------------------------------------------------------------ assembly

def test_two_clones_one_junction_codon_apart_stay_apart(demo):
    t1, j1 = transcript(demo, n2="ATCGGA")
    t2, j2 = transcript(demo, n2="ATCCCA")          # one codon of N2 changed
    assert j1 != j2 and sum(a != b for a, b in zip(j1, j2)) == 2
    reads = tile(t1, step=15) + tile(t2, step=25, start=7)
    got = clones_of(obel.assemble(reads, demo))
    assert set(got) == {j1, j2}
    assert got[j1]["clone_count"] > got[j2]["clone_count"] > 1
    assert got[j1]["v_call"] == "IGHV1-1*01" and got[j1]["j_call"] == "IGHJ4*01"


@pytest.mark.parametrize("quality", [5, 40])
def test_a_sequencing_error_in_one_read_stays_one_clone(demo, quality):
    t, junction = transcript(demo)
    at = len(LEADER) + t[len(LEADER):].index(junction) + len(junction) // 2
    reads = tile(t, errors=[(14, at, quality)])
    # With C alleles, reads inside the constant region are recruited too.
    with_c = Germline(demo.v, demo.j, demo.d, (Allele("IGHM*01", CONSTANT),))
    assembly = obel.assemble(reads, with_c)
    assert [c["junction"] for c in assembly.clones] == [junction]
    (contig,) = assembly.contigs
    # Reads reaching only into the leader or the constant region join too,
    # and the consensus restores the erroneous base.
    assert contig["sequence"] == t
    assert contig["consensus_count"] == len(reads) == contig["duplicate_count"]
    assert contig["clone_id"] == assembly.clones[0]["clone_id"] == "clone1"
    assert contig["c_call"] == "IGHM*01"


def test_a_clone_seen_only_in_pieces_across_the_junction_is_assembled(demo):
    t, junction = transcript(demo, n1="GGTACCGATTCA", n2="ATCGGATTGACC")
    js = t.index(junction)
    mid = js + len(junction) // 2
    # Every read stops short of one junction end; neighbours overlap by 40+.
    reads = [r for r in tile(t, length=90, step=15, flip=False)]
    pieces = [r for r in reads if not (int(r[0][1:]) <= js and int(r[0][1:]) + 90 >= js + len(junction))]
    assert len(pieces) < len(reads)
    assert any(int(r[0][1:]) < mid < int(r[0][1:]) + 90 for r in pieces)
    got = clones_of(obel.assemble(pieces, demo))
    assert list(got) == [junction]


def test_junction_of_one_low_quality_read_founds_no_clone(demo):
    t, junction = transcript(demo)
    js = t.index(junction)
    read = tile(t[js - 40:js + len(junction) + 30], length=len(junction) + 70)
    assert [c["junction"] for c in obel.assemble(read, demo).clones] == [junction]
    weak = tile(t[js - 40:js + len(junction) + 30], length=len(junction) + 70, errors=[(0, 49, 5)])
    recruited = recruit_records(demo, AssembleOptions(), [[(s, q) for _, s, q in weak]]).reads
    assert [r.junction_end - r.junction_start for r in recruited] == [len(junction)]
    assert obel.assemble(weak, demo).clones == []


@pytest.mark.parametrize("whole_j", [True, False])
def test_a_few_j_bases_at_a_read_end_place_no_junction(demo, whole_j):
    # Reads that stop in N bases followed by eight J bases from past its Trp
    # codon: annotate names a J there, but where the junction ends is not
    # in the reads, so no clonotype may rest on them.
    va, ja = _allele(demo.v, "IGHV1-1*01"), _allele(demo.j, "IGHJ4*01")
    j = ja.sequence if whole_j else ja.sequence[ja.anchor + 3:ja.anchor + 11]
    read = (va.sequence + "GGTACCTA" + j)[-100:]
    recruited = recruit_records(demo, AssembleOptions(), [[(read, "I" * 100)]]).reads
    assert (recruited[0].junction_end > 0) == whole_j
    clones = obel.assemble([read] * 3, demo).clones
    junction = read[recruited[0].junction_start:recruited[0].junction_end]
    assert [c["junction"] for c in clones] == ([junction] if whole_j else [])


def test_pieces_correct_a_junction_base_their_short_overlap_holds(demo):
    # The one read across the junction has a base wrong at Q26, 11 bases
    # before its end; two reads of the J side hold it right and overlap
    # that read by 38-39 bases, the wrong base 16-17 bases in: no k-mer on
    # the read's usual seed spacing is shared whole.
    t, junction = transcript(demo, n1="GGTACCGATTCA", n2="ATCGGATTGACC")
    js = t.index(junction)
    je = js + len(junction)

    def read(a, b, wrong=None):
        seq, qual = list(t[a:b]), ["I"] * (b - a)
        if wrong is not None:
            seq[wrong - a] = "A" if seq[wrong - a] != "A" else "C"
            qual[wrong - a] = chr(26 + 33)
        return (f"r{a}", "".join(seq), "".join(qual))

    reads = [read(js - 40, je + 11, wrong=je - 11), read(je - 28, je + 72), read(je - 27, je + 73)]
    assert [c["junction"] for c in obel.assemble(reads, demo).clones] == [junction]


JX = "TGTGCGAGAGGTACCTTTGACTACTGG"
JY = JX[:12] + "G" + JX[13:]            # one base apart


@pytest.mark.parametrize("items, owners", [
    # A larger contig whose differing base stands on one read's call yields
    # to a smaller one whose reads hold that base well.
    ([(JY, 9, [60.0] * 12 + [27.0] + [60.0] * 14), (JX, 3, [45.0] * 27)], [1, 1]),
    # Both held well: two clones.
    ([(JY, 9, [60.0] * 27), (JX, 3, [45.0] * 27)], [0, 1]),
    # The smaller is the weak one: it joins the larger.
    ([(JX, 9, [60.0] * 27), (JY, 3, [45.0] * 12 + [27.0] + [45.0] * 14)], [0, 0]),
    # A junction of another length is never an error of this one.
    ([(JX, 9, [60.0] * 27), (JX + "TGG", 1, [5.0] * 30)], [0, 1]),
])
def test_clonotype_junction_errors(items, owners):
    assert _cluster_junctions(items, AssembleOptions(), floor=40) == owners


def _aln(qaln, taln, q1, t1, gapped=True):
    q2 = q1 + sum(c != "-" for c in qaln) - 1
    t2 = t1 + sum(c != "-" for c in taln) - 1
    return SegmentAlignment(0, 0, qaln, taln, q1, t1, q2, t2, gapped=gapped)


@pytest.mark.parametrize("aln, tpos, expected", [
    (_aln("ACGTACGT", "ACGTACGT", 5, 11, gapped=False), 14, 8),
    (_aln("ACGTACGT", "ACGTACGT", 5, 11, gapped=False), 20, 14),   # past the end, on its diagonal
    (_aln("ACGTACGT", "ACGTACGT", 5, 11, gapped=False), 9, 3),     # before the start
    (_aln("ACGTTACGT", "ACGT-ACGT", 1, 1), 5, 6),                 # a read insertion shifts it
    (_aln("ACG-ACGT", "ACGTACGT", 1, 1), 4, 4),                   # a deleted base: the next read base
    (_aln("ACG-ACGT", "ACGTACGT", 1, 1), 6, 5),
])
def test_germline_positions_on_the_read(aln, tpos, expected):
    assert _read_position(aln, tpos) == expected


def test_contigs_do_not_depend_on_chunks_and_every_read_is_counted_once(demo):
    with_c = Germline(demo.v, demo.j, demo.d, (Allele("IGHM*01", CONSTANT),))
    t1, _ = transcript(demo, n2="ATCGGA")
    t2, _ = transcript(demo, v="IGHV2-1*01", j="IGHJ2*01", n1="CCA")
    reads = tile(t1) + tile(t2, step=30)
    whole = obel.assemble(reads, with_c)
    assert whole == obel.assemble(reads, with_c, chunk_size=3)
    assert len(whole.clones) == 2
    # A read that fits both contigs equally (the shared constant region)
    # counts in neither; every other read counts once.
    assert sum(c["clone_count"] for c in whole.clones) + whole.shared == len(reads)


def test_a_read_two_clones_share_counts_where_its_mate_does(demo):
    # Two clones of one V allele: a read inside V or C fits both equally,
    # but its mate across one clone's junction says which it came from.
    ta, ja = transcript(demo, n2="ATCGGA")
    tb, jb = transcript(demo, n2="ATCCCA")
    first, second = [], []
    for t in (ta, tb):
        for s in range(0, len(t) - 249, 20):
            first.append(t[s:s + 100])
            second.append(rc(t[s + 150:s + 250]))
    paired = obel.assemble(first, demo, mates=second)
    single = obel.assemble(first + second, demo)
    both, alone = ({c["junction"]: c["clone_count"] for c in a.clones} for a in (paired, single))
    assert set(both) == set(alone) == {ja, jb}
    assert all(both[j] > alone[j] for j in (ja, jb))
    assert sum(both.values()) + paired.shared == 2 * len(first)


# ------------------------------------------------------------------ command

def run_obel(*args, stdin=None):
    return subprocess.run([sys.executable, "-m", "obel", *map(str, args)], input=stdin,
                          capture_output=True)


def germline_args(c_file=None):
    args = ["--v", DEMO / "IGHV.fasta", "--d", DEMO / "IGHD.fasta", "--j", DEMO / "IGHJ.fasta"]
    return args + (["--c", c_file] if c_file else [])


def write_fastq(path, records):
    with gzip.open(path, "wt") as fh:
        for name, seq, qual in records:
            fh.write(f"@{name}\n{seq}\n+\n{qual}\n")
    return path


@pytest.fixture(scope="module")
def paired_files(tmp_path_factory, demo):
    """Pairs from three clones among background pairs; second mates face
    the first, and some pairs have one mate inside the constant region."""
    rng = random.Random(9)
    d = tmp_path_factory.mktemp("pairs")
    specs = [("IGHV1-1*01", "IGHJ4*01", "GGTACC", 30), ("IGHV2-1*01", "IGHJ2*01", "CCA", 12),
             ("IGHV3-1*01", "IGHJ1*01", "TTAGGCA", 5)]
    first, second = [], []
    for v, j, n1, size in specs:
        t, _ = transcript(demo, v=v, j=j, n1=n1)
        for _ in range(size):
            fs = rng.randint(0, len(t) - 260)
            a, b = t[fs:fs + 100], rc(t[fs + 160:fs + 260])
            first.append((a, "I" * 100))
            second.append((b, "I" * 100))
    for _ in range(200):
        bg = "".join(rng.choice("ACGT") for _ in range(260))
        first.append((bg[:100], "I" * 100))
        second.append((rc(bg[160:]), "I" * 100))
    order = list(range(len(first)))
    rng.shuffle(order)
    r1 = write_fastq(d / "r1.fq.gz", [(f"p{n}/1", *first[i]) for n, i in enumerate(order)])
    r2 = write_fastq(d / "r2.fq.gz", [(f"p{n}/2", *second[i]) for n, i in enumerate(order)])
    c_file = d / "IGHC.fasta"
    c_file.write_text(f">IGHM*01\n{CONSTANT}\n")
    return r1, r2, c_file


def test_outputs_are_airr_valid_and_the_same_whatever_threads_and_chunks(tmp_path, paired_files):
    r1, r2, c_file = paired_files
    outputs = []
    for n, extra in enumerate([[], ["--threads", "2", "--chunk-bytes", "3000"]]):
        paths = [tmp_path / f"{n}.tsv", tmp_path / f"{n}.clones.tsv", tmp_path / f"{n}.fa"]
        res = run_obel("assemble", r1, r2, *germline_args(c_file), "-o", paths[0],
                       "--clones", paths[1], "--fasta", paths[2], "--quiet", *extra)
        assert res.returncode == 0, res.stderr.decode()
        outputs.append([p.read_bytes() for p in paths])
        assert "pairs recruited:" in res.stderr.decode()
    assert outputs[0] == outputs[1]
    table = str(tmp_path / "0.tsv")
    assert airr.validate_rearrangement(table)
    rows = list(airr.read_rearrangement(table))
    frame = airr.load_rearrangement(table)
    assert len(rows) == len(frame) >= 2
    assert (tmp_path / "0.tsv").read_text().split("\n", 1)[0].split("\t") == list(CONTIG_FIELDS)
    with open(tmp_path / "0.clones.tsv") as fh:
        clones = list(csv.DictReader(fh, delimiter="\t"))
    assert list(clones[0]) == list(CLONE_FIELDS)
    assert [int(c["clone_count"]) for c in clones] == sorted((int(c["clone_count"]) for c in clones),
                                                            reverse=True)
    assert len(clones) >= 2 and {c["c_call"] for c in clones[:2]} == {"IGHM*01"}
    # Every pair of a clone is recruited, the mate in C through its partner.
    assert int(clones[0]["clone_count"]) == 60
    assert sum(float(c["clone_fraction"]) for c in clones) == pytest.approx(1.0, abs=1e-4)
    fasta = (tmp_path / "0.fa").read_text().split("\n")
    assert fasta[0].startswith(">contig1 clone_id=clone1") and fasta[1] == rows[0]["sequence"]


@pytest.mark.parametrize("second, fragment", [
    (lambda recs: recs[:-1], "mates out of step"),
    (lambda recs: [recs[1], recs[0]] + recs[2:], "mates out of step at pair 1"),
])
def test_mates_out_of_step_give_one_error_line(tmp_path, paired_files, second, fragment):
    r1, r2, _ = paired_files
    with gzip.open(r2, "rt") as fh:
        lines = fh.read().splitlines()
    recs = [tuple(lines[i:i + 4]) for i in range(0, len(lines), 4)]
    bad = tmp_path / "bad.fq"
    bad.write_text("".join("\n".join(r) + "\n" for r in second(recs)))
    out = tmp_path / "out.tsv"
    res = run_obel("assemble", r1, bad, *germline_args(), "-o", out, "--quiet")
    err = res.stderr.decode().strip().splitlines()
    assert res.returncode == 1 and len(err) == 1 and fragment in err[0], err
    assert not out.exists()


def test_api_mates_out_of_step_and_bad_options(demo):
    with pytest.raises(InputError, match="mates out of step"):
        obel.assemble(["ACGT"] * 3, demo, mates=["ACGT"] * 2)
    with pytest.raises(ValueError, match="min_overlap"):
        obel.assemble([], demo, options=AssembleOptions(min_overlap=5))
    assert obel.assemble([], demo).clones == []


def test_recruited_reads_are_oriented_and_anchored(demo):
    t, junction = transcript(demo)
    js = t.index(junction)
    read = t[js - 40:js + len(junction) + 30]
    (got,) = recruit_records(demo, AssembleOptions(), [[(rc(read), None)]]).reads
    assert got.sequence == read and got.quality == ""
    assert got.sequence[got.junction_start:got.junction_end] == junction
    assert got.locus == "IGH" and got.j_gene == "IGHJ4"
    built, shared = assemble_recruited([got])
    assert [b.sequence for b in built] == [read] and shared == 0


# ------------------------------------------------------------------ report

@pytest.mark.parametrize("sizes, shannon, simpson, clonality", [
    ([5], 0.0, 1.0, 1.0),
    ([2, 2, 2, 2], 1.3862944, 0.25, 0.0),
    ([3, 1, 0], 0.5623351, 0.625, 0.1887219),
    ([], 0.0, 0.0, 0.0),
])
def test_diversity(sizes, shannon, simpson, clonality):
    from obel.report import diversity

    d = diversity(sizes)
    assert (d["shannon"], d["simpson"], d["clonality"]) == pytest.approx((shannon, simpson, clonality))


def test_report_takes_a_clone_table(tmp_path):
    table = tmp_path / "clones.tsv"
    rows = [("clone2", 3, "CARW"), ("clone1", 9, "CTTW"), ("clone3", 1, "CAAW")]   # not sorted
    table.write_text("clone_id\tclone_count\tjunction_aa\n"
                     + "".join(f"{c}\t{n}\t{aa}\n" for c, n, aa in rows))
    page = tmp_path / "page.html"
    res = run_obel("report", table, "-o", page)
    assert res.returncode == 0, res.stderr.decode()
    text = page.read_text()
    assert text.index("CTTW") < text.index("CARW") < text.index("CAAW")
    assert "clonality" in text and "<svg" in text
    mixed = run_obel("report", table, DEMO / "truth.tsv", "-o", tmp_path / "x.html")
    assert mixed.returncode == 1 and b"not both" in mixed.stderr
