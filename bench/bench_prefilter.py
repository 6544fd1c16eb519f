"""Prefilter throughput on germline-like targets and a 95 % background read mix.

    PYTHONPATH=build/<dir>/pkg .venv/bin/python bench/bench_prefilter.py [--reads N] [--repeat R]

Prints, for k = 16 and k = 32: build time, distinct k-mers, index memory
(resident growth over the build: 8 bytes per k-mer, the 2 MiB prefix
bitmap, 128 KiB of bucket offsets and the 512 KiB window filter),
reads/s of `mask` and `filter` on 1 and 2 threads, the CPU time per read
over all threads, the 2-thread speed-up, the part of a call that stays on
the calling thread, and a hand-written Python baseline (a set of
both-strand k-mer strings, each read tested window by window until its
first hit). Calls are timed in turn, best of --repeat rounds; the load
average is printed because other work on the machine skews the 2-thread
figures.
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


def timed(fn):
    """(wall seconds, process CPU seconds over every thread, result)."""
    gc.collect()
    w0, c0 = time.perf_counter(), time.process_time()
    out = fn()
    return time.perf_counter() - w0, time.process_time() - c0, out


def best_of(fns, repeat):
    """Runs the calls in turn, `repeat` rounds, so that they share whatever
    else the machine is doing; keeps each call's fastest round."""
    best = [(float("inf"), 0.0, None)] * len(fns)
    for _ in range(repeat):
        for i, fn in enumerate(fns):
            r = timed(fn)
            if r[0] < best[i][0]:
                best[i] = r
    return best


def python_baseline(targets, k):
    kmers = set()
    for t in targets:
        for s in (t, germline.reverse_complement(t)):
            kmers.update(s[i:i + k] for i in range(len(s) - k + 1))

    def mask(reads):
        return [int(any(r[i:i + k] in kmers for i in range(len(r) - k + 1))) for r in reads]

    return mask


def rate(n, seconds):
    return format(int(n / seconds), ",")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--reads", type=int, default=400_000)
    ap.add_argument("--baseline-reads", type=int, default=20_000)
    ap.add_argument("--repeat", type=int, default=7)
    args = ap.parse_args()

    gs = germline.germline_set()
    t0 = time.perf_counter()
    reads = germline.read_mix(gs, args.reads)
    records = [("read%d" % i, r) for i, r in enumerate(reads)]
    n = len(reads)
    print("targets: %d (%d nt); reads: %d x 150 nt, 95 %% background (made in %.1f s)"
          % (len(gs.targets), gs.total_length, n, time.perf_counter() - t0))
    print("load average before: %s" % " ".join(open("/proc/loadavg").read().split()[:3]))
    print()
    print("%3s %9s %8s %10s %8s %14s %15s %13s %11s %7s"
          % ("k", "build ms", "k-mers", "index MiB", "threads", "mask reads/s", "filter reads/s",
             "mask CPU ns", "x 1 thread", "passed"))
    summary = []
    for k in (16, 32):
        memory = index_memory(k)
        (build, _, pf), = best_of([lambda: Prefilter(gs.targets, k=k)], args.repeat)
        runs = best_of([lambda: pf.mask(reads, threads=1), lambda: pf.mask(reads, threads=2),
                        lambda: pf.filter(records, threads=1), lambda: pf.filter(records, threads=2)],
                       args.repeat)
        flags = runs[0][2]
        assert runs[1][2] == flags and len(runs[2][2]) == len(runs[3][2]) == sum(flags)
        for threads in (1, 2):
            wm, cm, _ = runs[threads - 1]
            wf = runs[threads + 1][0]
            print("%3d %9.1f %8d %10.2f %8d %14s %15s %13.0f %10.2fx %6.1f%%"
                  % (k, build * 1e3, pf.size, memory / 2**20, threads, rate(n, wm), rate(n, wf),
                     cm / n * 1e9, runs[0][0] / wm, 100.0 * sum(flags) / n))
        # What stays on the calling thread whatever `threads` is: collecting
        # the views and building the list.
        empty = [""] * n
        (_, serial, _), = best_of([lambda: pf.mask(empty)], args.repeat)
        baseline = python_baseline(gs.targets, k)
        sub = reads[:args.baseline_reads]
        (_, tb, expect), = best_of([lambda: baseline(sub)], 3)
        assert pf.mask(sub) == expect, "baseline disagrees with mask"
        summary.append((k, serial, runs[0][1], args.baseline_reads / tb))
    print("load average after:  %s" % " ".join(open("/proc/loadavg").read().split()[:3]))
    print()
    print("CPU time of one-thread mask, per read:")
    for k, serial, single, base in summary:
        s, w = serial / n, (single - serial) / n
        print("  k = %2d: %.0f ns, %.0f of them on the calling thread whatever `threads` is "
              "(collection, result list); on two idle cores 2 threads can reach %.2fx"
              % (k, single / n * 1e9, s * 1e9, (s + w) / (s + w / 2)))
    print()
    print("Python baseline (set of k-mer strings, first hit), %d reads, by CPU time:"
          % args.baseline_reads)
    for k, serial, single, base in summary:
        print("  k = %2d: %s reads/s; mask on 1 thread is %.0fx faster"
              % (k, format(int(base), ","), n / single / base))


if __name__ == "__main__":
    main()
