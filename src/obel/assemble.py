"""RNA-seq reads to receptor contigs and clonotypes.

Three stages:

1. Recruit (`recruit_chunk`, the chunk function every runner shares): the
   k-mer prefilter (V, J and C alleles) and the segment mapper keep the
   receptor reads of one chunk, oriented V before J, with what the
   assembler needs of their alignments (locus, J gene, where the junction's
   anchors fall). Background reads are dropped inside the chunk, so the run
   holds only receptor reads. A pair is kept when either mate is; a mate
   the mapper says nothing about takes the strand opposite its mate's.
2. Assemble (`assemble_recruited`), in one process, so that contigs never
   depend on threads, chunking or the scheduler:
   - reads that hold the whole junction are grouped by locus, J gene and
     junction length, and their junctions clustered: a junction within a
     couple of mismatches of a much better supported one, or whose
     differing bases rest on low-quality calls only, is a sequencing error
     of it. Each cluster seeds one contig, its reads laid out by the
     junction start;
   - every other read joins the contigs it overlaps: seeds are shared
     k-mers, the overlap test is `within_mismatches` (it fails most
     candidates in their first bases), and the contigs it fits are told
     apart by `count_mismatches` only: a read that fits two contigs without
     a difference extends both, however far each reaches (otherwise the
     first contig to reach into a V that clones share takes all its
     reads). Contigs grow read by read into the V, the leader, J and C;
     reads that hold part of a junction but join no contig seed contigs of
     their own, which assembles clones seen only in pieces;
   - a last pass assigns every read to its best contig against the final
     consensus; a read that fits several contigs equally well (a V stretch
     that clones of one allele share) votes in each but counts in none.
   The consensus is a quality-weighted vote per column, which corrects
   sequencing errors.
3. Annotate: each contig goes through `annotate_records`, the calls that
   annotate reads, and becomes the same AIRR row, plus `consensus_count`,
   `duplicate_count` and `clone_id`. Clonotypes are contigs of one V gene,
   J gene and (error-corrected) junction.
"""

from __future__ import annotations

import contextlib
import dataclasses
import functools
import itertools
import math
import os
import sys
import time
from collections import defaultdict
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Generator, Iterable, NamedTuple, Optional, Sequence, Union, cast

from . import _markup
from .airr_fields import FIELDS, format_table_rows
from .alignment import SegmentAlignment
from .annotate import AnnotateOptions, align_read, annotate_records
from .errors import InputError
from .extract import TargetSet
from .germline import Allele, Germline
from .io import PathLike, ReadChunk, atomic_output, check_mates, parse_chunk, read_raw_chunks
from .parallel import check_threads, ordered_map

if TYPE_CHECKING:
    import numpy as np
else:
    class _NumpyOnFirstUse:
        """numpy, imported when the assembler first uses it: importing it
        costs every process 0.1 s and starts BLAS threads, and `import obel`
        brings this module in for runs that never assemble."""

        def __getattr__(self, name: str) -> Any:
            import numpy

            globals()["np"] = numpy
            return getattr(numpy, name)

    np = _NumpyOnFirstUse()

DEFAULT_CHUNK_BYTES = 4 << 20
DEFAULT_CHUNK_SIZE = 20_000

CONTIG_FIELDS: tuple[str, ...] = FIELDS + ("consensus_count", "duplicate_count", "clone_id")
CLONE_FIELDS: tuple[str, ...] = (
    "clone_id", "clone_count", "clone_fraction", "v_call", "d_call", "j_call", "c_call",
    "junction", "junction_aa", "contigs")

_FASTA_QUALITY = 30          # weight of a base read from FASTA (no qualities)
# A J that places a junction end: about ten bases net (+2/-3) over its
# Trp/Phe codon.
ANCHOR_J_SCORE = 20


@dataclass(frozen=True)
class AssembleOptions:
    """Thresholds of one assembly run."""

    annotate: AnnotateOptions = field(default_factory=AnnotateOptions)
    seed_k: int = 20                # shared k-mer that proposes a read's place on a contig
    seed_step: int = 8              # read positions between seeds
    min_overlap: int = 30           # bases a read must share with a contig to join it...
    min_germline_overlap: int = 60  # ...or, where the overlap misses the junction, this many
    overlap_per_mismatch: int = 40  # overlap test: 1 + overlap // this mismatches allowed
    junction_mismatches: int = 2    # junctions this close may be one clone's errors
    error_fraction: float = 0.02    # ...when the smaller has at most this share of the larger's reads
    low_quality: int = 20           # a base below this quality cannot found a clone on its own
    max_passes: int = 40            # growth passes (each reaches about a read length further)

    def check(self) -> None:
        self.annotate.check()
        for name in ("seed_k", "seed_step", "min_overlap", "min_germline_overlap",
                     "overlap_per_mismatch", "junction_mismatches", "low_quality", "max_passes"):
            value = getattr(self, name)
            if not isinstance(value, int) or isinstance(value, bool):
                raise TypeError(f"AssembleOptions.{name} must be an int, not {type(value).__name__}")
            if not 0 <= value < 2**31:
                raise ValueError(f"AssembleOptions.{name} must be between 0 and 2**31 - 1")
        if self.seed_k < 8 or self.seed_step < 1 or self.min_overlap < self.seed_k:
            raise ValueError("AssembleOptions: seed_k >= 8, seed_step >= 1 and min_overlap >= seed_k")
        if self.overlap_per_mismatch < 1:
            raise ValueError("AssembleOptions.overlap_per_mismatch must be at least 1")
        if not 0.0 <= self.error_fraction < 1.0:
            raise ValueError("AssembleOptions.error_fraction must be in [0, 1)")


class Recruited(NamedTuple):
    """One receptor read, oriented V before J (upper case)."""

    fragment: int       # 0-based read (pair) number in the input
    mate: int           # 0, or 1 for the second mate
    sequence: str
    quality: str        # phred+33, oriented with the sequence; "" from FASTA
    locus: str
    j_gene: str
    junction_start: int  # 0-based position of the V cysteine's first base, or -1
    junction_end: int    # 0-based position just past the J Trp/Phe codon, or -1


