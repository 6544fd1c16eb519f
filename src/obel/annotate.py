"""Reads to AIRR rearrangements: prefilter, map, align, calls, junction.

`annotate_chunk` turns one chunk of (name, sequence) pairs into TSV rows and
counts; it is a pure function of its arguments, and the command, the API,
the benchmarks and the Dask path all call it, so their outputs cannot
differ. Per chunk:

1. the prefilter drops reads with no V or J 16-mer; the reads it drops get
   a second look with spaced seeds (two on one allele diagonal), since a
   heavily mutated receptor read keeps few exact k-mers;
2. the segment mapper finds the best V, J and C hits (k = 16), and the read
   is oriented by its best hit's strand;
3. the first pass: tied alleles are aligned along their diagonals and the
   ties broken by the identity of the whole aligned stretch; a read with a
   V but no J has every J allele placed along the stretch after the V,
   since J segments are short and a 16-mer seed often misses them;
4. the second look, only for reads whose first-pass V is weak, short or
   missing, or carries the mark of an indel: a second mapper (12-mer
   seeds, one group per allele) and the spaced seeds name every allele's
   best diagonals, each
   is followed over its whole overlap with the read without a drop-off,
   the best few are aligned with gaps (parasail, in a window around the V)
   where an indel shows, and the J is placed after the V;
5. D is placed in the stretch between V and J, and the junction runs from
   the V cysteine to the J tryptophan/phenylalanine, both taken from the
   germline alleles' anchors and projected through the alignments.
"""

from __future__ import annotations

import contextlib
import functools
import importlib.util
import os
import re
import sys
import threading
import time
from dataclasses import dataclass, field
from typing import Any, Generator, Iterable, Iterator, Optional, Sequence, Union

from . import _markup, _rows, _search
from ._placement import PlaceIndex, diagonal_segments
from .airr_fields import FIELDS, format_alignments, header_line, rearrangement_row, row_table
from .alignment import ReadAlignment, SegmentAlignment
from .errors import InputError
from .germline import Allele, Germline, IndexParams
from .io import (
    PathLike,
    ReadChunk,
    atomic_output,
    check_chunk_bytes,
    check_paths,
    parse_chunk,
    read_raw_chunks,
)
from .parallel import check_client, check_threads, ordered_map_threads

# Reads per chunk of the in-memory API, and input bytes per chunk of a file
# run (about 3,000 150-nt or 1,200 full-length FASTQ records): enough that
# per-chunk costs vanish, few enough that a chunk's rows (eight times its
# input) stay small and that threads share the last chunks of a file evenly.
DEFAULT_CHUNK_SIZE = 20_000
# Input bytes per chunk. On local threads a chunk is a few hundred
# full-length reads: the first and last chunks keep the other threads
# waiting (the first builds the indexes), and a small chunk costs no more a
# read than a large one. A Dask task carries its own scheduling cost, which
# a larger chunk spreads.
DEFAULT_CHUNK_BYTES = 1 << 18
DASK_CHUNK_BYTES = 1 << 20

V_GROUP, J_GROUP, C_GROUP = 0, 1, 2


@dataclass(frozen=True)
class AnnotateOptions:
    """Thresholds of one annotation run (all scores are +2 match / -3 mismatch)."""

    write_all: bool = False        # a row for every input read, calls empty where none was found
    min_v_score: int = 40          # V hit: about 20 matched bases net
    min_j_score: int = 40          # J hit in the first pass (k = 16)
    min_j_rescue_score: int = 6    # J placed after the V: +1 match / -1 mismatch
    min_c_score: int = 40
    max_tied: int = 32             # ties kept by the mapper before identity decides
    max_indel: int = 6             # diagonal distance that marks a possible indel
    min_d_score: int = 6           # D placement: +1 match / -1 mismatch
    index: IndexParams = field(default_factory=IndexParams)

    def check(self) -> None:
        for name in ("min_v_score", "min_j_score", "min_j_rescue_score", "min_c_score",
                     "max_tied", "max_indel", "min_d_score"):
            value = getattr(self, name)
            if not isinstance(value, int) or isinstance(value, bool):
                raise TypeError(f"AnnotateOptions.{name} must be an int, not {type(value).__name__}")
            if not 0 <= value < 2**31:
                raise ValueError(f"AnnotateOptions.{name} must be between 0 and 2**31 - 1")
        if self.max_tied < 1:
            raise ValueError("AnnotateOptions.max_tied must be at least 1")


@dataclass
class AnnotateSummary:
    """Counts of one run; `describe()` is the command's closing summary."""

    reads: int = 0          # reads in
    passed: int = 0         # passed the prefilter
    annotated: int = 0      # got a V and a J call
    productive: int = 0
    written: int = 0        # rows in the table
    seconds: float = 0.0

    def add(self, other: ChunkResult) -> None:
        self.reads += other.reads
        self.passed += other.passed
        self.annotated += other.annotated
        self.productive += other.productive
        self.written += other.written

    def counts(self) -> dict[str, int]:
        return {"reads": self.reads, "passed": self.passed, "annotated": self.annotated,
                "productive": self.productive, "written": self.written}

    def describe(self) -> str:
        def pct(n: int) -> str:
            return f"{100.0 * n / self.reads:.1f} %" if self.reads else "-"

        rate = self.reads / self.seconds if self.seconds > 0 else 0.0
        return (f"reads in:             {self.reads:>12,}\n"
                f"passed the prefilter: {self.passed:>12,}  {pct(self.passed)}\n"
                f"annotated (V and J):  {self.annotated:>12,}  {pct(self.annotated)}\n"
                f"productive:           {self.productive:>12,}  {pct(self.productive)}\n"
                f"rows written:         {self.written:>12,}\n"
                f"seconds:              {self.seconds:>12.2f}  ({rate:,.0f} reads/s)")


@dataclass
class ChunkResult:
    """One chunk's TSV rows (no header) and counts."""

    text: str
    reads: int
    passed: int
    annotated: int
    productive: int
    written: int


# ------------------------------------------------------------------ alignment



def _ungapped(read: str, germ: str, allele: int, score: int, q1: int, q2: int, t1: int) -> SegmentAlignment:
    n = q2 - q1 + 1
    t2 = t1 + n - 1
    return SegmentAlignment(allele, score, read[q1 - 1:q2], germ[t1 - 1:t2], q1, t1, q2, t2)


_PARASAIL: Any = None
# One run of parasail's CIGAR text: a length, then the operation.
_CIGAR_RUN = re.compile(r"(\d+)(\D)")


# Gap costs of the gapped V alignment (+2/-3 per column): a 1-nt gap costs
# six matches, so that on a heavily mutated read gaps do not stand in for
# clusters of substitutions, while a real 1-6 nt indel inside a V still
# gains far more than it costs.
GAP_OPEN = 10
GAP_EXTEND = 2
# Read bases on each side of a diagonal's overlap with an allele that a
# gapped alignment may use: room for a few indels, never the whole read.
GAPPED_MARGIN = 24


def _diagonal_window(read_len: int, germ_len: int, diag: int) -> tuple[int, int]:
    """0-based half-open read window around an allele's overlap on diagonal
    `diag` (read offset = allele offset + diag), widened by GAPPED_MARGIN."""
    lo = max(0, diag - GAPPED_MARGIN)
    hi = min(read_len, diag + germ_len + GAPPED_MARGIN)
    return lo, max(lo, hi)


def _gapped(read: str, germ: str, allele: int, diag: int) -> Optional[SegmentAlignment]:
    """Local gapped alignment (parasail, SIMD Smith-Waterman with traceback)
    of the allele to the read window around diagonal `diag`.

    Only the window goes to the aligner: its memory grows with the product
    of the two lengths, and a long read (a contig, a genomic fragment)
    would otherwise cost hundreds of bytes per read base.
    """
    lo, hi = _diagonal_window(len(read), len(germ), diag)
    aln = _gapped_window(read[lo:hi], germ, allele)
    if aln is not None and lo:
        aln.q1 += lo
        aln.q2 += lo
    return aln


def _parasail() -> tuple[Any, Any]:
    global _PARASAIL
    if _PARASAIL is None:
        import parasail

        _PARASAIL = (parasail, parasail.matrix_create("ACGTN", 2, -3))
    return _PARASAIL  # type: ignore[no-any-return]


