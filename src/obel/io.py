"""Read files in, tables and reads out: by name, plain or gzip, `-` for stdio.

Read files are cut into chunks of whole records without being parsed
(`read_raw_chunks`: FASTA or FASTQ told by content, compression by name or
content), so the process that reads them does little; each chunk is parsed
by dnaio where it is processed (`parse_chunk`), and a parse error becomes an
InputError naming the file, the record and the line, the same wherever the
chunk runs. Compiled code always sees whole chunks, never one call per read. Outputs go to a temporary file in the
destination's directory and are renamed over the final name only when the
run succeeds, so an interrupted or failed run never leaves a partial file
under that name.
"""

from __future__ import annotations

import contextlib
import os
import re
import sys
import tempfile
from dataclasses import dataclass
from io import BytesIO
from typing import IO, Any, Iterator, Optional, Sequence, Union, cast

import dnaio
import xopen

from .errors import InputError

PathLike = Union[str, "os.PathLike[str]"]

def _read_umask() -> int:
    # Read once at import: os.umask can only be read by setting it, which
    # would race with files that other threads create meanwhile.
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


_UMASK = _read_umask()


def display_name(path: PathLike) -> str:
    name = os.fspath(path)
    return "<stdin>" if name == "-" else name


@contextlib.contextmanager
def atomic_output(path: PathLike, mode: str = "w") -> Iterator[IO[Any]]:
    """A file object whose content appears under `path` only on success.

    `-` writes to standard output directly. Otherwise the data goes to a
    temporary file beside `path` (same file system, so the final rename is
    atomic), which is removed if the block raises, Ctrl-C included.
    """
    name = os.fspath(path)
    if name == "-":
        stream: IO[Any] = sys.stdout.buffer if "b" in mode else sys.stdout
        yield stream
        stream.flush()
        return
    directory = os.path.dirname(os.path.abspath(name))
    try:
        fd, tmp = tempfile.mkstemp(prefix="." + os.path.basename(name) + ".", suffix=".tmp",
                                   dir=directory)
    except OSError as exc:
        raise InputError(f"{name}: cannot write here: {exc.strerror or exc}") from None
    try:
        fh: IO[Any]
        if "b" in mode:
            fh = os.fdopen(fd, mode)
        else:
            fh = os.fdopen(fd, mode, encoding="utf-8", newline="")
        with fh:
            yield fh
        # mkstemp creates 0600; a finished output gets the usual umask bits.
        os.chmod(tmp, 0o666 & ~_UMASK)
        os.replace(tmp, name)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(tmp)
        raise


# ------------------------------------------------------- raw record chunks
#
# The extract path never builds a record object for a read it drops, so it
# moves raw bytes: each chunk holds whole records of one file (or of two
# files in step, for mates), cut by counting lines (FASTQ) or headers
# (FASTA), and the chunk function parses it with dnaio. The chunk carries
# what it needs to name a bad record (file, record and line numbers), so it
# can be parsed anywhere: this process, a worker thread or a Dask worker.

FASTQ = "fastq"
FASTA = "fasta"

DEFAULT_CHUNK_BYTES = 1 << 20

# Compressed formats xopen writes, by output file name.
_COMPRESSED_SUFFIXES = {".gz": "gz", ".bgz": "gz", ".bz2": "bz2", ".xz": "xz", ".zst": "zst"}

# dnaio's own default level for compressed output (fast, as read tools use).
OUTPUT_COMPRESSION_LEVEL = 1


@dataclass(frozen=True)
class ReadChunk:
    """Whole records of one read file, or the same number from each of two."""

    data: tuple[bytes, ...]        # raw record bytes, one entry per file
    names: tuple[str, ...]         # display names of the files, for messages
    formats: tuple[str, ...]       # FASTQ or FASTA, per file
    two_headers: tuple[bool, ...]  # FASTQ file repeats the name after '+'
    first_record: int              # records (pairs) before this chunk
    first_line: tuple[int, ...]    # lines before this chunk, per file


def _read_error(name: str, records: int, exc: BaseException) -> InputError:
    text = getattr(exc, "strerror", None) or str(exc) or type(exc).__name__
    return InputError(f"{name}: after record {records}: cannot read: {text}")


def _nth(buf: bytearray, sep: bytes, k: int, end: int, total: int) -> int:
    """Index of the k-th (1-based) of `total` occurrences of `sep` in buf[:end],
    searched from whichever end is nearer."""
    if k <= total - k:
        pos = -1
        for _ in range(k):
            pos = buf.find(sep, pos + 1, end)
        return pos
    pos = end
    for _ in range(total - k + 1):
        pos = buf.rfind(sep, 0, pos)
    return pos