@dataclass
class RecruitResult:
    """One chunk's receptor reads and counts."""

    reads: list[Recruited]
    records: int         # reads, or pairs
    recruited: int       # reads or pairs kept


@dataclass
class AssembleSummary:
    """Counts of one run; `describe()` is the command's closing summary."""

    paired: bool = False
    records: int = 0        # reads (single-end) or pairs in
    recruited: int = 0      # reads or pairs with a receptor hit
    assigned: int = 0       # receptor reads counted in a contig
    shared: int = 0         # reads that fit several contigs equally (counted in none)
    contigs: int = 0        # rows of the contig table
    clones: int = 0
    seconds: float = 0.0

    def add(self, result: RecruitResult) -> None:
        self.records += result.records
        self.recruited += result.recruited

    def counts(self) -> dict[str, int]:
        unit = "pairs" if self.paired else "reads"
        return {unit: self.records, "recruited": self.recruited, "assigned": self.assigned,
                "shared": self.shared, "contigs": self.contigs, "clones": self.clones}

    def describe(self) -> str:
        unit = "pairs" if self.paired else "reads"
        pct = f"  {100.0 * self.recruited / self.records:.2f} %" if self.records else ""
        rate = self.records / self.seconds if self.seconds > 0 else 0.0
        return (f"{unit} in:{'':<17}{self.records:>12,}\n"
                f"{unit} recruited:{'':<10}{self.recruited:>12,}{pct}\n"
                f"reads in contigs:          {self.assigned:>12,}\n"
                f"reads shared by contigs:   {self.shared:>12,}\n"
                f"contigs:                   {self.contigs:>12,}\n"
                f"clonotypes:                {self.clones:>12,}\n"
                f"seconds:                   {self.seconds:>12.2f}  ({rate:,.0f} {unit}/s)")


@dataclass
class Assembly:
    """The result of an assembly: contig rows (AIRR fields plus counts and
    clone_id) and clonotype rows, both sorted by size."""

    contigs: list[dict[str, Any]]
    clones: list[dict[str, Any]]
    shared: int = 0


# ------------------------------------------------------------------ recruit

_TARGETS: dict[str, TargetSet] = {}


def _targets(germline: Germline) -> TargetSet:
    # C joins V and J here (not in the annotation prefilter): reads inside
    # the constant region extend contigs towards the isotype.
    found = _TARGETS.get(germline.digest)
    if found is None:
        found = TargetSet(tuple(a.sequence for a in germline.v + germline.j + germline.c))
        _TARGETS[germline.digest] = found
    return found


def _gene(allele: str) -> str:
    return allele.split("*", 1)[0]


def recruit_records(
    germline: Germline,
    options: AssembleOptions,
    mates: Sequence[Sequence[tuple[str, Optional[str]]]],
    first_fragment: int = 0,
) -> RecruitResult:
    """The receptor reads of one chunk: (sequence, quality-or-None) lists,
    one per mate file, in step."""
    aopts = options.annotate
    n = len(mates[0])
    upper = [[s.upper() for s, _ in m] for m in mates]
    prefilter = _targets(germline).prefilter(aopts.index.k)
    masks = [prefilter.mask(u, min_hits=aopts.index.min_hits, threads=1) for u in upper]
    kept = [i for i in range(n) if any(mask[i] for mask in masks)]
    if not kept:
        return RecruitResult([], n, 0)
    batch = [upper[m][i] for i in kept for m in range(len(mates))]
    ix = germline.indexes(aopts.index)
    floor = min(aopts.min_v_score, aopts.min_j_score, aopts.min_c_score)
    hits: list[list[tuple[int, ...]]] = [[] for _ in batch]
    for hit in ix.mapper.map(batch, max_tied=aopts.max_tied, min_score=floor, threads=1,
                             max_indel=aopts.max_indel):
        hits[hit[0]].append(hit)
    full = dataclasses.replace(aopts, write_all=True)
    out: list[Recruited] = []
    recruited = 0
    width = len(mates)
    n_vj = len(germline.v) + len(germline.j)
    for k, i in enumerate(kept):
        found: list[Optional[Recruited]] = []
        strands: list[Optional[bool]] = []
        for m in range(width):
            seq = batch[k * width + m]
            qual = mates[m][i][1] or ""
            ra = align_read("", seq, seq, hits[k * width + m], germline, full)
            if ra is None or not (ra.v or ra.j or ra.c):
                # align_read orients by V or J only; a read inside C takes
                # the strand of its best C hit.
                c_hits = [h for h in hits[k * width + m]
                          if h[1] >= n_vj and h[2] >= aopts.min_c_score]
                if c_hits:
                    best = max(c_hits, key=lambda h: (h[2], -h[1]))
                    rc = bool(best[6])
                    strands.append(rc)
                    found.append(Recruited(
                        first_fragment + i, m, _markup.reverse_complement(seq) if rc else seq,
                        qual[::-1] if rc else qual, germline.c[best[1] - n_vj].locus, "", -1, -1))
                else:
                    found.append(None)
                    strands.append(None)
                continue
            strands.append(ra.rev_comp)
            found.append(_recruited(germline, ra, first_fragment + i, m, qual))
        if all(f is None for f in found):
            continue
        recruited += 1
        for m in range(width):
            r = found[m]
            if r is None:
                # The mapper saw nothing on this mate: read-through into the
                # leader or C, or UTR. Mates face each other.
                other = strands[1 - m]
                assert other is not None
                seq, qual = batch[k * width + m], mates[m][i][1] or ""
                if not other:
                    seq, qual = _markup.reverse_complement(seq), qual[::-1]
                r = Recruited(first_fragment + i, m, seq, qual, "", "", -1, -1)
            out.append(r)
    return RecruitResult(out, n, recruited)