def _gapped_score(read: str, germ: str, diag: int) -> int:
    """The score `_gapped` would give, without its traceback (a fraction of
    the time and memory).

    The best local score is the same whichever tied alignment an aligner
    would trace, so the compiled kernel gives parasail's score exactly; it
    declines (-1) text that is not ASCII or too long for its 16-bit lanes."""
    lo, hi = _diagonal_window(len(read), len(germ), diag)
    if COMPILED_SEARCH:
        score = _search.gapped_score(read[lo:hi], germ, GAP_OPEN, GAP_EXTEND)
        if score >= 0:
            return score
    parasail, matrix = _parasail()
    return int(parasail.sw_striped_16(read[lo:hi], germ, GAP_OPEN, GAP_EXTEND, matrix).score)


@functools.cache
def _tracer() -> Optional[_search.ParasailTrace]:
    """parasail's traceback through its library's C interface, or None
    where the library is not where its package keeps it: the package's
    own call is then used. Found without importing the package, which
    imports numpy (a fifth of a second per process)."""
    spec = importlib.util.find_spec("parasail")
    for where in (spec.submodule_search_locations or []) if spec else []:
        with contextlib.suppress(RuntimeError):
            return _search.ParasailTrace(os.path.join(where, "libparasail.so"))
    return None


def _gapped_window(read: str, germ: str, allele: int) -> Optional[SegmentAlignment]:
    if not read or not germ:
        # Nothing aligns; parasail gives no result at all for an empty text.
        return None
    if COMPILED_SEARCH and read.isascii() and germ.isascii():
        # Compiled: our own traceback, which breaks ties as parasail does,
        # and parasail's through its library's C interface for the pairs
        # ours declines.
        tracer = _tracer()
        traced = (tracer.trace(read, germ, GAP_OPEN, GAP_EXTEND) if tracer is not None
                  else _search.gapped_trace(read, germ, GAP_OPEN, GAP_EXTEND))
        if traced is not None:
            score, qaln, taln, q1, t1, q2, t2 = traced
            return SegmentAlignment(allele, score, qaln, taln, q1, t1, q2, t2, gapped=True)
        if tracer is not None:
            return None
    parasail, matrix = _parasail()
    res = parasail.sw_trace_striped_16(read, germ, GAP_OPEN, GAP_EXTEND, matrix)
    cigar = res.cigar
    ops = cigar.decode
    if isinstance(ops, bytes):
        ops = ops.decode()
    runs = [("M" if op in "=X" else op, int(n)) for n, op in _CIGAR_RUN.findall(ops)]
    qi, ti = cigar.beg_query, cigar.beg_ref
    # parasail's local CIGAR can open with the skipped prefix of either
    # sequence as an indel run (beg_* left at 0); a local alignment never
    # starts or ends with a gap, so such runs only move the start.
    while runs and runs[0][0] in "ID":
        op, n = runs.pop(0)
        if op == "I":
            qi += n
        else:
            ti += n
    while runs and runs[-1][0] in "ID":
        runs.pop()
    q1, t1 = qi + 1, ti + 1
    qrow: list[str] = []
    trow: list[str] = []
    for op, n in runs:
        if op == "M":
            qrow.append(read[qi:qi + n])
            trow.append(germ[ti:ti + n])
            qi += n
            ti += n
        elif op == "I":
            qrow.append(read[qi:qi + n])
            trow.append("-" * n)
            qi += n
        elif op == "D":
            qrow.append("-" * n)
            trow.append(germ[ti:ti + n])
            ti += n
    if qi == q1 - 1:
        return None
    return SegmentAlignment(allele, int(res.score), "".join(qrow), "".join(trow), q1, t1, qi, ti, gapped=True)


def _clip_read_start(aln: SegmentAlignment, first_q: int) -> Optional[SegmentAlignment]:
    """The alignment with every column before read position `first_q` removed."""
    if aln.q1 >= first_q:
        return aln
    if aln.q2 < first_q:
        return None
    q, t = aln.q1, aln.t1
    col = 0
    while q < first_q or (col < len(aln.qaln) and aln.qaln[col] == "-"):
        if aln.qaln[col] != "-":
            q += 1
        if aln.taln[col] != "-":
            t += 1
        col += 1
    return SegmentAlignment(aln.allele, aln.score, aln.qaln[col:], aln.taln[col:], q, t, aln.q2, aln.t2,
                aln.identity, aln.gapped)


def _project(aln: SegmentAlignment, tpos: int) -> int:
    """Read position (1-based) of germline position `tpos`, extrapolated past
    the alignment's ends along its end diagonals."""
    if aln.t1 <= tpos <= aln.t2:
        if not aln.gapped:
            return aln.q1 + (tpos - aln.t1)
        ((qs, _),) = _markup.transfer_regions(aln.qaln, aln.taln, aln.q1, aln.t1, [tpos], [tpos])
        if qs > 0:
            return qs
    if tpos > aln.t2:
        return aln.q2 + (tpos - aln.t2)
    return aln.q1 - (aln.t1 - tpos)


def _stretch_identity(read: str, germ: str, aln: SegmentAlignment, toward_start: bool) -> float:
    """Identity of the whole stretch the read shares with the allele.

    The mapper's extension stops where mismatches pile up; the stretch here
    continues along the same diagonal to the end of the read or the allele
    (the 5' side for V, the 3' side for J), so alleles that differ only
    outside the extension are still told apart.
    """
    if aln.gapped:
        same = sum(1 for a, b in zip(aln.qaln, aln.taln) if a == b)
        return same / len(aln.qaln) if aln.qaln else 0.0
    diag = aln.t1 - aln.q1
    if toward_start:
        q_from = max(1, 1 - diag)
        q_to = aln.q2
    else:
        q_from = aln.q1
        q_to = min(len(read), len(germ) - diag)
    n = q_to - q_from + 1
    if n <= 0:
        return 0.0
    mm = _markup.count_mismatches(read, q_from - 1, germ, q_from - 1 + diag, n, n)
    return 1.0 - mm / n


# ------------------------------------------------------------------ per read

def _best_alignments(read: str, alleles: Sequence[Allele], hits: list[tuple[int, ...]],
                     offset: int, toward_start: bool) -> list[SegmentAlignment]:
    """Alignments of the hits tied best after the identity tie-break."""
    alns: list[SegmentAlignment] = []
    L = len(read)
    for hit in hits:
        _, target, score, qs, qe, ts, rc, split = hit
        idx = target - offset
        germ = alleles[idx].sequence
        if rc:
            q1, q2 = L - qs + 1, L - qe + 1
        else:
            q1, q2 = qs, qe
        aln: Optional[SegmentAlignment] = None
        if split:
            aln = _gapped(read, germ, idx, q1 - ts)
        if aln is None:
            aln = _ungapped(read, germ, idx, score, q1, q2, ts)
        aln.identity = _stretch_identity(read, germ, aln, toward_start)
        alns.append(aln)
    if not alns:
        return alns
    top = max((a.score, a.identity) for a in alns)
    return [a for a in alns if (a.score, a.identity) == top]


Hit = tuple[int, ...]

# Verdicts of the first pass: the row as it stands; a strong V with the
# mark of an indel (the first pass's ties realigned with gaps); or a weak,
# short or missing V (the second-pass mapper's candidates, every allele
# followed over its whole diagonal).
TRUSTED, NEEDS_GAPS, WEAK = "trusted", "needs gaps", "weak"
# The same two verdicts as the compiled first pass hands them back
# (FirstPass.map_rows) for the reads it leaves.
COMPILED_WEAK, COMPILED_NEEDS_GAPS = 1, 2

