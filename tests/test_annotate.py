"""obel annotate: germline loading, calls, junctions, the command and its failures."""

import csv
import gzip
import os
import pickle
import signal
import subprocess
import sys
import time
from pathlib import Path

import airr
import pytest

import obel
from obel import AnnotateOptions, Germline, GermlineError, InputError
from obel import _markup
from obel.annotate import FIELDS
from obel.germline import read_alleles

from child_signals import terminal_defaults

DEMO = Path(__file__).resolve().parent.parent / "examples" / "demo"
GERMLINE_ARGS = ["--v", str(DEMO / "IGHV.fasta"), "--d", str(DEMO / "IGHD.fasta"),
                 "--j", str(DEMO / "IGHJ.fasta")]


@pytest.fixture(scope="module")
def demo():
    return Germline.from_files(DEMO / "IGHV.fasta", DEMO / "IGHJ.fasta", DEMO / "IGHD.fasta")


@pytest.fixture(scope="module")
def truth():
    with open(DEMO / "truth.tsv") as fh:
        return {r["sequence_id"]: r for r in csv.DictReader(fh, delimiter="\t")}


@pytest.fixture(scope="module")
def demo_reads():
    with gzip.open(DEMO / "reads.fastq.gz", "rt") as fh:
        lines = fh.read().splitlines()
    return [(lines[i][1:], lines[i + 1]) for i in range(0, len(lines), 4)]


def run_obel(*args, stdin=None, cwd=None):
    return subprocess.run([sys.executable, "-m", "obel", *map(str, args)], input=stdin,
                          capture_output=True, cwd=cwd)


def write_fasta(path, records):
    path.write_text("".join(f">{name}\n{seq}\n" for name, seq in records))
    return path


# ------------------------------------------------------------------ germline

def test_imgt_and_plain_fasta_load_the_same_alleles(tmp_path, demo):
    plain = write_fasta(tmp_path / "v.fa", [(a.name, a.sequence.lower()) for a in demo.v])
    gz = tmp_path / "v.fa.gz"
    gz.write_bytes(gzip.compress((DEMO / "IGHV.fasta").read_bytes()))
    imgt = read_alleles(DEMO / "IGHV.fasta", "V")
    for other in (read_alleles(plain, "V"), read_alleles(gz, "V")):
        assert [(a.name, a.sequence) for a in other] == [(a.name, a.sequence) for a in imgt]
    assert all("." not in a.sequence and a.sequence.isupper() for a in imgt)
    # Gapped IMGT input places the cysteine by position, ungapped input by
    # its codon; on these alleles both must land on the same TGT.
    assert [a.anchor for a in read_alleles(plain, "V")] == [a.anchor for a in imgt]
    assert {a.sequence[a.anchor:a.anchor + 3] for a in imgt} == {"TGT"}


@pytest.mark.parametrize("text, fragment", [
    (">A*01\nACGT\n>A*01\nACGA\n", "record 2 ('A*01'): duplicate allele name 'A*01' (also record 1)"),
    (">A*01\nACGT\n>B*01\n\n>C*01\nAC\n", "record 2 ('B*01'): empty sequence"),
    (">A*01\nACGT\n>B*01\nAC.GT\n>C*01\nACG1T\n", "record 3 ('C*01'): '1' at position 4 is not a nucleotide letter"),
    (">X1|\nACGT\n", "record 1 ('X1|'): no allele name"),
    ("ACGT\n", "record 1: Error in FASTA file at line 1"),
    ("", "no FASTA records"),
])
def test_bad_germline_files_name_file_and_record(tmp_path, text, fragment):
    path = tmp_path / "bad.fasta"
    path.write_text(text)
    with pytest.raises(GermlineError) as info:
        Germline.from_files(path, DEMO / "IGHJ.fasta")
    assert str(path) in str(info.value)
    assert fragment in str(info.value)


