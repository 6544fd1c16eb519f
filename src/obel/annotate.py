"""Reads to AIRR rearrangements: prefilter, map, align, calls, junction.

`annotate_chunk` turns one chunk of (name, sequence) pairs into TSV rows and
counts; it is a pure function of its arguments, and the command, the API,
the benchmarks and the Dask path all call it, so their outputs cannot
differ. Per chunk:

1. the prefilter drops reads with no V or J k-mer;
2. the segment mapper finds the best V, J and C hits (k = 16); reads with a
   V but no J get a second J pass: every J allele placed along the stretch
   after the V by an ungapped local alignment, with a threshold of its own,
   since J segments are short and a 16-mer seed often misses them;
3. the read is oriented by its best hit's strand;
4. tied alleles are aligned along their diagonals (ungapped, or gapped by
   parasail where the mapper saw the mark of an indel) and the ties are
   broken by the identity of the whole aligned stretch;
5. D is placed in the stretch between V and J, the junction runs from the
   V cysteine to the J tryptophan/phenylalanine, and the markup kernels give
   CIGARs, identities and translations.
"""

from __future__ import annotations

import contextlib
import os
import sys
import time
from dataclasses import dataclass, field
from typing import Any, Generator, Iterable, Iterator, Optional, Sequence, Union

from . import _markup
from ._placement import place_best
from .airr_fields import FIELDS, format_table_rows, header_line, rearrangement_row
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
from .parallel import check_client, check_threads, ordered_map

# Reads per chunk of the in-memory API, and input bytes per chunk of a file
# run (about 12,000 150-nt FASTQ records): enough that per-chunk costs vanish,
# few enough that Ctrl-C is taken within a fraction of a second.
DEFAULT_CHUNK_SIZE = 20_000
DEFAULT_CHUNK_BYTES = 4 << 20

V_GROUP, J_GROUP, C_GROUP = 0, 1, 2


@dataclass(frozen=True)
class AnnotateOptions:
    """Thresholds of one annotation run (all scores are +2 match / -3 mismatch)."""

    write_all: bool = False        # a row for every input read, calls empty where none was found
    min_v_score: int = 40          # V hit: about 20 matched bases net
    min_j_score: int = 40          # J hit in the first pass (k = 16)
    min_j_rescue_score: int = 10   # second J pass after the V: +1 match / -1 mismatch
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


def _gapped(read: str, germ: str, allele: int) -> Optional[SegmentAlignment]:
    """Local gapped alignment (parasail, SIMD Smith-Waterman with traceback)."""
    global _PARASAIL
    if _PARASAIL is None:
        import parasail

        _PARASAIL = (parasail, parasail.matrix_create("ACGTN", 2, -3))
    parasail, matrix = _PARASAIL
    res = parasail.sw_trace_striped_16(read, germ, 5, 2, matrix)
    cigar = res.cigar
    ops = cigar.decode
    if isinstance(ops, bytes):
        ops = ops.decode()
    runs: list[tuple[str, int]] = []
    num = 0
    for ch in ops:
        if ch.isdigit():
            num = num * 10 + ord(ch) - 48
        else:
            runs.append(("M" if ch in "=X" else ch, num))
            num = 0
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
            aln = _gapped(read, germ, idx)
        if aln is None:
            aln = _ungapped(read, germ, idx, score, q1, q2, ts)
        aln.identity = _stretch_identity(read, germ, aln, toward_start)
        alns.append(aln)
    if not alns:
        return alns
    top = max((a.score, a.identity) for a in alns)
    return [a for a in alns if (a.score, a.identity) == top]


def align_read(
    name: str,
    original: str,
    read: str,
    hits: list[tuple[int, ...]],
    germline: Germline,
    options: AnnotateOptions,
) -> Optional[ReadAlignment]:
    """One prefiltered read's alignments from its mapper hits; None when the
    read gets no row (no V or no J, unless every read is written)."""
    n_v, n_j = len(germline.v), len(germline.j)
    v_hits = [h for h in hits if h[1] < n_v and h[2] >= options.min_v_score]
    j_hits = [h for h in hits if n_v <= h[1] < n_v + n_j and h[2] >= options.min_j_score]
    c_hits = [h for h in hits if h[1] >= n_v + n_j and h[2] >= options.min_c_score]
    lead = v_hits or j_hits
    rc = bool(lead[0][6]) if lead else False
    v_hits = [h for h in v_hits if h[6] == rc]
    j_hits = [h for h in j_hits if h[6] == rc]
    c_hits = [h for h in c_hits if h[6] == rc]
    oriented = _markup.reverse_complement(read) if rc else read
    L = len(oriented)

    v_best = _best_alignments(oriented, germline.v, v_hits, 0, True)
    j_best = _best_alignments(oriented, germline.j, j_hits, n_v, False)
    if v_best and not j_best:
        j_best = _rescue_j(oriented, v_best[0].q2, germline.j, options.min_j_rescue_score)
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
            d_found = _place_d(interior, germline.d, options.min_d_score)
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


