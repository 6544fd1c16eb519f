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
import io
import os
import re
import stat
import struct
import sys
import tempfile
import zlib
from dataclasses import dataclass
from io import BytesIO
from typing import IO, Any, Iterator, Optional, Sequence, Union, cast

import dnaio
import xopen

from ._chunks import count_byte
from .errors import InputError, OutputError, UsageError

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


# Paths that name a descriptor this process already holds: writing goes to
# that descriptor, so that `-o /dev/stdout >> log` appends as the shell asked.
_FD_PATH = re.compile(r"^/(?:dev/(?:fd/(\d+)|(stdout)|(stderr))|proc/(?:self|\d+)/fd/(\d+))$")

# Largest uncompressed payload of one BGZF block (as samtools writes them),
# so that a block never outgrows its 16-bit size field even if incompressible.
_BGZF_BLOCK = 0xFF00
_BGZF_EOF = bytes.fromhex("1f8b08040000000000ff0600424302001b0003000000000000000000")


class _Sink(io.RawIOBase):
    """A descriptor (or, for `-`, the process's standard output object, so
    that a caller's redirection of sys.stdout holds) whose write errors name
    the output; a closed pipe stays BrokenPipeError, which the command
    treats as the reader's choice, not a failure."""

    def __init__(self, fd: int, name: str, stream: Optional[IO[bytes]] = None) -> None:
        super().__init__()
        self._fd = fd
        self._stream = stream
        self.name = name

    def writable(self) -> bool:
        return True

    def fileno(self) -> int:
        return self._stream.fileno() if self._stream is not None else self._fd

    def write(self, data: Any) -> int:
        try:
            if self._stream is not None:
                # A raw stream (python -u) may take part of the data, or
                # none for now; the buffer above offers the rest again.
                written = self._stream.write(data)
                return len(data) if written is None else written
            return os.write(self._fd, data)
        except BrokenPipeError:
            raise
        except OSError as exc:
            raise OutputError(f"{self.name}: cannot write: {exc.strerror or exc}") from None

    def close(self) -> None:
        if self.closed:
            return
        try:
            super().close()
            if self._stream is not None:
                self._stream.flush()
        except BrokenPipeError:
            raise
        except OSError as exc:
            raise OutputError(f"{self.name}: cannot write: {exc.strerror or exc}") from None
        finally:
            if self._stream is None:
                os.close(self._fd)


class _BgzfWriter(io.RawIOBase):
    """Blocked gzip (BGZF): gzip members of at most 64 KiB with their size in
    an extra field, and the empty end-of-file block; any gzip reader reads it."""

    def __init__(self, raw: IO[bytes], level: int) -> None:
        super().__init__()
        self._raw = raw
        self._level = level
        self._pending = bytearray()

    def writable(self) -> bool:
        return True

    def write(self, data: Any) -> int:
        self._pending += data
        while len(self._pending) >= _BGZF_BLOCK:
            self._block(bytes(self._pending[:_BGZF_BLOCK]))
            del self._pending[:_BGZF_BLOCK]
        return len(data)

    def _block(self, data: bytes) -> None:
        packer = zlib.compressobj(self._level, zlib.DEFLATED, -15)
        deflated = packer.compress(data) + packer.flush()
        if len(deflated) + 26 > 0x10000:
            half = len(data) // 2
            self._block(data[:half])
            self._block(data[half:])
            return
        header = struct.pack("<4BI2BH2BHH", 0x1F, 0x8B, 8, 4, 0, 0, 0xFF, 6, 66, 67, 2,
                             len(deflated) + 25)
        trailer = struct.pack("<II", zlib.crc32(data), len(data))
        self._raw.write(header + deflated + trailer)

    def close(self) -> None:
        if not self.closed:
            if self._pending:
                self._block(bytes(self._pending))
                self._pending.clear()
            self._raw.write(_BGZF_EOF)
            super().close()


def _descriptor_of(name: str) -> Optional[int]:
    """The descriptor a path such as /dev/stdout or /dev/fd/3 names, if any."""
    m = _FD_PATH.match(os.path.abspath(name))
    if m is None:
        return None
    if m.group(2):
        return 1
    if m.group(3):
        return 2
    return int(m.group(1) or m.group(4))