class _Source:
    """One read file being cut into chunks: a growable buffer over its bytes."""

    def __init__(self, path: PathLike, size: int, stack: contextlib.ExitStack) -> None:
        import xopen

        self.name = display_name(path)
        try:
            # threads=1: gzip is decompressed on a thread of its own (ISA-L
            # when present), beside the parsing and scanning.
            opened = xopen.xopen(os.fspath(path), "rb", threads=1)
            # Typed as BinaryIO, which lacks readinto; every reader xopen
            # returns has it.
            self.fh: Any = stack.enter_context(opened)
        except OSError as exc:
            raise InputError(f"{self.name}: {exc.strerror or exc}") from None
        self.buf = bytearray(size)
        self.end = 0
        self.eof = False
        self.format = ""
        self.two_headers = False
        self.lines = 0          # lines before the data in buf
        self.records = 0        # records before the data in buf
        self._sniffed = False
        self._total = 0         # separators counted by complete()

    def fill(self) -> None:
        """Read until the buffer is full or the file ends."""
        try:
            with memoryview(self.buf) as view:
                while not self.eof and self.end < len(self.buf):
                    n = self.fh.readinto(view[self.end:])
                    if not n:
                        self.eof = True
                    else:
                        self.end += n
        except MemoryError:
            raise
        except Exception as exc:
            # Corrupt or truncated compressed data surfaces here, as whatever
            # the decompressor raises (EOFError, zlib's or ISA-L's error).
            raise _read_error(self.name, self.records, exc) from None
        if not self._sniffed and (self.end or self.eof):
            self._sniffed = True
            first = bytes(self.buf[:1])
            if first == b"@":
                self.format = FASTQ
            elif first in (b">", b"#"):
                self.format = FASTA
            elif self.end:
                raise InputError(
                    f"{self.name}: not a FASTA or FASTQ file (starts with {first!r})")

    @property
    def exhausted(self) -> bool:
        return self.eof and self.end == 0

    def complete(self) -> int:
        """Records that end inside the buffer (at the end of the file: all of
        them, a truncated last one included, for the parser to report)."""
        if self.end == 0:
            return 0
        # One pass over the buffer per chunk: cut() reuses the count.
        if self.format == FASTQ:
            self._total = lines = self.buf.count(b"\n", 0, self.end)
            if not self.eof:
                return lines // 4
            if self.buf[self.end - 1:self.end] != b"\n":
                lines += 1
            return (lines + 3) // 4
        self._total = self.buf.count(b"\n>", 0, self.end)
        headers = self._total + (self.buf[:1] == b">")
        if self.eof:
            # Whatever is left (comment lines at least) goes to the parser.
            return max(1, headers)
        return max(0, headers - 1)

    def cut(self, n: int, available: int) -> int:
        """Length of the first `n` of the `available` complete records."""
        if n == available and self.eof:
            return self.end
        if self.format == FASTQ:
            return _nth(self.buf, b"\n", 4 * n, self.end, self._total) + 1
        # Record n + 1 starts at a header; the first header may be at 0.
        k = n if self.buf[:1] == b">" else n + 1
        return _nth(self.buf, b"\n>", k, self.end, self._total) + 1

    def take(self, length: int, records: int) -> tuple[bytes, int]:
        """The first `length` bytes as a chunk, and the lines before them."""
        with memoryview(self.buf) as view:
            data = bytes(view[:length])
        if not self.records and self.format == FASTQ:
            third = data.split(b"\n", 3)[2:3]
            self.two_headers = bool(third) and len(third[0].rstrip(b"\r")) > 1
        before = self.lines
        # FASTQ chunks are cut after every fourth line: no need to count.
        self.lines += 4 * records if self.format == FASTQ else data.count(b"\n")
        self.records += records
        rest = self.end - length
        self.buf[:rest] = self.buf[length:self.end]
        self.end = rest
        return data, before

    def grow(self) -> None:
        if self.end == len(self.buf):
            self.buf.extend(bytes(len(self.buf)))


def read_raw_chunks(
    paths: Sequence[PathLike], chunk_bytes: int = DEFAULT_CHUNK_BYTES
) -> Iterator[ReadChunk]:
    """Chunks of whole records from one read file, or from two in step.

    Plain or compressed input (xopen: by file name, else by content), `-`
    for standard input. With two files every chunk holds the same number
    of records from each; a file that ends before the other stops the run
    with an InputError naming both. A record longer than `chunk_bytes`
    grows the buffer rather than failing.
    """
    if not 1 <= len(paths) <= 2:
        raise ValueError("read_raw_chunks takes one or two files")
    if chunk_bytes < 16:
        raise ValueError("chunk_bytes must be at least 16")
    if sum(1 for p in paths if os.fspath(p) == "-") > 1:
        raise InputError("standard input ('-') can be read only once")
    with contextlib.ExitStack() as stack:
        sources = [_Source(p, chunk_bytes, stack) for p in paths]
        while True:
            for s in sources:
                s.fill()
            counts = [s.complete() for s in sources]
            n = min(counts)
            if n == 0:
                if all(s.exhausted for s in sources):
                    return
                done = [s for s in sources if s.exhausted]
                if done:
                    other = sources[1] if done[0] is sources[0] else sources[0]
                    raise InputError(
                        f"mates out of step: {done[0].name} ends after {done[0].records} "
                        f"records but {other.name} has more")
                for s, c in zip(sources, counts):
                    if c == 0:
                        s.grow()
                continue
            cuts = [s.cut(n, c) for s, c in zip(sources, counts)]
            first = sources[0].records
            taken = [s.take(length, n) for s, length in zip(sources, cuts)]
            yield ReadChunk(
                data=tuple(t[0] for t in taken),
                names=tuple(s.name for s in sources),
                formats=tuple(s.format for s in sources),
                two_headers=tuple(s.two_headers for s in sources),
                first_record=first,
                first_line=tuple(t[1] for t in taken),
            )