# A first-pass V alignment is trusted when it reaches within this many read
# bases of where its diagonal's overlap with the allele starts (the 5' side
# a V alignment should run to), and within V_END_SLACK of where the allele
# ends (recombination trims a few bases there, and N bases may match by
# chance), at an identity of at least FAST_MIN_IDENTITY. Anything else goes
# to the second look, as do reads without a V or a J.
V_START_SLACK = 6
V_END_SLACK = 20
FAST_MIN_IDENTITY = 0.80
# Alleles the second look aligns with gaps, best ungapped first.
GAPPED_CANDIDATES = 3
# ... and only those whose ungapped score is this close to the best.
GAPPED_WITHIN = 24
# Identity of the bases before a V segment's start that carries the V on to
# the start of its overlap with the read.
START_RUN_IDENTITY = 0.5
# Unaligned read bases at the ends of the second look's best ungapped V
# segment (within its diagonal's overlap) that call for gapped alignment.
GAPPED_START_SLACK = 12
GAPPED_END_SLACK = 30
# What a gapped V alignment must gain over the best ungapped segment to be
# taken: a gap that only trades a few mismatches is more likely mutations.
GAPPED_GAIN = 8
# An ungapped V segment below this is chance, not half of a V around an
# indel: no gapped alignment is tried for it.
GAPPED_MIN_SCORE = 40
# Read bases after the V end below which a read without a J is taken as it
# is: too few to hold a J's junction anchor.
J_MIN_TAIL = 6
# Second-pass mapper hits (+2/-3, ungapped with drop-off) only name
# candidate diagonals, and the whole overlap then decides.
RESCUE_MIN_SCORE = 28
# What a read that only the spaced seeds kept needs on one seeded diagonal
# (best ungapped run over the whole overlap): a random read that shows two
# seeds on one diagonal rarely scores along it too.
DROPPED_MIN_SCORE = 34
# A second-mapper V hit this strong spares a read the spaced seeds.
SEEDS_UNLESS_V_SCORE = 150
# A first-pass V hit this strong that carries the mark of an indel is
# realigned with gaps among the first pass's own ties.
STRONG_V_SCORE = 100
# V alleles the second look follows over their whole overlap, by the
# mapper's score: enough for every allele of a large gene family.
HARD_V_CANDIDATES = 64
# J placements of the second look (+2/-3): a J this strong stands on its
# own; a weaker one must also reach the read's end or the allele's end, as
# a chance match in the N region rarely does.
HARD_J_SCORE = 30
# How far after the V end a J is looked for: past the longest N-D-N
# stretches, and a bound on the work for long reads.
J_SEARCH_SPAN = 200
HARD_J_SCORE_AT_END = 16
# A read that ends a few bases past the J's Trp/Phe codon holds only the
# J's first bases; a placement that runs to the read's last bases is taken
# from six matches on.
SHORT_J_SCORE = 12
# Mapper hits from this score on (one 16-mer seed scores 32) are asked for,
# and kept only as J diagonals to follow.
J_HINT_SCORE = 24
# A J placed after a V (+1/-1) that no +2/-3 bar accepts is still taken
# from this score on.
PLACED_J_SCORE = 12
# A J this strong on a seeded diagonal spares placing every allele.
SEEDED_J_SCORE = 40
# ... and "the read's last bases" are its last six: a mutated Trp/Phe codon
# there ends the best run of matches early.
READ_END_SLACK = 5


def _split_hits(hits: list[Hit], germline: Germline,
                options: AnnotateOptions) -> tuple[list[Hit], list[Hit], list[Hit]]:
    n_v, n_j = len(germline.v), len(germline.j)
    v_hits = [h for h in hits if h[1] < n_v and h[2] >= options.min_v_score]
    j_hits = [h for h in hits if n_v <= h[1] < n_v + n_j and h[2] >= options.min_j_score]
    c_hits = [h for h in hits if h[1] >= n_v + n_j and h[2] >= options.min_c_score]
    return v_hits, j_hits, c_hits


def _fast_search(read: str, hits: list[Hit], germline: Germline, options: AnnotateOptions,
                 gapped: bool = True
                 ) -> tuple[bool, str, list[SegmentAlignment], list[SegmentAlignment], list[Hit], str]:
    """The first pass: the mapper's tied best, aligned along their diagonals.

    Returns (rc, oriented read, V alignments, J alignments, C hits, verdict):
    TRUSTED, or what the second look has to do (NEEDS_GAPS, WEAK).
    Without `gapped`, a read whose V hits carry the mark of an indel is left
    to the second look at once.
    """
    n_v = len(germline.v)
    v_hits, j_hits, c_hits = _split_hits(hits, germline, options)
    lead = v_hits or j_hits
    rc = bool(lead[0][6]) if lead else False
    v_hits = [h for h in v_hits if h[6] == rc]
    j_hits = [h for h in j_hits if h[6] == rc]
    c_hits = [h for h in c_hits if h[6] == rc]
    oriented = _markup.reverse_complement(read) if rc else read
    if not gapped and any(h[7] for h in v_hits):
        # The mark of an indel: the second look aligns it with gaps.
        strong = any(h[2] >= STRONG_V_SCORE for h in v_hits)
        return bool(rc), oriented, [], [], c_hits, NEEDS_GAPS if strong else WEAK
    v_best = _best_alignments(oriented, germline.v, v_hits, 0, True)
    j_best = _best_alignments(oriented, germline.j, j_hits, n_v, False)
    if not v_best:
        return rc, oriented, v_best, j_best, c_hits, WEAK
    v = v_best[0]
    germ_len = len(germline.v[v.allele].sequence)
    diag = v.q1 - v.t1
    overlap_from = max(1, 1 + diag)
    overlap_to = min(len(oriented), germ_len + diag)
    if (v.gapped or v.q1 - overlap_from > V_START_SLACK or overlap_to - v.q2 > V_END_SLACK
            or v.identity < FAST_MIN_IDENTITY):
        return rc, oriented, v_best, j_best, c_hits, WEAK
    if not j_best and len(oriented) - v.q2 >= J_MIN_TAIL:
        # A J is short: its hit often scores below min_j_score, or a
        # 16-mer seed misses it; follow the weak hits' diagonals, or else
        # place every J after the V.
        L = len(oriented)
        weak: dict[int, set[int]] = {}
        for h in hits:
            if n_v <= h[1] < n_v + len(germline.j) and h[6] == rc:
                weak.setdefault(h[1] - n_v, set()).add((L - h[3] + 1 if rc else h[3]) - h[5])
        ix = germline.indexes(options.index)
        j_best = _hard_j(oriented, v.q2, germline.j, weak, options.min_j_rescue_score, ix.seeds, n_v, ix.j_place)
    return rc, oriented, v_best, j_best, c_hits, TRUSTED


def _candidate_diagonals(read_len: int, hits: Iterable[Hit], n_v: int, n_j: int
                         ) -> tuple[list[dict[int, set[int]]], list[dict[int, set[int]]], list[int], set[int]]:
    """Per strand, {allele: diagonals} of the V hits and of the J hits (the
    first HARD_V_CANDIDATES V alleles: the mappers list hits best first),
    each strand's best J hit score, and the V alleles the mapper marked
    with an indel; a diagonal is the oriented read's 0-based offset minus
    the allele's."""
    v: list[dict[int, set[int]]] = [{}, {}]
    j: list[dict[int, set[int]]] = [{}, {}]
    j_top = [0, 0]
    split: set[int] = set()
    for hit in hits:
        _, target, score, qs, _, ts, rc, mark = hit
        diag = (read_len - qs + 1 if rc else qs) - ts
        if target < n_v:
            if target in v[rc] or len(v[rc]) < HARD_V_CANDIDATES:
                v[rc].setdefault(target, set()).add(diag)
                if mark:
                    split.add(target)
        elif target < n_v + n_j:
            j[rc].setdefault(target - n_v, set()).add(diag)
            j_top[rc] = max(j_top[rc], score)
    return v, j, j_top, split


def _segments(read: str, alleles: Sequence[Allele], cands: dict[int, set[int]],
              to_start: bool = False) -> list[tuple[int, int, int, int, int]]:
    """Each candidate allele's best ungapped segment over the whole overlap
    of its diagonals: [(score, allele, diag, q_start, q_end)], best first;
    offsets 0-based inclusive on `read`.

    With `to_start` (V), a segment whose start a cluster of mutations cut
    off is carried on to the start of the overlap when what lies before it
    still looks like the allele (START_RUN_IDENTITY; unrelated sequence
    matches a quarter of its bases)."""
    pairs = [(a, d) for a, diags in cands.items() for d in diags]
    if not pairs:
        return []
    found = diagonal_segments(read, [alleles[a].sequence for a, _ in pairs], [d for _, d in pairs])
    best: dict[int, tuple[int, int, int, int, int]] = {}
    for (a, d), (score, q0, q1) in zip(pairs, found):
        if score <= 0:
            continue
        first = max(0, d)
        if to_start and q0 > first:
            n = q0 - first
            mm = _markup.count_mismatches(read, first, alleles[a].sequence, first - d, n, n)
            if n - mm >= START_RUN_IDENTITY * n:
                score, q0 = score + 2 * (n - mm) - 3 * mm, first
        if a not in best or score > best[a][0]:
            best[a] = (score, a, d, q0, q1)
    return sorted(best.values(), key=lambda x: (-x[0], x[1]))