def _rescue_j(read: str, v_end: int, alleles: Sequence[Allele], min_score: int) -> list[SegmentAlignment]:
    """J alleles placed on the read after the V end, for reads the mapper
    gave no J: each allele's best ungapped local alignment, the tied best
    kept.

    A true J runs to the end of the read or of the allele (reads end inside
    J, or J ends before the read does); a chance match in the N region
    rarely does, so only placements that reach one of the two ends count.
    """
    tail = read[v_end:]
    if len(tail) < min_score:
        return []
    found: list[SegmentAlignment] = []
    for idx, score, i0, i1, d0, d1 in place_best(tail, [a.sequence for a in alleles], min_score, 2, 3):
        n = i1 - i0 + 1
        matches = (n + score) // 2
        # Reported on the mapper's +2/-3 scale, as every other segment score.
        aln = _ungapped(read, alleles[idx].sequence, idx, 2 * matches - 3 * (n - matches),
                        v_end + 1 + i0, v_end + 1 + i1, d0 + 1)
        aln.identity = matches / n
        found.append(aln)
    return found


def _place_d(interior: str, alleles: Sequence[Allele],
             min_score: int) -> Optional[tuple[int, int, int, int, int, list[int]]]:
    placed = place_best(interior, [a.sequence for a in alleles], min_score)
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


def _check_fields(records: Sequence[tuple[str, str]], where: str, first: int) -> None:
    """Refuse, naming it, the first read whose name (first word) or sequence
    would break the table; `where` + number names a read in messages."""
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
    options = options or AnnotateOptions()
    ix = germline.indexes(options.index)
    names = [_first_word(r[0]) for r in records]
    originals = [r[1] for r in records]
    upper = [s.upper() for s in originals]
    mask = ix.prefilter.mask(upper, min_hits=options.index.min_hits, threads=threads)
    passed = [i for i, keep in enumerate(mask) if keep]
    reads = [upper[i] for i in passed]
    floor = min(options.min_v_score, options.min_j_score, options.min_c_score)
    per_read: list[list[tuple[int, ...]]] = [[] for _ in reads]
    for hit in ix.mapper.map(reads, max_tied=options.max_tied, min_score=floor,
                             threads=threads, max_indel=options.max_indel):
        per_read[hit[0]].append(hit)
    rows: list[dict[str, Any]] = []
    annotated = 0
    k = 0
    for i in range(len(records)):
        ra: Optional[ReadAlignment] = None
        if k < len(passed) and passed[k] == i:
            ra = align_read(names[i], originals[i], reads[k], per_read[k], germline, options)
            k += 1
        elif options.write_all:
            # Every input read gets its row, in input order, also those the
            # prefilter dropped: calls empty.
            ra = ReadAlignment(names[i], originals[i], upper[i], False)
        if ra is None:
            continue
        row = rearrangement_row(ra, germline)
        if row["v_call"] and row["j_call"]:
            annotated += 1
        rows.append(row)
    return rows, len(passed), annotated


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
    else:
        records = chunk
        where, first = "read ", 1
    _check_fields(records, where, first)
    rows, passed, annotated = annotate_records(records, germline, options, threads)
    productive = sum(1 for row in rows if row["productive"])
    text = format_table_rows(rows)
    return ChunkResult(text, len(records), passed, annotated, productive, len(rows))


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
    chunk_bytes: int = DEFAULT_CHUNK_BYTES,
    progress: bool = False,
    client: Any = None,
) -> AnnotateSummary:
    """Annotate read files (FASTA/FASTQ, plain or gzip, '-' = stdin) into
    an AIRR rearrangement TSV at `output` ('-' = stdout).

    `threads` worker processes (1: this process) or a Dask `client` run the
    chunks; the table is the same byte for byte whichever runs them. The
    table appears under `output` only when the run succeeds.
    """
    if isinstance(reads, (str, os.PathLike)):
        reads = [reads]
    if not reads:
        raise InputError("no read files given")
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
                results = ordered_map(annotate_chunk, (germline, options), chunks, threads)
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
