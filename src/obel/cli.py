"""The `obel` command: argument parsing, progress, summary and exit codes.

The work lives in importable functions (`obel.annotate_file`, `obel.extract`, ...); this
module only turns arguments into their calls and their results or errors
into a summary or one line on standard error.

Every subcommand shares the same frame, so a new one gets it by following
the pattern of the others:

- options through the shared argument types (`_threads`, `_chunk_bytes`,
  `_count`) and `_add_scheduler_options`;
- `_check_paths(inputs, outputs)` first in its run function: missing
  inputs, outputs that are directories or would replace an input or each
  other, all refused before any work;
- `_cluster(args)` around the work when it takes `--scheduler`;
- outputs written through `obel.io.atomic_output` (compressed by name,
  atomic for files, straight through for pipes and devices);
- `main` does the rest: closed standard streams, SIGTERM and SIGHUP taken
  as Ctrl-C is, and the exit codes; `entry`, the installed command, ends
  the process once main() returns, without the interpreter's teardown.

Exit codes: 0 success, 1 bad input or a failed run, 2 bad usage (arguments,
found before any work), 128 + the signal when stopped by SIGINT (130),
SIGTERM or SIGHUP, 141 when a reader closed standard output early (as a
read tool killed by SIGPIPE).
"""

from __future__ import annotations

import argparse
import contextlib
import os
import signal
import socket
import sys
import types
from typing import Any, Callable, Iterator, Sequence

from . import __version__
from .errors import ObelError, UsageError

EXIT_INPUT = 1
EXIT_USAGE = 2
EXIT_INTERRUPTED = 128 + signal.SIGINT
EXIT_BROKEN_PIPE = 128 + signal.SIGPIPE

# Signals that stop a run the way Ctrl-C does: workers stopped, temporary
# files removed, exit 128 + the signal.
STOP_SIGNALS = (signal.SIGTERM, signal.SIGHUP)

MAX_THREADS = 1024
INT32_MAX = 2**31 - 1
DEFAULT_SCHEDULER_TIMEOUT = 30.0


class Stopped(KeyboardInterrupt):
    """SIGTERM or SIGHUP, raised where Ctrl-C would be, so that every
    clean-up written for Ctrl-C runs for them too."""

    def __init__(self, signum: int) -> None:
        super().__init__(signum)
        self.signum = signum


def _int_in(text: str, low: int, high: int) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a whole number") from None
    if not low <= value <= high:
        raise argparse.ArgumentTypeError(f"{text!r} must be between {low} and {high}")
    return value


def _positive_int(text: str) -> int:
    return _int_in(text, 1, INT32_MAX)


def _threads(text: str) -> int:
    return _int_in(text, 1, MAX_THREADS)


def _chunk_bytes(text: str) -> int:
    from .io import MAX_CHUNK_BYTES

    return _int_in(text, 16, MAX_CHUNK_BYTES)


def _count(text: str) -> int:
    return _int_in(text, 1, INT32_MAX)


