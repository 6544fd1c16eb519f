"""The compiled search (first pass, second look) beside the interpreted one, read by read.

    .venv/bin/python bench/bench_search_same.py [--reads 2000] [--loci IGH,IGK,TRB]

For every set of reads, `annotate_chunk` runs twice, the first pass
compiled and not; each row's `ReadAlignment` (every field: calls, scores,
coordinates, rows, identities, junction) and the table text must be the
same. Sets: bench_accuracy.py's simulator on real human germlines
(full-length V(D)J and 150-nt windows, its SHM spread up to 30 %, V
indels, both strands), the full-length reads with the start of a constant
region after the J and C alleles in the set, the demo set and the cross-module
test reads; each with the default options and with --all. Prints the
share of reads the compiled pass decided and exits 1 on any difference.
"""

from __future__ import annotations

import argparse
import gzip
import importlib
import random
import sys
from pathlib import Path
from typing import Any

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests"))

import bench_accuracy  # noqa: E402
import real_germline  # noqa: E402
from receptor_data import targets_and_reads  # noqa: E402

from obel import AnnotateOptions, Germline, _search  # noqa: E402
from obel.germline import Allele  # noqa: E402

annotate: Any = importlib.import_module("obel.annotate")
DEMO = HERE.parent / "examples" / "demo"


def run(records: list[tuple[str, str]], g: Germline, options: AnnotateOptions,
        compiled: bool) -> tuple[list[Any], str, list[int]]:
    """(alignments of the rows, table text, [reads given to the compiled
    first pass, reads it decided, reads given to the compiled second look,
    reads it decided, reads it handed back for a gapped traceback])."""
    first_pass, second, hard = _search.FirstPass.run, _search.FirstPass.second_look, _search.FirstPass.hard_look
    counts = [0, 0, 0, 0, 0]

    def counting(self: Any, reads: Any, hits: Any, threads: int = 1) -> Any:
        out = first_pass(self, reads, hits, threads)
        counts[0] += len(out)
        counts[1] += sum(1 for x in out if x is not None)
        return out

    def count_looked(out: list[Any]) -> None:
        counts[2] += len(out)
        counts[3] += sum(1 for x in out if x is not None and not (isinstance(x, tuple) and len(x) == 4))
        counts[4] += sum(1 for x in out if isinstance(x, tuple) and len(x) == 4)

    def looking(self: Any, reads: Any, hits: Any, threads: int = 1) -> Any:
        out = second(self, reads, hits, threads)
        count_looked(out)
        return out

    def looking_hard(self: Any, *args: Any, **kwargs: Any) -> Any:
        out = hard(self, *args, **kwargs)
        count_looked([x for x, _ in out])
        return out

    annotate.COMPILED_SEARCH = compiled
    _search.FirstPass.run = counting  # type: ignore[method-assign]
    _search.FirstPass.second_look = looking  # type: ignore[method-assign]
    _search.FirstPass.hard_look = looking_hard  # type: ignore[method-assign]
    try:
        # The alignments the search returns are compared; the table the
        # command writes (compiled, most rows straight from the first pass
        # in the same call) beside the one written from the interpreted
        # search's alignments.
        seen = annotate.search_records(records, g, options)[0]
        _search.FirstPass.run = first_pass  # type: ignore[method-assign]
        _search.FirstPass.second_look = second  # type: ignore[method-assign]
        _search.FirstPass.hard_look = hard  # type: ignore[method-assign]
        text = annotate.annotate_chunk((g, options), records).text
    finally:
        annotate.COMPILED_SEARCH = True
        _search.FirstPass.run = first_pass  # type: ignore[method-assign]
        _search.FirstPass.second_look = second  # type: ignore[method-assign]
        _search.FirstPass.hard_look = hard  # type: ignore[method-assign]
    return seen, text, counts


