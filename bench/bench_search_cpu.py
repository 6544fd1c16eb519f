"""CPU time per read of the search, by read kind, for this build and another.

    .venv/bin/python bench/bench_search_cpu.py [--reads 2000] [--repeat 3] [--other DIR] [--table]
        [--interpreted]

Human IGH (real_germline.py), reads from bench_accuracy.py's simulator,
`obel.annotate` on one thread. The figure is reads per CPU second
(`time.process_time`, least of --repeat runs): on a shared machine the
wall clock moves with the load, the process time far less.

`--other DIR` names a directory holding another build's `obel` package
(for instance `pip install --no-deps --target DIR` of an older commit):
each build runs in its own process, the two alternating run by run, so
that both see the same load.

`--table` times what the command runs per chunk instead (`annotate_chunk`:
the search, then the TSV text, the rows of reads with V and J calls), and
compares the two builds' tables byte for byte (a SHA-256 per read kind).
`--interpreted` adds this build with its search interpreted
(`obel.annotate.COMPILED_SEARCH` off).
"""

from __future__ import annotations

import argparse
import hashlib
import json
import os
import random
import subprocess
import sys
import time
from typing import Any
from pathlib import Path

HERE = Path(__file__).resolve().parent

KINDS = {
    "full": "full-length V(D)J, the simulator's SHM spread",
    "full_low": "full-length V(D)J, SHM < 10 %",
    "w150": "150-nt windows, the simulator's SHM spread",
    "background": "150-nt random background",
}


def worker(reads: int, table: bool, interpreted: bool) -> None:
    sys.path.insert(0, str(HERE))
    import bench_accuracy
    import real_germline

    import importlib

    import obel

    if interpreted:
        annotate: Any = importlib.import_module("obel.annotate")
        annotate.COMPILED_SEARCH = False

    paths = real_germline.human("IGH")
    g = obel.Germline.from_files(paths["V"], paths["J"], paths.get("D"))
    rng = random.Random(7)
    sets = {
        "full": [(s.name, s.seq) for s in bench_accuracy.simulate(g, "IGH", "full", reads, 11)],
        "full_low": [(s.name, s.seq) for s in bench_accuracy.simulate(g, "IGH", "full", 3 * reads, 12)
                     if s.shm < 10][:reads],
        "w150": [(s.name, s.seq) for s in bench_accuracy.simulate(g, "IGH", "w150", reads, 13)],
        "background": [(str(i), "".join(rng.choice("ACGT") for _ in range(150))) for i in range(20 * reads)],
    }
    # Indexes and per-allele caches are built once per process and then
    # serve millions of reads: warm them on every set outside the timing.
    for recs in sets.values():
        list(obel.annotate(recs, g))
    from obel.annotate import annotate_chunk

    context = (g, obel.AnnotateOptions())
    out = {}
    digests = {}
    for kind, recs in sets.items():
        t0 = time.process_time()
        if table:
            text = annotate_chunk(context, recs).text
        else:
            list(obel.annotate(recs, g))
        out[kind] = len(recs) / max(time.process_time() - t0, 1e-9)
        if table:
            digests[kind] = hashlib.sha256(text.encode()).hexdigest()
    print(json.dumps({"rates": out, "digests": digests}))


def run(path: str, reads: int, table: bool, interpreted: bool) -> tuple[dict[str, float], dict[str, str]]:
    env = dict(os.environ)
    if path:
        env["PYTHONPATH"] = path
    res = subprocess.run([sys.executable, __file__, "--worker", "--reads", str(reads)] + ["--table"] * table
                         + ["--interpreted"] * interpreted,
                         env=env, capture_output=True, text=True, check=True)
    got = json.loads(res.stdout.strip().splitlines()[-1])
    return got["rates"], got["digests"]


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--reads", type=int, default=2000, help="reads per kind (background: 20 times more)")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--other", default="", help="directory holding another build's obel package")
    ap.add_argument("--table", action="store_true", help="time annotate_chunk and compare the tables")
    ap.add_argument("--interpreted", action="store_true",
                    help="also this build with its first pass interpreted")
    ap.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.worker:
        worker(args.reads, args.table, args.interpreted)
        return
    builds = ([("other", args.other, False)] if args.other else [])
    if args.interpreted:
        builds.append(("this, first pass interpreted,", "", True))
    builds.append(("this", "", False))
    best: dict[str, dict[str, float]] = {name: {} for name, _, _ in builds}
    digests: dict[str, dict[str, str]] = {}
    for _ in range(args.repeat):
        for name, path, interpreted in builds:
            rates, digests[name] = run(path, args.reads, args.table, interpreted)
            for kind, rate in rates.items():
                best[name][kind] = max(best[name].get(kind, 0.0), rate)
    what = "annotate_chunk (search and TSV text)" if args.table else "obel.annotate"
    print(f"# reads per CPU second, {what}, 1 thread, human IGH, best of {args.repeat}; "
          f"load average {os.getloadavg()[0]:.2f}, {os.cpu_count()} CPUs\n")
    compare = args.table and "other" in digests
    print("| reads | " + " | ".join(f"{name} build" for name, _, _ in builds) + " |"
          + (" this / other | tables |" if compare else ""))
    print("|---|" + "---:|" * len(builds) + ("---:|---|" if compare else ""))
    for kind, label in KINDS.items():
        line = f"| {label} | " + " | ".join(f"{best[name][kind]:,.0f}" for name, _, _ in builds) + " |"
        if compare:
            same = digests["this"][kind] == digests["other"][kind]
            line += f" {best['this'][kind] / best['other'][kind]:.2f}x | {'identical' if same else 'DIFFERENT'} |"
        print(line)


if __name__ == "__main__":
    main()
