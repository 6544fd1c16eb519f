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
from typing import IO, Any, Iterator, Sequence, Union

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