def test_missing_germline_file_and_cross_file_duplicates(tmp_path):
    with pytest.raises(GermlineError, match="No such file"):
        Germline.from_files(tmp_path / "nope.fa", DEMO / "IGHJ.fasta")
    with pytest.raises(GermlineError, match="given twice"):
        Germline.from_files(DEMO / "IGHJ.fasta", DEMO / "IGHJ.fasta")


def test_germline_pickles_as_names_and_sequences_and_indexes_once(demo):
    blob = pickle.dumps(demo)
    assert len(blob) < 3 * sum(len(a.sequence) for a in demo.v + demo.d + demo.j) + 8000
    back = pickle.loads(blob)
    assert back.v == demo.v and back.digest == demo.digest
    assert back.indexes() is demo.indexes()          # one build per process
    assert "Prefilter" not in str(blob) and "SegmentMapper" not in str(blob)


# ------------------------------------------------------------------ calls and junctions

def _allele(g, name):
    return next(a for a in g.v + g.d + g.j if a.name == name)


def _rearrange(g, v, d, j, n1, n2, v_trim=0, j_trim=0, v_from=150):
    va, da, ja = _allele(g, v), _allele(g, d), _allele(g, j)
    v_part = va.sequence[v_from:len(va.sequence) - v_trim]
    seq = v_part + n1 + da.sequence + n2 + ja.sequence[j_trim:]
    start = va.anchor - v_from
    end = len(v_part) + len(n1) + len(da.sequence) + len(n2) + ja.anchor - j_trim + 3
    return seq, seq[start:end]


@pytest.mark.parametrize("n1, n2, in_frame, stop", [
    ("GGT", "CCA", None, False),         # in frame whatever the D length: decided below
    ("GG", "C", None, False),
    ("TAG", "", None, True),              # a stop in N1 only matters in frame
    ("A", "", None, False),
])
@pytest.mark.parametrize("flip", [False, True])
def test_junction_from_cysteine_to_tryptophan(demo, n1, n2, in_frame, stop, flip):
    seq, junction = _rearrange(demo, "IGHV3-1*01", "IGHD2-1*01", "IGHJ4*01", n1, n2, v_trim=2, j_trim=3)
    in_frame = len(junction) % 3 == 0
    read = _markup.reverse_complement(seq) if flip else seq
    (row,) = obel.annotate([("r", read)], demo)
    assert row["rev_comp"] is flip
    assert row["v_call"].split(",")[0].startswith("IGHV3-1*")
    assert row["j_call"] == "IGHJ4*01"
    assert row["junction"] == junction and row["junction_length"] == len(junction)
    assert row["junction"].startswith("TGT") and row["junction"].endswith("TGG")
    assert row["vj_in_frame"] is in_frame
    coding_stop = in_frame and "*" in _markup.translate(junction)
    assert row["stop_codon"] is (coding_stop or (not in_frame and row["stop_codon"]))
    assert row["productive"] is (in_frame and not row["stop_codon"])
    # Out of frame too: the codons from the cysteine on.
    assert row["junction_aa"] == _markup.translate(junction)
    assert row["junction_aa_length"] == len(junction) // 3
    if in_frame:
        assert row["junction_aa"][0] == "C" and row["junction_aa"][-1] == "W"


def test_allele_ties_are_broken_by_identity_then_listed(demo):
    a1, a2 = _allele(demo, "IGHV5-2*01"), _allele(demo, "IGHV5-2*02")
    diffs = [i for i, (x, y) in enumerate(zip(a1.sequence, a2.sequence)) if x != y]
    assert diffs
    j = _allele(demo, "IGHJ1*01").sequence
    # Holding a position where the alleles differ: only the matching one.
    first = min(diffs)
    read = a1.sequence[first - 5:] + "GATC" + j
    (row,) = obel.annotate([("r", read)], demo)
    assert row["v_call"] == "IGHV5-2*01"
    # Starting past every difference: both alleles, in set order.
    read = a2.sequence[max(diffs) + 1:] + "GATC" + j
    (row,) = obel.annotate([("r", read)], demo, options=AnnotateOptions(min_v_score=20))
    assert row["v_call"] == "IGHV5-2*01,IGHV5-2*02"