def _segment_alignment(read: str, germ: str, seg: tuple[int, int, int, int, int]) -> SegmentAlignment:
    score, allele, diag, q0, q1 = seg
    aln = _ungapped(read, germ, allele, score, q0 + 1, q1 + 1, q0 - diag + 1)
    n = q1 - q0 + 1
    aln.identity = (n - _markup.count_mismatches(read, q0, germ, q0 - diag, n, n)) / n
    return aln


def _tied(alns: list[SegmentAlignment]) -> list[SegmentAlignment]:
    top = max((a.score, a.identity) for a in alns)
    return sorted((a for a in alns if (a.score, a.identity) == top), key=lambda a: a.allele)


def _hard_v(read: str, alleles: Sequence[Allele], segs: list[tuple[int, int, int, int, int]],
            split: set[int]) -> list[SegmentAlignment]:
    """V alignments of the second look, tied best first, from the alleles'
    best ungapped segments (`_segments`)."""
    if not segs:
        return []
    top = segs[0][0]
    alns = [_segment_alignment(read, alleles[s[1]].sequence, s) for s in segs if s[0] == top]
    score, allele, diag, q0, q1 = segs[0]
    germ_len = len(alleles[allele].sequence)
    overlap_from = max(0, diag)
    overlap_to = min(len(read), germ_len + diag) - 1
    # An indel ends the ungapped segment early on one side (or the mapper
    # saw two close diagonals): align the best few with gaps, in a window,
    # scoring first and tracing back only the ones that win.
    if top >= GAPPED_MIN_SCORE and (
            q0 - overlap_from > GAPPED_START_SLACK or overlap_to - q1 > GAPPED_END_SLACK
            or any(s[1] in split for s in segs[:GAPPED_CANDIDATES])):
        tried = [s for s in segs[:max(GAPPED_CANDIDATES, len(alns))] if s[0] >= top - GAPPED_WITHIN]
        scores = [_gapped_score(read, alleles[s[1]].sequence, s[2]) for s in tried]
        best_gapped = max(scores)
        if best_gapped >= top + GAPPED_GAIN:
            winners = sorted(s[1:3] for s, sc in zip(tried, scores) if sc == best_gapped)
            gapped = _gapped(read, alleles[winners[0][0]].sequence, winners[0][0], winners[0][1])
            if gapped is not None:
                # The tied alleles only lend their names to the call.
                return [gapped] + [SegmentAlignment(a, best_gapped, "", "", 0, 0, 0, 0)
                                   for a, _ in winners[1:]]
    return _tied(alns)


def _hard_j(read: str, v_end: int, alleles: Sequence[Allele], cands: dict[int, set[int]],
            min_place: int, seeds: Any = None, n_v: int = 0,
            placer: Optional[PlaceIndex] = None) -> list[SegmentAlignment]:
    """J alignments after read offset `v_end`: the mappers' J diagonals,
    then (after a V) those of the spaced seeds on the stretch after the V
    (`seeds`, whose J alleles follow `n_v` V alleles), or else every J
    allele's best placement on that stretch (`placer`: `alleles` prepared
    once), each followed over its whole overlap."""
    tail = read[v_end:v_end + J_SEARCH_SPAN] if v_end else read
    if not tail:
        return []

    def accepted(diagonals: dict[int, set[int]]) -> list[SegmentAlignment]:
        alns = []
        for seg in _segments(tail, alleles, diagonals):
            score, allele, diag, q0, q1 = seg
            germ_len = len(alleles[allele].sequence)
            at_allele_end = q1 >= len(tail) - 3 or q1 - diag >= germ_len - 4
            at_read_end = v_end + q1 >= len(read) - 1 - READ_END_SLACK
            if (score >= HARD_J_SCORE or (score >= HARD_J_SCORE_AT_END and at_allele_end)
                    or (score >= SHORT_J_SCORE and at_read_end)):
                alns.append(_segment_alignment(read, alleles[allele].sequence,
                                               (score, allele, diag + v_end, q0 + v_end, q1 + v_end)))
        return alns

    shifted = {a: {d - v_end for d in diags} for a, diags in cands.items()}
    alns = accepted(shifted) if shifted else []
    if v_end and seeds is not None and max((a.score for a in alns), default=0) < SEEDED_J_SCORE:
        # A single spaced seed on the stretch names a J diagonal that a
        # mutated J keeps no 16-mer on, at a fraction of placing every J.
        before = sum(len(d) for d in shifted.values())
        for a, strand, d, _ in seeds.diagonals(tail, 1):
            if strand == 0 and a >= n_v:
                shifted.setdefault(a - n_v, set()).add(d)
        if sum(len(d) for d in shifted.values()) > before:
            alns = accepted(shifted)
    if v_end and max((a.score for a in alns), default=0) < SEEDED_J_SCORE:
        # No seeded diagonal holds a clear J: place every allele (+1/-1),
        # all its diagonals at once.
        if placer is None:
            placer = PlaceIndex([a.sequence for a in alleles])
        placed = placer.place_best(tail, min_place)
        for idx, _, i0, _, d0, _ in placed:
            shifted.setdefault(idx, set()).add(i0 - d0)
        alns = accepted(shifted)
        if not alns and placed and placed[0][1] >= PLACED_J_SCORE:
            # A J mutated at one base in four or five falls below every
            # +2/-3 bar over its diagonal, yet still stands out at +1/-1.
            for idx, _, i0, i1, d0, _ in placed:
                aln = _segment_alignment(read, alleles[idx].sequence,
                                         (0, idx, i0 - d0 + v_end, i0 + v_end, i1 + v_end))
                n = i1 - i0 + 1
                aln.score = 2 * n - 5 * round(n * (1 - aln.identity))
                alns.append(aln)
    return _tied(alns) if alns else []


def _hard_search(read: str, hits: list[Hit], germline: Germline, options: AnnotateOptions
                 ) -> tuple[bool, str, list[SegmentAlignment], list[SegmentAlignment], list[Hit]]:
    """The second look: every allele's best diagonal from both mappers,
    followed over the whole overlap without a drop-off, gapped where an
    indel shows, on the strand where the V (or else the J) scores best."""
    n_v, n_j = len(germline.v), len(germline.j)
    v_cands, j_cands, j_top, split = _candidate_diagonals(len(read), hits, n_v, n_j)
    strands = (read, _markup.reverse_complement(read))
    best_strand, best_key = 0, (-1, -1)
    v_segs: list[list[tuple[int, int, int, int, int]]] = []
    for rc in (0, 1):
        v_segs.append(_segments(strands[rc], germline.v, v_cands[rc], to_start=True))
        key = (v_segs[rc][0][0] if v_segs[rc] else 0, j_top[rc])
        if key > best_key:
            best_strand, best_key = rc, key
    oriented = strands[best_strand]
    v_best = _hard_v(oriented, germline.v, v_segs[best_strand], split)
    if v_best and v_best[0].score < options.min_v_score:
        v_best = []
    if v_best:
        ix = germline.indexes(options.index)
        j_best = _hard_j(oriented, v_best[0].q2, germline.j, j_cands[best_strand], options.min_j_rescue_score,
                         ix.seeds, n_v, ix.j_place)
    else:
        # Without a V only the mappers' J diagonals are followed: placing
        # every J along a whole read is for the stretch after a V.
        j_best = (_hard_j(oriented, 0, germline.j, j_cands[best_strand], options.min_j_rescue_score)
                  if j_cands[best_strand] else [])
    c_hits = [h for h in _split_hits(hits, germline, options)[2] if h[6] == best_strand]
    return bool(best_strand), oriented, v_best, j_best, c_hits


# A read handed back for its V's traceback: (name, original, read as
# mapped, every hit of the read, the second look's (rc, alleles, diag, score)).
TraceRequest = tuple[str, str, str, list[Hit], tuple[bool, list[int], int, int]]


