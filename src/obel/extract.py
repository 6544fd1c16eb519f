"""Receptor reads out of bulk sequencing files: an exact k-mer filter.

A read is kept when at least `min_hits` of its k-mers, on either strand,
are k-mers of the targets (any FASTA: germline V, D, J, C sets or
anything else). With two files of mates a pair is kept when either mate
passes, and both mates are written, each to its own output, in input order.

`extract_chunk` is the seam every runner shares: one chunk of raw record
bytes (`obel.io.ReadChunk`) in, the kept records' bytes out. It parses with
dnaio, hands the whole chunk's sequences to the compiled prefilter in one
call, and formats only the kept records with dnaio, so a dropped read
costs no Python code of its own. `extract` runs it over whole files: the
input is decompressed on one thread, chunks are parsed and scanned on
`threads` others, and the output is compressed on another.
"""

from __future__ import annotations

import contextlib
import hashlib
import io
import itertools
import operator
import os
import sys
import threading
import time
from dataclasses import dataclass, field
from typing import Any, Iterable, Iterator, Optional, Sequence, Union

import dnaio

from .errors import InputError
from .germline import read_targets
from .parallel import check_client, check_threads
from .io import (
    DEFAULT_CHUNK_BYTES,
    FASTQ,
    PathLike,
    ReadChunk,
    atomic_output,
    check_chunk_bytes,
    check_paths,
    check_mates,
    parse_chunk,
    read_raw_chunks,
)

K_MIN, K_MAX = 12, 32


@dataclass(frozen=True)
class ExtractOptions:
    """What a read needs to be kept."""

    k: int = 16          # k-mer length, 12 to 32
    min_hits: int = 1    # k-mers of the read (either strand) found in the targets

    def check(self) -> None:
        for name in ("k", "min_hits"):
            value = getattr(self, name)
            if not isinstance(value, int) or isinstance(value, bool):
                raise TypeError(f"{name} must be an int, not {type(value).__name__}")
        if not K_MIN <= self.k <= K_MAX:
            raise ValueError(f"k must be between {K_MIN} and {K_MAX}")
        if not 1 <= self.min_hits < 2**31:
            raise ValueError("min_hits must be between 1 and 2**31 - 1")


_PREFILTERS: dict[tuple[str, int], Any] = {}
_PREFILTER_LOCK = threading.Lock()


@dataclass(eq=False)
class TargetSet:
    """Target sequences for the k-mer filter.

    Holds the sequences only, so it pickles small; the compiled index is
    built on first use and cached per process, keyed by the content.
    """

    sequences: tuple[str, ...]
    _digest: str = field(default="", init=False, repr=False)

    def __post_init__(self) -> None:
        self.sequences = tuple(self.sequences)
        for i, s in enumerate(self.sequences):
            if not isinstance(s, str):
                raise TypeError(f"target {i + 1}: expected a str, not {type(s).__name__}")
        h = hashlib.sha256()
        for s in self.sequences:
            h.update(s.encode())
            h.update(b"\n")
        self._digest = h.hexdigest()

    @classmethod
    def from_files(cls, paths: Union[PathLike, Sequence[PathLike]]) -> TargetSet:
        """Every record of FASTA files (IMGT headers and gaps understood)."""
        if isinstance(paths, (str, os.PathLike)):
            paths = [paths]
        if not paths:
            raise InputError("no target files given")
        return cls(tuple(a.sequence for a in read_targets(paths)))

    @property
    def digest(self) -> str:
        return self._digest

    def prefilter(self, k: int = 16) -> Any:
        """The compiled two-strand k-mer index, built once per process and k."""
        key = (self._digest, k)
        found = _PREFILTERS.get(key)
        if found is None:
            with _PREFILTER_LOCK:
                found = _PREFILTERS.get(key)
                if found is None:
                    from ._prefilter import Prefilter

                    found = Prefilter(list(self.sequences), k=k)
                    _PREFILTERS[key] = found
        return found

    def __getstate__(self) -> dict[str, object]:
        return {"sequences": self.sequences, "digest": self._digest}

    def __setstate__(self, state: dict[str, Any]) -> None:
        self.sequences = tuple(state["sequences"])
        self._digest = state["digest"]

    def __len__(self) -> int:
        return len(self.sequences)

    def __repr__(self) -> str:
        return f"TargetSet({len(self.sequences)} sequences, {sum(map(len, self.sequences)):,} nt)"


@dataclass
class ChunkResult:
    """One chunk's kept records (bytes per output) and counts."""

    kept: tuple[bytes, ...]
    records: int      # reads, or pairs
    passed: int       # reads or pairs kept


@dataclass
class ExtractSummary:
    """Counts of one run; `describe()` is the command's closing summary."""

    paired: bool = False
    records: int = 0     # reads (single-end) or pairs in
    kept: int = 0        # reads or pairs kept
    seconds: float = 0.0

    def add(self, result: ChunkResult) -> None:
        self.records += result.records
        self.kept += result.passed

    @property
    def reads(self) -> int:
        """Reads in, both mates counted."""
        return self.records * (2 if self.paired else 1)

    def counts(self) -> dict[str, int]:
        return {"pairs" if self.paired else "reads": self.records, "kept": self.kept}

    def describe(self) -> str:
        unit = "pairs" if self.paired else "reads"
        pct = f"{100.0 * self.kept / self.records:.2f} %" if self.records else "-"
        rate = self.reads / self.seconds if self.seconds > 0 else 0.0
        return (f"{unit} in:   {self.records:>14,}\n"
                f"{unit} kept: {self.kept:>14,}  {pct}\n"
                f"seconds:    {self.seconds:>14.2f}  ({rate:,.0f} reads/s)")