def test_indel_reads_are_aligned_with_gaps(demo):
    v = _allele(demo, "IGHV2-1*01").sequence
    read = v[100:160] + v[163:] + "GGGACC" + _allele(demo, "IGHJ2*01").sequence   # 3-nt deletion
    (row,) = obel.annotate([("r", read)], demo)
    assert row["v_call"].startswith("IGHV2-1*01")
    assert row["v_cigar"].startswith("100N60M3D")
    # The demo's V set is IMGT-gapped: V germline numbering is gapped, from 1.
    assert (row["v_sequence_start"], row["v_germline_start"]) == (1, 1)
    assert "---" in row["sequence_alignment"]
    # The three deleted germline bases are covered but not matched.
    assert row["v_identity"] == pytest.approx(1 - 3 / (len(v) - 100))


def test_demo_calls_match_the_truth(demo, demo_reads, truth):
    rows = {r["sequence_id"]: r for r in obel.annotate(demo_reads, demo)}
    receptor = [t for t in truth.values() if int(t["v_bases"]) >= 50]
    v_ok = sum(t["v_call"] in rows.get(t["sequence_id"], {}).get("v_call", "").split(",")
               for t in receptor)
    assert v_ok >= 0.95 * len(receptor)
    spanning = [t for t in truth.values() if t["junction"]]
    exact = sum(rows.get(t["sequence_id"], {}).get("junction") == t["junction"] for t in spanning)
    assert exact >= 0.95 * len(spanning)
    assert not any(name.startswith("background") for name in rows)


def test_output_never_depends_on_threads_or_chunk_size(tmp_path):
    outputs = []
    for extra in (["--threads", "1"], ["--threads", "2", "--chunk-bytes", "40000"], ["--chunk-bytes", "16"]):
        out = tmp_path / f"out{len(outputs)}.tsv"
        res = run_obel("annotate", *GERMLINE_ARGS, "-o", out, "--quiet", *extra, DEMO / "reads.fastq.gz")
        assert res.returncode == 0, res.stderr.decode()
        outputs.append(out.read_bytes())
    assert outputs[0] == outputs[1] == outputs[2]


# ------------------------------------------------------------------ the command and the table

@pytest.fixture(scope="module")
def reads_in_every_format(tmp_path_factory, demo_reads):
    d = tmp_path_factory.mktemp("reads")
    some = demo_reads[:400]
    fq = "".join(f"@{n}\n{s}\n+\n{'I' * len(s)}\n" for n, s in some)
    fa = "".join(f">{n}\n{s[:70]}\n{s[70:]}\n" for n, s in some)       # wrapped FASTA
    paths = {"fastq": d / "r.fastq", "fasta": d / "r.fa", "fastq.gz": d / "r.fq.gz",
             "fasta.gz": d / "r.fasta.gz"}
    paths["fastq"].write_text(fq)
    paths["fasta"].write_text(fa)
    paths["fastq.gz"].write_bytes(gzip.compress(fq.encode()))
    paths["fasta.gz"].write_bytes(gzip.compress(fa.encode()))
    return paths


def test_every_read_format_gives_the_same_valid_table(tmp_path, reads_in_every_format):
    tables = []
    for kind, path in reads_in_every_format.items():
        out = tmp_path / f"{kind}.tsv"
        res = run_obel("annotate", *GERMLINE_ARGS, "-o", out, path)
        assert res.returncode == 0, res.stderr.decode()
        tables.append(out.read_bytes())
    stdin = run_obel("annotate", *GERMLINE_ARGS, "-o", "-", "-",
                     stdin=reads_in_every_format["fastq.gz"].read_bytes())
    assert stdin.returncode == 0
    assert all(t == tables[0] for t in tables[1:] + [stdin.stdout])
    out = tmp_path / "fastq.tsv"
    assert airr.validate_rearrangement(str(out))
    rows = list(airr.read_rearrangement(str(out)))
    frame = airr.load_rearrangement(str(out))
    assert len(rows) == len(frame) > 150
    header = out.read_text().split("\n", 1)[0].split("\t")
    assert header == list(FIELDS)
    for row in rows:
        assert row["v_call"] and row["j_call"] and row["locus"] == "IGH"
        assert isinstance(row["productive"], bool)
    summary = stdin.stderr.decode()
    assert "reads in:" in summary and "400" in summary and "productive" in summary


