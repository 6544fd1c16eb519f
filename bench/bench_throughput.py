"""Annotation throughput of this build beside a base commit's, and beside minimap2.

    .venv/bin/python bench/bench_throughput.py [--base REV] [--reads 20000]
        [--background 200000] [--repeat 2]

Sets (human IGH, real germlines from real_germline.py; reads from
bench_accuracy.py's simulator, SHM up to 30 %, V indels, both strands):
- `full`: full-length V(D)J receptor reads;
- `w150`: 150-nt windows of receptor reads;
- `bg95`: a FASTQ of --background reads, 95 % random 150-nt background and
  5 % receptor windows, as a bulk file looks.

Each set is annotated by `obel annotate --threads 1` and `--threads 2` of
both builds, the two builds alternating run by run so that both see the
same load; the figure is the least wall time of --repeat runs (and the CPU
seconds of that run: the processes' user + system time). Every table of
this build is compared byte for byte with the base build's and with this
build's own other thread count: a speed-up must not change a call.

`minimap2 -x sr -c -t 2` aligns the `bg95` file to the same V, D and J
alleles; its wall time is the yardstick of the bulk-file aim. The
start-up is the least wall time of a run on one read (no thread can share
it: it bounds what --threads 2 gains on a small file). Then the
chunk work alone, in this process (`annotate_chunk` on chunks of 2,500
parsed reads, one thread against two: what two threads gain once a run has
started), and the segment mapper's reads/s per thread through Python on the
`full` set's reads (the mapper's share of the per-read path).

The base build: bench/base_build.py (REV installed once into
build/bench-base/<sha>); it runs with PYTHONPATH pointing there. Default REV: the commit before the throughput work.
"""

from __future__ import annotations

import argparse
import filecmp
import os
import random
import resource
import shutil
import subprocess
import sys
import time
from pathlib import Path
from typing import Any

HERE = Path(__file__).resolve().parent
REPO = HERE.parent
sys.path.insert(0, str(HERE))

import bench_accuracy  # noqa: E402
from base_build import base_build  # noqa: E402
import real_germline  # noqa: E402

import obel  # noqa: E402

DEFAULT_BASE = "67dca4d"


def write_fastq(path: Path, reads: list[tuple[str, str]]) -> None:
    with open(path, "w") as f:
        for name, seq in reads:
            f.write(f"@{name}\n{seq}\n+\n{'I' * len(seq)}\n")


def make_sets(g: obel.Germline, reads: int, background: int, work: Path) -> dict[str, Path]:
    full = [(s.name, s.seq) for s in bench_accuracy.simulate(g, "IGH", "full", reads, 21)]
    w150 = [(s.name, s.seq) for s in bench_accuracy.simulate(g, "IGH", "w150", reads, 22)]
    n_receptor = background // 20
    receptor = [(f"r{i}_{s.name}", s.seq) for i, s in
                enumerate(bench_accuracy.simulate(g, "IGH", "w150", n_receptor, 23))]
    rng = random.Random(24)
    bulk: list[tuple[str, str]] = []
    # Receptor reads spread evenly through the file, as in a library.
    step = background // max(1, n_receptor)
    for i in range(background - n_receptor):
        bulk.append((f"bg{i}", "".join(rng.choices("ACGT", k=150))))
        if i % step == 0 and receptor:
            bulk.append(receptor.pop())
    bulk.extend(receptor)
    sets = {"full": full, "w150": w150, "bg95": bulk}
    paths = {}
    for name, recs in sets.items():
        paths[name] = work / f"{name}.fastq"
        write_fastq(paths[name], recs)
    return paths


