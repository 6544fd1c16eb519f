"""Read files in, tables and reads out: by name, plain or gzip, `-` for stdio.

Reads are parsed by dnaio (FASTA or FASTQ, told by content; gzip by
content too), in chunks of whole records so that compiled code sees lists,
never one call per read. Every parse error becomes an InputError that
names the file and the record number. Outputs go to a temporary file in the
destination's directory and are renamed over the final name only when the
run succeeds, so an interrupted or failed run never leaves a partial file
under that name.
"""

from __future__ import annotations

import contextlib
import os
import sys
import tempfile
from dataclasses import dataclass
from typing import IO, Any, Iterator, Sequence, Union, cast

import dnaio
import xopen

from .errors import InputError

PathLike = Union[str, "os.PathLike[str]"]

DEFAULT_CHUNK_SIZE = 20_000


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
def open_reads(path: PathLike) -> Iterator[dnaio.SingleEndReader]:
    """A dnaio reader for `path` (`-`: standard input), errors named."""
    name = os.fspath(path)
    try:
        if name == "-":
            # dnaio takes a stream as it is; xopen looks at the first bytes
            # so that gzip arrives on a pipe as it does in a file.
            reader = dnaio.open(xopen.xopen(sys.stdin.buffer, "rb", threads=0))
        else:
            reader = dnaio.open(name)
    except dnaio.exceptions.UnknownFileFormat:
        raise InputError(f"{display_name(path)}: not a FASTA or FASTQ file") from None
    except (dnaio.exceptions.FileFormatError, EOFError, UnicodeDecodeError) as exc:
        # dnaio parses the first record while opening.
        raise _parse_error(path, 1, exc) from None
    except OSError as exc:
        raise InputError(f"{display_name(path)}: {exc.strerror or exc}") from None
    with reader:
        yield reader


def _parse_error(path: PathLike, number: int, exc: BaseException) -> InputError:
    text = str(exc).rstrip(".")
    return InputError(f"{display_name(path)}: record {number}: {text}")


def read_chunks(
    path: PathLike, chunk_size: int = DEFAULT_CHUNK_SIZE
) -> Iterator[list[dnaio.SequenceRecord]]:
    """Lists of up to `chunk_size` records of one FASTA/FASTQ file, in order."""
    if chunk_size < 1:
        raise ValueError("chunk_size must be at least 1")
    number = 0
    chunk: list[dnaio.SequenceRecord] = []
    with open_reads(path) as reader:
        it = iter(reader)
        while True:
            try:
                record = next(it)
            except StopIteration:
                break
            except (dnaio.exceptions.FileFormatError, UnicodeDecodeError, EOFError) as exc:
                raise _parse_error(path, number + 1, exc) from None
            except OSError as exc:
                raise InputError(
                    f"{display_name(path)}: record {number + 1}: {exc.strerror or exc}") from None
            number += 1
            chunk.append(record)
            if len(chunk) >= chunk_size:
                yield chunk
                chunk = []
    if chunk:
        yield chunk


def read_chunks_many(
    paths: Sequence[PathLike], chunk_size: int = DEFAULT_CHUNK_SIZE
) -> Iterator[list[dnaio.SequenceRecord]]:
    """The chunks of several files, one file after the other."""
    if sum(1 for p in paths if os.fspath(p) == "-") > 1:
        raise InputError("standard input ('-') can be read only once")
    for path in paths:
        yield from read_chunks(path, chunk_size)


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