def _finish_traced(requests: list[TraceRequest], germline: Germline, options: AnnotateOptions,
                   threads: int) -> list[tuple[bool, Optional[ReadAlignment]]]:
    """The rest of the second look of reads whose V a gapped alignment
    wins: the compiled search chose the strand, the alleles and the
    diagonal; the traceback is parasail's (which of the tied alignments it
    takes is its own), and the compiled search goes on from it (J, D,
    junction, C). Per request (settled, alignment); (False, None) when the
    traceback is empty: the read is then searched here from the start."""
    out: list[tuple[bool, Optional[ReadAlignment]]] = [(False, None)] * len(requests)
    traced: list[tuple[int, str, list[SegmentAlignment]]] = []
    for k, (_, _, read, _, (rc, alleles, diag, score)) in enumerate(requests):
        oriented = _markup.reverse_complement(read) if rc else read
        gapped = _gapped(oriented, germline.v[alleles[0]].sequence, alleles[0], diag)
        if gapped is not None:
            # The tied alleles only lend their names to the call.
            traced.append((k, oriented, [gapped] + [SegmentAlignment(a, score, "", "", 0, 0, 0, 0)
                                                    for a in alleles[1:]]))
    if not traced:
        return out
    after: list[Any] = (_compiled_first_pass(germline, options).after_trace(
        [requests[k][2] for k, _, _ in traced], [requests[k][3] for k, _, _ in traced],
        [(requests[k][4][0], v[0].allele, v[0].q1, v[0].t1, v[0].q2, v[0].t2, v[0].qaln, v[0].taln)
         for k, _, v in traced], threads) if COMPILED_SEARCH else [None] * len(traced))
    n_v = len(germline.v)
    for (k, oriented, v_best), done in zip(traced, after):
        name, original, read, hits, (rc, _, _, _) = requests[k]
        if done is False:
            out[k] = (True, None)
        elif done is not None:
            _, _, _, d, j, c, start, end = done
            out[k] = (True, ReadAlignment(name, original, oriented, rc, v_best[:options.max_tied],
                                          [SegmentAlignment(*a) for a in d], [SegmentAlignment(*a) for a in j],
                                          [SegmentAlignment(*a) for a in c], start, end))
        else:
            j_cands = _candidate_diagonals(len(read), hits, n_v, len(germline.j))[1][int(rc)]
            ix = germline.indexes(options.index)
            j_best = _hard_j(oriented, v_best[0].q2, germline.j, j_cands, options.min_j_rescue_score, ix.seeds,
                             n_v, ix.j_place)
            c_hits = [h for h in _split_hits(hits, germline, options)[2] if h[6] == rc]
            out[k] = (True, _finish(name, original, oriented, rc, v_best, j_best, c_hits, germline, options))
    return out


def _second_look(reads: list[int], hits: list[list[Hit]], records: Sequence[tuple[str, str]], upper: list[str],
                 germline: Germline, options: AnnotateOptions,
                 threads: int) -> list[tuple[bool, Optional[ReadAlignment]]]:
    """The compiled second look of the reads at these indexes, each with its
    hits: per read (settled, alignment), the alignment None where the read
    gets no row; (False, None) where the interpreted search must decide."""
    if not COMPILED_SEARCH or not reads:
        return [(False, None)] * len(reads)
    looked = _compiled_first_pass(germline, options).second_look([upper[i] for i in reads], hits, threads)
    return _settle(reads, hits, looked, records, upper, germline, options, threads)


def _settle(reads: list[int], hits: list[list[Hit]], looked: Sequence[Any], records: Sequence[tuple[str, str]],
            upper: list[str], germline: Germline, options: AnnotateOptions,
            threads: int) -> list[tuple[bool, Optional[ReadAlignment]]]:
    """What the compiled second look gave these reads, as `_second_look`
    returns it: the calls made alignments and the V alignments it hands
    back traced and followed."""
    out: list[tuple[bool, Optional[ReadAlignment]]] = []
    requests: list[tuple[int, TraceRequest]] = []
    for k, (i, done) in enumerate(zip(reads, looked)):
        if isinstance(done, tuple) and len(done) == 4:
            # A V that a gapped alignment wins: traced below.
            requests.append((k, (_first_word(records[i][0]), records[i][1], upper[i], hits[k], done)))
            out.append((False, None))
        else:
            out.append((done is not None,
                        _compiled_alignment(done, records[i][0], records[i][1]) if done else None))
    for (k, _), result in zip(requests, _finish_traced([r for _, r in requests], germline, options, threads)):
        out[k] = result
    return out


def _hard_compiled(hard: list[int], per_read: dict[int, list[Hit]], seeded: dict[int, list[Hit]],
                   records: Sequence[tuple[str, str]], upper: list[str], germline: Germline,
                   options: AnnotateOptions, threads: int, found: dict[int, Union[ReadAlignment, str, None]],
                   table: Optional[_rows.RowTable] = None) -> tuple[list[int], int, int]:
    """The reads the first pass left, compiled: the second-pass mapper, the
    seeds and the second look in one call; found[i] set for each read
    taken, and the reads it leaves whole to the interpreted search returned.
    Given the set's `table`, the rows of the reads the call settles are
    written in it (found[i] their text), and the counts of those with V and
    J calls and of productive ones follow."""
    ix = germline.indexes(options.index)
    fp = _compiled_first_pass(germline, options)
    reads = [upper[i] for i in hard]
    first = [per_read.get(i, []) for i in hard]
    seeds = [seeded.get(i) for i in hard]
    called = productive = 0
    results: Sequence[tuple[Any, Optional[list[Hit]]]]
    if table is not None:
        results, called, productive = fp.hard_rows(
            ix.rescue_mapper, reads, first, seeds, [_first_word(records[i][0]) for i in hard],
            [records[i][1] for i in hard], table, _tracer(), RESCUE_MIN_SCORE, options.max_indel,
            SEEDS_UNLESS_V_SCORE, options.index.rescue_min_hits, HARD_V_CANDIDATES, threads)
    else:
        results = fp.hard_look(ix.rescue_mapper, reads, first, seeds, RESCUE_MIN_SCORE, options.max_indel,
                               SEEDS_UNLESS_V_SCORE, options.index.rescue_min_hits, HARD_V_CANDIDATES, threads)
    for i, (done, _) in zip(hard, results):
        if isinstance(done, str):
            found[i] = done
    taken = [(i, done, rescue) for i, (done, rescue) in zip(hard, results)
             if (done is not None or rescue is not None) and not isinstance(done, str)]
    looked = _settle([i for i, _, _ in taken], [per_read.get(i, []) + (rescue or []) for i, _, rescue in taken],
                     [done for _, done, _ in taken], records, upper, germline, options, threads)
    for (i, _, rescue), (settled, ra) in zip(taken, looked):
        # What the second look leaves (no V) is searched here.
        found[i] = ra if settled else align_read(_first_word(records[i][0]), records[i][1], upper[i],
                                                 per_read.get(i, []), germline, options, rescue or [])
    return [i for i, (done, rescue) in zip(hard, results) if done is None and rescue is None], called, productive


def _seed_hits(read: str, seeds: Any, germline: Germline, min_seeds: int) -> list[Hit]:
    """Every allele diagonal with `min_seeds` spaced-seed matches, as mapper
    hits scored by the diagonal's best ungapped segment: a read mutated so
    densely that it keeps no 12-mer on its allele still shows its diagonal
    this way."""
    found = seeds.diagonals(read, min_seeds)
    if not found:
        return []
    # Most seeds first: the second look follows at most HARD_V_CANDIDATES
    # V alleles a strand.
    n_v = len(germline.v)
    kept, v_count = [], [0, 0]
    for hit in found:
        if hit[0] >= n_v:
            kept.append(hit)
        elif v_count[hit[1]] < HARD_V_CANDIDATES:
            v_count[hit[1]] += 1
            kept.append(hit)
    found = kept
    alleles = germline.v + germline.j
    strands = (read, _markup.reverse_complement(read))
    L = len(read)
    hits: list[Hit] = []
    for rc in (0, 1):
        on = [(a, d) for a, strand, d, _ in found if strand == rc]
        if not on:
            continue
        segs = diagonal_segments(strands[rc], [alleles[a].sequence for a, _ in on], [d for _, d in on])
        for (a, d), (score, q0, q1) in zip(on, segs):
            if score > 0:
                # The mapper's coordinates: 1-based on the read as given.
                qs, qe = (L - q0, L - q1) if rc else (q0 + 1, q1 + 1)
                hits.append((-1, a, score, qs, qe, q0 - d + 1, rc, 0))
    hits.sort(key=lambda h: -h[2])
    return hits


