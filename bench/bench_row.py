"""What a table row costs: `rearrangement_row` + `format_table_rows` per
read, and whole `annotate_records` reads/s, for a base commit's code beside
the working tree's, in one process on the same reads, with their tables
compared byte for byte.

    .venv/bin/python bench/bench_row.py [--base main] [--reads 3000] [--repeat 5]

The base: `git archive` of the base commit's `src/obel` unpacked under
build/bench-row/ as the package `obel_base`, its compiled modules replaced
by the installed package's (so the base must share the current C++, as a
commit of the same branch line does). Both run in this process, their
repeats interleaved so that a busy machine slows both alike; each figure
is the least CPU time of --repeat (process time: the machine may be shared).

Sets (every read gets a row: `write_all`):
- demo: examples/demo's reads and germline set;
- IGH full: full-length human IGH V(D)J rearrangements from the real
  IMGT-gapped set (bench_airr's simulator: about 8 % SHM, half
  reverse-complemented, with background reads and short fragments);
- IGH 150 nt: 150-nt windows of rearrangements (bench_annotate's simulator);
- IGH full, ungapped V: the full-length reads against the same V alleles
  written without their IMGT gaps.

Row time is measured on the `ReadAlignment`s this tree's annotation of each
set produced (the same objects for both sides, so the figure is the row's
alone even when the base's search differs): rows built, then formatted.
Reads/s is `annotate_records` with one thread, every read given a row.
Identity is checked on the TSV text of both sides' `annotate_records` with
and without `write_all` (the command's default and `--all` tables) and on
the row dicts the API returns.
"""

from __future__ import annotations

import argparse
import gc
import importlib
import os
import subprocess
import sys
import tarfile
import time
from io import BytesIO
from pathlib import Path
from types import ModuleType
from typing import Any, Callable

HERE = Path(__file__).resolve().parent
REPO = HERE.parent
sys.path.insert(0, str(HERE))

import real_germline  # noqa: E402

import obel  # noqa: E402

# `obel.annotate` is the API function; the module is this.
ANNOTATE = importlib.import_module("obel.annotate")

DEMO = REPO / "examples" / "demo"


def base_package(rev: str) -> tuple[str, ModuleType]:
    """The base commit's obel as the importable package `obel_base`."""
    sha = subprocess.run(["git", "-C", str(REPO), "rev-parse", "--short", rev], check=True,
                         capture_output=True, text=True).stdout.strip()
    root = REPO / "build" / "bench-row" / sha
    pkg = root / "obel_base"
    if not pkg.exists():
        tar = subprocess.run(["git", "-C", str(REPO), "archive", sha, "src/obel"], check=True,
                             capture_output=True).stdout
        tmp = root / "unpack"
        with tarfile.open(fileobj=BytesIO(tar)) as tf:
            tf.extractall(tmp, filter="data")
        # The compiled modules are the installed ones: a shim per module.
        installed = Path(obel.__file__).parent
        for so in installed.glob("_*.so"):
            name = so.name.split(".")[0]
            (tmp / "src" / "obel" / f"{name}.py").write_text(
                f"import sys\nimport obel.{name} as _m\nsys.modules[__name__] = _m\n")
        (tmp / "src" / "obel").rename(pkg)
    sys.path.insert(0, str(root))
    importlib.import_module("obel_base")
    return sha, importlib.import_module("obel_base.annotate")


def reads_of(path: Path) -> list[tuple[str, str]]:
    import dnaio

    with dnaio.open(path) as fh:
        return [(r.name, r.sequence) for r in fh]


def ungapped_v(paths: dict[str, Path]) -> Path:
    out = paths["V"].parent.parent / "human_igh_ungapped" / "IGHV.fasta"
    if not out.exists():
        names, seqs = real_germline.read_fasta(paths["V"])
        out.parent.mkdir(parents=True, exist_ok=True)
        out.write_text("".join(f">{n}\n{s}\n" for n, s in zip(names, seqs)))
    return out


def sets(n: int) -> list[tuple[str, tuple[Path, ...], list[tuple[str, str]]]]:
    """(name, germline files V, J, D, reads) per benchmark set."""
    import bench_airr
    import bench_annotate

    igh = real_germline.human_igh()
    files = (igh["V"], igh["J"], igh["D"])
    g = obel.Germline.from_files(*files)
    full, _ = bench_airr.simulate(g, n, 0.08, seed=3)
    windows = [(str(s["name"]), str(s["seq"])) for s in bench_annotate.simulate(g, n, seed=5)]
    return [
        ("demo", (DEMO / "IGHV.fasta", DEMO / "IGHJ.fasta", DEMO / "IGHD.fasta"),
         reads_of(DEMO / "reads.fastq.gz")),
        ("IGH full", files, full),
        ("IGH 150 nt", files, windows),
        ("IGH full, ungapped V", (ungapped_v(igh), igh["J"], igh["D"]), full),
    ]