# ------------------------------------------------------------------ chunks

_SEQUENCE = operator.attrgetter("sequence")
def _format(chunk: ReadChunk, i: int, records: Iterable[dnaio.SequenceRecord]) -> bytes:
    out = io.BytesIO()
    if chunk.formats[i] == FASTQ:
        writer: Any = dnaio.FastqWriter(out, two_headers=chunk.two_headers[i])
    else:
        writer = dnaio.FastaWriter(out)
    for record in records:
        writer.write(record)
    return out.getvalue()


def extract_chunk(context: tuple[TargetSet, ExtractOptions], chunk: ReadChunk) -> ChunkResult:
    """One chunk of raw records to the kept records' bytes, per file."""
    targets, options = context
    prefilter = targets.prefilter(options.k)
    parsed = [parse_chunk(chunk, i) for i in range(len(chunk.data))]
    if len(parsed) == 2:
        check_mates(chunk, parsed[0], parsed[1])
    masks = [prefilter.mask(list(map(_SEQUENCE, records)), min_hits=options.min_hits, threads=1)
             for records in parsed]
    keep = masks[0] if len(masks) == 1 else list(map(operator.or_, masks[0], masks[1]))
    kept = tuple(_format(chunk, i, itertools.compress(records, keep))
                 for i, records in enumerate(parsed))
    return ChunkResult(kept, len(parsed[0]), sum(keep))


# ------------------------------------------------------------------ files

def _as_list(paths: Union[PathLike, Sequence[PathLike]]) -> list[PathLike]:
    if isinstance(paths, (str, os.PathLike)):
        return [paths]
    return list(paths)


def extract(
    reads: Union[PathLike, Sequence[PathLike]],
    targets: Union[TargetSet, PathLike, Sequence[PathLike]],
    output: PathLike,
    output2: Optional[PathLike] = None,
    *,
    k: int = 16,
    min_hits: int = 1,
    threads: int = 1,
    progress: bool = False,
    chunk_bytes: int = DEFAULT_CHUNK_BYTES,
    client: Any = None,
) -> ExtractSummary:
    """Keep the reads that share a k-mer with the targets.

    `reads` is one FASTA/FASTQ file, or two files of mates (then `output2`
    is required): a pair is kept when either mate has at least `min_hits`
    k-mers (either strand) of the targets, and each mate goes to its own
    output in input order. Inputs may be plain or compressed ('-' is
    standard input); an output is compressed as its name says (.gz, .bgz,
    .bz2, .xz, .zst; '-' is standard output). Records come out as dnaio writes them.
    Outputs appear under their names only when the run succeeds.

    `threads` threads parse and scan chunks (a Dask `client` runs them
    instead); decompression and compression run on threads of their own.
    Returns the counts.
    """
    inputs = _as_list(reads)
    if len(inputs) not in (1, 2):
        raise InputError(f"give one read file, or two files of mates (got {len(inputs)})")
    paired = len(inputs) == 2
    if paired and output2 is None:
        raise InputError("two read files need two outputs (output2)")
    if not paired and output2 is not None:
        raise InputError("output2 is for the second mate: give two read files")
    outputs: list[PathLike] = [output] if output2 is None else [output, output2]
    threads = check_threads(threads)
    check_chunk_bytes(chunk_bytes)
    check_client(client)
    target_files = [] if isinstance(targets, TargetSet) else _as_list(targets)
    check_paths([("reads", p) for p in inputs] + [("targets", p) for p in target_files],
                [(what, o) for what, o in zip(("output", "output2"), outputs)])
    options = ExtractOptions(k=k, min_hits=min_hits)
    options.check()
    if not isinstance(targets, TargetSet):
        targets = TargetSet.from_files(targets)
    if targets.prefilter(options.k).size == 0:
        raise InputError(f"targets: no sequence has a k-mer of length {options.k}")
    from .parallel import ordered_map_threads

    summary = ExtractSummary(paired=paired)
    started = time.perf_counter()
    bar = _progress_bar(progress, paired)
    context = (targets, options)
    try:
        with contextlib.ExitStack() as stack:
            outs = [stack.enter_context(atomic_output(o, "wb")) for o in outputs]
            # Closed explicitly, innermost first, so that the chunk threads
            # and then the decompression threads are joined before an error
            # leaves this function (a traceback would keep them alive).
            chunks = stack.enter_context(_closing(read_raw_chunks(inputs, chunk_bytes)))
            if client is not None:
                from .distributed import ordered_map_dask

                results: Iterator[ChunkResult] = ordered_map_dask(
                    client, extract_chunk, context, chunks)
            else:
                results = ordered_map_threads(extract_chunk, context, chunks, threads)
            stack.enter_context(_closing(results))
            for result in results:
                for out, data in zip(outs, result.kept):
                    if data:
                        out.write(data)
                summary.add(result)
                if bar is not None:
                    bar.update(result.records)
    finally:
        if bar is not None:
            bar.close()
    summary.seconds = time.perf_counter() - started
    return summary


@contextlib.contextmanager
def _closing(it: Any) -> Iterator[Any]:
    try:
        yield it
    finally:
        close = getattr(it, "close", None)
        if close is not None:
            close()


def _progress_bar(enabled: bool, paired: bool) -> Any:
    if not enabled:
        return None
    from tqdm import tqdm

    return tqdm(unit=" pairs" if paired else " reads", unit_scale=True, file=sys.stderr,
                dynamic_ncols=True, desc="extract", mininterval=0.5)


__all__ = [
    "ChunkResult",
    "ExtractOptions",
    "ExtractSummary",
    "TargetSet",
    "extract",
    "extract_chunk",
]
