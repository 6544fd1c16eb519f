"""What our kernels produce, read back or recomputed by established libraries."""

import csv
import math
import os
import random
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from obel import _markup

airr = pytest.importorskip("airr")
Seq = pytest.importorskip("Bio.Seq").Seq


def test_airr_reader_reads_format_rows_back(tmp_path):
    fields = ["sequence_id", "sequence", "rev_comp", "productive", "v_call", "d_call", "j_call",
              "sequence_alignment", "germline_alignment", "junction", "junction_aa",
              "v_cigar", "d_cigar", "j_cigar", "v_identity", "v_sequence_start", "v_sequence_end",
              "duplicate_count"]
    records = [
        {"sequence_id": "r1", "sequence": "ACGTACGTTT", "rev_comp": False, "productive": True,
         "v_call": "IGHV1-2*02", "d_call": None, "j_call": "IGHJ4*02", "sequence_alignment": "ACGT-ACG",
         "germline_alignment": "ACGTTACG", "junction": "TGTGCG", "junction_aa": "CA",
         "v_cigar": "4M1D3M3S", "d_cigar": "", "j_cigar": "7S3M", "v_identity": 0.875,
         "v_sequence_start": 1, "v_sequence_end": 7, "duplicate_count": 12},
        {"sequence_id": "r2 ü", "sequence": "GGG", "rev_comp": True, "productive": False,
         "v_call": "IGHV3-23*01,IGHV3-23D*01", "j_call": "IGHJ6*01", "v_identity": 1e-05,
         "v_sequence_start": 2, "v_sequence_end": 3, "duplicate_count": 10**6},
    ]
    path = tmp_path / "rows.tsv"
    path.write_text("\t".join(fields) + "\n" + _markup.format_rows(records, fields), encoding="utf-8")
    # base=0: the file's coordinates come back as written, not shifted to 0-based.
    with open(path, encoding="utf-8") as fh:
        got = list(airr.io.RearrangementReader(fh, base=0, validate=True))
    assert len(got) == 2
    for rec, row in zip(records, got):
        for f in fields:
            want = rec.get(f)
            have = row.get(f)
            if want is None or want == "":
                assert have in (None, ""), f
            elif isinstance(want, float):
                assert math.isclose(have, want), f
            else:
                assert have == want, f


@pytest.mark.parametrize("seed", range(4))
def test_translate_and_reverse_complement_agree_with_biopython(seed):
    rng = random.Random(seed)
    for n in [0, 1, 2, 3, 4, 5, 30, 31, 32, 301]:
        s = "".join(rng.choice("ACGT") for _ in range(n))
        assert _markup.reverse_complement(s) == str(Seq(s).reverse_complement())
        for frame in range(3):
            whole = s[frame:frame + 3 * ((len(s) - frame) // 3)] if len(s) > frame else ""
            assert _markup.translate(s, frame) == str(Seq(whole).translate()), (s, frame)


# ------------------------------------------------------------------ Change-O on obel's table

DEMO = Path(__file__).resolve().parent.parent / "examples" / "demo"
DEMO_GERMLINE = [DEMO / "IGHV.fasta", DEMO / "IGHD.fasta", DEMO / "IGHJ.fasta"]


def _changeo(script):
    found = shutil.which(script, path=os.path.dirname(sys.executable)) or shutil.which(script)
    if found is None:
        pytest.skip(f"{script} (Change-O) is not installed")
    return [sys.executable, found]


def _read_tsv(path):
    with open(path, newline="") as fh:
        return list(csv.DictReader(fh, delimiter="\t"))


@pytest.fixture(scope="module")
def demo_table(tmp_path_factory):
    out = tmp_path_factory.mktemp("changeo") / "demo.tsv"
    res = subprocess.run([sys.executable, "-m", "obel", "annotate", "--v", DEMO_GERMLINE[0], "--d", DEMO_GERMLINE[1],
                          "--j", DEMO_GERMLINE[2], "-o", out, "--quiet", DEMO / "reads.fastq.gz"], capture_output=True)
    assert res.returncode == 0, res.stderr.decode()
    return out


def test_changeo_rebuilds_each_rows_germline_in_line_and_defines_clones(demo_table):
    work = demo_table.parent
    ours = {r["sequence_id"]: r for r in _read_tsv(demo_table)}
    res = subprocess.run([*_changeo("CreateGermlines.py"), "-d", demo_table, "-g", "full", "-r", *DEMO_GERMLINE,
                          "--outname", "cg", "--failed"], capture_output=True, cwd=work)
    assert res.returncode == 0, res.stderr.decode()
    assert not (work / "cg_germ-fail.tsv").exists()
    rebuilt = _read_tsv(work / "cg_germ-pass.tsv")
    assert len(rebuilt) == len(ours)
    for row in rebuilt:
        # Built from the calls and the germline coordinates alone, the
        # germline is the table's own, column for column.
        assert row["germline_alignment"] == ours[row["sequence_id"]]["germline_alignment"]
        seq, germ = row["sequence_alignment"], row["germline_alignment"]
        v_end = int(row["v_germline_end"])
        pairs = [(a, b) for a, b in zip(seq[:v_end], germ[:v_end]) if a in "ACGT" and b in "ACGT"]
        # In line, the V differs by its mutations only (shifted, by 3/4 of it).
        assert sum(a != b for a, b in pairs) <= 0.2 * len(pairs), row["sequence_id"]

    # Clustering takes seconds per hundred rows: a slice of the table shows it.
    lines = (work / "cg_germ-pass.tsv").read_text().splitlines(keepends=True)[:121]
    (work / "some.tsv").write_text("".join(lines))
    res = subprocess.run([*_changeo("DefineClones.py"), "-d", "some.tsv", "--act", "set", "--model", "ham",
                          "--norm", "len", "--dist", "0.16", "--outname", "dc", "--nproc", "1"],
                         capture_output=True, cwd=work)
    assert res.returncode == 0, res.stderr.decode()
    clones = _read_tsv(work / "dc_clone-pass.tsv")
    assert {r["sequence_id"] for r in clones} == {r["sequence_id"] for r in _read_tsv(work / "some.tsv")
                                                  if r["junction"]}
    by_junction = {}
    for r in clones:
        by_junction.setdefault((r["junction"], r["v_call"], r["j_call"]), set()).add(r["clone_id"])
    assert all(len(ids) == 1 for ids in by_junction.values())
