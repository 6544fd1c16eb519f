"""Prefilter throughput on germline-like targets and a 95 % background read mix.

    PYTHONPATH=build/<dir>/pkg .venv/bin/python bench/bench_prefilter.py [--reads N] [--repeat R]

Prints, for k = 16 and k = 32: build time, distinct k-mers, index memory
(resident growth over the build: 8 bytes per k-mer, the 2 MiB prefix
bitmap, 128 KiB of bucket offsets and the 512 KiB window filter),
reads/s of `mask` and `filter` on 1 and 2 threads, the 2-thread speed-up,
and a hand-written Python baseline (a set of both-strand k-mer strings,
each read tested window by window until its first hit).
"""

import argparse
import gc
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import germline  # noqa: E402
from obel._prefilter import Prefilter  # noqa: E402


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def index_memory(k):
    """Resident growth over one build, in a fresh interpreter so that no freed
    memory of an earlier build is reused."""
    code = (
        "import sys; sys.path.insert(0, %r)\n"
        "import bench_prefilter as b, germline\n"
        "from obel._prefilter import Prefilter\n"
        "t = germline.germline_set().targets\n"
        "r0 = b.rss_bytes(); p = Prefilter(t, k=%d); print(b.rss_bytes() - r0)\n"
        % (os.path.dirname(os.path.abspath(__file__)), k))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    return int(out.stdout)


def best_time(fn, repeat):
    best = float("inf")
    out = None
    for _ in range(repeat):
        gc.collect()
        t0 = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t0)
    return best, out


def python_baseline(targets, k):
    kmers = set()
    for t in targets:
        for s in (t, germline.reverse_complement(t)):
            kmers.update(s[i:i + k] for i in range(len(s) - k + 1))

    def mask(reads):
        return [int(any(r[i:i + k] in kmers for i in range(len(r) - k + 1))) for r in reads]

    return mask


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--reads", type=int, default=400_000)
    ap.add_argument("--baseline-reads", type=int, default=20_000)
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args()

    gs = germline.germline_set()
    t0 = time.perf_counter()
    reads = germline.read_mix(gs, args.reads)
    records = [("read%d" % i, r) for i, r in enumerate(reads)]
    print("targets: %d (%d nt); reads: %d x 150 nt, 95 %% background (made in %.1f s)"
          % (len(gs.targets), gs.total_length, len(reads), time.perf_counter() - t0))
    print()
    head = ("k", "build ms", "k-mers", "index MiB", "threads", "mask reads/s", "filter reads/s",
            "x 1 thread", "passed")
    print("%3s %9s %8s %10s %8s %14s %15s %11s %7s" % head)
    summary = []
    for k in (16, 32):
        memory = index_memory(k)
        build, pf = best_time(lambda: Prefilter(gs.targets, k=k), args.repeat)
        single = None
        for threads in (1, 2):
            tm, flags = best_time(lambda: pf.mask(reads, threads=threads), args.repeat)
            tf, kept = best_time(lambda: pf.filter(records, threads=threads), args.repeat)
            assert len(kept) == sum(flags)
            rate_m, rate_f = len(reads) / tm, len(reads) / tf
            if single is None:
                single = rate_m
            print("%3d %9.1f %8d %10.2f %8d %14s %15s %10.2fx %6.1f%%"
                  % (k, build * 1e3, pf.size, memory / 2**20, threads, format(int(rate_m), ","),
                     format(int(rate_f), ","), rate_m / single, 100.0 * sum(flags) / len(flags)))
        baseline = python_baseline(gs.targets, k)
        sub = reads[:args.baseline_reads]
        tb, expect = best_time(lambda: baseline(sub), 1)
        assert pf.mask(sub) == expect, "baseline disagrees with mask"
        summary.append((k, len(sub) / tb, single))
    print()
    print("Python baseline (set of k-mer strings, first hit), %d reads:" % args.baseline_reads)
    for k, rate, single in summary:
        print("  k = %2d: %s reads/s; mask on 1 thread is %.0fx faster"
              % (k, format(int(rate), ","), single / rate))


if __name__ == "__main__":
    main()