class Side:
    """One version of the package: its annotate module and row functions."""

    def __init__(self, label: str, annotate: ModuleType) -> None:
        self.label = label
        self.annotate = annotate
        self.pkg = sys.modules[annotate.__name__.rsplit(".", 1)[0]]
        self.fields = importlib.import_module(self.pkg.__name__ + ".airr_fields")

    def germline(self, files: tuple[Path, ...]) -> Any:
        g = self.pkg.Germline.from_files(*files)
        g.indexes(self.pkg.AnnotateOptions().index)           # built once, outside the timing
        return g

    def annotate_all(self, g: Any, reads: list[tuple[str, str]]) -> list[dict[str, Any]]:
        rows: list[dict[str, Any]] = self.annotate.annotate_records(
            reads, g, self.pkg.AnnotateOptions(write_all=True))[0]
        return rows

    def rows_of(self, g: Any, alignments: list[Any]) -> tuple[list[dict[str, Any]], str]:
        rows = [self.fields.rearrangement_row(ra, g) for ra in alignments]
        return rows, self.fields.format_table_rows(rows)


def alignments_of(g: obel.Germline, reads: list[tuple[str, str]]) -> list[Any]:
    """The ReadAlignments annotate_records hands to the row builder."""
    seen: list[Any] = []
    real = ANNOTATE.rearrangement_row

    def keep(ra: Any, germline: Any) -> dict[str, Any]:
        seen.append(ra)
        return real(ra, germline)

    ANNOTATE.rearrangement_row = keep          # type: ignore[assignment]
    try:
        ANNOTATE.annotate_records(reads, g, obel.AnnotateOptions(write_all=True))
    finally:
        ANNOTATE.rearrangement_row = real      # type: ignore[assignment]
    return seen


def cpu_seconds(fn: Callable[[], Any]) -> float:
    """CPU time of one call: on a machine shared with other jobs, time
    spent waiting for a core is not the code's."""
    gc.collect()
    t0 = time.process_time()
    fn()
    return time.process_time() - t0


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--base", default="main", help="the commit to compare with (default main)")
    ap.add_argument("--reads", type=int, default=3000, help="simulated receptor reads per IGH set")
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args()
    sha, base_annotate = base_package(args.base)
    head = subprocess.run(["git", "-C", str(REPO), "describe", "--always", "--dirty"],
                          capture_output=True, text=True).stdout.strip()
    sides = [Side(f"base {sha}", base_annotate), Side(f"this tree {head}", ANNOTATE)]
    print(f"# row cost: {args.reads:,} simulated reads per IGH set, best of {args.repeat}; "
          f"load average {os.getloadavg()[0]:.2f}, {os.cpu_count()} CPUs")
    print("| set | reads | base us/row | new us/row | row speed-up | base reads/s | new reads/s "
          "| annotate speed-up | table (--all) | table (default) | API rows |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    for name, files, reads in sets(args.reads):
        gs = [side.germline(files) for side in sides]
        alignments = alignments_of(gs[1], reads)
        row_t = [float("inf")] * 2
        ann_t = [float("inf")] * 2
        for _ in range(args.repeat):
            for k, (side, g) in enumerate(zip(sides, gs)):
                row_t[k] = min(row_t[k], cpu_seconds(lambda: side.rows_of(g, alignments)))
                ann_t[k] = min(ann_t[k], cpu_seconds(lambda: side.annotate_all(g, reads)))
        tables = {}
        for write_all in (True, False):
            texts, dicts = [], []
            for side, g in zip(sides, gs):
                rows = side.annotate.annotate_records(reads, g, side.pkg.AnnotateOptions(write_all=write_all))[0]
                dicts.append([dict(r) for r in rows])
                texts.append(side.fields.format_table_rows(rows))
            tables[write_all] = (texts[0] == texts[1], len(texts[1]), dicts[0] == dicts[1])
        same_all, size, dicts_all = tables[True]
        same_default, _, dicts_default = tables[False]
        same_dicts = dicts_all and dicts_default
        n = len(alignments)
        us = [1e6 * t / n for t in row_t]
        rps = [len(reads) / t for t in ann_t]
        print(f"| {name} | {len(reads):,} | {us[0]:.1f} | {us[1]:.1f} | {us[0] / us[1]:.2f}x "
              f"| {rps[0]:,.0f} | {rps[1]:,.0f} | {rps[1] / rps[0]:.2f}x "
              f"| {'identical' if same_all else 'DIFFER'} ({size:,} bytes) "
              f"| {'identical' if same_default else 'DIFFER'} "
              f"| {'equal' if same_dicts else 'DIFFER'} |")
    print(f"# load average after: {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