def _recruited(germline: Germline, ra: Any, fragment: int, mate: int, qual: str) -> Recruited:
    seq = ra.oriented
    if ra.rev_comp:
        qual = qual[::-1]
    v = ra.v[0] if ra.v else None
    j = ra.j[0] if ra.j else None
    locus = ""
    j_gene = ""
    start = end = -1
    if ra.junction_start > 0:
        start, end = ra.junction_start - 1, ra.junction_end
    if v is not None:
        va = germline.v[v.allele]
        locus = va.locus
        if start < 0 and va.anchor >= 0:
            p = _read_position(v, va.anchor + 1)
            start = p - 1 if 1 <= p <= len(seq) else -1
    if j is not None and not _holds_j_anchor(j, germline.j[j.allele]):
        # annotate accepts a J of a few matches at the read's very end (it
        # names a gene for a row); such a match inside N or D bases would
        # found a clone on a junction cut short, so here the read holds no
        # junction end and no J gene, and joins contigs by overlap only.
        j, end = None, -1
    if j is not None:
        ja = germline.j[j.allele]
        locus = locus or ja.locus
        j_gene = _gene(ja.name)
        if end < 0 and ja.anchor >= 0:
            p = _read_position(j, ja.anchor + 3)
            end = p if 1 <= p <= len(seq) else -1
    if not locus and ra.c:
        locus = germline.c[ra.c[0].allele].locus
    if start >= 0 and end >= 0 and end - start < 6:
        start = end = -1
    return Recruited(fragment, mate, seq, qual, locus, j_gene, start, end)


def _holds_j_anchor(aln: SegmentAlignment, allele: Allele) -> bool:
    """Whether a J alignment can place a junction end: it covers the
    Trp/Phe codon and scores as a stretch of J, not a few chance matches."""
    return _covers_j_anchor(aln.t1, aln.t2, aln.score, allele)


def _covers_j_anchor(t1: int, t2: int, score: int, allele: Allele) -> bool:
    """The test of `_holds_j_anchor` on germline coordinates and a score."""
    return allele.anchor >= 0 and t1 <= allele.anchor + 1 and t2 >= allele.anchor + 3 and score >= ANCHOR_J_SCORE


def _read_position(aln: SegmentAlignment, tpos: int) -> int:
    """The read position (1-based) facing germline position `tpos`: walked
    along the alignment rows inside it, along its end diagonals outside
    (an anchor the read holds but the extension stopped short of)."""
    if tpos > aln.t2:
        return aln.q2 + (tpos - aln.t2)
    if tpos < aln.t1:
        return aln.q1 - (aln.t1 - tpos)
    if not aln.gapped:
        return aln.q1 + (tpos - aln.t1)
    q, t = aln.q1 - 1, aln.t1 - 1
    for qc, tc in zip(aln.qaln, aln.taln):
        q += qc != "-"
        t += tc != "-"
        if t == tpos and tc != "-":
            return q if qc != "-" else q + 1
    return aln.q2


Mates = list[list[tuple[str, Optional[str]]]]


def recruit_chunk(context: tuple[Germline, AssembleOptions],
                  chunk: Union[ReadChunk, tuple[int, Mates]]) -> RecruitResult:
    """One chunk to its receptor reads: the seam every runner shares.

    `chunk` is raw record bytes of one file or two files of mates (parsed
    here, mates checked in step) or, from the API, lists of (sequence,
    quality) per mate with the fragment number of the first."""
    germline, options = context
    if isinstance(chunk, ReadChunk):
        parsed = [parse_chunk(chunk, i) for i in range(len(chunk.data))]
        if len(parsed) == 2:
            check_mates(chunk, parsed[0], parsed[1])
        mates = [[(r.sequence, r.qualities) for r in records] for records in parsed]
        return recruit_records(germline, options, mates, chunk.first_record)
    first, lists = chunk
    return recruit_records(germline, options, lists, first)


# ------------------------------------------------------------------ assemble

@functools.cache
def _codes() -> np.ndarray[Any, Any]:
    """Base code (A, C, G, T: 0-3; anything else 4) of each byte."""
    codes = np.full(256, 4, dtype=np.intp)
    for i, b in enumerate(b"ACGT"):
        codes[b] = i
    return codes


@functools.cache
def _calls() -> np.ndarray[Any, Any]:
    return np.frombuffer(b"ACGTN", dtype=np.uint8)

_STAMPS = itertools.count()     # orders contig changes against placement attempts


class _Read:
    """A receptor read as the assembler uses it: its votes, bases and seed
    k-mers made once, not at every place it is tried."""

    __slots__ = ("sequence", "quality", "locus", "j_gene", "junction_start", "junction_end",
                 "cells", "weight", "bases", "good", "seeds", "tried")

    def __init__(self, read: Recruited, options: AssembleOptions) -> None:
        self.sequence, self.quality = read.sequence, read.quality
        self.locus, self.j_gene = read.locus, read.j_gene
        self.junction_start, self.junction_end = read.junction_start, read.junction_end
        self.bases = np.frombuffer(read.sequence.encode(), dtype=np.uint8)
        codes = _codes()[self.bases]
        if read.quality:
            phred = np.frombuffer(read.quality.encode(), dtype=np.uint8).astype(np.float64) - 33
            weight = np.maximum(phred, 2)
            self.good = phred >= options.low_quality
        else:
            weight = np.full(len(codes), float(_FASTA_QUALITY))
            self.good = np.ones(len(codes), dtype=bool)
        columns = np.flatnonzero(codes < 4)      # N votes for nothing
        # Narrow types: the assembler holds these for every receptor read.
        self.cells = (columns * 4 + codes[columns]).astype(np.int32)  # flat (column, base) at offset 0
        self.weight = weight[columns].astype(np.float32)   # whole qualities: exact
        k = options.seed_k
        self.seeds = [(p, read.sequence[p:p + k])
                      for p in _seed_starts(len(read.sequence), k, options.seed_step)]
        # The stamp of the growth attempt that last found it no place: the
        # contigs not refreshed since would refuse it again.
        self.tried = -1