def _seconds(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number of seconds") from None
    if not 0 < value <= 86400:
        raise argparse.ArgumentTypeError(f"{text!r} must be above 0 and at most 86400")
    return value


def _show_progress(quiet: bool) -> bool:
    return not quiet and sys.stderr.isatty()


def _check_paths(inputs: Sequence[tuple[str, Any]], outputs: Sequence[tuple[str, Any]]) -> None:
    """Before any work: every (option, path or paths) input exists, and no
    output is a directory or the same file as an input or another output."""
    from .io import check_paths

    def flat(pairs: Sequence[tuple[str, Any]]) -> list[tuple[str, Any]]:
        out = []
        for what, paths in pairs:
            if paths is None:
                continue
            for p in [paths] if isinstance(paths, (str, os.PathLike)) else paths:
                out.append((what, p))
        return out

    check_paths(flat(inputs), flat(outputs))


def _add_scheduler_options(p: argparse.ArgumentParser, what: str) -> None:
    p.add_argument("--scheduler", metavar="ADDRESS",
                   help=f"{what} on the Dask scheduler at ADDRESS (e.g. tcp://host:8786)")
    p.add_argument("--scheduler-timeout", type=_seconds, default=DEFAULT_SCHEDULER_TIMEOUT,
                   metavar="SECONDS",
                   help="how long to wait for the scheduler and its first worker "
                        f"(default {DEFAULT_SCHEDULER_TIMEOUT:g})")


def _add_germline_options(p: argparse.ArgumentParser, c_help: str) -> None:
    """--v, --d, --j, --c: the germline set of the commands that annotate."""
    p.add_argument("--v", required=True, nargs="+", metavar="FASTA", help="V alleles (IMGT or plain FASTA)")
    p.add_argument("--d", nargs="+", metavar="FASTA", help="D alleles")
    p.add_argument("--j", required=True, nargs="+", metavar="FASTA", help="J alleles")
    p.add_argument("--c", nargs="+", metavar="FASTA", help=c_help)


def _germline_inputs(args: argparse.Namespace) -> list[tuple[str, Any]]:
    return [("--v", args.v), ("--d", args.d), ("--j", args.j), ("--c", args.c)]


# ---------------------------------------------------------------- annotate

def _add_annotate(sub: argparse._SubParsersAction[argparse.ArgumentParser]) -> None:
    p = sub.add_parser(
        "annotate", help="annotate reads against a germline set: AIRR rearrangement TSV",
        description="Annotate V(D)J reads (FASTA/FASTQ, plain or gzip, '-' for stdin) "
                    "against a germline set and write an AIRR rearrangement table.")
    p.add_argument("reads", nargs="+", metavar="READS", help="read files; '-' is standard input")
    _add_germline_options(p, "C alleles")
    p.add_argument("-o", "--output", required=True, metavar="OUT.tsv", help="output table; '-' is standard output")
    p.add_argument("--threads", type=_threads, default=1, metavar="N",
                   help=f"threads annotating chunks side by side, 1 to {MAX_THREADS} (default 1)")
    p.add_argument("--all", action="store_true", dest="write_all",
                   help="a row for every input read, in input order, not only those with V and J calls")
    p.add_argument("--chunk-bytes", type=_chunk_bytes, default=None, metavar="N",
                   help="input bytes per chunk (default 256 KiB, 1 MiB with --scheduler; 16 to 1 GiB); "
                        "never changes the output")
    p.add_argument("--report", metavar="HTML", help="also write a QC report page")
    _add_scheduler_options(p, "run the chunks, instead of on --threads local threads,")
    p.add_argument("--quiet", action="store_true", help="no progress bar")
    thresholds = p.add_argument_group("thresholds (scores are +2 per match, -3 per mismatch unless said)")
    for option, text in _ANNOTATE_THRESHOLDS:
        default = getattr(_annotate_defaults(), option.replace("-", "_"))
        thresholds.add_argument(f"--{option}", type=_positive_int if option == "max-tied" else _non_negative_int,
                                default=default, metavar="N", help=f"{text} (default {default})")
    p.set_defaults(run=_run_annotate)


# The AnnotateOptions fields the command line sets, by their option names.
_ANNOTATE_THRESHOLDS = (
    ("min-v-score", "least score of a V hit"),
    ("min-j-score", "score at which a J hit of the k-mer mapper is taken as found (weaker ones are followed along their diagonal)"),
    ("min-j-rescue-score", "least score (+1/-1) of a J placed after the V when the mapper found none"),
    ("min-d-score", "least score (+1/-1) of a D placed between V and J"),
    ("min-c-score", "least score of a C hit"),
    ("max-tied", "tied alleles per segment kept before identity decides, and the most a call lists"),
    ("max-indel", "diagonal shift between seeds taken as an indel, aligned with gaps"),
)


def _annotate_defaults() -> object:
    from .annotate import AnnotateOptions

    return AnnotateOptions()


def _non_negative_int(text: str) -> int:
    return _int_in(text, 0, INT32_MAX)


def _run_annotate(args: argparse.Namespace) -> int:
    from .annotate import AnnotateOptions, annotate_file
    from .germline import Germline

    if args.report and args.output == "-":
        # The page is made from the written table, which standard output
        # cannot give back: say so before the run, not after it.
        raise UsageError("--report needs the table in a file (-o FILE), not on standard output")
    _check_paths([("READS", args.reads), *_germline_inputs(args)],
                 [("-o", args.output), ("--report", args.report)])

    germline = Germline.from_files(args.v, args.j, args.d, args.c)
    options = AnnotateOptions(write_all=args.write_all, **{
        option.replace("-", "_"): getattr(args, option.replace("-", "_")) for option, _ in _ANNOTATE_THRESHOLDS})
    kwargs = {}
    if args.chunk_bytes:
        kwargs["chunk_bytes"] = args.chunk_bytes
    with _cluster(args) as client:
        summary = annotate_file(args.reads, germline, args.output, options=options,
                                threads=args.threads, progress=_show_progress(args.quiet),
                                client=client, **kwargs)
    print(summary.describe(), file=sys.stderr)
    if args.report:
        from .report import write_report

        write_report([args.output], args.report, run_counts=[summary.counts()])
        print(f"report: {args.report}", file=sys.stderr)
    return 0


@contextlib.contextmanager
def _cluster(args: argparse.Namespace) -> Iterator[Any]:
    """The Dask client of `--scheduler` (None without it), connected and with
    a worker before the work starts, closed after it."""
    client = _client(args.scheduler, args.scheduler_timeout)
    try:
        yield client
    finally:
        # Closing says goodbye to the scheduler, so that it forgets this
        # client's tasks at once instead of after a time-out.
        if client is not None:
            with contextlib.suppress(Exception):
                client.close()


def _client(address: str | None, timeout: float) -> Any:
    if not address:
        return None
    try:
        from distributed import Client
    except ImportError:
        raise ObelError("--scheduler needs Dask: pip install 'obel[dask]'") from None
    _probe(address, timeout)
    try:
        client = Client(address, timeout=f"{timeout}s")  # type: ignore[no-untyped-call]
    except (ValueError, TypeError) as exc:
        raise UsageError(f"--scheduler {address}: not a scheduler address: {exc}") from None
    except (OSError, TimeoutError) as exc:
        raise ObelError(f"--scheduler {address}: cannot connect: {exc}") from None
    try:
        client.wait_for_workers(1, timeout=timeout)
    except (OSError, TimeoutError):
        with contextlib.suppress(Exception):
            client.close()  # type: ignore[no-untyped-call]
        raise ObelError(f"--scheduler {address}: no worker joined within {timeout:g} s "
                        f"(--scheduler-timeout)") from None
    return client


def _probe(address: str, timeout: float) -> None:
    # Dask retries a refused connection until its time-out; a scheduler
    # that is not there at all is worth saying at once.
    scheme, sep, rest = address.partition("://")
    if not sep:
        scheme, rest = "tcp", address
    if scheme != "tcp":
        return
    host, colon, port = rest.rstrip("/").rpartition(":")
    if not colon or not port.isdigit():
        raise UsageError(f"--scheduler {address}: not a scheduler address (HOST:PORT)")
    try:
        with socket.create_connection((host.strip("[]"), int(port)), timeout=min(timeout, 5.0)):
            pass
    except ConnectionRefusedError:
        raise ObelError(f"--scheduler {address}: cannot connect: connection refused") from None
    except OSError:
        pass    # Dask's own attempt, with its time-out, says what is wrong


# ---------------------------------------------------------------- report

def _add_report(sub: argparse._SubParsersAction[argparse.ArgumentParser]) -> None:
    p = sub.add_parser(
        "report", help="QC page (HTML) of one or more AIRR rearrangement tables",
        description="Read AIRR rearrangement tables (obel's or another tool's TSV, plain or "
                    "gzip) and write one self-contained HTML page: counts, V and J gene usage, "
                    "V-J pairing, junction lengths, V identity and productive fractions. "
                    "Several tables are shown side by side.")
    p.add_argument("tables", nargs="+", metavar="TABLE", help="AIRR rearrangement TSV files")
    p.add_argument("-o", "--output", required=True, metavar="HTML", help="the page to write")
    p.add_argument("--title", metavar="TEXT", help="page title (default: the table names)")
    p.set_defaults(run=_run_report)


def _run_report(args: argparse.Namespace) -> int:
    from .report import write_report

    _check_paths([("TABLE", args.tables)], [("-o", args.output)])
    stats = write_report(args.tables, args.output, title=args.title)
    n = len(args.tables)
    if stats:
        rows = sum(t.rows for t in stats)
        print(f"report: {args.output} ({n} table{'s' if n > 1 else ''}, {rows:,} rows)", file=sys.stderr)
    else:
        # Clone tables: their counters stay with the page.
        print(f"report: {args.output} ({n} clone table{'s' if n > 1 else ''})", file=sys.stderr)
    return 0


# ---------------------------------------------------------------- extract

def _kmer_length(text: str) -> int:
    value = _positive_int(text)
    if not 12 <= value <= 32:
        raise argparse.ArgumentTypeError(f"{text!r}: k must be between 12 and 32")
    return value


def _add_extract(sub: argparse._SubParsersAction[argparse.ArgumentParser]) -> None:
    p = sub.add_parser(
        "extract", help="keep the reads that share a k-mer with target sequences",
        description="Keep the reads (FASTA/FASTQ, plain or gzip, '-' for stdin) that have at "
                    "least --min-hits k-mers, on either strand, in the target sequences. With "
                    "two read files (mates) a pair is kept when either mate passes, and each "
                    "mate goes to its own output, in input order.")
    p.add_argument("reads", nargs="+", metavar="IN", help="read file, or two files of mates; "
                                                          "'-' is standard input")
    p.add_argument("--targets", required=True, nargs="+", metavar="FASTA",
                   help="target sequences (IMGT or plain FASTA, plain or gzip)")
    p.add_argument("-k", type=_kmer_length, default=16, metavar="K", help="k-mer length, 12 to 32 (default 16)")
    p.add_argument("--min-hits", type=_count, default=1, metavar="N",
                   help="target k-mers a read needs (default 1)")
    p.add_argument("-o", "--output", required=True, metavar="OUT",
                   help="kept reads (first mates); '.gz' compresses; '-' is standard output")
    p.add_argument("-p", "--paired-output", metavar="OUT2", help="kept second mates")
    p.add_argument("--threads", type=_threads, default=1, metavar="N",
                   help=f"threads that parse and scan, 1 to {MAX_THREADS} (default 1); decompression and "
                        "compression run beside them")
    _add_scheduler_options(p, "scan the chunks, instead of in --threads local threads,")
    p.add_argument("--quiet", action="store_true", help="no progress bar")
    p.set_defaults(run=_run_extract)


def _run_extract(args: argparse.Namespace) -> int:
    from .extract import TargetSet, extract

    if len(args.reads) > 2:
        raise UsageError(f"give one read file, or two files of mates (got {len(args.reads)})")
    if len(args.reads) == 2 and not args.paired_output:
        raise UsageError("two read files need -p/--paired-output for the second mates")
    if len(args.reads) == 1 and args.paired_output:
        raise UsageError("-p/--paired-output needs two read files (mates)")
    _check_paths([("IN", args.reads), ("--targets", args.targets)],
                 [("-o", args.output), ("-p", args.paired_output)])
    targets = TargetSet.from_files(args.targets)
    with _cluster(args) as client:
        summary = extract(args.reads, targets, args.output, args.paired_output, k=args.k,
                          min_hits=args.min_hits, threads=args.threads,
                          progress=_show_progress(args.quiet), client=client)
    print(summary.describe(), file=sys.stderr)
    return 0


# ---------------------------------------------------------------- assemble

def _add_assemble(sub: argparse._SubParsersAction[argparse.ArgumentParser]) -> None:
    p = sub.add_parser(
        "assemble", help="assemble receptor contigs and clonotypes from RNA-seq reads",
        description="Recruit the receptor reads of RNA-seq (FASTA/FASTQ, plain or gzip, '-' "
                    "for stdin; two files are mates), assemble them into contigs with "
                    "error-corrected consensus, and write the contigs as an AIRR rearrangement "
                    "table with consensus_count, duplicate_count and clone_id.")
    p.add_argument("reads", nargs="+", metavar="READS", help="read file, or two files of mates; "
                                                             "'-' is standard input")
    _add_germline_options(p, "C alleles: contigs reaching into C get c_call")
    p.add_argument("-o", "--output", required=True, metavar="CONTIGS.tsv",
                   help="contig table; '-' is standard output")
    p.add_argument("--clones", metavar="CLONES.tsv", help="also write the clonotype table")
    p.add_argument("--fasta", metavar="CONTIGS.fa", help="also write the contig sequences")
    p.add_argument("--threads", type=_threads, default=1, metavar="N",
                   help=f"worker processes that recruit reads, 1 to {MAX_THREADS} (default 1)")
    p.add_argument("--chunk-bytes", type=_chunk_bytes, default=None, metavar="N",
                   help="input bytes per chunk (default 4 MiB); never changes the output")
    _add_scheduler_options(p, "recruit, instead of in --threads local processes,")
    p.add_argument("--quiet", action="store_true", help="no progress bar")
    p.set_defaults(run=_run_assemble)


def _run_assemble(args: argparse.Namespace) -> int:
    from .assemble import assemble_file
    from .germline import Germline

    if len(args.reads) > 2:
        raise UsageError(f"give one read file, or two files of mates (got {len(args.reads)})")
    _check_paths([("READS", args.reads), *_germline_inputs(args)],
                 [("-o", args.output), ("--clones", args.clones), ("--fasta", args.fasta)])
    germline = Germline.from_files(args.v, args.j, args.d, args.c)
    kwargs = {}
    if args.chunk_bytes:
        kwargs["chunk_bytes"] = args.chunk_bytes
    with _cluster(args) as client:
        summary = assemble_file(args.reads, germline, args.output, clones=args.clones,
                                fasta=args.fasta, threads=args.threads,
                                progress=_show_progress(args.quiet), client=client, **kwargs)
    print(summary.describe(), file=sys.stderr)
    return 0


# ---------------------------------------------------------------- main

def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="obel", description="Annotate immune-receptor (V(D)J) sequencing reads.")
    parser.add_argument("--version", action="version", version=f"obel {__version__}")
    sub = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    _add_annotate(sub)
    _add_report(sub)
    _add_extract(sub)
    _add_assemble(sub)
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    _reserve_standard_streams()
    parser = build_parser()
    args = parser.parse_args(argv)
    run: Callable[[argparse.Namespace], int] = args.run
    try:
        with _stop_signals():
            return run(args)
    except KeyboardInterrupt as exc:
        signum = exc.signum if isinstance(exc, Stopped) else signal.SIGINT
        name = "interrupted" if signum == signal.SIGINT else f"stopped by {signal.Signals(signum).name}"
        _say(f"obel: {name}")
        return 128 + signum
    except UsageError as exc:
        _say(f"obel {args.command}: error: {exc}")
        return EXIT_USAGE
    except ObelError as exc:
        _say(f"obel {args.command}: error: {exc}")
        return EXIT_INPUT
    except BrokenPipeError:
        # A reader such as `head` closed standard output: it has what it
        # wanted, so end quietly as a read tool killed by SIGPIPE would.
        return EXIT_BROKEN_PIPE


