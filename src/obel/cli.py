"""The `obel` command: argument parsing, progress, summary and exit codes.

The work lives in importable functions (`obel.annotate_file`, `obel.extract`, ...); this
module only turns arguments into their calls and their results or errors
into a summary or one line on standard error.

Exit codes: 0 success, 1 bad input or arguments of a run, 2 bad usage
(argparse), 130 interrupted.
"""

from __future__ import annotations

import argparse
import sys
from typing import Callable, Sequence

from . import __version__
from .errors import ObelError

EXIT_INPUT = 1
EXIT_INTERRUPTED = 130


def _positive_int(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a whole number") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"{text!r} must be at least 1")
    return value


def _show_progress(quiet: bool) -> bool:
    return not quiet and sys.stderr.isatty()


# ---------------------------------------------------------------- annotate

def _add_annotate(sub: argparse._SubParsersAction[argparse.ArgumentParser]) -> None:
    p = sub.add_parser(
        "annotate", help="annotate reads against a germline set: AIRR rearrangement TSV",
        description="Annotate V(D)J reads (FASTA/FASTQ, plain or gzip, '-' for stdin) "
                    "against a germline set and write an AIRR rearrangement table.")
    p.add_argument("reads", nargs="+", metavar="READS", help="read files; '-' is standard input")
    p.add_argument("--v", required=True, nargs="+", metavar="FASTA", help="V alleles (IMGT or plain FASTA)")
    p.add_argument("--d", nargs="+", metavar="FASTA", help="D alleles")
    p.add_argument("--j", required=True, nargs="+", metavar="FASTA", help="J alleles")
    p.add_argument("--c", nargs="+", metavar="FASTA", help="C alleles")
    p.add_argument("-o", "--output", required=True, metavar="OUT.tsv", help="output table; '-' is standard output")
    p.add_argument("--threads", type=_positive_int, default=1, metavar="N", help="worker processes (default 1)")
    p.add_argument("--all", action="store_true", dest="write_all",
                   help="write every read that passed the prefilter, not only those with V and J calls")
    p.add_argument("--chunk-bytes", type=_positive_int, default=None, metavar="N",
                   help="input bytes per chunk (default 4 MiB, at least 16); never changes the output")
    p.add_argument("--report", metavar="HTML", help="also write a QC report page")
    p.add_argument("--scheduler", metavar="ADDRESS", help="run the chunks on the Dask scheduler at ADDRESS (e.g. tcp://host:8786) "
                        "instead of in --threads local processes")
    p.add_argument("--quiet", action="store_true", help="no progress bar")
    p.set_defaults(run=_run_annotate)


def _run_annotate(args: argparse.Namespace) -> int:
    from .annotate import AnnotateOptions, annotate_file
    from .germline import Germline

    if args.report and args.output == "-":
        # The page is made from the written table, which standard output
        # cannot give back: say so before the run, not after it.
        raise ObelError("--report needs the table in a file (-o FILE), not on standard output")

    germline = Germline.from_files(args.v, args.j, args.d, args.c)
    options = AnnotateOptions(write_all=args.write_all)
    kwargs = {}
    if args.chunk_bytes:
        kwargs["chunk_bytes"] = args.chunk_bytes
    client = _client(args.scheduler)
    try:
        summary = annotate_file(args.reads, germline, args.output, options=options,
                                threads=args.threads, progress=_show_progress(args.quiet),
                                client=client, **kwargs)
    finally:
        _close(client)
    print(summary.describe(), file=sys.stderr)
    if args.report:
        from .report import write_report

        write_report([args.output], args.report, run_counts=[summary.counts()])
        print(f"report: {args.report}", file=sys.stderr)
    return 0


def _client(address: str | None) -> object:
    if not address:
        return None
    try:
        from distributed import Client
    except ImportError:
        raise ObelError("--scheduler needs Dask: pip install 'obel[dask]'") from None
    try:
        return Client(address, timeout="20s")  # type: ignore[no-untyped-call]
    except (OSError, TimeoutError) as exc:
        raise ObelError(f"--scheduler {address}: cannot connect: {exc}") from None


def _close(client: object) -> None:
    # Closing says goodbye to the scheduler, so that it forgets this
    # client's tasks at once instead of after a time-out.
    if client is not None:
        client.close()  # type: ignore[attr-defined]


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

    stats = write_report(args.tables, args.output, title=args.title)
    rows = sum(t.rows for t in stats)
    print(f"report: {args.output} ({len(stats)} table{'s' if len(stats) > 1 else ''}, "
          f"{rows:,} rows)", file=sys.stderr)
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
    p.add_argument("--min-hits", type=_positive_int, default=1, metavar="N",
                   help="target k-mers a read needs (default 1)")
    p.add_argument("-o", "--output", required=True, metavar="OUT",
                   help="kept reads (first mates); '.gz' compresses; '-' is standard output")
    p.add_argument("-p", "--paired-output", metavar="OUT2", help="kept second mates")
    p.add_argument("--threads", type=_positive_int, default=1, metavar="N",
                   help="threads that parse and scan (default 1); decompression and "
                        "compression run beside them")
    p.add_argument("--scheduler", metavar="ADDRESS",
                   help="scan the chunks on the Dask scheduler at ADDRESS (e.g. tcp://host:8786) "
                        "instead of in --threads local threads")
    p.add_argument("--quiet", action="store_true", help="no progress bar")
    p.set_defaults(run=_run_extract)


def _run_extract(args: argparse.Namespace) -> int:
    from .extract import TargetSet, extract

    if len(args.reads) > 2:
        raise ObelError(f"give one read file, or two files of mates (got {len(args.reads)})")
    if len(args.reads) == 2 and not args.paired_output:
        raise ObelError("two read files need -p/--paired-output for the second mates")
    if len(args.reads) == 1 and args.paired_output:
        raise ObelError("-p/--paired-output needs two read files (mates)")
    targets = TargetSet.from_files(args.targets)
    client = _client(args.scheduler)
    try:
        summary = extract(args.reads, targets, args.output, args.paired_output, k=args.k,
                          min_hits=args.min_hits, threads=args.threads,
                          progress=_show_progress(args.quiet), client=client)
    finally:
        _close(client)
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
    p.add_argument("--v", required=True, nargs="+", metavar="FASTA", help="V alleles (IMGT or plain FASTA)")
    p.add_argument("--d", nargs="+", metavar="FASTA", help="D alleles")
    p.add_argument("--j", required=True, nargs="+", metavar="FASTA", help="J alleles")
    p.add_argument("--c", nargs="+", metavar="FASTA", help="C alleles: contigs reaching into C get c_call")
    p.add_argument("-o", "--output", required=True, metavar="CONTIGS.tsv",
                   help="contig table; '-' is standard output")
    p.add_argument("--clones", metavar="CLONES.tsv", help="also write the clonotype table")
    p.add_argument("--fasta", metavar="CONTIGS.fa", help="also write the contig sequences")
    p.add_argument("--threads", type=_positive_int, default=1, metavar="N",
                   help="worker processes that recruit reads (default 1)")
    p.add_argument("--chunk-bytes", type=_positive_int, default=None, metavar="N",
                   help="input bytes per chunk (default 4 MiB, at least 16); never changes the output")
    p.add_argument("--scheduler", metavar="ADDRESS",
                   help="recruit on the Dask scheduler at ADDRESS (e.g. tcp://host:8786) "
                        "instead of in --threads local processes")
    p.add_argument("--quiet", action="store_true", help="no progress bar")
    p.set_defaults(run=_run_assemble)


def _run_assemble(args: argparse.Namespace) -> int:
    from .assemble import assemble_file
    from .germline import Germline

    if len(args.reads) > 2:
        raise ObelError(f"give one read file, or two files of mates (got {len(args.reads)})")
    germline = Germline.from_files(args.v, args.j, args.d, args.c)
    kwargs = {}
    if args.chunk_bytes:
        kwargs["chunk_bytes"] = args.chunk_bytes
    client = _client(args.scheduler)
    try:
        summary = assemble_file(args.reads, germline, args.output, clones=args.clones,
                                fasta=args.fasta, threads=args.threads,
                                progress=_show_progress(args.quiet), client=client, **kwargs)
    finally:
        _close(client)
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
    parser = build_parser()
    args = parser.parse_args(argv)
    run: Callable[[argparse.Namespace], int] = args.run
    try:
        return run(args)
    except KeyboardInterrupt:
        print("obel: interrupted", file=sys.stderr)
        return EXIT_INTERRUPTED
    except ObelError as exc:
        print(f"obel {args.command}: error: {exc}", file=sys.stderr)
        return EXIT_INPUT
    except BrokenPipeError:
        # A reader such as `head` closed standard output: not our failure.
        sys.stderr.close()
        return EXIT_INPUT


if __name__ == "__main__":
    sys.exit(main())
