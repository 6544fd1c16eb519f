"""The table's conventions in one place: one `ReadAlignment` to one AIRR row.

Every field a row carries is decided here, from the alignments that
`annotate` found: calls, the alignment strings, CIGARs and coordinates,
the junction and its translation, and the flags. Reads and contigs share
it, so a contig's row follows the same conventions as a read's.
"""

from __future__ import annotations

from typing import Any, Sequence

from . import _markup
from .alignment import ReadAlignment, SegmentAlignment
from .germline import Germline

# Every required field of the AIRR rearrangement schema, then the optional
# ones obel fills, in the order the table's columns take.
FIELDS: tuple[str, ...] = (
    "sequence_id", "sequence", "rev_comp", "productive",
    "v_call", "d_call", "j_call",
    "sequence_alignment", "germline_alignment",
    "junction", "junction_aa",
    "v_cigar", "d_cigar", "j_cigar",
    "locus", "stop_codon", "vj_in_frame", "c_call",
    "v_score", "v_identity", "v_sequence_start", "v_sequence_end",
    "v_germline_start", "v_germline_end",
    "d_score", "d_identity", "d_sequence_start", "d_sequence_end",
    "d_germline_start", "d_germline_end",
    "j_score", "j_identity", "j_sequence_start", "j_sequence_end",
    "j_germline_start", "j_germline_end",
    "c_score", "c_identity", "c_cigar", "c_sequence_start", "c_sequence_end",
    "c_germline_start", "c_germline_end",
    "junction_length", "np1", "np1_length", "np2", "np2_length",
)
BOOL_FIELDS = ("rev_comp", "productive", "stop_codon", "vj_in_frame")


def header_line() -> str:
    return "\t".join(FIELDS) + "\n"


def _segment_fields(row: dict[str, Any], segment: str, aln: SegmentAlignment, qlen: int, glen: int) -> None:
    """The CIGAR, score, identity and coordinates of one segment's alignment.

    Each segment is cut from its own alignment, given to segment_cigars as
    a lone "V" whose germline starts at position 1, so that skipped germline
    bases at its start come out as N.
    """
    cigar = _markup.segment_cigars(aln.qaln, aln.taln, aln.q1, aln.t1, qlen, glen, 0, 0)
    row[f"{segment}_cigar"] = cigar.get("v_cigar", "")
    row[f"{segment}_score"] = aln.score
    row[f"{segment}_identity"] = _markup.aln_identity(aln.qaln, aln.taln, aln.t1, aln.t1, aln.t2)
    row[f"{segment}_sequence_start"] = aln.q1
    row[f"{segment}_sequence_end"] = aln.q2
    row[f"{segment}_germline_start"] = aln.t1
    row[f"{segment}_germline_end"] = aln.t2


def rearrangement_row(ra: ReadAlignment, germline: Germline) -> dict[str, Any]:
    """The AIRR rearrangement fields of one read (Python values; booleans
    as bool, absent values as "" or None)."""
    read = ra.oriented
    L = len(read)
    v = ra.v[0] if ra.v else None
    j = ra.j[0] if ra.j else None
    row: dict[str, Any] = {
        "sequence_id": ra.name,
        "sequence": ra.sequence,
        "rev_comp": ra.rev_comp,
        "productive": False,
        "v_call": ",".join(germline.v[a.allele].name for a in ra.v),
        "d_call": "",
        "j_call": ",".join(germline.j[a.allele].name for a in ra.j),
        "locus": "",
    }
    seq_parts: list[str] = []
    germ_parts: list[str] = []
    if v is not None:
        va = germline.v[v.allele]
        _segment_fields(row, "v", v, L, len(va.sequence))
        row["locus"] = va.locus
        seq_parts.append(v.qaln)
        germ_parts.append(v.taln)
    if j is not None:
        ja = germline.j[j.allele]
        _segment_fields(row, "j", j, L, len(ja.sequence))
        row["locus"] = row["locus"] or ja.locus

    if v is not None and j is not None:
        interior = read[v.q2:j.q1 - 1]
        interior_germ = "N" * len(interior)
        np1, np2 = interior, ""
        if ra.d:
            d = ra.d[0]
            da = germline.d[d.allele]
            row["d_call"] = ",".join(germline.d[a.allele].name for a in ra.d)
            _segment_fields(row, "d", d, L, len(da.sequence))
            i0, i1 = d.q1 - v.q2 - 1, d.q2 - v.q2 - 1
            np1, np2 = interior[:i0], interior[i1 + 1:]
            interior_germ = "N" * i0 + d.taln + "N" * (len(interior) - i1 - 1)
        row.update(np1=np1, np1_length=len(np1), np2=np2 if germline.d else None,
                   np2_length=len(np2) if germline.d else None)
        seq_parts.append(interior)
        germ_parts.append(interior_germ)
        _junction(row, ra, v, j, germline.v[v.allele].frame)
    if j is not None:
        seq_parts.append(j.qaln)
        germ_parts.append(j.taln)
    row["sequence_alignment"] = "".join(seq_parts)
    row["germline_alignment"] = "".join(germ_parts)

    if ra.c:
        c = ra.c[0]
        row["c_call"] = ",".join(germline.c[a.allele].name for a in ra.c)
        _segment_fields(row, "c", c, L, len(germline.c[c.allele].sequence))
    return row


def _junction(row: dict[str, Any], ra: ReadAlignment, v: SegmentAlignment, j: SegmentAlignment,
              v_allele_frame: int) -> None:
    """junction, junction_aa, vj_in_frame, stop_codon and productive."""
    read = ra.oriented
    # The V's reading frame on the read, from its alignment start.
    v_frame = (v.q1 - 1 - (v.t1 - 1 - v_allele_frame)) % 3
    start, end = ra.junction_start, ra.junction_end
    if start > 0 and end > 0:
        junction = read[start - 1:end]
        in_frame = len(junction) % 3 == 0
        row["junction"] = junction
        row["junction_length"] = len(junction)
        row["junction_aa"] = _markup.translate(junction) if in_frame else None
        row["vj_in_frame"] = in_frame
        v_frame = (start - 1) % 3
    else:
        row["junction"] = ""
        row["junction_aa"] = ""
        in_frame = False
    stretch = read[v.q1 - 1:j.q2]
    stop = "*" in _markup.translate(stretch, (v_frame - (v.q1 - 1)) % 3)
    row["stop_codon"] = stop
    row["productive"] = bool(row["junction"]) and in_frame and not stop


def format_table_rows(rows: list[dict[str, Any]], columns: Sequence[str] = FIELDS) -> str:
    """TSV text (no header) of rows, booleans written T/F in place; `columns`
    may add fields after FIELDS (a contig's counts)."""
    for row in rows:
        for key in BOOL_FIELDS:
            value = row.get(key)
            if value is not None:
                row[key] = "T" if value else "F"
    return _markup.format_rows(rows, list(columns))
