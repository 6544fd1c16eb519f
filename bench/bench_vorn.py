"""SegmentMapper throughput on germline-like data.

    PYTHONPATH=build/<dir>/pkg .venv/bin/python bench/bench_vorn.py [--reads N] [--repeat R]

Builds the seeded germline set of bench/germline.py (about 300 V of ~290 nt
in families, 6 J of ~50 nt; V group 0, J group 1), then maps a 95 %
background read mix and a receptor-only set with 1 and 2 threads. Each
figure is the best of R runs of one whole `map` call (collecting the read
views, mapping and building the result list), in reads per second.
"""

import argparse
import gc
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import germline  # noqa: E402

from obel._vorn import SegmentMapper  # noqa: E402


def rss():
    with open("/proc/self/statm") as fh:
        return int(fh.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def best_time(fn, repeat):
    """Best wall time and best process CPU time (all threads) of `repeat` runs."""
    best, best_cpu = float("inf"), float("inf")
    for _ in range(repeat):
        gc.collect()
        c0, t0 = time.process_time(), time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
        best_cpu = min(best_cpu, time.process_time() - c0)
    return best, best_cpu


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--reads", type=int, default=400_000, help="reads in the background mix")
    ap.add_argument("--receptor", type=int, default=50_000, help="receptor-only reads")
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--k", type=int, default=16)
    args = ap.parse_args()

    gs = germline.germline_set()
    targets, groups = gs.targets, gs.groups

    before = rss()
    t0 = time.perf_counter()
    mapper = SegmentMapper(targets, groups, args.k)
    build = time.perf_counter() - t0
    grown = rss() - before
    # keys (8 B) + offsets (4 B) + postings (4 B) + the 2 MiB prefix bitmap +
    # the 512 KiB strand filter (indexes of up to 2^17 keys) + the targets
    est = mapper.size * 12 + 4 + mapper.postings * 4 + (1 << 21) + gs.total_length
    if mapper.size <= 1 << 17:
        est += 1 << 19
    builds = best_time(lambda: SegmentMapper(targets, groups, args.k), args.repeat)[0]

    mix = germline.read_mix(gs, args.reads, background_fraction=0.95)
    receptor = germline.receptor_reads(gs, args.receptor)

    # Other work on the machine shows here first: the 2-thread rows need two idle cores.
    print(f"load average {os.getloadavg()[0]:.2f} on {os.cpu_count()} CPUs")
    print(f"targets: {len(gs.v_seqs)} V + {len(gs.j_seqs)} J, {gs.total_length} nt; k = {args.k}")
    print(f"index: {mapper.size} keys, {mapper.postings} postings; build {build * 1e3:.1f} ms first, "
          f"{builds * 1e3:.1f} ms best; memory {est / 2**20:.2f} MiB by size, RSS +{grown / 2**20:.2f} MiB")
    print()
    # CPU ns/read counts every thread of the process: equal figures for 1 and
    # 2 threads mean the split adds no work, whatever the cores were doing.
    print(f"{'reads':<26}{'threads':>8}{'reads/s':>14}{'per thread':>14}{'speed-up':>10}"
          f"{'CPU ns/read':>13}{'hits':>10}")
    for name, reads in (("95 % background, 150 nt", mix), ("receptor only, 150 nt", receptor)):
        one = None
        for threads in (1, 2):
            hits = mapper.map(reads, threads=threads)
            t, cpu = best_time(lambda: mapper.map(reads, threads=threads), args.repeat)
            rate = len(reads) / t
            one = one or rate
            print(f"{name:<26}{threads:>8}{rate:>14,.0f}{rate / threads:>14,.0f}{rate / one:>9.2f}x"
                  f"{cpu / len(reads) * 1e9:>13,.0f}{len(hits):>10}")


if __name__ == "__main__":
    main()