def align_read(
    name: str,
    original: str,
    read: str,
    hits: list[Hit],
    germline: Germline,
    options: AnnotateOptions,
    rescue_hits: Optional[list[Hit]] = None,
) -> Optional[ReadAlignment]:
    """One prefiltered read's alignments from its mapper hits; None when the
    read gets no row (no V or no J, unless every read is written).

    Without `rescue_hits` this is the first pass alone; with them (the
    second-pass mapper's hits, one best diagonal per allele) the second
    look decides."""
    if rescue_hits is None:
        rc, oriented, v_best, j_best, c_hits, _ = _fast_search(read, hits, germline, options)
    else:
        rc, oriented, v_best, j_best, c_hits = _hard_search(read, hits + rescue_hits, germline, options)
    return _finish(name, original, oriented, rc, v_best, j_best, c_hits, germline, options)


def _finish(name: str, original: str, oriented: str, rc: bool, v_best: list[SegmentAlignment],
            j_best: list[SegmentAlignment], c_hits: list[Hit], germline: Germline,
            options: AnnotateOptions) -> Optional[ReadAlignment]:
    """D, junction and C once V and J are chosen."""
    n_v, n_j = len(germline.v), len(germline.j)
    L = len(oriented)
    # The second look lists every allele tied over the whole aligned V,
    # whatever the first mapper kept: max_tied still bounds what is listed.
    v_best, j_best = v_best[:options.max_tied], j_best[:options.max_tied]
    v = v_best[0] if v_best else None
    j = j_best[0] if j_best else None
    if v is not None and j is not None:
        if j.q2 <= v.q2:
            # A J "upstream" of the V end is a chance match inside the V.
            j_best, j = [], None
        elif j.q1 <= v.q2:
            clipped = _clip_read_start(j, v.q2 + 1)
            j = clipped
            if j is None:
                j_best = []
            else:
                j_best[0] = j
    if not options.write_all and (v is None or j is None):
        return None

    ra = ReadAlignment(name, original, oriented, rc, v_best, [], j_best, [])
    if v is not None and j is not None:
        interior = oriented[v.q2:j.q1 - 1]
        if germline.d and interior:
            d_found = _place_d(interior, germline.indexes(options.index).d_place, options.min_d_score)
            if d_found is not None:
                score, i0, i1, d0, d1, calls = d_found
                da = germline.d[calls[0]]
                d_aln = _ungapped(oriented, da.sequence, calls[0], score,
                                  v.q2 + 1 + i0, v.q2 + 1 + i1, d0 + 1)
                # The tied alleles only lend their names to the call.
                ra.d = [d_aln] + [SegmentAlignment(i, score, "", "", 0, 0, 0, 0) for i in calls[1:]]
        va, ja = germline.v[v.allele], germline.j[j.allele]
        if va.anchor >= 0 and ja.anchor >= 0:
            start = _project(v, va.anchor + 1)
            end = _project(j, ja.anchor + 3)
            if 1 <= start and end <= L and end - start + 1 >= 6:
                ra.junction_start, ra.junction_end = start, end

    if c_hits:
        after = j.q2 if j is not None else (v.q2 if v is not None else 0)
        ra.c = [a for a in (_clip_read_start(a, after + 1) for a in
                            _best_alignments(oriented, germline.c, c_hits, n_v + n_j, False))
                if a is not None]
    return ra



# Whether the search runs compiled (`_search`: the first pass and the
# gapped scores of the second look); off, every read takes the interpreted
# path, which the tests and benchmarks compare it with.
COMPILED_SEARCH = True

_FIRST_PASS: dict[tuple[object, ...], _search.FirstPass] = {}
_FIRST_PASS_LOCK = threading.Lock()


def _compiled_first_pass(germline: Germline, options: AnnotateOptions) -> _search.FirstPass:
    """The compiled first pass of one germline set and run's thresholds,
    prepared once per process."""
    key = (germline.digest, options.min_v_score, options.min_j_score, options.min_c_score,
           options.max_tied, options.min_d_score, options.min_j_rescue_score, options.write_all,
           options.index.seed_mask)
    found = _FIRST_PASS.get(key)
    if found is not None:
        return found
    # The chunk workers of a run all ask at its start: one builds.
    with _FIRST_PASS_LOCK:
        found = _FIRST_PASS.get(key)
        if found is not None:
            return found
        if len(_FIRST_PASS) >= 16:
            _FIRST_PASS.clear()
        found = _search.FirstPass(
            [a.sequence for a in germline.v], [a.anchor for a in germline.v],
            [a.sequence for a in germline.j], [a.anchor for a in germline.j],
            [a.sequence for a in germline.c], [a.sequence for a in germline.d],
            options.min_v_score, options.min_j_score, options.min_c_score, options.max_tied,
            options.min_d_score, options.min_j_rescue_score, options.write_all, options.index.seed_mask,
            germline.indexes(options.index).seeds)
        _FIRST_PASS[key] = found
    return found


def _compiled_alignment(done: tuple[Any, ...], name: str, original: str) -> ReadAlignment:
    rc, oriented, v, d, j, c, start, end = done
    return ReadAlignment(_first_word(name), original, oriented, rc, [SegmentAlignment(*a) for a in v],
                         [SegmentAlignment(*a) for a in d], [SegmentAlignment(*a) for a in j],
                         [SegmentAlignment(*a) for a in c], start, end)


def _place_d(interior: str, placer: PlaceIndex,
             min_score: int) -> Optional[tuple[int, int, int, int, int, list[int]]]:
    placed = placer.place_best(interior, min_score)
    if not placed:
        return None
    _, score, i0, i1, d0, d1 = placed[0]
    return score, i0, i1, d0, d1, [p[0] for p in placed]


# ------------------------------------------------------------------ chunks

Record = Union[tuple[str, str], Any]


def _name_and_sequence(record: Record, number: int) -> tuple[str, str]:
    if isinstance(record, str):
        return str(number), record
    if isinstance(record, tuple) and len(record) == 2:
        name, seq = record
    else:
        name = getattr(record, "name", None)
        seq = getattr(record, "sequence", None)
    if not isinstance(name, str) or not isinstance(seq, str):
        raise TypeError(
            f"read {number}: expected a (name, sequence) pair of str, a str or a record with "
            f".name and .sequence, not {type(record).__name__}")
    return name, seq


# What a table field cannot hold: a tab or line break splits the row, and a
# double quote opens a quoted field for csv-style readers (the airr
# package's among them), which then swallow the rows that follow.
_TABLE_BREAKERS = frozenset('\t\n\r"')
# A parsed name or sequence holds no byte its chunk's text does not, and no
# line break: a chunk whose bytes hold none of these needs no look at its
# records (a quote in the qualities only sends it the long way).
_RAW_TABLE_BREAKERS = (b"\t", b"\r", b'"')


def _check_fields(records: Sequence[tuple[str, str]], where: str, first: int) -> None:
    """Refuse, naming it, the first read whose name (first word) or sequence
    would break the table; `where` + number names a read in messages."""
    # One scan of the whole chunk (memchr-fast `in` on joined text) clears
    # nearly every chunk; only a chunk holding a suspect byte is walked read
    # by read. A name's first word holds no white space, so only a quote
    # can break it.
    names = "".join([r[0] for r in records])
    sequences = "".join([r[1] for r in records])
    if '"' not in names and not any(ch in sequences for ch in _TABLE_BREAKERS):
        return
    for i, (name, seq) in enumerate(records):
        for what, text in (("name", _first_word(name)), ("sequence", seq)):
            bad = _TABLE_BREAKERS.intersection(text)
            if bad:
                raise InputError(f"{where}{first + i} ({_first_word(name)[:60]!r}): its {what} "
                                 f"holds {min(bad)!r}, which a table field cannot carry")