def with_constant(g: Germline, reads: list[str], seed: int) -> tuple[Germline, list[str]]:
    """The set with three C alleles (two of them differ only past base 60),
    and each read with the start of one after its 3' end, on its strand."""
    rng = random.Random(seed)
    root = "".join(rng.choice("ACGT") for _ in range(300))
    other = "".join(rng.choice("ACGT") for _ in range(300))
    late = root[:60] + "".join(b if rng.random() > 0.1 else rng.choice("ACGT") for b in root[60:])
    cs = (Allele("IGHM*01", root), Allele("IGHM*02", late), Allele("IGHG1*01", other))
    out = []
    for read in reads:
        c = rng.choice(cs).sequence[:rng.randint(20, 200)]
        # simulate() flips half the reads; the J then leads in reverse.
        flipped = rng.random() < 0.5
        body = bench_accuracy.rc(read) if flipped else read
        body += c
        out.append(bench_accuracy.rc(body) if flipped else body)
    return Germline(g.v, g.j, g.d, cs), out


def simulated(g: Germline, locus: str, kind: str, n: int, seed: int) -> list[str]:
    # Unflipped, so that a constant region can be put after the J; half
    # are flipped back by the caller.
    keep = bench_accuracy.rc
    bench_accuracy.rc = lambda s: s
    try:
        sims = bench_accuracy.simulate(g, locus, kind, n, seed)
    finally:
        bench_accuracy.rc = keep
    return [s.seq for s in sims]


def sets(reads: int, loci: list[str]) -> list[tuple[str, Germline, list[tuple[str, str]]]]:
    out = []
    rng = random.Random(1)
    for locus in loci:
        paths = real_germline.human(locus)
        g = Germline.from_files(paths["V"], paths["J"], paths.get("D"))
        for kind in ("full", "w150"):
            plain = simulated(g, locus, kind, reads, 5)
            flipped = [bench_accuracy.rc(r) if rng.random() < 0.5 else r for r in plain]
            out.append((f"{locus} {kind}", g, [(f"{locus}-{kind}-{i}", r) for i, r in enumerate(flipped)]))
            if kind == "full":
                gc, with_c = with_constant(g, plain, 7)
                out.append((f"{locus} {kind} + C", gc, [(f"{locus}-{kind}-c{i}", r) for i, r in enumerate(with_c)]))
    demo = Germline.from_files(DEMO / "IGHV.fasta", DEMO / "IGHJ.fasta", DEMO / "IGHD.fasta")
    with gzip.open(DEMO / "reads.fastq.gz", "rt") as fh:
        lines = fh.read().splitlines()
    out.append(("demo", demo, [(lines[i][1:], lines[i + 1]) for i in range(0, len(lines), 4)]))
    targets, _, test_reads = targets_and_reads(seed=3, n_reads=2000)
    tg = Germline(tuple(Allele(f"V{k}", s) for k, s in enumerate(targets[:-4])),
                  tuple(Allele(f"J{k}", s) for k, s in enumerate(targets[-4:])))
    out.append(("test reads", tg, [(str(k), r) for k, r in enumerate(test_reads)]))
    return out


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--reads", type=int, default=2000, help="simulated reads per locus and kind")
    ap.add_argument("--loci", default="IGH,IGK,TRB")
    args = ap.parse_args()
    failed = False
    print("| reads | options | reads | mapped | decided by the first pass | second look: reads, decided "
          "compiled, traced | rows | differing rows | table |")
    print("|---|---|---:|---:|---:|---:|---:|---:|---|")
    for name, g, records in sets(args.reads, args.loci.split(",")):
        for label, options in (("default", AnnotateOptions()), ("--all", AnnotateOptions(write_all=True))):
            fast, fast_text, (mapped, decided, looked, again, traced) = run(records, g, options, True)
            slow, slow_text, _ = run(records, g, options, False)
            differ = sum(1 for a, b in zip(fast, slow) if a != b) + abs(len(fast) - len(slow))
            same = fast_text == slow_text
            failed |= differ > 0 or not same
            print(f"| {name} | {label} | {len(records):,} | {mapped:,} | {100.0 * decided / max(mapped, 1):.1f} % "
                  f"| {looked:,}, {100.0 * again / max(looked, 1):.1f} %, {100.0 * traced / max(looked, 1):.1f} % "
                  f"| {len(fast):,} | {differ} | {'identical' if same else 'DIFFERS'} |", flush=True)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