class _Contig:
    """A contig under construction: quality-weighted base votes per column,
    columns numbered on a coordinate of the contig's own (a read base i
    placed at offset o stands in column o + i)."""

    __slots__ = ("votes", "origin", "lo", "hi", "seq", "margin", "indexed", "dirty", "members",
                 "junction", "bases", "margins", "pending", "stamp")

    def __init__(self) -> None:
        self.votes = np.zeros((0, 4))    # per column: summed quality of A, C, G, T
        self.origin = 0                  # the column of votes[0]
        self.lo = 0
        self.hi = 0
        self.seq = ""
        self.margin: list[float] = []   # per column: winning weight minus the next
        self.bases = np.zeros(0, dtype=np.uint8)      # seq and margin as arrays
        self.margins = np.zeros(0)
        self.pending: list[tuple[_Read, int]] = []   # votes not yet in `votes`
        self.stamp = next(_STAMPS)      # when placement last saw it change
        self.indexed: Optional[tuple[int, int]] = None
        self.dirty = True
        self.members: list[tuple[int, int]] = []   # (read index, offset)
        # Columns of the clone's own bases (the junction, as far as the
        # seeding reads hold it): overlaps there may be short.
        self.junction = (0, 0)

    def mark_junction(self, read: _Read, offset: int) -> None:
        start = read.junction_start if read.junction_start >= 0 else 0
        end = read.junction_end if read.junction_end >= 0 else len(read.sequence)
        a, b = offset + start, offset + end
        if self.junction == (0, 0):
            self.junction = (a, b)
        else:
            self.junction = (min(a, self.junction[0]), max(b, self.junction[1]))

    def add(self, read: _Read, offset: int) -> None:
        # Votes are whole qualities, so their float sums are exact in any
        # order: they are summed in one go when the consensus is next asked.
        self.pending.append((read, offset))
        self.dirty = True

    def _tally(self) -> None:
        pending, self.pending = self.pending, []
        if not pending:
            return
        lo = min(offset for _, offset in pending)
        hi = max(offset + len(read.sequence) for read, offset in pending)
        if self.votes.shape[0] == 0:
            self.origin = lo
            self.votes = np.zeros((hi - lo, 4))
        elif lo < self.origin or hi > self.origin + self.votes.shape[0]:
            new_lo = min(lo, self.origin)
            new_hi = max(hi, self.origin + self.votes.shape[0])
            grown = np.zeros((new_hi - new_lo, 4))
            grown[self.origin - new_lo:self.origin - new_lo + self.votes.shape[0]] = self.votes
            self.votes, self.origin = grown, new_lo
        shift = np.array([4 * (offset - self.origin) for _, offset in pending], dtype=np.intp)
        cells = np.concatenate([read.cells for read, _ in pending])
        cells += np.repeat(shift, [len(read.cells) for read, _ in pending])
        weights = np.concatenate([read.weight for read, _ in pending])
        self.votes += np.bincount(cells, weights, minlength=self.votes.size).reshape(-1, 4)

    def refresh(self) -> None:
        if not self.dirty:
            return
        self._tally()
        self.stamp = next(_STAMPS)
        votes = self.votes
        top = votes.max(axis=1) if votes.shape[0] else np.zeros(0)
        held = np.flatnonzero(top > 0)
        if not len(held):
            self.lo = self.hi = 0
            self.seq, self.margin = "", []
            self.bases, self.margins = np.zeros(0, dtype=np.uint8), np.zeros(0)
            self.dirty = False
            return
        a, b = int(held[0]), int(held[-1]) + 1
        votes, top = votes[a:b], top[a:b]
        self.lo, self.hi = self.origin + a, self.origin + b
        calls = np.where(top > 0, votes.argmax(axis=1), 4)
        self.bases = _calls()[calls]
        self.seq = self.bases.tobytes().decode()
        self.margins = top - np.partition(votes, 2, axis=1)[:, 2]
        self.margin = self.margins.tolist()
        self.dirty = False


class _Index:
    """Seed k-mers of the contigs' consensus: k-mer -> places, each a
    contig and a column in one int (`_place_key`): a read's seed at p
    proposes the place key - p without unpacking it."""

    def __init__(self, k: int) -> None:
        self.k = k
        self.table: dict[str, list[int]] = defaultdict(list)
        self.fresh: set[str] = set()     # k-mers added since the caller last emptied it

    def add(self, number: int, contig: _Contig) -> None:
        # Columns already indexed keep their entries; a base the consensus
        # changed since only proposes a place the overlap test then refuses.
        contig.refresh()
        k, seq, lo = self.k, contig.seq, contig.lo
        last = len(seq) - k + 1          # k-mer starts, relative to lo
        done = contig.indexed
        if done is None or done[1] - done[0] < k:
            spans = [(0, last)]
        else:
            # Columns can only be added at the ends: the k-mers inside the
            # indexed stretch are there already.
            spans = [(0, min(last, done[0] - lo)), (max(0, done[1] - k + 1 - lo), last)]
        table, fresh = self.table, self.fresh
        for a, b in spans:
            for p in range(a, b):
                kmer = seq[p:p + k]
                if "N" not in kmer:
                    table[kmer].append(_place_key(number, lo + p))
                    fresh.add(kmer)
        contig.indexed = (contig.lo, contig.hi)


_COLUMN_BIAS = 1 << 31


def _place_key(number: int, column: int) -> int:
    return (number << 32) | (column + _COLUMN_BIAS)


def _seed_starts(length: int, k: int, step: int) -> list[int]:
    starts = list(range(0, max(0, length - k) + 1, step))
    if starts and starts[-1] != length - k and length >= k:
        starts.append(length - k)
    return starts


