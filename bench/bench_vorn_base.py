"""Segment mapper reads/s per thread, this build beside a base commit's, on
human IGH receptor reads, with the hits of both compared.

    .venv/bin/python bench/bench_vorn_base.py [--base REV] [--reads 4000]
        [--rounds 3] [--calls 20] [--call-reads 500] [--this MODULE.so]
    .venv/bin/python bench/bench_vorn_base.py --files DIR [--reads 4000]

Targets: the mapper of `obel annotate` (human IGH V and J alleles, real
germlines from real_germline.py, k = 16; V group 0, J group 1) and its
second-pass mapper (k = 12, one group per allele). Reads: bench_accuracy.py's
simulator, upper-cased as annotate passes them: `full` (full-length V(D)J,
SHM up to 30 %, V indels, both strands) and `w150` (150-nt windows of them).
Parameters: the defaults of `map`, and those annotate passes (max_tied 32,
min_score 24, max_indel 6; the second pass max_tied 1, min_score 28).

The base build is the `_vorn` module of REV's package, built once by
bench/base_build.py into build/bench-base/<sha>. Each build
runs in its own process (both modules are `_vorn`), loaded by file; the two
alternate round by round so that both see the same load on a shared
machine. A figure is the best over the rounds of the least CPU time of
--calls one-thread calls of --call-reads reads (short calls dodge most
interruptions), as reads per second; `2 threads` is the whole set in one
call with threads=2, reads/s per thread from the CPU time of both threads
(so 1 thread and 2 threads agree when the split adds no work). Every hit list of
this build is compared with the base build's: `same` must say yes.

--files DIR writes the same targets and reads for the C++ differential
check of tests/cpp (every parameter table against the mapper kept there):
    test_vorn_differential --files DIR/first.tsv DIR/full.txt 16
and likewise second.tsv with k 12, and w150.txt.
"""

from __future__ import annotations

import argparse
import hashlib
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from base_build import base_build  # noqa: E402

DEFAULT_BASE = "d31237c"

# (label, mapper, map keyword arguments)
RUNS = [
    ("defaults", "first", {}),
    ("annotate", "first", {"max_tied": 32, "min_score": 24, "max_indel": 6}),
    ("2nd pass", "second", {"max_tied": 1, "min_score": 28, "max_indel": 6}),
]


def base_module(rev: str) -> tuple[str, Path]:
    """The base commit's `_vorn` module, from its package built once by base_build.py."""
    sha, target = base_build(rev)
    return sha, sorted(target.glob("obel/_vorn*.so"))[0]


def this_module() -> Path:
    import obel._vorn

    return Path(obel._vorn.__file__)


def make_data(path: Path, n: int) -> None:
    import bench_accuracy
    import real_germline

    import obel

    paths = real_germline.human_igh()
    g = obel.Germline.from_files(paths["V"], paths["J"], paths.get("D"))
    v = [a.sequence for a in g.v]
    j = [a.sequence for a in g.j]
    data = {
        "first": [v + j, [0] * len(v) + [1] * len(j), 16],
        "second": [v + j, list(range(len(v) + len(j))), 12],
        "full": [s.seq.upper() for s in bench_accuracy.simulate(g, "IGH", "full", n, 21)],
        "w150": [s.seq.upper() for s in bench_accuracy.simulate(g, "IGH", "w150", n, 22)],
    }
    path.write_text(json.dumps(data))


def write_files(out: Path, n: int) -> None:
    """The sets of make_data as test_vorn_differential --files reads them."""
    out.mkdir(parents=True, exist_ok=True)
    data_path = out / "reads.json"
    make_data(data_path, n)
    data = json.loads(data_path.read_text())
    data_path.unlink()
    for name in ("first", "second"):
        seqs, groups, k = data[name]
        (out / f"{name}.tsv").write_text("".join(f"{g}\t{s}\n" for s, g in zip(seqs, groups)))
    for name in ("full", "w150"):
        (out / f"{name}.txt").write_text("".join(f"{s}\n" for s in data[name]))
    for name, k in (("first", 16), ("second", 12)):
        for reads in ("full", "w150"):
            print(f"test_vorn_differential --files {out / (name + '.tsv')} {out / (reads + '.txt')} {k}")


