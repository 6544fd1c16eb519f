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
import threading
from typing import Any, Optional, Sequence, Union

from . import _markup, _rows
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


def _gapped_positions(gapped: str) -> tuple[int, ...]:
    return tuple(i for i, ch in enumerate(gapped) if ch != ".")


def gapped_index(gapped: str, pos: int) -> int:
    """0-based index in `gapped` of the ungapped base at 0-based `pos`."""
    return _gapped_positions(gapped)[pos]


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


class _VFacts:
    """What rows need of one IMGT-gapped V allele, worked out once."""

    __slots__ = ("gapped", "columns", "runs", "regions", "starts", "ends", "germ_aa", "dot_codons")

    def __init__(self, gapped: str) -> None:
        self.gapped = gapped
        self.columns = _gapped_positions(gapped)       # gapped index of each ungapped base
        # (ungapped bases before a run of dots, the run's length)
        runs: list[tuple[int, int]] = []
        n = 0
        for m in re.finditer(r"\.+|[^.]+", gapped):
            if m.group()[0] == ".":
                runs.append((n, m.end() - m.start()))
            else:
                n += m.end() - m.start()
        self.runs = tuple(runs)
        self.regions = _imgt_regions(gapped)
        self.starts = [s for s, _ in self.regions]
        self.ends = [e for _, e in self.regions]
        # The germline row's codons from IMGT position 1, and the runs of
        # whole-gap codons in it, as (first codon, codon after the run).
        self.germ_aa = translate_aligned(gapped, 0)
        self.dot_codons = tuple((m.start(), m.end()) for m in _DOTS.finditer(self.germ_aa))

    def insert_gaps(self, row: str, t0: int) -> str:
        """An alignment row covering germline bases t0, t0+1, ... (0-based,
        one column each) with the germline's `.` runs put back in place."""
        parts: list[str] = []
        last = 0
        n_row = len(row)
        for b, n in self.runs:
            cut = b - t0
            if cut <= 0:
                continue
            if cut >= n_row:
                break
            parts += (row[last:cut], "." * n)
            last = cut
        if not parts:
            return row
        parts.append(row[last:])
        return "".join(parts)

    def read_row_aa(self, seq: str, pad: int, end: int) -> str:
        """translate_aligned(seq, 0) of a read row laid out on this allele's
        gapped numbering: `pad` dots, the V's columns up to gapped index
        `end`, then columns without dots. Its whole-gap codons are those of
        the padding and the allele's own before `end` (the columns either
        side of the padding's end and at `end - 1` hold bases)."""
        aa = _markup.translate(seq, 0)
        first = pad // 3
        parts = ["." * first]
        last = first
        for a, b in self.dot_codons:
            if b <= first:
                continue
            if 3 * a >= end:
                break
            if a < first:
                a = first
            parts += (aa[last:a], "." * (b - a))
            last = b
        parts.append(aa[last:])
        return "".join(parts)