def _place(read: _Read, contigs: list[_Contig], index: _Index,
           options: AssembleOptions, since: int = -1,
           dense: bool = False) -> tuple[list[tuple[int, int]], bool]:
    """The contigs a read fits best, with its offset on each, and whether the
    choice is unique. Empty when the read fits none.

    Only mismatches tell the contigs that pass the overlap test apart: a
    contig that merely ends earlier is no evidence against the read.

    Contigs whose stamp is not past `since` are skipped: the caller knows
    they refused the read on the same index and have not changed since."""
    seq = read.sequence
    L = len(seq)
    get = index.table.get
    if dense:
        k = index.k
        seeds = [(p, seq[p:p + k]) for p in range(L - k + 1)]
    else:
        seeds = read.seeds
    seen = {key - p for p, kmer in seeds for key in get(kmer, ())}
    scored: list[tuple[int, int, int]] = []   # (mismatches, contig, offset)
    # Every read meets this loop once per contig that shares a seed with it
    # (all clones of its V allele): names are bound locally and the bounds
    # taken without calls.
    min_overlap, min_germline = options.min_overlap, options.min_germline_overlap
    per_mismatch = options.overlap_per_mismatch
    within, count = _markup.within_mismatches, _markup.count_mismatches
    for key in seen:
        number, offset = key >> 32, (key & 0xFFFFFFFF) - _COLUMN_BIAS
        c = contigs[number]
        if c.stamp <= since:
            continue
        lo, hi, end = c.lo, c.hi, offset + L
        a = lo if lo > offset else offset
        n = (hi if hi < end else end) - a
        if n < min_overlap:
            continue
        if n < min_germline and not (a < c.junction[1] and c.junction[0] < a + n):
            # Clones of one V (or J) allele share its stretches: outside the
            # junction a short overlap is as likely another clone's read.
            continue
        max_mm = 1 + n // per_mismatch
        c0, r0 = a - lo, a - offset
        if not within(c.seq[c0:c0 + n], seq[r0:r0 + n], max_mm):
            continue
        mm = count(c.seq, c0, seq, r0, n, max_mm)
        if mm > 1 + n // 200 and _confident_mismatches(c, c0, read, r0, n, options) > 1 + n // 200:
            # Sequencing errors sit mostly on low-quality bases; confident
            # differences are another clone (a junction, somatic mutations).
            continue
        scored.append((mm, number, offset))
    if not scored:
        return [], False
    fewest = min(s[0] for s in scored)
    best = sorted((s[1], s[2]) for s in scored if s[0] == fewest)
    # One contig may offer the read two places (a repeat): the first wins.
    chosen: dict[int, int] = {}
    for number, offset in best:
        chosen.setdefault(number, offset)
    return sorted(chosen.items()), len(chosen) == 1


