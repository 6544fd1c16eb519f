"""The table's conventions in one place: one `ReadAlignment` to one AIRR row.

Every field a row carries is decided here, from the alignments that
`annotate` found: calls, the alignment strings, CIGARs and coordinates,
IMGT gapping and regions, the junction, the translations and the flags.
Reads and contigs share it, so a contig's row follows the same conventions
as a read's.

Conventions (the README's "The table" section says them to users):

- `sequence` reads as the rearrangement does (V before J): the reverse
  complement of the input when `rev_comp` is T, and every `_start`/`_end`
  is on it.
- With an IMGT-gapped V set, `sequence_alignment` starts at IMGT position 1
  (`.` before the first read base), carries the germline's `.` gaps and no
  read insertions (deleted germline bases are `-`); `germline_alignment` is
  the germline the same columns hold, which is what germline rebuilders make
  from the calls and the `_germline_start`/`_end` (V in gapped numbering
  from 1, D and J ungapped), so both line up column for column.
- With an ungapped V set, the alignment starts at the first V base and keeps
  read insertions as `-` in `germline_alignment`; V coordinates are ungapped.
"""

from __future__ import annotations

import re
from functools import lru_cache
from typing import Any, Optional

from . import _markup
from .alignment import ReadAlignment, SegmentAlignment
from .germline import Allele, Germline

# IMGT's unique numbering of the V domain (gapped, 1-based, closed): the
# framework and CDR boundaries every IMGT-gapped V shares.
IMGT_V_REGIONS: tuple[tuple[str, int, int], ...] = (
    ("fwr1", 1, 78), ("cdr1", 79, 114), ("fwr2", 115, 165), ("cdr2", 166, 195), ("fwr3", 196, 312),
)
REGIONS = ("fwr1", "cdr1", "fwr2", "cdr2", "fwr3", "cdr3", "fwr4")


def _segment_columns(s: str) -> tuple[str, ...]:
    return (f"{s}_score", f"{s}_identity", f"{s}_sequence_start", f"{s}_sequence_end",
            f"{s}_germline_start", f"{s}_germline_end", f"{s}_alignment_start", f"{s}_alignment_end",
            f"{s}_sequence_alignment", f"{s}_sequence_alignment_aa",
            f"{s}_germline_alignment", f"{s}_germline_alignment_aa")


# Every required field of the AIRR rearrangement schema, then the optional
# ones obel fills, in the order the table's columns take.
FIELDS: tuple[str, ...] = (
    "sequence_id", "sequence", "rev_comp", "productive",
    "v_call", "d_call", "j_call",
    "sequence_alignment", "germline_alignment",
    "junction", "junction_aa",
    "v_cigar", "d_cigar", "j_cigar",
    "locus", "stop_codon", "vj_in_frame", "v_frameshift", "complete_vdj", "c_call",
    "sequence_aa", "sequence_alignment_aa", "germline_alignment_aa",
    *_segment_columns("v"), *_segment_columns("d"), *_segment_columns("j"),
    "c_score", "c_identity", "c_cigar", "c_sequence_start", "c_sequence_end",
    "c_germline_start", "c_germline_end",
    *(f"{r}{suffix}" for r in REGIONS for suffix in ("", "_aa")),
    *(f"{r}{suffix}" for r in REGIONS for suffix in ("_start", "_end")),
    "junction_length", "junction_aa_length", "np1", "np1_length", "np2", "np2_length",
)
# Written T or F on every row, also rows without calls: a reader that types
# the column as boolean cannot take an empty value.
BOOL_FIELDS = ("rev_comp", "productive", "stop_codon", "vj_in_frame", "v_frameshift", "complete_vdj")


def header_line() -> str:
    return "\t".join(FIELDS) + "\n"


# ------------------------------------------------------------------ helpers

_DOTS = re.compile(r"\.+")