def _first_word(name: str) -> str:
    words = name.split(None, 1)
    return words[0] if words else name


def annotate_records(
    records: Sequence[tuple[str, str]],
    germline: Germline,
    options: Optional[AnnotateOptions] = None,
    threads: int = 1,
) -> tuple[list[dict[str, Any]], int, int]:
    """Rearrangement dicts for one chunk of (name, sequence) pairs.

    Returns (rows, reads passing the prefilter, reads with V and J calls).
    `threads` is handed to the compiled core's batch calls.
    """
    alignments, passed = search_records(records, germline, options, threads)
    rows = [rearrangement_row(ra, germline) for ra in alignments]
    annotated = sum(1 for row in rows if row["v_call"] and row["j_call"])
    return rows, passed, annotated


def search_records(
    records: Sequence[tuple[str, str]],
    germline: Germline,
    options: Optional[AnnotateOptions] = None,
    threads: int = 1,
) -> tuple[list[ReadAlignment], int]:
    """The alignments of one chunk's rows, in input order (every read's
    with `write_all`, else those with V and J calls), and the number of
    reads passing the prefilter."""
    found, passed, _, _ = _search_chunk(records, germline, options or AnnotateOptions(), threads, None)
    return found, passed  # type: ignore[return-value]


def _search_chunk(
    records: Sequence[tuple[str, str]],
    germline: Germline,
    options: AnnotateOptions,
    threads: int,
    table: Optional[_rows.RowTable],
) -> tuple[list[Union[ReadAlignment, str]], int, int, int]:
    """search_records; given the set's `table`, the reads the first pass
    decides come back as their rows' text, written in the same compiled
    call, and the counts of those rows with V and J calls and of
    productive ones follow."""
    ix = germline.indexes(options.index)
    originals = [r[1] for r in records]
    # Most reads of a bulk file end here: compiled, they are screened
    # without a Python object each, and only the reads that go on are
    # upper-cased here. Every read's row (--all) needs them all.
    screened = (_compiled_first_pass(germline, options).screen(
        ix.prefilter, originals, options.index.min_hits, options.index.rescue_min_hits, HARD_V_CANDIDATES,
        DROPPED_MIN_SCORE, threads) if COMPILED_SEARCH and not options.write_all else None)
    seeded: dict[int, list[Hit]]
    if screened is not None:
        passed, seeded_list = screened
        seeded = dict(seeded_list)
        upper = [""] * len(originals)
        for i in passed:
            upper[i] = originals[i].upper()
        for i in seeded:
            upper[i] = originals[i].upper()
    else:
        passed, seeded, upper = _screen(originals, germline, options, threads)
    # Weaker J hits are asked for too: their diagonals spare a read whose
    # J scores below min_j_score the search over every J diagonal.
    floor = min(options.min_v_score, options.min_j_score, options.min_c_score, J_HINT_SCORE)
    passed_reads = [upper[i] for i in passed]
    decided: list[Any] = [None] * len(passed)
    called = productive = 0
    if COMPILED_SEARCH and table is not None:
        # Most reads end in the first pass: one compiled call maps the
        # chunk, decides those and writes their rows, and hands back the
        # hits of the reads the search below must decide.
        decided, called, productive, mapped = _compiled_first_pass(germline, options).map_rows(
            ix.mapper, passed_reads, [_first_word(records[i][0]) for i in passed], [originals[i] for i in passed],
            table, max_tied=options.max_tied, min_score=floor, max_indel=options.max_indel, threads=threads)
    else:
        mapped = ix.mapper.map(passed_reads, max_tied=options.max_tied, min_score=floor, threads=threads,
                               max_indel=options.max_indel)
        if COMPILED_SEARCH:
            decided = _compiled_first_pass(germline, options).run(passed_reads, mapped, threads)
    per_read: dict[int, list[Hit]] = {i: [] for i in passed}
    for hit in mapped:
        per_read[passed[hit[0]]].append(hit)
    found: dict[int, Union[ReadAlignment, str, None]] = {}
    hard = list(seeded)
    gaps: list[int] = []
    n_v = len(germline.v)
    for i, done in zip(passed, decided):
        if isinstance(done, str):
            found[i] = done
            continue
        if type(done) is int:
            # Left undecided with a verdict the interpreted first pass would
            # give it too: all that pass would decide is where the read goes.
            (hard if done == COMPILED_WEAK else gaps).append(i)
            continue
        if done is not None:
            found[i] = _compiled_alignment(done, records[i][0], originals[i]) if done else None
            continue
        hits = per_read[i]
        rc, oriented, v_best, j_best, c_hits, verdict = _fast_search(upper[i], hits, germline, options,
                                                                     gapped=False)
        if verdict == TRUSTED:
            found[i] = _finish(_first_word(records[i][0]), originals[i], oriented, rc, v_best, j_best,
                               c_hits, germline, options)
        elif verdict == WEAK:
            hard.append(i)
        else:
            gaps.append(i)
    # The first pass found the V alleles of these: the second look works
    # from its hits alone, and only a read it leaves without V or J goes on
    # to the second-pass mapper.
    gap_hits = [per_read[i] for i in gaps]
    gap_looked: Iterable[tuple[int, tuple[bool, Optional[ReadAlignment]]]]
    if COMPILED_SEARCH and table is not None and gaps:
        # Compiled to the row: the reads it settles with V and J come back
        # as their rows' text, the rest as the second look gives them.
        items, more_called, more_productive = _compiled_first_pass(germline, options).look_rows(
            [upper[i] for i in gaps], gap_hits, [_first_word(records[i][0]) for i in gaps],
            [originals[i] for i in gaps], table, _tracer(), threads)
        called += more_called
        productive += more_productive
        rest = [k for k, item in enumerate(items) if not isinstance(item, str)]
        for i, item in zip(gaps, items):
            if isinstance(item, str):
                found[i] = item
        gap_looked = zip([gaps[k] for k in rest],
                         _settle([gaps[k] for k in rest], [gap_hits[k] for k in rest], [items[k] for k in rest],
                                 records, upper, germline, options, threads))
    else:
        gap_looked = zip(gaps, _second_look(gaps, gap_hits, records, upper, germline, options, threads))
    for i, (settled, ra) in gap_looked:
        if not settled:
            ra = align_read(_first_word(records[i][0]), originals[i], upper[i], per_read[i], germline, options, [])
        if ra is not None and ra.v and ra.j:
            found[i] = ra
        else:
            hard.append(i)
    if hard and COMPILED_SEARCH:
        hard, more_called, more_productive = _hard_compiled(hard, per_read, seeded, records, upper, germline,
                                                            options, threads, found, table)
        called += more_called
        productive += more_productive
    if hard:
        # The second-pass mapper costs several times the first (every
        # allele's diagonals, 12-mer seeds): only these reads pay for it.
        rescue: dict[int, list[Hit]] = {i: [] for i in hard}
        for hit in ix.rescue_mapper.map([upper[i] for i in hard], max_tied=1, min_score=RESCUE_MIN_SCORE,
                                        threads=threads, max_indel=options.max_indel):
            rescue[hard[hit[0]]].append(hit)
        for i in hard:
            if i in seeded:
                rescue[i] += seeded[i]
            elif max((h[2] for h in rescue[i] if h[1] < n_v), default=0) < SEEDS_UNLESS_V_SCORE:
                # The seeds only where the second mapper's best V is weak:
                # a strong one is followed over its whole overlap anyway.
                rescue[i] += _seed_hits(upper[i], ix.seeds, germline, options.index.rescue_min_hits)
        # The compiled second look decides most of these; a V that a gapped
        # alignment wins is traced here, and the reads it leaves (no V) are
        # searched here.
        looked = _second_look(hard, [per_read.get(i, []) + rescue[i] for i in hard], records, upper, germline,
                              options, threads)
        for i, (settled, ra) in zip(hard, looked):
            if settled:
                found[i] = ra
                continue
            found[i] = align_read(_first_word(records[i][0]), originals[i], upper[i], per_read.get(i, []),
                                  germline, options, rescue[i])
    alignments: list[Union[ReadAlignment, str]] = []
    # Most reads of a large run are background and get no row: without
    # --all only those found are visited.
    for i in (range(len(records)) if options.write_all else sorted(found)):
        row = found.get(i)
        if row is None and options.write_all:
            # Every input read gets its row, in input order, also those the
            # prefilters dropped: calls empty.
            row = ReadAlignment(_first_word(records[i][0]), originals[i], upper[i], False)
        if row is not None:
            alignments.append(row)
    n_passed = len(passed) + sum(1 for i in seeded if i in found)
    return alignments, n_passed, called, productive


