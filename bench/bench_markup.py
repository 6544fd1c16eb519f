"""Calls per second of the alignment markup kernels on realistic sizes.

    PYTHONPATH=build/<dir>/pkg .venv/bin/python bench/bench_markup.py

A ~500-column V(D)J scaffold alignment with substitutions and short indels,
a 60 x 25 D search, and a contig stitched from 8 overlapping reads.
"""

import random
import sys
import time

from obel import _markup as mk


def mutated_alignment(rng, scaffold):
    """Query and scaffold rows over the whole scaffold, with ~5% substitutions and a few indels."""
    q, t = [], []
    for base in scaffold:
        r = rng.random()
        if r < 0.01:  # deletion
            q.append("-")
            t.append(base)
        elif r < 0.02:  # insertion before this position
            q.append(rng.choice("ACGT"))
            t.append("-")
            q.append(base)
            t.append(base)
        else:
            q.append(rng.choice("ACGT") if r < 0.07 else base)
            t.append(base)
    return "".join(q), "".join(t)


def reads_from(rng, qaln, taln, n_reads, read_cols):
    """Cut n_reads overlapping windows of the contig alignment, as the assembler's reads would be."""
    cols = len(qaln)
    step = (cols - read_cols) // (n_reads - 1)
    qalns, talns, qstarts, tstarts, offsets = [], [], [], [], []
    for r in range(n_reads):
        a = cols - read_cols if r == n_reads - 1 else r * step
        b = a + read_cols
        qalns.append(qaln[a:b])
        talns.append(taln[a:b])
        qstarts.append(1)
        tstarts.append(1 + sum(c != "-" for c in taln[:a]))
        offsets.append(sum(c != "-" for c in qaln[:a]))
    return qalns, talns, qstarts, tstarts, offsets


def rate(fn, min_seconds=0.5):
    calls, start = 0, time.perf_counter()
    batch = 16
    while True:
        for _ in range(batch):
            fn()
        calls += batch
        elapsed = time.perf_counter() - start
        if elapsed >= min_seconds:
            return calls / elapsed
        batch *= 2


def main():
    rng = random.Random(1)
    scaffold = "".join(rng.choice("ACGT") for _ in range(480))
    qaln, taln = mutated_alignment(rng, scaffold)
    contig = qaln.replace("-", "")
    v_end, j_start, vj_end = 300, 340, 390
    regions = ([1, 76, 115, 166, 196, 292], [75, 114, 165, 195, 291, 340])
    interior = "".join(rng.choice("ACGT") for _ in range(60))
    d = "".join(rng.choice("ACGT") for _ in range(25))
    merge_args = reads_from(rng, qaln, taln, 8, 150) + (contig,)

    stitched = mk.merge_alignment(*merge_args)
    assert stitched[:2] == (qaln, taln), "stitched reads must give back the contig alignment"

    cases = [
        ("project_region", f"{len(qaln)} columns", lambda: mk.project_region(qaln, taln, 0, 0, 100, 200)),
        ("transfer_regions", f"{len(qaln)} columns, 6 regions",
         lambda: mk.transfer_regions(qaln, taln, 1, 1, *regions)),
        ("segment_cigars", f"{len(qaln)} columns, V/J/C",
         lambda: mk.segment_cigars(qaln, taln, 1, 1, len(contig), v_end, j_start, vj_end)),
        ("aln_identity", f"{len(qaln)} columns", lambda: mk.aln_identity(qaln, taln, 1, 1, v_end)),
        ("d_local_align", "60 x 25", lambda: mk.d_local_align(interior, d)),
        ("merge_alignment", f"8 reads x 150 columns, span {stitched[5]}", lambda: mk.merge_alignment(*merge_args)),
    ]
    print(f"{'kernel':<18} {'input':<34} {'calls/s':>12} {'us/call':>9}")
    for name, size, fn in cases:
        r = rate(fn)
        print(f"{name:<18} {size:<34} {r:>12,.0f} {1e6 / r:>9.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
