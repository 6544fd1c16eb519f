"""SegmentMapper throughput on germline-like and real germline sets.

    .venv/bin/python bench/bench_vorn.py [--reads N] [--receptor N] [--repeat R] [--sets NAMES]

Germline sets (V group 0, J group 1), chosen with --sets:
- synthetic: the seeded set of bench/germline.py (about 300 V of ~290 nt in
  families of five, 6 J of ~50 nt);
- igh: human IGH, 424 IMGT V alleles and 13 J alleles, fetched at run time
  by bench/real_germline.py; alleles of a gene differ by a few bases, so a
  k-mer of a receptor read lands in dozens of targets at once;
- trb: human TRB V and J alleles, fetched the same way.
Receptor reads are 150-nt windows over V-(D)-J recombinations of the set's
own alleles with 3 % substitutions, half reverse-complemented; the mix is
95 % random background reads. Each figure is the best of R runs of one whole
`map` call (collecting the read views, mapping and building the result
list), in reads per second. "short calls" is the least CPU time per read,
in ns, of many one-thread calls on the first reads of the set: on a busy
machine the steadiest figure of the code's own cost.

Before and after a change, on the same machine at the same time: build the
older commit's module with `tools/cmake-build DIR -- _vorn` in its checkout,
then run this script with PYTHONPATH=DIR/pkg and without.
"""

import argparse
import gc
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import germline  # noqa: E402
import real_germline  # noqa: E402

from obel._vorn import SegmentMapper  # noqa: E402

SETS = {
    "synthetic": ("synthetic families", germline.germline_set),
    "igh": ("human IGH (IMGT)", real_germline.igh_set),
    "trb": ("human TRB", real_germline.trb_set),
}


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


def short_call_cpu(fn, calls):
    """Least process CPU time of `calls` calls."""
    best = float("inf")
    for _ in range(calls):
        c0 = time.process_time()
        fn()
        best = min(best, time.process_time() - c0)
    return best


def kmer_spread(targets, k):
    """Most targets that one k-mer lands in (postings per distinct k-mer at its hottest)."""
    counts = {}
    for s in targets:
        for i in range(len(s) - k + 1):
            w = s[i:i + k]
            if "N" not in w:
                counts[w] = counts.get(w, 0) + 1
    return max(counts.values(), default=0)


def bench_set(name, gs, args):
    targets, groups = gs.targets, gs.groups
    before = rss()
    t0 = time.perf_counter()
    mapper = SegmentMapper(targets, groups, args.k)
    build = time.perf_counter() - t0
    grown = rss() - before
    # a 64 B row per key (class offsets and links) + the key table (16 B
    # slots, at most 3/4 full) + 5 B per posting (the posting and the two
    # bases after it) + the 512 KiB strand filter and the 128 KiB code
    # filter (indexes of up to 2^17 keys) + the targets (1 B a base) and
    # their packed bases (2 bits a base and a word of padding per target,
    # and a byte saying whether they are plain bases). Where alleles form
    # families, a posting stands for a k-mer at one column of a family, with
    # 8 B more for its member mask; the count reported is of occurrences,
    # so the figure is then an estimate (on human IGH it overstates by
    # about 0.2 MiB: 117,870 occurrences in 28,960 postings).
    slots = 16
    while slots // 4 * 3 < mapper.size:
        slots *= 2
    est = mapper.size * 64 + slots * 16 + mapper.postings * 5 + gs.total_length
    est += sum(8 * ((len(t) + 31) // 32 + 1) + 1 for t in targets)
    if mapper.size <= 1 << 17:
        est += (1 << 19) + (1 << 17)
    builds = best_time(lambda: SegmentMapper(targets, groups, args.k), args.repeat)[0]

    mix = germline.read_mix(gs, args.reads, background_fraction=0.95)
    receptor = germline.receptor_reads(gs, args.receptor)

    print(f"== {name}: {len(gs.v_seqs)} V + {len(gs.j_seqs)} J, {gs.total_length} nt; k = {args.k}")
    print(f"index: {mapper.size} keys, {mapper.postings} postings, "
          f"{mapper.postings / max(mapper.size, 1):.2f} postings per k-mer, "
          f"hottest k-mer in {kmer_spread(targets, args.k)} targets")
    print(f"build {build * 1e3:.1f} ms first, {builds * 1e3:.1f} ms best; "
          f"memory {est / 2**20:.2f} MiB by size, RSS +{grown / 2**20:.2f} MiB")
    # Other work on the machine shows here first: the 2-thread rows need two idle cores.
    print(f"load average {os.getloadavg()[0]:.2f} on {os.cpu_count()} CPUs")
    # CPU ns/read counts every thread of the process: equal figures for 1 and
    # 2 threads mean the split adds no work, whatever the cores were doing.
    print(f"{'reads':<26}{'threads':>8}{'reads/s':>14}{'per thread':>14}{'speed-up':>10}"
          f"{'CPU ns/read':>13}{'short calls':>13}{'hits':>10}")
    for label, reads in (("95 % background, 150 nt", mix), ("receptor only, 150 nt", receptor)):
        one = None
        for threads in (1, 2):
            hits = mapper.map(reads, threads=threads)
            t, cpu = best_time(lambda: mapper.map(reads, threads=threads), args.repeat)
            rate = len(reads) / t
            one = one or rate
            short = ""
            if threads == 1:
                # On a shared machine a long call is always interrupted; the
                # fastest of many short calls shows the code's own cost.
                part = reads[:args.short_reads]
                short = f"{short_call_cpu(lambda: mapper.map(part), args.short_calls) / len(part) * 1e9:,.0f}"
            print(f"{label:<26}{threads:>8}{rate:>14,.0f}{rate / threads:>14,.0f}{rate / one:>9.2f}x"
                  f"{cpu / len(reads) * 1e9:>13,.0f}{short:>13}{len(hits):>10}")
    print()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--reads", type=int, default=400_000, help="reads in the background mix")
    ap.add_argument("--receptor", type=int, default=50_000, help="receptor-only reads")
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--k", type=int, default=16)
    ap.add_argument("--sets", default="synthetic,igh,trb", help="comma-separated: " + ", ".join(SETS))
    ap.add_argument("--short-reads", type=int, default=2000, help="reads per short call")
    ap.add_argument("--short-calls", type=int, default=40, help="short calls; the least CPU time counts")
    args = ap.parse_args()
    for key in args.sets.split(","):
        name, make = SETS[key]
        bench_set(name, make(), args)


if __name__ == "__main__":
    main()
