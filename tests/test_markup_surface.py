"""The _markup module surface: attributes, the fifteen functions in order with
their argument names, defaults and docstrings, and argument conversion."""

import re

import pytest

from obel import _markup

# name -> (argument names in order, {argument: rendered default}, docstring)
FUNCTIONS = {
    "format_rows": (
        ["records", "columns"], {},
        "Format AIRR records as TSV rows (one trailing newline per row). A None value and a missing key "
        "both render as an empty field.",
    ),
    "common_prefix": (["a", "b"], {}, "Length of the common prefix of two strings."),
    "common_suffix": (["a", "b"], {}, "Length of the common suffix of two strings."),
    "within_mismatches": (
        ["a", "b", "max_mm"], {},
        "Do a and b agree over their common length with at most max_mm mismatches? Stops at max_mm + 1, "
        "which is the point: the assembler's overlap test decides nearly every candidate in the first few "
        "bases and used to count all of them.",
    ),
    "count_mismatches": (
        ["a", "a_off", "b", "b_off", "n", "max_mm"], {},
        "Mismatches between a[a_off, a_off+n) and b[b_off, b_off+n), stopping at max_mm + 1. Returns the "
        "TRUE count when it does not exceed max_mm -- the coverage assignment breaks equal-overlap ties on it.",
    ),
    "project_region": (
        ["qaln", "taln", "ref_aln_offset", "qry_aln_offset", "ref_start", "ref_end"], {},
        "Project a single 0-based inclusive reference interval onto 0-based inclusive query coordinates. "
        "Returns (-1,-1) if no overlap.",
    ),
    "transfer_regions": (
        ["qaln", "taln", "q_start", "t_start", "region_starts", "region_ends"], {},
        "Project multiple 1-based closed reference (target) intervals onto 1-based closed query coordinates "
        "in a single alignment walk. Returns one (q_start, q_end) per region; (-1,-1) where uncovered.",
    ),
    "translate": (
        ["nt", "frame"], {"frame": "0"},
        "Translate a nucleotide string from `frame` (0/1/2). Non-ACGT codons -> 'X', stops -> '*', "
        "trailing partial codon dropped.",
    ),
    "detect_coding_frame": (["nt"], {}, "Return the reading frame (0/1/2) with the fewest stop codons."),
    "reverse_complement": (["nt"], {}, "Reverse-complement a nucleotide string (non-ACGT -> 'N')."),
    "back_translate": (
        ["aa", "unknown"], {"unknown": "'NNN'"},
        "Mock back-translation using the most-frequent human (Kazusa) codon per amino acid; unknown "
        "residues -> `unknown` (default 'NNN').",
    ),
    "segment_cigars": (
        ["qaln", "taln", "qstart", "tstart", "qlen", "t_vend", "t_jstart", "t_vjend"], {},
        "Per-segment AIRR CIGARs {v_cigar, j_cigar, c_cigar} for the segments with a body. Boundaries are "
        "1-based scaffold positions; 0 means the segment is absent.",
    ),
    "aln_identity": (
        ["qaln", "taln", "tstart", "t_lo", "t_hi"], {},
        "Fractional identity over germline positions in target range [t_lo, t_hi]; -1.0 when no germline "
        "position is covered.",
    ),
    "d_local_align": (
        ["interior", "d"], {},
        "Gapless local alignment (match=+1, mismatch=-1) of a short D germline against a query interior. "
        "Returns (score, i_start, i_end, d_start, d_end) with 0-based inclusive offsets of the best segment "
        "in `interior` and in the D germline; (0,-1,-1,-1,-1) if none.",
    ),
    "merge_alignment": (
        ["qalns", "talns", "qstarts", "tstarts", "offsets", "contig"], {},
        "Stitch a contig's scaffold alignment from its reads' alignments (the alternative to re-aligning the "
        "contig). Per-read qaln/taln, 1-based read qstart and scaffold tstart, 0-based contig offset, plus the "
        "contig string. Returns (qaln, taln, qstart, qend, tstart, tend). First read wins a column; a coverage "
        "gap or out-of-range offset throws.",
    ),
}


def test_module_attributes():
    assert _markup.__version__ == "0.6.0"
    assert type(_markup.__version__) is str
    assert re.fullmatch(r"obel markup-transfer hot path \([^()/]+/[^()/]+\)", _markup.__doc__)


def test_functions_registered_in_order():
    public = [name for name in vars(_markup) if not name.startswith("_")]
    assert public == list(FUNCTIONS)