def _write_through(name: str) -> Optional[_Sink]:
    """The sink of an output that must not be replaced (standard output, a
    FIFO, a device), or None for a regular file or a new path."""
    if name == "-":
        if 1 in CLOSED_STREAMS or sys.stdout is None:
            raise OutputError("<stdout>: standard output is closed")
        return _Sink(-1, "<stdout>", sys.stdout.buffer)
    fd = _descriptor_of(name)
    if fd is not None:
        return _Sink(_dup(fd, name), name)
    try:
        st = os.stat(name)
    except OSError:
        return None
    if stat.S_ISREG(st.st_mode) or stat.S_ISDIR(st.st_mode):
        return None
    try:
        return _Sink(os.open(name, os.O_WRONLY), name)
    except OSError as exc:
        raise OutputError(f"{name}: cannot write: {exc.strerror or exc}") from None


def _dup(fd: int, name: str) -> int:
    if fd in CLOSED_STREAMS:
        raise OutputError(f"{name}: standard {('input', 'output', 'error')[fd]} is closed")
    try:
        return os.dup(fd)
    except OSError as exc:
        raise OutputError(f"{name}: cannot write: {exc.strerror or exc}") from None


# Standard descriptors found closed at start-up (the command reserves them on
# /dev/null, so that no file it opens lands on them); reading or writing one
# by name is an error rather than silence.
CLOSED_STREAMS: set[int] = set()


def _layer(fh: IO[bytes], name: str, mode: str) -> tuple[IO[Any], list[Any]]:
    """The compression (by the output's name) and text layers over `fh`,
    and the layers to close, outermost first."""
    layers: list[Any] = []
    fmt = compression_of(name)
    if fmt == "bgzf":
        fh = cast(IO[bytes], io.BufferedWriter(_BgzfWriter(fh, OUTPUT_COMPRESSION_LEVEL), 1 << 16))
        layers.append(fh)
    elif fmt is not None:
        fh = cast(IO[bytes], xopen.xopen(fh, "wb", compresslevel=OUTPUT_COMPRESSION_LEVEL,
                                         threads=1, format=fmt))
        layers.append(fh)
    if "b" in mode:
        return fh, layers
    text = io.TextIOWrapper(cast(Any, fh), encoding="utf-8", newline="")
    layers.insert(0, text)
    return text, layers


def _close_layers(layers: list[Any], failed: bool) -> None:
    # Outermost first, so each flushes into the one below; after a failure
    # the first error is the one that counts, so later ones are dropped.
    for layer in layers:
        try:
            layer.close()
        except BaseException as exc:
            cut_context_loop(exc)
            if not failed:
                raise


def cut_context_loop(exc: BaseException) -> None:
    """Break a loop in an exception's context chain.

    ISA-L's threaded writer raises the error it stored while that very error
    is being handled, which makes the error its own context; contextlib's
    ExitStack walks such a chain for good when it unwinds.
    """
    seen = set()
    current: Optional[BaseException] = exc
    while current is not None:
        seen.add(id(current))
        following = current.__context__
        if following is not None and id(following) in seen:
            current.__context__ = None
            return
        current = following


@contextlib.contextmanager
def _layered(sink: _Sink, name: str, mode: str) -> Iterator[IO[Any]]:
    """The layers over an output's sink, all closed (and the sink with them)
    when the block ends, whether it succeeds or fails."""
    base: IO[bytes] = cast(IO[bytes], io.BufferedWriter(sink, 1 << 16))
    layers: list[Any] = []
    try:
        fh, layers = _layer(base, name, mode)
        yield fh
    except BaseException as exc:
        cut_context_loop(exc)
        _close_layers(layers + [base], failed=True)
        raise
    _close_layers(layers + [base], failed=False)


