"""What our kernels produce, read back or recomputed by established libraries."""

import math
import random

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