_DNAIO_PREFIX = re.compile(r"^Error in \w+ file at (?:line \d+|unknown line): ")
_NON_ASCII = re.compile(rb"[\x80-\xff]")


def _record_error(chunk: ReadChunk, i: int, record: int, text: str,
                  line: Optional[int] = None) -> InputError:
    text = _DNAIO_PREFIX.sub("", text).strip().split("\n", 1)[0]
    if len(text) > 200:
        text = text[:200] + "..."
    where = f"{chunk.names[i]}: record {chunk.first_record + record}"
    if line is not None:
        where += f" (line {chunk.first_line[i] + line + 1})"
    return InputError(f"{where}: {text}")


def _non_ascii_error(chunk: ReadChunk, i: int) -> InputError:
    data = chunk.data[i]
    m = _NON_ASCII.search(data)
    assert m is not None
    pos = m.start()
    line = data.count(b"\n", 0, pos)
    if chunk.formats[i] == FASTQ:
        record = line // 4 + 1
    else:
        record = max(1, data.count(b"\n>", 0, pos) + (data[:1] == b">"))
    return _record_error(chunk, i, record, f"byte 0x{data[pos]:02x} is not ASCII", line)


def parse_chunk(chunk: ReadChunk, i: int) -> list[dnaio.SequenceRecord]:
    """The records of one file's part of a chunk, errors named globally."""
    data = chunk.data[i]
    # dnaio refuses non-ASCII too; checking first lets the message name the record.
    if not data.isascii():
        raise _non_ascii_error(chunk, i)
    reader: Any = None
    try:
        if chunk.formats[i] == FASTQ:
            reader = dnaio.FastqReader(BytesIO(data), buffer_size=len(data) + 1)
        else:
            reader = dnaio.FastaReader(BytesIO(data))
        return list(reader)
    except dnaio.exceptions.FileFormatError as exc:
        done = reader.number_of_records if reader is not None else 0
        if chunk.formats[i] != FASTQ and str(exc).endswith("(line number refers to record "
                                                           "after the problematic one)"):
            done -= 1
        raise _record_error(chunk, i, done + 1, str(exc), getattr(exc, "line", None)) from None



def compression_of(path: PathLike) -> str | None:
    """The compressed format an output name asks for, or None (plain)."""
    name = os.fspath(path)
    if name == "-":
        return None
    return _COMPRESSED_SUFFIXES.get(os.path.splitext(name)[1].lower())


@contextlib.contextmanager
def atomic_reads_output(path: PathLike) -> Iterator[IO[bytes]]:
    """A binary output, compressed as its name says, that appears under
    `path` only on success (`-`: plain standard output).

    Compression runs on a thread of its own; that thread is joined before
    this returns or raises, on success and on failure alike.
    """
    fmt = compression_of(path)
    with atomic_output(path, "wb") as fh:
        if fmt is None:
            yield fh
            return
        import xopen

        writer = xopen.xopen(cast(IO[bytes], fh), "wb", compresslevel=OUTPUT_COMPRESSION_LEVEL, threads=1,
                             format=fmt)
        try:
            yield writer
        finally:
            writer.close()


def check_mates(chunk: ReadChunk, first: list[dnaio.SequenceRecord],
                second: list[dnaio.SequenceRecord]) -> None:
    """Stop on mates out of step: unequal record counts, or a pair whose
    names do not match (both names in the message)."""
    name1, name2 = chunk.names
    if len(first) != len(second):
        raise InputError(
            f"mates out of step: {name1} has {chunk.first_record + len(first)} records "
            f"but {name2} has {chunk.first_record + len(second)}")
    if all(map(dnaio.SequenceRecord.is_mate, first, second)):
        return
    for j, (a, b) in enumerate(zip(first, second)):
        if not a.is_mate(b):
            raise InputError(
                f"mates out of step at pair {chunk.first_record + j + 1}: "
                f"{name1} has {a.name!r} but {name2} has {b.name!r}")