def timed(cmd: list[str], env: dict[str, str]) -> tuple[float, float]:
    """Wall seconds and CPU seconds (user + system of the process and its children)."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t0 = time.perf_counter()
    subprocess.run(cmd, env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    wall = time.perf_counter() - t0
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall, cpu


def count_reads(path: Path) -> int:
    with open(path) as f:
        return sum(1 for _ in f) // 4


def mapper_rate(g: obel.Germline, path: Path, repeat: int) -> float:
    import dnaio

    with dnaio.open(str(path)) as f:
        seqs = [r.sequence for r in f]
    mapper = g.indexes().mapper
    mapper.map(seqs[:500], threads=1)
    best = 0.0
    for _ in range(repeat):
        t0 = time.process_time()
        mapper.map(seqs, threads=1)
        best = max(best, len(seqs) / (time.process_time() - t0))
    return best


def chunk_scaling(g: obel.Germline, path: Path, repeat: int) -> tuple[float, float]:
    """Reads/s of the chunk work alone (`annotate_chunk` on chunks of 2,500
    reads, parsed beforehand), on one thread and on two of this process:
    what `--threads 2` gains once the run has started."""
    import dnaio
    import importlib
    from concurrent.futures import ThreadPoolExecutor

    annotate: Any = importlib.import_module("obel.annotate")
    with dnaio.open(str(path)) as f:
        records = [(r.name, r.sequence) for r in f]
    chunks = [records[i:i + 2500] for i in range(0, len(records), 2500)]
    context = (g, annotate.AnnotateOptions())
    annotate.annotate_chunk(context, records[:200])
    rates = []
    for threads in (1, 2):
        best = 0.0
        for _ in range(repeat):
            t0 = time.perf_counter()
            with ThreadPoolExecutor(threads) as pool:
                list(pool.map(lambda c: annotate.annotate_chunk(context, c), chunks))
            best = max(best, len(records) / (time.perf_counter() - t0))
        rates.append(best)
    return rates[0], rates[1]


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--base", default=DEFAULT_BASE, help=f"commit to compare with (default {DEFAULT_BASE})")
    ap.add_argument("--reads", type=int, default=20000, help="reads in the full and w150 sets")
    ap.add_argument("--background", type=int, default=200000, help="reads in the bg95 file")
    ap.add_argument("--repeat", type=int, default=2)
    ap.add_argument("--sets", default="full,w150,bg95")
    args = ap.parse_args()

    sha, base_dir = base_build(args.base)
    head = subprocess.run(["git", "rev-parse", "--short", "HEAD"], cwd=REPO, capture_output=True, text=True,
                          check=True).stdout.strip()
    paths_g = real_germline.human("IGH")
    g = obel.Germline.from_files(paths_g["V"], paths_g["J"], paths_g.get("D"))
    work = REPO / "build" / "bench-throughput"
    work.mkdir(parents=True, exist_ok=True)
    sets = make_sets(g, args.reads, args.background, work)
    wanted = args.sets.split(",")
    germ_args = ["--v", str(paths_g["V"]), "--d", str(paths_g["D"]), "--j", str(paths_g["J"])]

    base_env = dict(os.environ, PYTHONPATH=str(base_dir))
    this_env = dict(os.environ)
    this_env.pop("PYTHONPATH", None)
    builds = [("base", base_env), ("this", this_env)]
    best: dict[tuple[str, str, int], tuple[float, float]] = {}
    same: dict[str, bool] = {}
    for name in wanted:
        path = sets[name]
        for _ in range(args.repeat):
            for build, env in builds:
                for threads in (1, 2):
                    out = work / f"{name}.{build}.t{threads}.tsv"
                    # Replacing last run's table would charge this run
                    # with the file system freeing it (tens of ms for a
                    # full set's 70 MB); minimap2 writes to /dev/null.
                    out.unlink(missing_ok=True)
                    cmd = [sys.executable, "-m", "obel", "annotate", *germ_args, "--threads", str(threads),
                           "--quiet", "-o", str(out), str(path)]
                    wall, cpu = timed(cmd, env)
                    key = (name, build, threads)
                    if key not in best or wall < best[key][0]:
                        best[key] = (wall, cpu)
        tables = [work / f"{name}.{b}.t{t}.tsv" for b in ("base", "this") for t in (1, 2)]
        same[name] = all(filecmp.cmp(tables[0], t, shallow=False) for t in tables[1:])

    # Start-up: a run of one read is the interpreter, the imports, the
    # germline set and its indexes; two threads cannot share it.
    one = work / "one.fastq"
    write_fastq(one, [("one", "ACGT" * 40)])
    startup: dict[str, float] = {}
    for _ in range(max(args.repeat, 3)):
        for build, env in builds:
            (work / f"one.{build}.tsv").unlink(missing_ok=True)
            wall, _ = timed([sys.executable, "-m", "obel", "annotate", *germ_args, "--quiet", "-o",
                             str(work / f"one.{build}.tsv"), str(one)], env)
            startup[build] = min(startup.get(build, wall), wall)

    mm_wall = 0.0
    if "bg95" in wanted and shutil.which("minimap2"):
        ref = work / "igh_vdj.fa"
        with open(ref, "w") as f:
            for seg in (g.v, g.d, g.j):
                for a in seg:
                    f.write(f">{a.name}\n{a.sequence}\n")
        walls = []
        for _ in range(args.repeat):
            wall, _ = timed(["minimap2", "-x", "sr", "-c", "-t", "2", "-o", os.devnull, str(ref),
                             str(sets["bg95"])], this_env)
            walls.append(wall)
        mm_wall = min(walls)

    print(f"# obel annotate, human IGH; base {sha}, this {head}; least wall of {args.repeat}; "
          f"load average {os.getloadavg()[0]:.2f}, {os.cpu_count()} CPUs\n")
    print("| set | reads | threads | base s | this s | base reads/s/thread | this reads/s/thread "
          "| speed-up | base CPU s | this CPU s | tables identical |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|")
    for name in wanted:
        n = count_reads(sets[name])
        for threads in (1, 2):
            bw, bc = best[(name, "base", threads)]
            tw, tc = best[(name, "this", threads)]
            print(f"| {name} | {n:,} | {threads} | {bw:.2f} | {tw:.2f} | {n / bw / threads:,.0f} "
                  f"| {n / tw / threads:,.0f} | {bw / tw:.2f} | {bc:.2f} | {tc:.2f} "
                  f"| {'yes' if same[name] else 'NO'} |")
    print(f"\n| start-up (one read) | base s | this s |\n|---|---:|---:|\n"
          f"| obel annotate | {startup['base']:.2f} | {startup['this']:.2f} |")
    print("\n| set | base t1/t2 scaling | this t1/t2 scaling |")
    print("|---|---:|---:|")
    for name in wanted:
        print(f"| {name} | {best[(name, 'base', 1)][0] / best[(name, 'base', 2)][0]:.2f} "
              f"| {best[(name, 'this', 1)][0] / best[(name, 'this', 2)][0]:.2f} |")
    if mm_wall:
        tw = best[("bg95", "this", 2)][0]
        bw = best[("bg95", "base", 2)][0]
        print(f"\n| bg95, 2 threads | seconds | / minimap2 |\n|---|---:|---:|\n"
              f"| minimap2 -x sr -c -t 2 | {mm_wall:.2f} | 1.00 |\n"
              f"| obel base | {bw:.2f} | {bw / mm_wall:.2f} |\n| obel this | {tw:.2f} | {tw / mm_wall:.2f} |")
    print("\n| set | chunk work, 1 thread, reads/s | 2 threads, reads/s | scaling |\n|---|---:|---:|---:|")
    for name in wanted:
        one, two = chunk_scaling(g, sets[name], args.repeat)
        print(f"| {name} | {one:,.0f} | {two:,.0f} | {two / one:.2f} |")
    if "full" in wanted:
        print(f"\n| segment mapper, full set, 1 thread, through Python | reads/s |\n|---|---:|\n"
              f"| this build | {mapper_rate(g, sets['full'], args.repeat):,.0f} |")


if __name__ == "__main__":
    main()