def _screen(originals: list[str], germline: Germline, options: AnnotateOptions,
            threads: int) -> tuple[list[int], dict[int, list[Hit]], list[str]]:
    """The reads the prefilter keeps, the dropped reads their spaced seeds
    keep (with their seed hits) and every read upper-cased, as
    `FirstPass.screen` finds the first two."""
    ix = germline.indexes(options.index)
    upper = [s.upper() for s in originals]
    mask = ix.prefilter.mask(upper, min_hits=options.index.min_hits, threads=threads)
    passed = [i for i, keep in enumerate(mask) if keep]
    # Reads the 16-mer prefilter dropped get a second look with spaced
    # seeds: heavily mutated receptor reads keep too few exact k-mers.
    dropped = [i for i, keep in enumerate(mask) if not keep]
    second = ix.seeds.mask([upper[i] for i in dropped], options.index.rescue_min_hits)
    maybe = [i for i, keep in zip(dropped, second) if keep]
    # ... and go on only when an allele scores along a seeded diagonal: a
    # random read that shows two seeds on one diagonal rarely does, and
    # it is spared the second mapper.
    seeded: dict[int, list[Hit]] = {}
    compiled_seeds: list[Optional[list[Hit]]] = (
        _compiled_first_pass(germline, options).seed_hits(
            [upper[i] for i in maybe], options.index.rescue_min_hits, HARD_V_CANDIDATES)
        if COMPILED_SEARCH and maybe else [None] * len(maybe))
    for i, seed_hits in zip(maybe, compiled_seeds):
        if seed_hits is None:
            seed_hits = _seed_hits(upper[i], ix.seeds, germline, options.index.rescue_min_hits)
        if any(h[2] >= DROPPED_MIN_SCORE for h in seed_hits):
            seeded[i] = seed_hits
    return passed, seeded, upper


def annotate_chunk(context: tuple[Germline, AnnotateOptions],
                   chunk: Union[ReadChunk, Sequence[tuple[str, str]]],
                   threads: int = 1) -> ChunkResult:
    """One chunk to TSV rows: the seam every runner shares.

    `chunk` is raw record bytes cut from a file (parsed here, so that the
    process that reads the file only cuts it, and a bad record is named the
    same wherever the chunk runs) or (name, sequence) pairs.
    """
    germline, options = context
    records: Sequence[tuple[str, str]]
    if isinstance(chunk, ReadChunk):
        records = [(r.name, r.sequence) for r in parse_chunk(chunk, 0)]
        where = f"{chunk.names[0]}: record "
        first = chunk.first_record + 1
        clean = not any(ch in data for data in chunk.data for ch in _RAW_TABLE_BREAKERS)
    else:
        records = chunk
        where, first = "read ", 1
        clean = False
    if not clean:
        _check_fields(records, where, first)
    # The rows of the reads the first pass decides are written with it,
    # in the compiled call; the rest become rows here.
    items, passed, called, productive = _search_chunk(records, germline, options, threads,
                                                      row_table(germline))
    text, annotated, more_productive = format_alignments(items, germline)
    return ChunkResult(text, len(records), passed, annotated + called, productive + more_productive, len(items))


def annotate_reads(
    reads: Iterable[Record],
    germline: Germline,
    threads: int = 1,
    options: Optional[AnnotateOptions] = None,
    chunk_size: int = DEFAULT_CHUNK_SIZE,
) -> Iterator[dict[str, Any]]:
    """Rearrangement dicts (AIRR field names, Python values) for reads.

    `reads` yields (name, sequence) pairs, sequence strings (named by their
    number from 1) or records with `.name` and `.sequence` (dnaio's). Rows
    come in input order; by default only reads with a V and a J call.
    """
    if isinstance(reads, (str, bytes)):
        raise TypeError("reads must be an iterable of reads, not one "
                        f"{type(reads).__name__}: wrap a single sequence in a list")
    options = _check_run(germline, options, threads)
    if not isinstance(chunk_size, int) or isinstance(chunk_size, bool) or chunk_size < 1:
        raise ValueError("chunk_size must be a positive int")
    chunk: list[tuple[str, str]] = []
    first = 1
    for number, record in enumerate(reads, start=1):
        chunk.append(_name_and_sequence(record, number))
        if len(chunk) >= chunk_size:
            yield from _annotate_list(chunk, first, germline, options, threads)
            first += len(chunk)
            chunk = []
    if chunk:
        yield from _annotate_list(chunk, first, germline, options, threads)


def _annotate_list(chunk: list[tuple[str, str]], first: int, germline: Germline,
                   options: AnnotateOptions, threads: int) -> list[dict[str, Any]]:
    _check_fields(chunk, "read ", first)
    return annotate_records(chunk, germline, options, threads)[0]


def _check_run(germline: object, options: object, threads: object) -> AnnotateOptions:
    """The arguments every entry point shares, checked before any work."""
    if not isinstance(germline, Germline):
        raise TypeError(f"germline must be an obel.Germline, not {type(germline).__name__}")
    check_threads(threads)
    if options is None:
        options = AnnotateOptions()
    if not isinstance(options, AnnotateOptions):
        raise TypeError(f"options must be an obel.AnnotateOptions, not {type(options).__name__}")
    options.check()
    germline.check_seedable(options.index.k)
    return options


def annotate_file(
    reads: Union[PathLike, Sequence[PathLike]],
    germline: Germline,
    output: PathLike,
    options: Optional[AnnotateOptions] = None,
    threads: int = 1,
    chunk_bytes: Optional[int] = None,
    progress: bool = False,
    client: Any = None,
) -> AnnotateSummary:
    """Annotate read files (FASTA/FASTQ, plain or gzip, '-' = stdin) into
    an AIRR rearrangement TSV at `output` ('-' = stdout).

    `threads` threads of this process (most of the per-read work is
    compiled and runs without the interpreter lock; no pickling, one copy
    of the indexes) or a Dask `client` run the chunks; the table is the
    same byte for byte whichever runs them, and whatever `chunk_bytes`
    (default 256 KiB on threads, 1 MiB on Dask). The table appears under
    `output` only when the run succeeds.
    """
    if isinstance(reads, (str, os.PathLike)):
        reads = [reads]
    if not reads:
        raise InputError("no read files given")
    if chunk_bytes is None:
        chunk_bytes = DEFAULT_CHUNK_BYTES if client is None else DASK_CHUNK_BYTES
    check_chunk_bytes(chunk_bytes)
    options = _check_run(germline, options, threads)
    check_client(client)
    check_paths([("reads", p) for p in reads], [("output", output)])

    summary = AnnotateSummary()
    started = time.perf_counter()
    bar = _progress_bar(progress)
    chunks = (chunk for path in reads for chunk in read_raw_chunks([path], chunk_bytes))
    try:
        with atomic_output(output, "w") as out:
            # The header waits for the first chunk, so that input that fails
            # at once leaves even standard output empty.
            header = header_line()
            if client is not None:
                from .distributed import ordered_map_dask

                results: Generator[ChunkResult, None, None] = ordered_map_dask(
                    client, annotate_chunk, (germline, options), chunks)
            else:
                results = ordered_map_threads(annotate_chunk, (germline, options), chunks, threads)
            # Closed here rather than whenever it is collected, so that a
            # failed write stops the workers or cancels the chunks in flight
            # before the error leaves.
            with contextlib.closing(results):
                for result in results:
                    out.write(header + result.text)
                    header = ""
                    summary.add(result)
                    if bar is not None:
                        bar.update(result.reads)
            out.write(header)
    finally:
        if bar is not None:
            bar.close()
    summary.seconds = time.perf_counter() - started
    return summary


def _progress_bar(enabled: bool) -> Any:
    if not enabled:
        return None
    from tqdm import tqdm

    return tqdm(unit=" reads", unit_scale=True, file=sys.stderr, dynamic_ncols=True,
                desc="annotate", mininterval=0.5)