def entry() -> None:
    """The `obel` command as installed: main(), then the process ends.

    By the time main() returns, every file the run opened is closed (the
    output renamed into place) and every thread it started joined. What is
    left is the interpreter's teardown of each module it loaded, which on
    a small input takes longer than the reads (the compression libraries'
    alone cost 20 ms): the standard streams are flushed and the process ends
    without it. Not when something else may still be owed its exit hooks:
    a Dask client, a coverage or trace tool.
    """
    code = main()
    if "distributed" in sys.modules or "coverage" in sys.modules or sys.gettrace() or sys.getprofile():
        sys.exit(code)
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except BrokenPipeError:
            code = code or EXIT_BROKEN_PIPE
        except (OSError, ValueError):
            pass
    os._exit(code)


def _say(line: str) -> None:
    with contextlib.suppress(OSError):
        print(line, file=sys.stderr, flush=True)


def _reserve_standard_streams() -> None:
    """Put /dev/null on a standard descriptor that was closed at start-up.

    Otherwise the next file opened (a temporary output, say) would get its
    number, and whatever writes to standard error (the summary, a library's
    warning) would land in it. Reading or writing such a stream by name
    ('-') is refused instead (obel.io.CLOSED_STREAMS).
    """
    from .io import CLOSED_STREAMS

    for fd in (0, 1, 2):
        try:
            os.fstat(fd)
        except OSError:
            null = os.open(os.devnull, os.O_RDWR)
            if null != fd:
                os.dup2(null, fd)
                os.close(null)
            CLOSED_STREAMS.add(fd)
    if 2 in CLOSED_STREAMS or sys.stderr is None:
        sys.stderr = open(os.devnull, "w", encoding="utf-8")
    if 1 in CLOSED_STREAMS or sys.stdout is None:
        sys.stdout = open(os.devnull, "w", encoding="utf-8")


@contextlib.contextmanager
def _stop_signals() -> Iterator[None]:
    """SIGTERM and SIGHUP raise Stopped in the main thread, as SIGINT raises
    KeyboardInterrupt; a second one during the clean-up is ignored."""

    def stop(signum: int, frame: types.FrameType | None) -> None:
        for s in STOP_SIGNALS:
            signal.signal(s, signal.SIG_IGN)
        raise Stopped(signum)

    try:
        previous = {s: signal.signal(s, stop) for s in STOP_SIGNALS}
    except ValueError:          # not the main thread: leave signals alone
        yield
        return
    try:
        yield
    finally:
        for s, handler in previous.items():
            signal.signal(s, handler)


if __name__ == "__main__":
    sys.exit(main())