def test_all_writes_every_input_read_in_order_and_both_readers_load_it(tmp_path, demo, demo_reads):
    out = tmp_path / "all.tsv"
    # Every demo read has a V and a J: one more holds a V alone.
    v_only = _allele(demo, "IGHV3-1*01").sequence[100:250]
    reads = tmp_path / "reads.fastq"
    with gzip.open(DEMO / "reads.fastq.gz", "rb") as fh:
        reads.write_bytes(fh.read() + f"@v_only\n{v_only}\n+\n{'I' * len(v_only)}\n".encode())
    res = run_obel("annotate", *GERMLINE_ARGS, "--all", "-o", out, reads)
    assert res.returncode == 0
    rows = list(airr.read_rearrangement(str(out)))
    assert [r["sequence_id"] for r in rows] == [n.split()[0] for n, _ in demo_reads] + ["v_only"]
    assert any(not r["v_call"] and not r["j_call"] for r in rows)
    assert rows[-1]["v_call"] and not rows[-1]["j_call"]
    frame = airr.load_rearrangement(str(out))
    assert frame is not None and len(frame) == len(rows)
    for column in ("productive", "stop_codon", "vj_in_frame", "v_frameshift", "complete_vdj"):
        assert frame[column].notna().all(), column
    assert airr.validate_rearrangement(str(out))


@pytest.mark.parametrize("content, fragment", [
    (b"@r1\nACGT\n+\nIIII\n@r2\nACGT\n+\nIII\n", "record 2"),
    (b"@r1\nACGT\n+\nIIII\n@r2\nACGT\n", "record 2"),
    (b"not a read file\n", "not a FASTA or FASTQ file"),
    (gzip.compress(b"@r1\nACGT\n+\nIIII\n")[:-9], "record"),
])
def test_bad_reads_exit_non_zero_with_one_line_and_no_table(tmp_path, content, fragment):
    reads = tmp_path / "reads"          # no extension: the format is told by content
    reads.write_bytes(content)
    out = tmp_path / "out.tsv"
    res = run_obel("annotate", *GERMLINE_ARGS, "-o", out, reads)
    assert res.returncode == 1
    lines = res.stderr.decode().strip().splitlines()
    assert len(lines) == 1, lines
    assert str(reads) in lines[0] and fragment in lines[0]
    assert not out.exists()
    assert os.listdir(tmp_path) == ["reads"]        # no temporary file left either


@pytest.mark.parametrize("args, fragment", [
    (["--threads", "0"], "--threads"),
    (["--threads", "two"], "--threads"),
    (["--chunk-bytes", "-5"], "--chunk-bytes"),
    (["--min-v-score", "-1"], "--min-v-score"),
    (["--max-tied", "0"], "--max-tied"),
    (["--min-d-score", "x"], "--min-d-score"),
])
def test_bad_arguments_name_the_argument(tmp_path, args, fragment):
    res = run_obel("annotate", *GERMLINE_ARGS, "-o", tmp_path / "o.tsv", *args, DEMO / "reads.fastq.gz")
    assert res.returncode == 2
    assert fragment in res.stderr.decode()
    assert len(res.stderr) < 2000