class _SetFacts:
    """Per germline set: names, loci and what the rows need of each allele."""

    def __init__(self, germline: Germline) -> None:
        self.v_names = tuple(a.name for a in germline.v)
        self.d_names = tuple(a.name for a in germline.d)
        self.j_names = tuple(a.name for a in germline.j)
        self.c_names = tuple(a.name for a in germline.c)
        self.v_locus = tuple(a.locus for a in germline.v)
        self.j_locus = tuple(a.locus for a in germline.j)
        # Made on a gapped V's first row: a chunk meets few of a set's alleles.
        self.v_facts: list[Optional[_VFacts]] = [None] * len(germline.v)
        # The last J base that completes a codon of the J's reading frame.
        self.j_coding_end = tuple(a.frame + 3 * ((len(a.sequence) - a.frame) // 3) for a in germline.j)
        self._germline = germline
        self._table: Optional[_rows.RowTable] = None

    def v_allele(self, index: int, gapped: str) -> _VFacts:
        found = self.v_facts[index] = _VFacts(gapped)
        return found

    def table(self) -> _rows.RowTable:
        """The compiled row writer of this set, made on first use."""
        if self._table is None:
            g = self._germline

            def specs(alleles: Sequence[Allele]) -> list[tuple[str, int, int, str, str]]:
                return [(a.name, len(a.sequence), a.frame, a.locus, a.gapped) for a in alleles]

            self._table = _rows.RowTable(list(FIELDS), specs(g.v), specs(g.d), specs(g.j), specs(g.c))
        return self._table


# Keyed by the set's content digest, so that a set never gets another's
# facts and an equal set (one unpickled in a worker) reuses them.
_SET_FACTS: dict[str, _SetFacts] = {}
_SET_FACTS_KEPT = 8                 # sets a process keeps facts for, the oldest dropped first
_SET_FACTS_LOCK = threading.Lock()


def _set_facts(germline: Germline) -> _SetFacts:
    found = _SET_FACTS.get(germline.digest)
    if found is None:
        found = _SetFacts(germline)
        with _SET_FACTS_LOCK:
            while len(_SET_FACTS) >= _SET_FACTS_KEPT:
                del _SET_FACTS[next(iter(_SET_FACTS))]
            _SET_FACTS[germline.digest] = found
    return found


def _calls(names: tuple[str, ...], alns: list[SegmentAlignment]) -> str:
    if len(alns) == 1:
        return names[alns[0].allele]
    return ",".join([names[a.allele] for a in alns])


def _trimmed(aln: SegmentAlignment) -> tuple[str, str]:
    """The rows without the columns of read insertions, so that they hold
    one column per germline base."""
    if "-" not in aln.taln:
        return aln.qaln, aln.taln
    keep = [i for i, t in enumerate(aln.taln) if t != "-"]
    return "".join(aln.qaln[i] for i in keep), "".join(aln.taln[i] for i in keep)


def _read_frame(aln: SegmentAlignment, allele: Allele, facts: Optional[_VFacts], at_end: bool) -> int:
    """Frame (0-2) of the allele's codons on the read, at the alignment's
    start or end (they differ after a frameshifting indel)."""
    t = aln.t2 if at_end else aln.t1
    if facts is not None:
        phase = facts.columns[t - 1] % 3
    elif allele.gapped:
        phase = gapped_index(allele.gapped, t - 1) % 3
    else:
        phase = (t - 1 - allele.frame) % 3
    return ((aln.q2 if at_end else aln.q1) - 1 - phase) % 3


def _codons(aa: str, grid: int, start: int, end: int) -> str:
    """translate(s[start:end], (grid - start) % 3) cut out of aa, the
    translation of the whole of s from frame `grid` (end <= len(s))."""
    f = (grid - start) % 3
    k = (start + f - grid) // 3
    n = end - start - f
    return aa[k:k + n // 3] if n > 0 else ""


# Column names per segment, made once: rows are built per read.
_SEGMENT_KEYS = {s: (f"{s}_cigar", f"{s}_score", f"{s}_identity", f"{s}_sequence_start", f"{s}_sequence_end",
                     f"{s}_germline_start", f"{s}_germline_end")
                 for s in "vdjc"}
_ALIGNMENT_KEYS = {s: (f"{s}_alignment_start", f"{s}_alignment_end", f"{s}_sequence_alignment",
                       f"{s}_germline_alignment", f"{s}_sequence_alignment_aa",
                       f"{s}_germline_alignment_aa")
                   for s in "vdj"}
_REGION_KEYS = {r: (r, f"{r}_aa", f"{r}_start", f"{r}_end") for r in REGIONS}
_V_REGION_KEYS = tuple(_REGION_KEYS[name] for name, _, _ in IMGT_V_REGIONS)


def _segment_fields(row: dict[str, Any], segment: str, aln: SegmentAlignment, qlen: int, glen: int) -> None:
    """The CIGAR, score, identity and coordinates of one segment's alignment.

    The CIGAR is on the ungapped allele, as segment_cigars cuts it for a
    lone "V" whose germline starts at position 1 (skipped germline bases at
    its start come out as N).
    """
    k_cigar, k_score, k_identity, k_q1, k_q2, k_t1, k_t2 = _SEGMENT_KEYS[segment]
    qaln, taln, q1, t1 = aln.qaln, aln.taln, aln.q1, aln.t1
    n = len(qaln)
    if (n and n == len(taln) and q1 >= 1 and t1 >= 1 and t1 + n <= glen + 1
            and "-" not in qaln and "-" not in taln and qaln.isascii() and taln.isascii()):
        # Gapless (nearly every segment): one run of M between the clips.
        cigar = f"{n}M"
        if t1 > 1:
            cigar = f"{t1 - 1}N{cigar}"
        if q1 > 1:
            cigar = f"{q1 - 1}S{cigar}"
        if qlen >= q1 + n:
            cigar = f"{cigar}{qlen - q1 - n + 1}S"
    else:
        cigar = _markup.segment_cigars(qaln, taln, q1, t1, qlen, glen, 0, 0).get("v_cigar", "")
    row[k_cigar] = cigar
    row[k_score] = aln.score
    row[k_identity] = _markup.aln_identity(qaln, taln, t1, t1, aln.t2)
    row[k_q1] = q1
    row[k_q2] = aln.q2
    row[k_t1] = t1
    row[k_t2] = aln.t2


# ------------------------------------------------------------------ the row

def rearrangement_row(ra: ReadAlignment, germline: Germline) -> dict[str, Any]:
    """The AIRR rearrangement fields of one read (Python values; booleans
    as bool, absent values as "" or None)."""
    facts = _set_facts(germline)
    read = ra.oriented
    L = len(read)
    v = ra.v[0] if ra.v else None
    j = ra.j[0] if ra.j else None
    row: dict[str, Any] = {
        "sequence_id": ra.name,
        "sequence": read if ra.rev_comp else ra.sequence,
        "rev_comp": ra.rev_comp,
        "v_call": _calls(facts.v_names, ra.v),
        "d_call": "",
        "j_call": _calls(facts.j_names, ra.j),
        "locus": "",
        "productive": False, "stop_codon": False, "vj_in_frame": False, "v_frameshift": False,
        "complete_vdj": False,
    }
    va = germline.v[v.allele] if v is not None else None
    ja = germline.j[j.allele] if j is not None else None
    vf = None
    if v is not None and va is not None and va.gapped:
        vf = facts.v_facts[v.allele] or facts.v_allele(v.allele, va.gapped)
    # sequence_alignment and germline_alignment, piece by piece, with each
    # segment's (first, last) column.
    seq: list[str] = []
    germ: list[str] = []
    spans: list[tuple[str, int, int]] = []
    width = 0
    aln_frame = 0           # frame of the V codons in sequence_alignment
    pad = -1                # IMGT layout: the dots before the read's first V base
    if v is not None and va is not None:
        _segment_fields(row, "v", v, L, len(va.sequence))
        row["locus"] = facts.v_locus[v.allele]
        if vf is not None:
            # IMGT layout: insertions leave the rows.
            qrow, _ = _trimmed(v)
            pad = vf.columns[v.t1 - 1]
            end = vf.columns[v.t2 - 1] + 1
            s, g = "." * pad + vf.insert_gaps(qrow, v.t1 - 1), vf.gapped[:end]
            row["v_germline_start"], row["v_germline_end"] = 1, end
        else:
            s, g = v.qaln, v.taln
            aln_frame = (-(v.t1 - 1 - va.frame)) % 3
        seq.append(s)
        germ.append(g)
        width = len(s)
        spans.append(("v", 1, width))
        row["v_frameshift"] = (v.taln.count("-") - v.qaln.count("-")) % 3 != 0
    if j is not None and ja is not None:
        _segment_fields(row, "j", j, L, len(ja.sequence))
        row["locus"] = row["locus"] or facts.j_locus[j.allele]

    # sequence_aa's frame: every other translation of a stretch of the read
    # in that frame is a slice of it.
    grid = -1
    if v is not None and va is not None:
        grid = _read_frame(v, va, vf, False)
    elif j is not None and ja is not None:
        grid = _read_frame(j, ja, None, False)
    read_aa = _markup.translate(read, grid) if grid >= 0 else ""

    if v is not None and j is not None and va is not None and ja is not None:
        d = ra.d[0] if ra.d else None
        if d is not None:
            da = germline.d[d.allele]
            row["d_call"] = _calls(facts.d_names, ra.d)
            _segment_fields(row, "d", d, L, len(da.sequence))
            np1, np2 = read[v.q2:d.q1 - 1], read[d.q2:j.q1 - 1]
            row["np1"], row["np1_length"], row["np2"], row["np2_length"] = np1, len(np1), np2, len(np2)
            seq.append(np1)
            germ.append("N" * len(np1))
            width += len(np1)
            s, g = _trimmed(d) if pad >= 0 else (d.qaln, d.taln)
            seq.append(s)
            germ.append(g)
            spans.append(("d", width + 1, width + len(s)))
            width += len(s)
            seq.append(np2)
            germ.append("N" * len(np2))
            width += len(np2)
        else:
            np1 = read[v.q2:j.q1 - 1]
            row["np1"], row["np1_length"], row["np2"], row["np2_length"] = np1, len(np1), None, None
            seq.append(np1)
            germ.append("N" * len(np1))
            width += len(np1)
        _junction(row, ra, v, j, va, ja, vf, read_aa, grid)
        row["complete_vdj"] = v.t1 == 1 and j.t2 >= facts.j_coding_end[j.allele]
    if j is not None and ja is not None:
        s, g = _trimmed(j) if pad >= 0 else (j.qaln, j.taln)
        seq.append(s)
        germ.append(g)
        spans.append(("j", width + 1, width + len(s)))
        if v is None:
            aln_frame = (-(j.t1 - 1 - ja.frame)) % 3
    seq_row = row["sequence_alignment"] = "".join(seq)
    germ_row = row["germline_alignment"] = "".join(germ)
    if seq_row:
        if vf is not None:
            # IMGT layout, frame 0: the V's codons come from the allele's own
            # translation, and only the padding and its gaps are whole-gap
            # codons in the read's row.
            end = len(germ[0])
            k = end // 3
            # A read may hold '.' (an unknown base in old FASTQ): then the
            # read's own dots count too.
            seq_aa = translate_aligned(seq_row, 0) if "." in read else vf.read_row_aa(seq_row, pad, end)
            germ_aa = vf.germ_aa[:k] + translate_aligned(germ_row[3 * k:], 0)
        else:
            seq_aa = translate_aligned(seq_row, aln_frame)
            germ_aa = translate_aligned(germ_row, aln_frame)
        row["sequence_alignment_aa"] = seq_aa
        row["germline_alignment_aa"] = germ_aa
        _alignment_fields(row, spans, seq_row, germ_row, seq_aa, germ_aa, aln_frame, ja, j)
    if vf is not None and v is not None:
        _v_regions(row, read, v, vf, read_aa, grid)
    if ra.junction_start > 0 and ra.junction_end > 0:
        _junction_regions(row, read, j, ra.junction_start, ra.junction_end, read_aa, grid)
    if grid >= 0:
        row["sequence_aa"] = read_aa

    if ra.c:
        c = ra.c[0]
        row["c_call"] = _calls(facts.c_names, ra.c)
        _segment_fields(row, "c", c, L, len(germline.c[c.allele].sequence))
    return row


def _alignment_fields(row: dict[str, Any], spans: list[tuple[str, int, int]], seq: str, germ: str,
                      seq_aa: str, germ_aa: str, frame: int, ja: Optional[Allele],
                      j: Optional[SegmentAlignment]) -> None:
    """The segments' slices of the alignment rows and their translations."""
    for segment, lo, hi in spans:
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
        if f == (frame - (lo - 1)) % 3 and "." not in s and "." not in g:
            # On the rows' own codons, none of them a gap: slices of theirs.
            k = (lo - 1 + f - frame) // 3
            n = (hi - lo + 1 - f) // 3 if hi - lo + 1 > f else 0
            row[k_seq_aa], row[k_germ_aa] = seq_aa[k:k + n], germ_aa[k:k + n]
        else:
            row[k_seq_aa] = translate_aligned(s, f)
            row[k_germ_aa] = translate_aligned(g, f)


def _set_region(row: dict[str, Any], read: str, name: str, start: int, end: int, frame: int,
                read_aa: str, grid: int) -> None:
    """A region, 1-based closed on the read, translated in read frame `frame`."""
    if start < 1 or end < start:
        return
    k_nt, k_aa, k_start, k_end = _REGION_KEYS[name]
    nt = row[k_nt] = read[start - 1:end]
    if frame == grid:
        row[k_aa] = _codons(read_aa, grid, start - 1, start - 1 + len(nt))
    else:
        row[k_aa] = _markup.translate(nt, (frame - (start - 1)) % 3)
    row[k_start], row[k_end] = start, end


def _v_regions(row: dict[str, Any], read: str, v: SegmentAlignment, vf: _VFacts, read_aa: str,
               grid: int) -> None:
    """FWR1-3 and CDR1-2 by IMGT numbering through the V alignment (gapped V
    sets only)."""
    t1, t2, q1 = v.t1, v.t2, v.q1
    placed = None
    if "-" in v.qaln or "-" in v.taln:
        starts = [s if s > t1 else t1 for s in vf.starts]
        ends = [e if e < t2 else t2 for e in vf.ends]
        placed = _markup.transfer_regions(v.qaln, v.taln, q1, t1, starts, ends)
    shift = q1 - t1                 # gapless: germline base t sits at read position t + shift
    columns = vf.columns
    L = len(read)
    for i, (s, e) in enumerate(vf.regions):
        if s < t1:
            s = t1
        if e > t2:
            e = t2
        if s > e:
            continue
        qs, qe = placed[i] if placed is not None else (s + shift, e + shift)
        if qs < 1 or qe < qs:
            continue
        k_nt, k_aa, k_start, k_end = _V_REGION_KEYS[i]
        # Each region read in the frame of its own first germline base, so
        # that one after a frameshifting indel still is.
        frame = (qs - 1 - columns[s - 1]) % 3
        nt = row[k_nt] = read[qs - 1:qe]
        if frame == grid:
            f = (grid - qs + 1) % 3
            k = (qs - 1 + f - grid) // 3
            n = (qe if qe < L else L) - qs + 1 - f
            row[k_aa] = read_aa[k:k + n // 3] if n > 0 else ""
        else:
            row[k_aa] = _markup.translate(nt, (frame - (qs - 1)) % 3)
        row[k_start], row[k_end] = qs, qe


def _junction_regions(row: dict[str, Any], read: str, j: Optional[SegmentAlignment], js: int, je: int,
                      read_aa: str, grid: int) -> None:
    """CDR3 and FWR4 from the junction, and FWR3's end at the cysteine."""
    _set_region(row, read, "cdr3", js + 3, je - 3, (js - 1) % 3, read_aa, grid)
    if j is not None and j.q2 >= je:
        # FWR4 opens with the junction's last codon (IMGT 118, the W/F).
        _set_region(row, read, "fwr4", je - 2, j.q2, (je - 3) % 3, read_aa, grid)
    if row.get("fwr3_end", js + 2) != js + 2:
        # FWR3 ends with the cysteine (IMGT 312) whatever the V alignment
        # covers: a V that runs past it lends CDR3 its bases, one cut
        # short of it leaves the codon's last bases to FWR3 still.
        _set_region(row, read, "fwr3", row["fwr3_start"], js + 2, (js - 1) % 3, read_aa, grid)


def _junction(row: dict[str, Any], ra: ReadAlignment, v: SegmentAlignment, j: SegmentAlignment,
              va: Allele, ja: Allele, vf: Optional[_VFacts], read_aa: str, grid: int) -> None:
    """junction, junction_aa, vj_in_frame, stop_codon and productive.
    `grid` is the V's frame on the read, that of `read_aa`."""
    read = ra.oriented
    start, end = ra.junction_start, ra.junction_end
    if start > 0 and end > 0:
        junction = read[start - 1:end]
        in_frame = len(junction) % 3 == 0
        row["junction"] = junction
        row["junction_length"] = len(junction)
        # Out of frame: the codons from the cysteine on, the partial one dropped.
        if (start - 1) % 3 == grid:
            junction_aa = _codons(read_aa, grid, start - 1, start - 1 + len(junction))
        else:
            junction_aa = _markup.translate(junction)
        row["junction_aa"] = junction_aa
        row["junction_aa_length"] = len(junction_aa)
    else:
        row["junction"] = ""
        row["junction_aa"] = ""
        in_frame = _read_frame(v, va, vf, True) == _read_frame(j, ja, None, False)
    row["vj_in_frame"] = in_frame
    stop = "*" in _codons(read_aa, grid, v.q1 - 1, min(j.q2, len(read)))
    row["stop_codon"] = stop
    row["productive"] = bool(row["junction"]) and in_frame and not stop and not row["v_frameshift"]


def row_table(germline: Germline) -> _rows.RowTable:
    """The compiled row writer of the set's table (FIELDS), made once per set."""
    return _set_facts(germline).table()


def format_alignments(alignments: Sequence[Union[ReadAlignment, str]],
                      germline: Germline) -> tuple[str, int, int]:
    """The TSV text (no header) of the rows of `alignments`, byte for byte
    what format_table_rows([rearrangement_row(ra, germline), ...]) writes,
    with the number of rows with a V and a J call and of productive rows.
    A str among them is a row written already (by the compiled search):
    copied in its place, not counted.

    The compiled writer builds the rows of a whole chunk without the
    interpreter lock; a read it cannot take as plain data (a str subclass,
    non-ASCII bases, coordinates outside the read or the allele) is handed
    to `rearrangement_row`, which writes it or raises as it would alone.
    """
    def python_row(ra: ReadAlignment) -> tuple[str, bool, bool]:
        row = rearrangement_row(ra, germline)
        called = bool(row["v_call"] and row["j_call"])
        productive = bool(row["productive"])
        return format_table_rows([row]), called, productive

    return row_table(germline).table(alignments, python_row)


def format_table_rows(rows: list[dict[str, Any]], columns: Sequence[str] = FIELDS) -> str:
    """TSV text (no header) of rows, booleans written T/F in place (a second
    call leaves what the first wrote); `columns` may add fields after
    FIELDS (a contig's counts)."""
    for row in rows:
        for key in BOOL_FIELDS:
            value = row.get(key)
            if isinstance(value, bool):
                row[key] = "T" if value else "F"
    return _markup.format_rows(rows, list(columns))