@pytest.mark.parametrize("name", list(FUNCTIONS))
def test_signature_and_docstring(name):
    args, defaults, doc = FUNCTIONS[name]
    signature, body = getattr(_markup, name).__doc__.split("\n\n", 1)
    assert body.rstrip("\n") == doc
    assert "Overloaded" not in signature
    params = re.fullmatch(rf"{name}\((.*)\) -> .+", signature).group(1).split(", ")
    assert [p.split(":")[0] for p in params] == args
    assert {p.split(":")[0]: p.split(" = ")[1] for p in params if " = " in p} == defaults


def test_defaults_and_keywords():
    assert _markup.translate(nt="AATGC") == _markup.translate("AATGC", 0) == "N"
    assert _markup.back_translate("Z") == "NNN"
    assert _markup.back_translate(unknown="?", aa="ZA") == "?GCC"
    pos = _markup.count_mismatches("xxACGTAC", 2, "yACGAAC", 1, 6, 9)
    kw = _markup.count_mismatches(max_mm=9, n=6, b_off=1, b="yACGAAC", a_off=2, a="xxACGTAC")
    assert pos == kw == 1
    assert _markup.within_mismatches(max_mm=0, b="AC", a="ACG") is True


@pytest.mark.parametrize("value", [b"ACG", bytearray(b"ACG"), "ACG", type("S", (str,), {})("ACG"),
                                   type("B", (bytes,), {})(b"ACG")])
def test_string_kinds_accepted(value):
    assert _markup.reverse_complement(value) == "CGT"
    assert _markup.common_prefix(value, "ACGT") == 3


class Index:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


def test_integer_range_edges_accepted():
    assert _markup.translate("ATG", Index(0)) == "M"
    assert _markup.translate("ATG", -(2**31)) == "M"
    assert _markup.translate("ATG", 2**31 - 1) == ""
    assert _markup.within_mismatches("A", "C", 2**64 - 1) is True
    assert _markup.count_mismatches("A", 2**64 - 1, "A", 0, 2**64 - 1, 3) == 4


def gen():
    yield {"a": 1}


class DictRecords(dict):
    pass


@pytest.mark.parametrize(
    "call",
    [
        lambda: _markup.common_prefix(None, "A"),
        lambda: _markup.common_suffix("A", "AC\ud800"),                 # lone surrogate
        lambda: _markup.reverse_complement(memoryview(b"ACG")),
        lambda: _markup.reverse_complement(["A"]),
        lambda: _markup.back_translate("MA", None),
        lambda: _markup.translate("ATG", 1.0),                          # float for int32
        lambda: _markup.translate("ATG", 2**31),
        lambda: _markup.translate("ATG", -(2**31) - 1),
        lambda: _markup.translate("ATG", None),
        lambda: _markup.within_mismatches("A", "A", -1),                # negative uint64
        lambda: _markup.count_mismatches("A", -1, "A", 0, 1, 0),
        lambda: _markup.count_mismatches("A", 0, "A", 0, 2**64, 0),
        lambda: _markup.count_mismatches("A", 0, "A", 0, 1, 2**31),
        lambda: _markup.count_mismatches("A", 0, "A", 0, 1.0, 0),
        lambda: _markup.format_rows({"a": 1}, ["a"]),                   # dict is not a sequence
        lambda: _markup.format_rows(DictRecords(), ["a"]),
        lambda: _markup.format_rows(gen(), ["a"]),
        lambda: _markup.format_rows([{}], {"a"}),
        lambda: _markup.format_rows(None, []),
        lambda: _markup.translate(),                                    # missing argument
        lambda: _markup.detect_coding_frame("ATG", 0),                  # surplus argument
        lambda: _markup.translate(nt="ATG", fram=1),                    # unknown keyword
    ],
)
def test_conversion_errors(call):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call()


def test_sequence_object_kind_takes_any_sequence():
    # range, tuple and str pass the sequence check and are read unconverted.
    assert _markup.format_rows(range(2), (0,)) == "\n\n"
    assert _markup.format_rows(("ab",), "ba") == "\t\n"
    assert _markup.format_rows(["ab"], range(2)) == "a\tb\n"


def test_invalid_utf8_result_raises():
    with pytest.raises(UnicodeDecodeError):
        _markup.back_translate("X", b"\xff")
    # Only `unknown` is ever copied into a result; an input byte never is.
    assert _markup.back_translate(b"\xffM") == "NNNATG"
    assert _markup.reverse_complement(bytearray(b"\xffA")) == "TN"