@contextlib.contextmanager
def atomic_output(path: PathLike, mode: str = "w") -> Iterator[IO[Any]]:
    """A file object whose content appears under `path` only on success.

    Compressed when the name ends in .gz, .bgz (blocked gzip), .bz2, .xz or
    .zst. A regular file (or a new path) is written to a temporary file
    beside it (beside a symbolic link's target: the link stays) and renamed
    over it only when the block succeeds; the temporary file is removed if
    the block raises, Ctrl-C included. What cannot be replaced is written
    straight through: `-` and /dev/stdout (standard output), a FIFO, a
    device. A failed write raises OutputError naming the output.
    """
    name = os.fspath(path)
    through = _write_through(name)
    if through is not None:
        with _layered(through, name, mode) as fh:
            yield fh
        return
    final = os.path.realpath(name)
    directory = os.path.dirname(final)
    try:
        fd, tmp = tempfile.mkstemp(prefix="." + os.path.basename(final) + ".", suffix=".tmp",
                                   dir=directory)
    except OSError as exc:
        raise OutputError(f"{name}: cannot write here: {exc.strerror or exc}") from None
    try:
        with _layered(_Sink(fd, name), name, mode) as fh:
            yield fh
        # mkstemp creates 0600; a finished output gets the usual umask bits.
        os.chmod(tmp, 0o666 & ~_UMASK)
        os.replace(tmp, final)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(tmp)
        raise


def same_file(a: PathLike, b: PathLike) -> bool:
    """Whether two names reach one file (through links too); names of files
    that do not exist yet are compared as resolved paths."""
    try:
        return os.path.samefile(a, b)
    except OSError:
        return os.path.realpath(a) == os.path.realpath(b)


def _replaceable(path: str) -> bool:
    # Only what atomic_output renames over can be lost to an output:
    # standard streams, FIFOs and devices are written through.
    if path == "-" or _descriptor_of(path) is not None:
        return False
    try:
        mode = os.stat(path).st_mode
    except OSError:
        return True
    return stat.S_ISREG(mode) or stat.S_ISDIR(mode)


def check_paths(inputs: Sequence[tuple[str, PathLike]],
                outputs: Sequence[tuple[str, PathLike]]) -> None:
    """Refuse, before any work, paths a run would fail on or lose data to.

    `inputs` and `outputs` are (what, path) pairs, `what` naming the option
    in messages. Every input must exist and standard input is read at most
    once; no output may be a directory, lie in a directory that does not
    exist, or be the same file as an input or as another output (links
    followed). Missing inputs raise InputError; the rest UsageError.
    """
    if sum(1 for _, p in inputs if os.fspath(p) == "-") > 1:
        raise UsageError("standard input ('-') can be read only once")
    if sum(1 for _, p in outputs if os.fspath(p) == "-") > 1:
        raise UsageError("only one output can be standard output ('-')")
    for _, path in inputs:
        name = os.fspath(path)
        if name == "-":
            if 0 in CLOSED_STREAMS:
                raise InputError("<stdin>: standard input is closed")
        elif not os.path.exists(name):
            try:
                os.stat(name)
            except OSError as exc:
                raise InputError(f"{name}: {exc.strerror or exc}") from None
    seen: list[tuple[str, str]] = []
    for what, path in outputs:
        name = os.fspath(path)
        if name == "-":
            if 1 in CLOSED_STREAMS:
                raise UsageError(f"{what}: standard output is closed")
            continue
        if not _replaceable(name):
            continue
        if name.endswith(os.sep) or os.path.isdir(name):
            raise UsageError(f"{what} {name}: names a directory, not a file")
        parent = os.path.dirname(os.path.realpath(name))
        if not os.path.isdir(parent):
            raise UsageError(f"{what} {name}: no such directory: {parent}")
        for other_what, other in inputs:
            if os.fspath(other) != "-" and same_file(name, other):
                raise UsageError(f"{what} {name}: the same file as the input {os.fspath(other)} "
                                 f"({other_what}), which it would replace")
        for other_what, other in seen:
            if same_file(name, other):
                raise UsageError(f"{what} {name}: the same file as {other_what} {other}")
        seen.append((what, name))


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
_COMPRESSED_SUFFIXES = {".gz": "gz", ".bgz": "bgzf", ".bz2": "bz2", ".xz": "xz", ".zst": "zst"}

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


_NEWLINE = ord("\n")

# The first read buffer; it doubles up to the chunk size as input comes.
_FIRST_BUFFER = 1 << 16