def _confident_mismatches(contig: _Contig, c0: int, read: _Read, r0: int, n: int,
                          options: AssembleOptions) -> int:
    """Mismatches where both sides are sure: the read's base has a good
    quality and the contig's call stands on more than one good read."""
    sure = ((contig.bases[c0:c0 + n] != read.bases[r0:r0 + n])
            & (contig.margins[c0:c0 + n] >= options.low_quality // 2) & read.good[r0:r0 + n])
    return int(np.count_nonzero(sure))


def _quality_at(read: _Read, i: int) -> int:
    return ord(read.quality[i]) - 33 if read.quality else _FASTA_QUALITY


def _cluster_junctions(junctions: list[tuple[str, int, list[float]]],
                       options: AssembleOptions, floor: int) -> list[int]:
    """For each (junction, reads, support per base), the index of the
    cluster centre it belongs to, given in decreasing support. A base's
    support is its best read quality (reads) or the consensus margin
    (contigs).

    A junction joins the closest better-supported centre within
    `junction_mismatches` when its reads are a small share of the centre's,
    when a base it differs at has support below `floor`, or when the
    centre's reads would show that many copies of these errors at the
    support they have.
    """
    limit = options.junction_mismatches

    def close(a: str, b: str) -> bool:
        return len(a) == len(b) and _markup.within_mismatches(a, b, limit)

    # A junction whose differing bases are all weak where a close one's are
    # strong is that one's error, however many reads it has (one read's
    # error repeated by the reads of a larger contig): it is visited after
    # every junction it could be the error of.
    weak = [any(close(seq, other) and all(
                quals[p] < floor <= oquals[p] for p in range(len(seq)) if seq[p] != other[p])
                for other, _, oquals in junctions if other != seq)
            for seq, _, quals in junctions]
    order = [i for i in range(len(junctions)) if not weak[i]] + [i for i in range(len(junctions)) if weak[i]]
    centres: list[int] = []
    owner = [0] * len(junctions)
    for i in order:
        seq, count, quals = junctions[i]
        best: Optional[tuple[int, int]] = None
        for c in centres:
            cseq, ccount, _ = junctions[c]
            if not close(seq, cseq):
                continue
            mm = _markup.count_mismatches(seq, 0, cseq, 0, len(seq), limit)
            if best is None or mm < best[0]:
                best = (mm, c)
        if best is not None:
            c = best[1]
            cseq, ccount, _ = junctions[c]
            differ = [quals[p] for p in range(len(seq)) if seq[p] != cseq[p]]
            # Copies of the centre with these very errors that its reads
            # should show, from the qualities the variant was read at.
            expected = ccount * math.prod(10 ** (-q / 10) for q in differ)
            error = min(differ) < floor or 20 * expected >= count
            if error or count <= options.error_fraction * ccount:
                owner[i] = c
                continue
        centres.append(i)
        owner[i] = i
    return owner


def _grow(reads: Sequence[_Read], pending: list[int], contigs: list[_Contig], index: _Index,
          options: AssembleOptions, seed: bool = False) -> list[int]:
    """Reads join the contigs they overlap, pass after pass, until none
    joins; with `seed`, a read that joins none starts a contig. Returns the
    reads left over."""
    for n_pass in range(options.max_passes):
        recent, index.fresh = index.fresh, set()
        for number, c in enumerate(contigs):
            if c.dirty or c.indexed is None:
                index.add(number, c)
        left: list[int] = []
        joined = False
        for r in pending:
            read = reads[r]
            if n_pass and not any(kmer in recent or kmer in index.fresh for _, kmer in read.seeds):
                # It found no place last pass, and no contig has gained a
                # k-mer it holds since: it would find none again.
                left.append(r)
                continue
            stamp = next(_STAMPS)
            places, _ = _place(read, contigs, index, options, read.tried)
            if places:
                for number, offset in places:
                    contigs[number].add(read, offset)
                    contigs[number].members.append((r, offset))
                joined = True
            elif seed and (places := _place(read, contigs, index, options, dense=True)[0]):
                # Spaced seeds miss an overlap of a few dozen bases that one
                # wrong base cuts short: a read about to found a contig of
                # its own looks at every k-mer first, or a clone's piece
                # would keep the base its junction contig got wrong.
                for number, offset in places:
                    contigs[number].add(read, offset)
                    contigs[number].members.append((r, offset))
                joined = True
            elif seed:
                c = _Contig()
                origin = read.junction_start if read.junction_start >= 0 else 0
                c.add(read, -origin)
                c.members.append((r, -origin))
                c.mark_junction(read, -origin)
                contigs.append(c)
                index.add(len(contigs) - 1, c)
                joined = True
            else:
                read.tried = stamp
                left.append(r)
        pending = left
        seed = False
        if not joined or not pending:
            break
    return pending


def _partners(recruited: Sequence[Recruited]) -> dict[int, int]:
    """Each read of a pair -> the index of its mate (the read of the same
    fragment and the other mate)."""
    first: dict[int, int] = {}
    partner: dict[int, int] = {}
    for r, read in enumerate(recruited):
        other = first.setdefault(read.fragment, r)
        if other != r and recruited[other].mate != read.mate:
            partner[r], partner[other] = other, r
    return partner


@dataclass
class _Built:
    """A finished contig: its consensus and the reads counted in it."""

    sequence: str
    reads: list[int]           # counted reads (unique placement)
    support: list[float]       # per base: quality-weighted margin of the consensus call


def assemble_recruited(recruited: Sequence[Recruited],
                       options: Optional[AssembleOptions] = None) -> tuple[list[_Built], int]:
    """Contigs from receptor reads (in input order). Returns the contigs
    and the number of reads that fitted several equally."""
    options = options or AssembleOptions()
    reads = [_Read(read, options) for read in recruited]
    contigs: list[_Contig] = []
    spanning: dict[int, int] = {}          # read -> contig it seeds
    groups: dict[tuple[str, str, int], list[int]] = defaultdict(list)
    for r, read in enumerate(reads):
        if read.junction_start >= 0 and read.junction_end > read.junction_start:
            groups[(read.locus, read.j_gene, read.junction_end - read.junction_start)].append(r)
    for key in sorted(groups):
        by_junction: dict[str, list[int]] = defaultdict(list)
        for r in groups[key]:
            read = reads[r]
            by_junction[read.sequence[read.junction_start:read.junction_end]].append(r)
        ordered = sorted(by_junction.items(), key=lambda kv: (-len(kv[1]), kv[0]))
        items: list[tuple[str, int, list[float]]] = []
        for seq, members in ordered:
            quals = [float(max(_quality_at(reads[r], reads[r].junction_start + p) for r in members))
                     for p in range(len(seq))]
            items.append((seq, len(members), quals))
        owner = _cluster_junctions(items, options, options.low_quality)
        first_contig = len(contigs)
        numbers: dict[int, int] = {}
        for i, o in enumerate(owner):
            if o not in numbers:
                numbers[o] = len(contigs)
                contigs.append(_Contig())
            c = contigs[numbers[o]]
            for r in ordered[i][1]:
                c.add(reads[r], -reads[r].junction_start)
                c.mark_junction(reads[r], -reads[r].junction_start)
                c.members.append((r, -reads[r].junction_start))
                spanning[r] = numbers[o]
        del first_contig

    index = _Index(options.seed_k)
    rest = [r for r in range(len(reads)) if r not in spanning]
    rest = _grow(reads, rest, contigs, index, options)
    # Pieces: reads that hold one anchor of a junction start contigs of
    # their own, those reaching furthest into the junction first.
    def reach(r: int) -> tuple[int, int, int]:
        read = reads[r]
        if read.junction_start >= 0:
            return (0, -(len(read.sequence) - read.junction_start), r)
        if read.junction_end >= 0:
            return (1, -read.junction_end, r)
        return (2, 0, r)

    partial = sorted((r for r in rest if reads[r].junction_start >= 0 or reads[r].junction_end >= 0),
                     key=reach)
    others = [r for r in rest if reads[r].junction_start < 0 and reads[r].junction_end < 0]
    if partial:
        left = _grow(reads, partial, contigs, index, options, seed=True)
        _grow(reads, left + others, contigs, index, options)

    # Final assignment against the finished consensus: every read not laid
    # out by its junction is placed once more, and votes afresh.
    for c in contigs:
        c.refresh()
    final = [_Contig() for _ in contigs]
    counted: list[list[int]] = [[] for _ in contigs]
    index = _Index(options.seed_k)
    for number, c in enumerate(contigs):
        c.indexed = None
        index.add(number, c)
    placed: list[list[tuple[int, int]]] = []
    for r, read in enumerate(reads):
        if r in spanning:
            placed.append([(spanning[r], -read.junction_start)])
        else:
            placed.append(_place(read, contigs, index, options)[0])
    # Mates are one molecule: a read that fits several contigs equally
    # counts in the one its mate alone fits (a V stretch that clones of one
    # allele share, its mate across the junction). Only this last pass
    # breaks ties so: during growth it cost TRB pairs more in Spearman
    # (0.866 -> 0.850) than it won in V calls.
    partner = _partners(recruited)
    shared = 0
    for r, read in enumerate(reads):
        places = placed[r]
        if len(places) > 1 and r in partner:
            mate = placed[partner[r]]
            if len(mate) == 1:
                places = [p for p in places if p[0] == mate[0][0]] or places
        for number, offset in places:
            final[number].add(read, offset)
        if len(places) == 1:
            counted[places[0][0]].append(r)
        elif places:
            shared += 1
    built = []
    for c, members in zip(final, counted):
        c.refresh()
        if c.seq:
            lead = len(c.seq) - len(c.seq.lstrip("N"))
            seq = c.seq.strip("N")
            built.append(_Built(seq, members, c.margin[lead:lead + len(seq)]))
    return built, shared


# ------------------------------------------------------------------ annotate

def _first_gene(call: str) -> str:
    return _gene(call.split(",", 1)[0]) if call else ""


def _junction_support(row: dict[str, Any]) -> list[float]:
    """The consensus margin of each junction base of a contig row."""
    b: _Built = row["_built"]
    start = b.sequence.find(row["junction"])
    if start < 0:
        return [0.0] * len(row["junction"])
    return b.support[start:start + len(row["junction"])]


def _v_span(row: dict[str, Any]) -> int:
    start, end = row.get("v_sequence_start"), row.get("v_sequence_end")
    return int(end) - int(start) if start not in (None, "") and end not in (None, "") else 0


def _junction_supported(row: dict[str, Any], built: Sequence[_Built], options: AssembleOptions) -> bool:
    """Whether every junction base of a contig stands on more than one
    read's low-quality call: only then may it found a clonotype."""
    return all(m >= options.low_quality for m in _junction_support(row))


def _row_holds_j_anchor(row: dict[str, Any], j_alleles: dict[str, Allele]) -> bool:
    """Whether a contig's junction end stands on a J aligned over its
    Trp/Phe codon (a contig of a read that stops in N or D bases gets a J
    of a few chance matches at its end)."""
    allele = j_alleles.get(row["j_call"].split(",", 1)[0])
    try:
        t1, t2, score = int(row["j_germline_start"]), int(row["j_germline_end"]), int(row["j_score"])
    except (TypeError, ValueError):
        return False
    return allele is not None and _covers_j_anchor(t1, t2, score, allele)


def annotate_contigs(built: Sequence[_Built], reads: Sequence[Recruited], germline: Germline,
                     options: AssembleOptions, shared: int = 0) -> Assembly:
    """Contig rows (as annotate writes them, plus counts and clone_id) and
    clonotype rows, both sorted by reads, then by sequence."""
    records = [(f"c{i}", b.sequence) for i, b in enumerate(built)]
    rows, _, _ = annotate_records(records, germline, options.annotate)
    contigs: list[dict[str, Any]] = []
    for row in rows:
        row["_built"] = b = built[int(row["sequence_id"][1:])]
        row["consensus_count"] = len(b.reads)
        row["duplicate_count"] = len({reads[r].fragment for r in b.reads})
        # A contig without a junction is a stretch of V or of J and C that no
        # read tied to a clone: nothing to call a clonotype on.
        if row["consensus_count"] and row["junction"]:
            contigs.append(row)
    contigs.sort(key=lambda row: (-row["consensus_count"], row["sequence"]))
    for n, row in enumerate(contigs, start=1):
        row["sequence_id"] = f"contig{n}"
        row["clone_id"] = ""

    # Clonotypes: one J gene and junction. A junction close to a better
    # supported one is its error unless two good reads hold each base it
    # differs at: a clone split over two contigs (one on the V side, one on
    # the J side) repeats one read's error in the smaller, and that
    # contig's V call (a part of V) cannot keep them apart either.
    keyed: dict[tuple[str, int], dict[str, list[dict[str, Any]]]] = defaultdict(lambda: defaultdict(list))
    j_alleles = {a.name: a for a in germline.j}
    for row in contigs:
        if _junction_supported(row, built, options) and _row_holds_j_anchor(row, j_alleles):
            key = (_first_gene(row["j_call"]), len(row["junction"]))
            keyed[key][row["junction"]].append(row)
    clones: list[list[dict[str, Any]]] = []
    centre: dict[int, str] = {}        # clone (by id of its member list) -> its junction
    for key in sorted(keyed):
        ordered = sorted(keyed[key].items(),
                         key=lambda kv: (-sum(r["consensus_count"] for r in kv[1]), kv[0]))
        items: list[tuple[str, int, list[float]]] = [
            (j, sum(r["consensus_count"] for r in members),
             [max(col) for col in zip(*(_junction_support(r) for r in members))])
            for j, members in ordered]
        owner = _cluster_junctions(items, options, 2 * options.low_quality)
        groups: dict[int, list[dict[str, Any]]] = {}
        for i, o in enumerate(owner):
            groups.setdefault(o, []).extend(ordered[i][1])
        for o, members in groups.items():
            centre[id(members)] = ordered[o][0]
            clones.append(members)
    total = sum(row["consensus_count"] for row in contigs) or 1
    sized = sorted(clones, key=lambda members: (-sum(r["consensus_count"] for r in members),
                                                members[0]["junction"], members[0]["sequence_id"]))
    clone_rows: list[dict[str, Any]] = []
    for n, members in enumerate(sized, start=1):
        members.sort(key=lambda r: int(r["sequence_id"][6:]))
        top = members[0]
        # The calls of the contig that holds most of V (a contig of a part
        # of V may call a neighbour gene); the junction the clustering kept.
        v_row = max(members, key=lambda r: _v_span(r))
        j_row = max((r for r in members if r["junction"] == centre[id(members)]),
                    key=lambda r: sum(_junction_support(r)))
        count = sum(r["consensus_count"] for r in members)
        for r in members:
            r["clone_id"] = f"clone{n}"
        clone_rows.append({
            "clone_id": f"clone{n}", "clone_count": count,
            "clone_fraction": round(count / total, 6),
            "v_call": v_row["v_call"], "d_call": j_row["d_call"], "j_call": top["j_call"],
            "c_call": top.get("c_call", "") or "", "junction": j_row["junction"],
            "junction_aa": j_row["junction_aa"] or "",
            "contigs": ",".join(r["sequence_id"] for r in members)})
    for row in contigs:
        del row["_built"]
    return Assembly(contigs, clone_rows, shared)


# ------------------------------------------------------------------ API

def _records(reads: Iterable[Any]) -> Generator[tuple[str, Optional[str]], None, None]:
    for number, record in enumerate(reads, start=1):
        if isinstance(record, str):
            yield record, None
        elif isinstance(record, tuple) and len(record) in (2, 3) and all(
                isinstance(x, str) for x in record):
            yield record[1], (record[2] if len(record) == 3 else None)
        else:
            seq = getattr(record, "sequence", None)
            qual = getattr(record, "qualities", None)
            if not isinstance(seq, str):
                raise TypeError(
                    f"read {number}: expected a sequence str, a (name, sequence[, qualities]) "
                    f"tuple or a record with .sequence, not {type(record).__name__}")
            yield seq, qual if isinstance(qual, str) else None


def assemble_reads(
    reads: Iterable[Any],
    germline: Germline,
    mates: Optional[Iterable[Any]] = None,
    threads: int = 1,
    options: Optional[AssembleOptions] = None,
    chunk_size: int = DEFAULT_CHUNK_SIZE,
) -> Assembly:
    """Contigs and clonotypes of in-memory reads.

    `reads` (and `mates`, the second mates in step) yield sequence strings,
    (name, sequence[, qualities]) tuples or records with `.sequence` and
    `.qualities` (dnaio's). `threads` worker processes recruit the reads;
    the result does not depend on it.
    """
    if not isinstance(germline, Germline):
        raise TypeError(f"germline must be an obel.Germline, not {type(germline).__name__}")
    threads = check_threads(threads)
    options = options or AssembleOptions()
    options.check()
    first = _records(reads)
    second = _records(mates) if mates is not None else None

    def chunks() -> Generator[tuple[int, Mates], None, None]:
        done = 0
        while True:
            a = [x for _, x in zip(range(chunk_size), first)]
            lists = [a]
            if second is not None:
                b = [x for _, x in zip(range(len(a) or 1), second)]
                if len(b) != len(a):
                    raise InputError(f"mates out of step: the reads have {done + len(a)} records "
                                     f"but the mates {done + len(b)}")
                lists.append(b)
            if not a:
                return
            yield done, lists
            done += len(a)

    recruited: list[Recruited] = []
    with contextlib.closing(ordered_map(recruit_chunk, (germline, options), chunks(), threads)) as results:
        for result in results:
            recruited.extend(result.reads)
    built, shared = assemble_recruited(recruited, options)
    return annotate_contigs(built, recruited, germline, options, shared)


def assemble_file(
    reads: Union[PathLike, Sequence[PathLike]],
    germline: Germline,
    output: PathLike,
    clones: Optional[PathLike] = None,
    fasta: Optional[PathLike] = None,
    options: Optional[AssembleOptions] = None,
    threads: int = 1,
    chunk_bytes: int = DEFAULT_CHUNK_BYTES,
    progress: bool = False,
    client: Any = None,
) -> AssembleSummary:
    """Assemble a read file, or two files of mates (FASTA/FASTQ, plain or
    gzip, '-' = stdin), into a contig table at `output` ('-' = stdout), and
    optionally a clonotype table and the contigs as FASTA.

    `threads` worker processes (1: this process) or a Dask `client` recruit
    the chunks; the outputs are the same byte for byte whichever runs them,
    and appear under their names only when the run succeeds.
    """
    if isinstance(reads, (str, os.PathLike)):
        reads = [reads]
    reads = list(reads)
    if len(reads) not in (1, 2):
        raise InputError(f"give one read file, or two files of mates (got {len(reads)})")
    if sum(1 for p in reads if os.fspath(p) == "-") > 1:
        raise InputError("standard input ('-') can be read only once")
    outputs = [os.fspath(o) for o in (output, clones, fasta) if o is not None]
    if outputs.count("-") > 1:
        raise InputError("only one output can be standard output ('-')")
    threads = check_threads(threads)
    if not isinstance(chunk_bytes, int) or isinstance(chunk_bytes, bool) or chunk_bytes < 16:
        raise ValueError("chunk_bytes must be an int of at least 16")
    options = options or AssembleOptions()
    options.check()
    if not isinstance(germline, Germline):
        raise TypeError(f"germline must be an obel.Germline, not {type(germline).__name__}")

    summary = AssembleSummary(paired=len(reads) == 2)
    started = time.perf_counter()
    bar = _progress_bar(progress, summary.paired)
    recruited: list[Recruited] = []
    try:
        # A generator: closed here so that the input files are closed
        # before an error leaves.
        chunks = cast(Generator[ReadChunk, None, None], read_raw_chunks(reads, chunk_bytes))
        context = (germline, options)
        if client is not None:
            from .distributed import ordered_map_dask

            results: Generator[RecruitResult, None, None] = ordered_map_dask(
                client, recruit_chunk, context, chunks)
        else:
            results = ordered_map(recruit_chunk, context, chunks, threads)
        with contextlib.closing(chunks), contextlib.closing(results):
            for result in results:
                recruited.extend(result.reads)
                summary.add(result)
                if bar is not None:
                    bar.update(result.records)
    finally:
        if bar is not None:
            bar.close()
    built, shared = assemble_recruited(recruited, options)
    assembly = annotate_contigs(built, recruited, germline, options, shared)
    summary.assigned = sum(row["consensus_count"] for row in assembly.contigs)
    summary.shared = shared
    summary.contigs = len(assembly.contigs)
    summary.clones = len(assembly.clones)
    write_assembly(assembly, output, clones, fasta)
    summary.seconds = time.perf_counter() - started
    return summary


def write_assembly(assembly: Assembly, output: PathLike, clones: Optional[PathLike] = None,
                   fasta: Optional[PathLike] = None) -> None:
    """The contig table, and optionally the clone table and contig FASTA;
    all appear under their names only when every one was written."""
    with contextlib.ExitStack() as stack:
        out = stack.enter_context(atomic_output(output, "w"))
        rows = [dict(r) for r in assembly.contigs]
        out.write("\t".join(CONTIG_FIELDS) + "\n")
        out.write(format_table_rows(rows, CONTIG_FIELDS))
        if clones is not None:
            fh = stack.enter_context(atomic_output(clones, "w"))
            fh.write("\t".join(CLONE_FIELDS) + "\n")
            for row in assembly.clones:
                fh.write("\t".join(_clone_cell(row[c]) for c in CLONE_FIELDS) + "\n")
        if fasta is not None:
            fh = stack.enter_context(atomic_output(fasta, "w"))
            for row in assembly.contigs:
                fh.write(f">{row['sequence_id']} clone_id={row['clone_id']} "
                         f"reads={row['consensus_count']}\n{row['sequence']}\n")


def _clone_cell(value: Any) -> str:
    if isinstance(value, float):
        return f"{value:.6g}"
    return str(value)


def _progress_bar(enabled: bool, paired: bool) -> Any:
    if not enabled:
        return None
    from tqdm import tqdm

    return tqdm(unit=" pairs" if paired else " reads", unit_scale=True, file=sys.stderr,
                dynamic_ncols=True, desc="assemble", mininterval=0.5)