def worker(so: str, data_path: str, calls: int, call_reads: int) -> None:
    """One build's figures, as JSON on standard output."""
    import importlib.util

    spec = importlib.util.spec_from_file_location("_vorn", so)
    assert spec is not None and spec.loader is not None
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    data = json.loads(Path(data_path).read_text())
    mappers = {name: mod.SegmentMapper(*data[name]) for name in ("first", "second")}
    out = {}
    for set_name in ("full", "w150"):
        reads = data[set_name]
        for label, which, kw in RUNS:
            m = mappers[which]
            hits = m.map(reads, **kw)
            digest = hashlib.sha256(repr(hits).encode()).hexdigest()
            best = float("inf")
            for c in range(calls):
                part = reads[(c * call_reads) % len(reads):][:call_reads]
                t0 = time.process_time()
                m.map(part, **kw)
                best = min(best, (time.process_time() - t0) / len(part))
            # CPU time of both threads: the per-thread cost of a split call,
            # which wall time on a shared machine would not show.
            t0 = time.process_time()
            hits2 = m.map(reads, threads=2, **kw)
            cpu2 = time.process_time() - t0
            assert hits2 == hits, "the result depends on the thread count"
            out[f"{set_name}|{label}"] = {"one": 1 / best, "two": len(reads) / cpu2, "digest": digest,
                                         "hits": len(hits)}
    print(json.dumps(out))


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--base", default=DEFAULT_BASE, help=f"commit to compare with (default {DEFAULT_BASE})")
    ap.add_argument("--reads", type=int, default=4000, help="reads per set")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--calls", type=int, default=20, help="one-thread calls per figure; the fastest counts")
    ap.add_argument("--call-reads", type=int, default=500)
    ap.add_argument("--this", type=Path, help="a _vorn module file to measure instead of the installed one")
    ap.add_argument("--files", type=Path, metavar="DIR",
                    help="write the sets for test_vorn_differential --files to DIR and stop")
    ap.add_argument("--worker", nargs=2, metavar=("SO", "DATA"), help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.files:
        write_files(args.files, args.reads)
        return
    if args.worker:
        worker(args.worker[0], args.worker[1], args.calls, args.call_reads)
        return
    sha, base_so = base_module(args.base)
    builds = {f"base {sha}": base_so, "this": args.this or this_module()}
    with tempfile.TemporaryDirectory() as tmp:
        data = Path(tmp) / "reads.json"
        make_data(data, args.reads)
        best: dict[str, dict[str, dict]] = {name: {} for name in builds}
        for _ in range(args.rounds):
            for name, so in builds.items():
                res = subprocess.run([sys.executable, __file__, "--calls", str(args.calls), "--call-reads",
                                      str(args.call_reads), "--worker", str(so), str(data)],
                                     capture_output=True, text=True, check=True)
                for key, fig in json.loads(res.stdout).items():
                    old = best[name].get(key)
                    if old is None:
                        best[name][key] = fig
                    else:
                        old["one"] = max(old["one"], fig["one"])
                        old["two"] = max(old["two"], fig["two"])
    base_name, this_name = builds
    print(f"IGH receptor reads, {args.reads} per set; load average {os.getloadavg()[0]:.2f} "
          f"on {os.cpu_count()} CPUs")
    print(f"{'reads':<6}{'parameters':<10}{'base 1 thread':>15}{'this 1 thread':>15}{'speed-up':>10}"
          f"{'base 2 thr.':>13}{'this 2 thr.':>13}{'hits':>9}{'same':>6}")
    for key in best[this_name]:
        a, b = best[base_name][key], best[this_name][key]
        set_name, label = key.split("|")
        same = "yes" if a["digest"] == b["digest"] else "NO"
        print(f"{set_name:<6}{label:<10}{a['one']:>15,.0f}{b['one']:>15,.0f}{b['one'] / a['one']:>9.2f}x"
              f"{a['two']:>13,.0f}{b['two']:>13,.0f}{b['hits']:>9}{same:>6}")
    print("reads/s per thread; 1 thread: least CPU time of short calls; 2 threads: CPU time of one whole-set call")


if __name__ == "__main__":
    main()