# The largest chunk size: a chunk's records are parsed, and annotated, at once.
MAX_CHUNK_BYTES = 1 << 30


def check_chunk_bytes(value: object) -> int:
    """A chunk size from the API, checked before any work."""
    if not isinstance(value, int) or isinstance(value, bool):
        raise TypeError(f"chunk_bytes must be an int, not {type(value).__name__}")
    if not 16 <= value <= MAX_CHUNK_BYTES:
        raise ValueError(f"chunk_bytes must be between 16 and {MAX_CHUNK_BYTES} (1 GiB)")
    return value


def _regular(path: PathLike) -> bool:
    try:
        return os.fspath(path) != "-" and stat.S_ISREG(os.stat(path).st_mode)
    except OSError:
        return False


def _whole_records(data: bytes) -> int:
    """Records that end in `data` (raw FASTQ or FASTA from a record start)."""
    first = data[:1]
    if first == b"@":
        return data.count(b"\n") // 4
    if first == b">":
        return data.count(b"\n>")
    return 0


class _Source:
    """One read file being cut into chunks: a growable buffer over its bytes."""

    def __init__(self, path: PathLike, size: int, stack: contextlib.ExitStack) -> None:
        self.name = display_name(path)
        if os.fspath(path) == "-" and 0 in CLOSED_STREAMS:
            raise InputError(f"{self.name}: standard input is closed")
        try:
            # threads=1: gzip is decompressed on a thread of its own (ISA-L
            # when present), beside the parsing and scanning. Not for a pipe:
            # that thread would sit in a read no signal can end, and Ctrl-C
            # would wait for it while the pipe is stalled.
            self.path = os.fspath(path)
            self.threaded = _regular(path)
            opened = xopen.xopen(self.path, "rb", threads=1 if self.threaded else 0)
        except OSError as exc:
            raise InputError(f"{self.name}: {exc.strerror or exc}") from None
        # Typed as BinaryIO, which lacks readinto; every reader xopen
        # returns has it.
        self.fh: Any = opened
        stack.push(self._close)
        # The buffer grows to `size` as data comes, so that a large
        # chunk size costs memory only for input that fills it.
        self.size = size
        self.buf = bytearray(min(size, _FIRST_BUFFER))
        self.end = 0
        self.eof = False
        self.format = ""
        self.two_headers = False
        self.lines = 0          # lines before the data in buf
        self.records = 0        # records before the data in buf
        self._sniffed = False
        self._total = 0         # separators counted by complete()

    def _close(self, kind: Any, value: Any, tb: Any) -> bool:
        # Decompressors run as subprocesses report a truncated stream only
        # when they exit; an error already on its way is the one that counts.
        try:
            self.fh.close()
        except Exception as exc:
            if kind is None:
                raise _read_error(self.name, self.records, exc) from None
        return False

    def fill(self) -> None:
        """Read until the buffer is full or the file ends."""
        try:
            while not self.eof:
                if self.end == len(self.buf):
                    if len(self.buf) >= self.size:
                        break
                    self.buf.extend(bytes(min(len(self.buf), self.size - len(self.buf))))
                with memoryview(self.buf) as view:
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
            raise _read_error(self.name, self._records_before_error(), exc) from None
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

    def _records_before_error(self) -> int:
        """Whole records before a read error, for its message."""
        if not self.threaded:
            return self.records + _whole_records(bytes(self.buf[:self.end]))
        # A decompressing thread reads ahead and reports the error before
        # handing over the data that precedes it: count that data again,
        # without the thread (this is the error path only).
        lines = headers = 0
        last = b""
        with contextlib.suppress(Exception), xopen.xopen(self.path, "rb", threads=0) as fh:
            while block := fh.read(1 << 16):
                if not last:
                    fastq = block[:1] == b"@"
                lines += block.count(b"\n")
                headers += (last + block).count(b"\n>")
                last = block[-1:]
        if not last:
            return 0
        return lines // 4 if fastq else headers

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
            self._total = lines = count_byte(self.buf, _NEWLINE, 0, self.end)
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
            self.size = 2 * len(self.buf)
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
    check_chunk_bytes(chunk_bytes)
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
