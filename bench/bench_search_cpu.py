"""CPU time per read of the search, by read kind, for this build and another.

    .venv/bin/python bench/bench_search_cpu.py [--reads 2000] [--repeat 3] [--other DIR]
        [--interpreted]

Human IGH (real_germline.py), reads from bench_accuracy.py's simulator,
`obel.annotate` on one thread. The figure is reads per CPU second
(`time.process_time`, least of --repeat runs): on a shared machine the
wall clock moves with the load, the process time far less.

`--other DIR` names a directory holding another build's `obel` package
(for instance `pip install --no-deps --target DIR` of an older commit):
each build runs in its own process, the two alternating run by run, so
that both see the same load. `--interpreted` adds this build with its
first pass interpreted (`obel.annotate.COMPILED_FIRST_PASS` off).
"""

from __future__ import annotations

import argparse
import json
import os
import random
import subprocess
import sys
import time
from pathlib import Path
from typing import Any

HERE = Path(__file__).resolve().parent

KINDS = {
    "full": "full-length V(D)J, the simulator's SHM spread",
    "full_low": "full-length V(D)J, SHM < 10 %",
    "w150": "150-nt windows, the simulator's SHM spread",
    "background": "150-nt random background",
}


def worker(reads: int, interpreted: bool) -> None:
    sys.path.insert(0, str(HERE))
    import importlib

    import bench_accuracy
    import real_germline

    import obel

    if interpreted:
        annotate: Any = importlib.import_module("obel.annotate")
        annotate.COMPILED_FIRST_PASS = False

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
    out = {}
    for kind, recs in sets.items():
        t0 = time.process_time()
        list(obel.annotate(recs, g))
        out[kind] = len(recs) / max(time.process_time() - t0, 1e-9)
    print(json.dumps(out))


def run(path: str, reads: int, interpreted: bool) -> dict[str, float]:
    env = dict(os.environ)
    if path:
        env["PYTHONPATH"] = path
    res = subprocess.run([sys.executable, __file__, "--worker", "--reads", str(reads)]
                         + (["--interpreted"] if interpreted else []), env=env,
                         capture_output=True, text=True, check=True)
    return json.loads(res.stdout.strip().splitlines()[-1])  # type: ignore[no-any-return]


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--reads", type=int, default=2000, help="reads per kind (background: 20 times more)")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--other", default="", help="directory holding another build's obel package")
    ap.add_argument("--interpreted", action="store_true",
                    help="also this build with its first pass interpreted")
    ap.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.worker:
        worker(args.reads, args.interpreted)
        return
    builds = ([("other", args.other, False)] if args.other else [])
    if args.interpreted:
        builds.append(("this, first pass interpreted,", "", True))
    builds.append(("this", "", False))
    best: dict[str, dict[str, float]] = {name: {} for name, _, _ in builds}
    for _ in range(args.repeat):
        for name, path, interpreted in builds:
            for kind, rate in run(path, args.reads, interpreted).items():
                best[name][kind] = max(best[name].get(kind, 0.0), rate)
    print(f"# reads per CPU second, obel.annotate, 1 thread, human IGH, best of {args.repeat}; "
          f"load average {os.getloadavg()[0]:.2f}, {os.cpu_count()} CPUs\n")
    print("| reads | " + " | ".join(f"{name} build" for name, _, _ in builds) + " |")
    print("|---|" + "---:|" * len(builds))
    for kind, label in KINDS.items():
        print(f"| {label} | " + " | ".join(f"{best[name][kind]:,.0f}" for name, _, _ in builds) + " |")


if __name__ == "__main__":
    main()