@pytest.mark.parametrize("args, check", [
    # A V threshold above any 150-nt read's score leaves no row.
    (["--min-v-score", "400"], lambda rows: not rows),
    # D placement off: calls without D, np2 empty.
    (["--min-d-score", "1000"], lambda rows: rows and all(not r["d_call"] and r["np2_length"] is None for r in rows)),
    # One hit kept per segment: no tie lists (the default run has some).
    (["--max-tied", "1"], lambda rows: rows and all("," not in r["v_call"] for r in rows)),
    # Weak J hits are still followed along their diagonals; the placement
    # after the V (reads the mapper gave no J seed) is what the floor stops.
    (["--min-j-score", "400", "--min-j-rescue-score", "400"], lambda rows: 0 < len(rows) < 950),
])
def test_thresholds_reach_the_run(tmp_path, reads_in_every_format, args, check):
    out = tmp_path / "o.tsv"
    res = run_obel("annotate", *GERMLINE_ARGS, "-o", out, *args, reads_in_every_format["fasta"])
    assert res.returncode == 0, res.stderr.decode()
    assert check(list(airr.read_rearrangement(str(out))))


def test_missing_files_exit_with_one_line(tmp_path):
    res = run_obel("annotate", *GERMLINE_ARGS, "-o", tmp_path / "o.tsv", tmp_path / "none.fq")
    assert res.returncode == 1 and "none.fq" in res.stderr.decode()
    res = run_obel("annotate", "--v", tmp_path / "v.fa", "--j", DEMO / "IGHJ.fasta",
                   "-o", tmp_path / "o.tsv", DEMO / "reads.fastq.gz")
    assert res.returncode == 1 and "v.fa" in res.stderr.decode()
    assert len(res.stderr.decode().strip().splitlines()) == 1
    assert not (tmp_path / "o.tsv").exists()


@pytest.mark.parametrize("call, error", [
    (lambda g: list(obel.annotate(["ACGT"], "germline")), TypeError),
    (lambda g: list(obel.annotate(["ACGT"], g, threads=0)), ValueError),
    (lambda g: list(obel.annotate(["ACGT"], g, threads="2")), TypeError),
    (lambda g: list(obel.annotate([("r", 5)], g)), TypeError),
    (lambda g: list(obel.annotate(["ACGT"], g, options=AnnotateOptions(max_tied=0))), ValueError),
    (lambda g: list(obel.annotate(["ACGT"], g, options=AnnotateOptions(min_v_score=2**40))), ValueError),
])
def test_api_checks_arguments_before_the_core(demo, call, error):
    with pytest.raises(error) as info:
        call(demo)
    assert len(str(info.value)) < 300


def test_api_accepts_strings_pairs_and_records(demo, demo_reads):
    import dnaio

    name, seq = next((n, s) for n, s in demo_reads if n.startswith("receptor"))
    rows = [list(obel.annotate([x], demo)) for x in
            (seq, (name, seq), dnaio.SequenceRecord(name, seq, "I" * len(seq)))]
    assert rows[1] == rows[2]
    assert rows[0][0]["sequence_id"] == "1"
    assert {k: v for k, v in rows[0][0].items() if k != "sequence_id"} == \
           {k: v for k, v in rows[1][0].items() if k != "sequence_id"}


def test_ctrl_c_stops_the_run_and_leaves_no_table(tmp_path, demo_reads):
    out = tmp_path / "out.tsv"
    proc = subprocess.Popen([sys.executable, "-m", "obel", "annotate", *GERMLINE_ARGS, "-o", str(out),
                             "--chunk-bytes", "100000", "-"],
                            stdin=subprocess.PIPE, stderr=subprocess.PIPE, stdout=subprocess.DEVNULL,
                            preexec_fn=terminal_defaults)
    block = "".join(f"@{n}\n{s}\n+\n{'I' * len(s)}\n" for n, s in demo_reads).encode()
    proc.stdin.write(block)          # an endless input: the run only ends on Ctrl-C
    proc.stdin.flush()
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and not list(tmp_path.iterdir()):
        proc.stdin.write(block)
        proc.stdin.flush()
    proc.send_signal(signal.SIGINT)
    try:
        proc.stdin.close()
    except BrokenPipeError:
        pass
    err = proc.stderr.read().decode()
    assert proc.wait(timeout=30) == 130, err
    assert "interrupted" in err and "Traceback" not in err
    assert not out.exists() and list(tmp_path.iterdir()) == []