def translate_aligned(nt: str, frame: int) -> str:
    """Codons of an alignment row from `frame`: `...` (an IMGT gap) is `.`,
    a codon with a gap or another non-ACGT letter is X."""
    aa = _markup.translate(nt, frame)
    if "..." not in nt:
        return aa
    pieces: list[str] = []
    last = 0
    start = nt.find("...")
    while start >= 0:
        run = _DOTS.match(nt, start)
        stop = run.end() if run else start + 3               # the end of this run of dots
        first = max((start - frame + 2) // 3, last)          # codons wholly inside the run
        end = min((stop - frame) // 3, len(aa))
        if first < end:
            pieces += (aa[last:first], "." * (end - first))
            last = end
        start = nt.find("...", stop)
    pieces.append(aa[last:])
    return "".join(pieces)


@lru_cache(maxsize=4096)
def _gap_runs(gapped: str) -> tuple[tuple[int, ...], tuple[int, ...]]:
    """(ungapped positions before which a gap run sits, the run lengths)."""
    before: list[int] = []
    lengths: list[int] = []
    n = 0
    for m in re.finditer(r"\.+|[^.]+", gapped):
        if m.group()[0] == ".":
            before.append(n)
            lengths.append(m.end() - m.start())
        else:
            n += m.end() - m.start()
    return tuple(before), tuple(lengths)


@lru_cache(maxsize=4096)
def _gapped_positions(gapped: str) -> tuple[int, ...]:
    return tuple(i for i, ch in enumerate(gapped) if ch != ".")


def gapped_index(gapped: str, pos: int) -> int:
    """0-based index in `gapped` of the ungapped base at 0-based `pos`."""
    return _gapped_positions(gapped)[pos]


def _insert_gaps(row: str, gapped: str, t0: int) -> str:
    """An alignment row covering germline bases t0, t0+1, ... (0-based, one
    column each) with the germline's `.` runs put back in place."""
    before, lengths = _gap_runs(gapped)
    parts: list[str] = []
    last = 0
    for b, n in zip(before, lengths):
        cut = b - t0
        if cut <= 0:
            continue
        if cut >= len(row):
            break
        parts += (row[last:cut], "." * n)
        last = cut
    parts.append(row[last:])
    return "".join(parts)


@lru_cache(maxsize=4096)
def _imgt_regions(gapped: str) -> tuple[tuple[int, int], ...]:
    """Ungapped 1-based (start, end) of each IMGT V region of an allele;
    (0, -1) where the allele holds none of it."""
    out = []
    n = 0
    ungapped_at = []                        # ungapped count before each gapped index
    for ch in gapped:
        ungapped_at.append(n)
        if ch != ".":
            n += 1
    ungapped_at.append(n)
    for _, lo, hi in IMGT_V_REGIONS:
        hi = min(hi, len(gapped))
        start = ungapped_at[min(lo - 1, len(gapped))] + 1
        end = ungapped_at[hi]
        out.append((start, end) if start <= end else (0, -1))
    return tuple(out)


def _trimmed(aln: SegmentAlignment) -> tuple[str, str]:
    """The rows without the columns of read insertions, so that they hold
    one column per germline base."""
    if "-" not in aln.taln:
        return aln.qaln, aln.taln
    keep = [i for i, t in enumerate(aln.taln) if t != "-"]
    return "".join(aln.qaln[i] for i in keep), "".join(aln.taln[i] for i in keep)


def _net_indel(aln: SegmentAlignment) -> int:
    return aln.taln.count("-") - aln.qaln.count("-")


def _read_frame(aln: SegmentAlignment, allele: Allele, at_end: bool) -> int:
    """Frame (0-2) of the allele's codons on the read, at the alignment's
    start or end (they differ after a frameshifting indel)."""
    if allele.gapped:
        phase = gapped_index(allele.gapped, (aln.t2 if at_end else aln.t1) - 1) % 3
    else:
        phase = ((aln.t2 if at_end else aln.t1) - 1 - allele.frame) % 3
    return ((aln.q2 if at_end else aln.q1) - 1 - phase) % 3


# Column names per segment, made once: rows are built per read.
_SEGMENT_KEYS = {s: (f"{s}_cigar", f"{s}_score", f"{s}_identity", f"{s}_sequence_start", f"{s}_sequence_end",
                     f"{s}_germline_start", f"{s}_germline_end")
                 for s in "vdjc"}
_ALIGNMENT_KEYS = {s: (f"{s}_alignment_start", f"{s}_alignment_end", f"{s}_sequence_alignment",
                       f"{s}_germline_alignment", f"{s}_sequence_alignment_aa",
                       f"{s}_germline_alignment_aa")
                   for s in "vdj"}
_REGION_KEYS = {r: (f"{r}_aa", f"{r}_start", f"{r}_end") for r in REGIONS}


def _segment_fields(row: dict[str, Any], segment: str, aln: SegmentAlignment, qlen: int, glen: int) -> None:
    """The CIGAR, score, identity and coordinates of one segment's alignment.

    Each segment is cut from its own alignment, given to segment_cigars as
    a lone "V" whose germline starts at position 1, so that skipped germline
    bases at its start come out as N. The CIGAR is on the ungapped allele.
    """
    cigar = _markup.segment_cigars(aln.qaln, aln.taln, aln.q1, aln.t1, qlen, glen, 0, 0)
    k_cigar, k_score, k_identity, k_q1, k_q2, k_t1, k_t2 = _SEGMENT_KEYS[segment]
    row[k_cigar] = cigar.get("v_cigar", "")
    row[k_score] = aln.score
    row[k_identity] = _markup.aln_identity(aln.qaln, aln.taln, aln.t1, aln.t1, aln.t2)
    row[k_q1] = aln.q1
    row[k_q2] = aln.q2
    row[k_t1] = aln.t1
    row[k_t2] = aln.t2


class _Columns:
    """sequence_alignment and germline_alignment, built piece by piece, with
    each segment's column range."""

    def __init__(self) -> None:
        self.seq: list[str] = []
        self.germ: list[str] = []
        self.width = 0
        self.spans: dict[str, tuple[int, int]] = {}

    def add(self, seq: str, germ: str, segment: str = "") -> None:
        if segment:
            self.spans[segment] = (self.width + 1, self.width + len(seq))
        self.seq.append(seq)
        self.germ.append(germ)
        self.width += len(seq)


# ------------------------------------------------------------------ the row

def rearrangement_row(ra: ReadAlignment, germline: Germline) -> dict[str, Any]:
    """The AIRR rearrangement fields of one read (Python values; booleans
    as bool, absent values as "" or None)."""
    read = ra.oriented
    L = len(read)
    v = ra.v[0] if ra.v else None
    j = ra.j[0] if ra.j else None
    va = germline.v[v.allele] if v is not None else None
    ja = germline.j[j.allele] if j is not None else None
    row: dict[str, Any] = {
        "sequence_id": ra.name,
        "sequence": read if ra.rev_comp else ra.sequence,
        "rev_comp": ra.rev_comp,
        "v_call": ",".join(germline.v[a.allele].name for a in ra.v),
        "d_call": "",
        "j_call": ",".join(germline.j[a.allele].name for a in ra.j),
        "locus": "",
    }
    for key in BOOL_FIELDS[1:]:
        row[key] = False
    # IMGT layout when the V allele is gapped: insertions leave the rows.
    imgt = va is not None and bool(va.gapped)
    cols = _Columns()
    aln_frame = 0           # frame of the V codons in sequence_alignment
    if v is not None and va is not None:
        _segment_fields(row, "v", v, L, len(va.sequence))
        row["locus"] = va.locus
        if va.gapped:
            qrow, _ = _trimmed(v)
            pad = gapped_index(va.gapped, v.t1 - 1)
            end = gapped_index(va.gapped, v.t2 - 1) + 1
            cols.add("." * pad + _insert_gaps(qrow, va.gapped, v.t1 - 1), va.gapped[:end], "v")
            row["v_germline_start"], row["v_germline_end"] = 1, end
        else:
            cols.add(v.qaln, v.taln, "v")
            aln_frame = (-(v.t1 - 1 - va.frame)) % 3
        row["v_frameshift"] = _net_indel(v) % 3 != 0
    if j is not None and ja is not None:
        _segment_fields(row, "j", j, L, len(ja.sequence))
        row["locus"] = row["locus"] or ja.locus

    if v is not None and j is not None and va is not None and ja is not None:
        interior = read[v.q2:j.q1 - 1]
        np1, np2 = interior, None
        d = ra.d[0] if ra.d else None
        if d is not None:
            da = germline.d[d.allele]
            row["d_call"] = ",".join(germline.d[a.allele].name for a in ra.d)
            _segment_fields(row, "d", d, L, len(da.sequence))
            np1, np2 = read[v.q2:d.q1 - 1], read[d.q2:j.q1 - 1]
        row.update(np1=np1, np1_length=len(np1), np2=np2,
                   np2_length=len(np2) if np2 is not None else None)
        cols.add(np1, "N" * len(np1))
        if d is not None:
            cols.add(*(_trimmed(d) if imgt else (d.qaln, d.taln)), "d")
            assert np2 is not None
            cols.add(np2, "N" * len(np2))
        _junction(row, ra, v, j, va, ja)
        row["complete_vdj"] = (v.t1 == 1 and j.t2 >= ja.frame + 3 * ((len(ja.sequence) - ja.frame) // 3))
    if j is not None and ja is not None:
        cols.add(*(_trimmed(j) if imgt else (j.qaln, j.taln)), "j")
        if v is None:
            aln_frame = (-(j.t1 - 1 - ja.frame)) % 3
    row["sequence_alignment"] = "".join(cols.seq)
    row["germline_alignment"] = "".join(cols.germ)
    _alignment_fields(row, cols, aln_frame, ja, j)
    _regions(row, ra, v, va, j)
    if v is not None and va is not None:
        row["sequence_aa"] = _markup.translate(read, _read_frame(v, va, False))
    elif j is not None and ja is not None:
        row["sequence_aa"] = _markup.translate(read, _read_frame(j, ja, False))

    if ra.c:
        c = ra.c[0]
        row["c_call"] = ",".join(germline.c[a.allele].name for a in ra.c)
        _segment_fields(row, "c", c, L, len(germline.c[c.allele].sequence))
    return row


def _alignment_fields(row: dict[str, Any], cols: _Columns, frame: int, ja: Optional[Allele],
                      j: Optional[SegmentAlignment]) -> None:
    """The segments' slices of the alignment rows and their translations."""
    seq, germ = row["sequence_alignment"], row["germline_alignment"]
    if not seq:
        return
    seq_aa = row["sequence_alignment_aa"] = translate_aligned(seq, frame)
    germ_aa = row["germline_alignment_aa"] = translate_aligned(germ, frame)
    for segment, (lo, hi) in cols.spans.items():
        k_lo, k_hi, k_seq, k_germ, k_seq_aa, k_germ_aa = _ALIGNMENT_KEYS[segment]
        s = row[k_seq] = seq[lo - 1:hi]
        g = row[k_germ] = germ[lo - 1:hi]
        row[k_lo], row[k_hi] = lo, hi
        if lo == 1:
            # Column 1 on, in the rows' own frame: a prefix of their translation.
            n = max(hi - frame, 0) // 3
            row[k_seq_aa], row[k_germ_aa] = seq_aa[:n], germ_aa[:n]
            continue
        f = (frame - (lo - 1)) % 3
        if segment == "j" and ja is not None and j is not None:
            # J in its own frame: after an out-of-frame junction the V's
            # frame would translate it as noise.
            f = (-(j.t1 - 1 - ja.frame)) % 3
        row[k_seq_aa] = translate_aligned(s, f)
        row[k_germ_aa] = translate_aligned(g, f)


def _set_region(row: dict[str, Any], read: str, name: str, start: int, end: int, frame: int) -> None:
    if start < 1 or end < start:
        return
    nt = row[name] = read[start - 1:end]
    k_aa, k_start, k_end = _REGION_KEYS[name]
    row[k_aa] = _markup.translate(nt, (frame - (start - 1)) % 3)
    row[k_start], row[k_end] = start, end


def _regions(row: dict[str, Any], ra: ReadAlignment, v: Optional[SegmentAlignment], va: Optional[Allele],
             j: Optional[SegmentAlignment]) -> None:
    """FWR1-3 and CDR1-2 by IMGT numbering through the V alignment (gapped V
    sets only), CDR3 and FWR4 from the junction."""
    read = ra.oriented
    if v is not None and va is not None and va.gapped:
        bounds = [(max(s, v.t1), min(e, v.t2)) for s, e in _imgt_regions(va.gapped)]
        placed = _markup.transfer_regions(v.qaln, v.taln, v.q1, v.t1, [b[0] for b in bounds],
                                          [b[1] for b in bounds])
        for (name, _, _), (s, e), (qs, qe) in zip(IMGT_V_REGIONS, bounds, placed):
            if s <= e and qs > 0:
                # Each region read in the frame of its own first germline
                # base, so that one after a frameshifting indel still is.
                phase = gapped_index(va.gapped, s - 1) % 3
                _set_region(row, read, name, qs, qe, (qs - 1 - phase) % 3)
    if ra.junction_start > 0 and ra.junction_end > 0:
        js, je = ra.junction_start, ra.junction_end
        _set_region(row, read, "cdr3", js + 3, je - 3, (js - 1) % 3)
        if j is not None and j.q2 >= je:
            # FWR4 opens with the junction's last codon (IMGT 118, the W/F).
            _set_region(row, read, "fwr4", je - 2, j.q2, (je - 3) % 3)
        if row.get("fwr3_end", js + 2) != js + 2:
            # FWR3 ends with the cysteine (IMGT 312) whatever the V alignment
            # covers: a V that runs past it lends CDR3 its bases, one cut
            # short of it leaves the codon's last bases to FWR3 still.
            _set_region(row, read, "fwr3", row["fwr3_start"], js + 2, (js - 1) % 3)


def _junction(row: dict[str, Any], ra: ReadAlignment, v: SegmentAlignment, j: SegmentAlignment,
              va: Allele, ja: Allele) -> None:
    """junction, junction_aa, vj_in_frame, stop_codon and productive."""
    read = ra.oriented
    v_frame = _read_frame(v, va, False)
    start, end = ra.junction_start, ra.junction_end
    if start > 0 and end > 0:
        junction = read[start - 1:end]
        in_frame = len(junction) % 3 == 0
        row["junction"] = junction
        row["junction_length"] = len(junction)
        # Out of frame: the codons from the cysteine on, the partial one dropped.
        row["junction_aa"] = _markup.translate(junction)
        row["junction_aa_length"] = len(row["junction_aa"])
    else:
        row["junction"] = ""
        row["junction_aa"] = ""
        in_frame = _read_frame(v, va, True) == _read_frame(j, ja, False)
    row["vj_in_frame"] = in_frame
    stretch = read[v.q1 - 1:j.q2]
    stop = "*" in _markup.translate(stretch, (v_frame - (v.q1 - 1)) % 3)
    row["stop_codon"] = stop
    row["productive"] = bool(row["junction"]) and in_frame and not stop and not row["v_frameshift"]


def format_table_rows(rows: list[dict[str, Any]]) -> str:
    """TSV text (no header) of rows, booleans written T/F in place."""
    for row in rows:
        for key in BOOL_FIELDS:
            value = row.get(key)
            if value is not None:
                row[key] = "T" if value else "F"
    return _markup.format_rows(rows, list(FIELDS))
