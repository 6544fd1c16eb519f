"""The gapped V traceback: parasail's against the compiled one, on the windows annotation traces.

    .venv/bin/python bench/bench_trace.py [--reads 5000] [--repeats 3] [--pairs 300000]

The windows are the ones `_gapped_window` is given while `search_records`
annotates full-length human IGH reads from bench_accuracy.py's simulator
(real germlines, its SHM spread, V indels, both strands). On each window:
parasail's `sw_trace_striped_16` alone, the whole interpreted path (that
call and the reading of its CIGAR), the compiled `gapped_trace`, and
`_gapped_window` as annotation now runs it (compiled, parasail where the
kernel declines). CPU time per call, the best of --repeats passes over all
windows. Every alignment the kernel returns must equal parasail's after
`_gapped_window`'s trimming; the script exits 1 on any difference. Then the
score alone on the same windows (what the second look asks of each
candidate allele): parasail's `sw_striped_16` against the compiled
`gapped_score`, whose scores must be the same.

Then the long differential check, --pairs pairs against parasail (its
package's call, read as the interpreted `_gapped_window` reads it): realistic
windows (bench_accuracy.py's simulated reads, SHM up to 30 %, V indels,
full-length reads and 150/250-nt windows, against their own V allele and
other V alleles, cut as `_diagonal_window` cuts them, the diagonal a few
bases off at times), adversarial pairs (homopolymers and tandem repeats
with indels in them, indels beside mismatches, short sequences, lower case,
N and bytes scoring 0, several gap costs) and random ones. Per family: how
many the compiled traceback declines, and how many of the rest differ.
"""

from __future__ import annotations

import argparse
import importlib
import random
import sys
import time
from pathlib import Path
from typing import Any, Callable

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import bench_accuracy  # noqa: E402
import real_germline  # noqa: E402

from obel import Germline, _search  # noqa: E402

annotate: Any = importlib.import_module("obel.annotate")


def windows(reads: int) -> list[tuple[str, str, int]]:
    """(read window, allele, allele index) for every gapped traceback the
    annotation of `reads` full-length IGH reads asks for."""
    paths = real_germline.human("IGH")
    g = Germline.from_files(paths["V"], paths["J"], paths.get("D"))
    sims = bench_accuracy.simulate(g, "IGH", "full", reads, 11)
    seen: list[tuple[str, str, int]] = []
    traced = annotate._gapped_window

    def recording(read: str, germ: str, allele: int) -> Any:
        seen.append((read, germ, allele))
        return traced(read, germ, allele)

    annotate._gapped_window = recording
    try:
        annotate.search_records([(s.name, s.seq) for s in sims], g)
    finally:
        annotate._gapped_window = traced
    return seen


def interpreted(read: str, germ: str, allele: int) -> Any:
    annotate.COMPILED_SEARCH = False
    try:
        return annotate._gapped_window(read, germ, allele)
    finally:
        annotate.COMPILED_SEARCH = True


def per_call(work: Callable[[str, str, int], Any], ws: list[tuple[str, str, int]], repeats: int) -> float:
    best = float("inf")
    for _ in range(repeats):
        start = time.process_time()
        for read, germ, allele in ws:
            work(read, germ, allele)
        best = min(best, time.process_time() - start)
    return best / max(1, len(ws)) * 1e6


BASES = "ACGT"


def realistic(count: int, seed: int) -> list[tuple[str, str, int, int]]:
    """(read window, allele, gap open, gap extend) as annotation traces them."""
    paths = real_germline.human("IGH")
    g = Germline.from_files(paths["V"], paths["J"], paths.get("D"))
    vs = {a.name: a.sequence for a in g.v}
    names = list(vs)
    rng = random.Random(seed)
    out: list[tuple[str, str, int, int]] = []
    batch = 0
    while len(out) < count:
        kind = ("full", "r250", "w150")[batch % 3]
        for sim in bench_accuracy.simulate(g, "IGH", kind, 500, seed * 1000 + batch):
            germ = vs[sim.v]
            # The simulator flips half the reads: keep the strand the V is on.
            read = sim.seq
            back = bench_accuracy.rc(read)
            if _search.gapped_score(back, germ, 10, 2) > _search.gapped_score(read, germ, 10, 2):
                read = back
            # Where the read's V starts on the allele's diagonal.
            diag = 0 if kind == "full" else sim.v_bases - len(germ)
            for k in range(4):
                allele = germ if k == 0 else vs[rng.choice(names)]
                d = diag + (rng.randint(-6, 6) if k == 3 else 0)
                lo, hi = annotate._diagonal_window(len(read), len(allele), d)
                if hi > lo:
                    out.append((read[lo:hi], allele, annotate.GAP_OPEN, annotate.GAP_EXTEND))
        batch += 1
    return out[:count]


def _seq(rng: random.Random, n: int, alphabet: str = BASES) -> str:
    return "".join(rng.choice(alphabet) for _ in range(n))


def _repeat(rng: random.Random) -> str:
    unit = _seq(rng, rng.randint(1, 4))
    return unit * rng.randint(2, 40)


def _edit(rng: random.Random, seq: str, edits: int) -> str:
    out = list(seq)
    for _ in range(edits):
        if not out:
            break
        at = rng.randrange(len(out))
        x = rng.random()
        if x < 0.35:
            del out[at:at + rng.randint(1, 6)]
        elif x < 0.7:
            # A run of the base there, or of a random one: a gap that can
            # slide along it.
            out.insert(at, (out[at] if rng.random() < 0.5 else rng.choice(BASES)) * rng.randint(1, 6))
        else:
            out[at] = rng.choice(BASES)
        if rng.random() < 0.5 and out:
            # A mismatch beside the indel: where the gap sits ties again.
            near = min(len(out) - 1, at + rng.choice((-2, -1, 1, 2)))
            out[max(0, near)] = rng.choice(BASES)
    return "".join(out)


def adversarial(count: int, seed: int) -> list[tuple[str, str, int, int]]:
    rng = random.Random(seed)
    costs = ((10, 2), (10, 2), (3, 1), (2, 2), (5, 4), (1, 1), (12, 1))
    out: list[tuple[str, str, int, int]] = []
    while len(out) < count:
        kind = rng.randrange(6)
        if kind == 0:      # homopolymers and tandem repeats inside unique flanks
            core = _repeat(rng)
            left, right = _seq(rng, rng.randint(0, 60)), _seq(rng, rng.randint(0, 60))
            germ = left + core + right
            read = left + _edit(rng, core, rng.randint(0, 3)) + right
        elif kind == 1:    # repeats against repeats
            germ, read = _repeat(rng), _repeat(rng)
        elif kind == 2:    # both short, over a small alphabet
            alphabet = rng.choice(("AC", "ACGT", "AAC", "ACGTN"))
            germ, read = _seq(rng, rng.randint(1, 12), alphabet), _seq(rng, rng.randint(1, 12), alphabet)
        elif kind == 3:    # a long repeat-rich allele with indels and mismatches
            germ = "".join(_repeat(rng) if rng.random() < 0.3 else _seq(rng, rng.randint(5, 30))
                           for _ in range(rng.randint(3, 12)))
            read = _edit(rng, germ, rng.randint(1, 8))
        elif kind == 4:    # lower case, N and bytes that score 0
            germ = _seq(rng, rng.randint(5, 120))
            read = _edit(rng, germ, rng.randint(0, 4))
            read = "".join(rng.choice("acgtnNXR-.") if rng.random() < 0.1 else c for c in read)
            germ = "".join(rng.choice("nNRxZ") if rng.random() < 0.05 else c for c in germ)
        else:              # several copies: the best score in many cells
            unit = _seq(rng, rng.randint(3, 30))
            germ = unit * rng.randint(1, 4)
            read = _seq(rng, rng.randint(0, 10)).join([unit] * rng.randint(1, 4))
        if rng.random() < 0.5:
            read, germ = germ, read
        if read and germ:
            out.append((read, germ, *rng.choice(costs)))
    return out


def randomly(count: int, seed: int) -> list[tuple[str, str, int, int]]:
    rng = random.Random(seed)
    out: list[tuple[str, str, int, int]] = []
    while len(out) < count:
        alphabet = rng.choice(("ACGT", "AC", "ACGTN", "ACGTacgtNX"))
        read = _seq(rng, rng.randint(1, rng.choice((20, 100, 400))), alphabet)
        germ = _seq(rng, rng.randint(1, rng.choice((20, 100, 400))), alphabet)
        out.append((read, germ, *rng.choice(((10, 2), (3, 1), (4, 4)))))
    return out


def parasails(read: str, germ: str, gap_open: int, gap_extend: int) -> Any:
    """The interpreted `_gapped_window` under these gap costs: parasail's
    package call and the reading of its CIGAR, nothing of ours."""
    saved = annotate.GAP_OPEN, annotate.GAP_EXTEND
    annotate.GAP_OPEN, annotate.GAP_EXTEND = gap_open, gap_extend
    try:
        aln = interpreted(read, germ, 0)
    finally:
        annotate.GAP_OPEN, annotate.GAP_EXTEND = saved
    return None if aln is None else (aln.score, aln.qaln, aln.taln, aln.q1, aln.t1, aln.q2, aln.t2)


def differential(pairs: int) -> int:
    """Prints declines and differences per family; the number of differences."""
    families = [("realistic IGH windows", realistic(pairs // 2, 5)),
                ("adversarial", adversarial(pairs // 4, 6)),
                ("random", randomly(pairs - pairs // 2 - pairs // 4, 7))]
    print(f"{'pairs against parasail':<28} {'pairs':>9} {'no alignment':>13} {'declined':>9} {'differ':>7}")
    total = 0
    for name, family in families:
        empty = declined = differ = 0
        for read, germ, gap_open, gap_extend in family:
            theirs = parasails(read, germ, gap_open, gap_extend)
            ours = _search.gapped_trace(read, germ, gap_open, gap_extend)
            if theirs is None:
                empty += 1
            if ours is None:
                declined += theirs is not None
            elif ours != theirs:
                differ += 1
                if differ <= 5:
                    print(f"differs ({gap_open}, {gap_extend}): {read} {germ}", file=sys.stderr)
        print(f"{name:<28} {len(family):>9} {empty:>13} {declined:>9} {differ:>7}")
        total += differ
    return total


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--reads", type=int, default=5000, help="full-length IGH reads annotated to collect windows")
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--pairs", type=int, default=300_000, help="pairs of the differential check (0: none)")
    args = ap.parse_args()

    ws = windows(args.reads)
    parasail, matrix = annotate._parasail()
    declined = differ = 0
    for read, germ, allele in ws:
        ours = _search.gapped_trace(read, germ, annotate.GAP_OPEN, annotate.GAP_EXTEND)
        if ours is None:
            declined += 1
            continue
        theirs = interpreted(read, germ, allele)
        score, qaln, taln, q1, t1, q2, t2 = ours
        if theirs is None or (theirs.score, theirs.qaln, theirs.taln, theirs.q1, theirs.t1, theirs.q2,
                              theirs.t2) != (score, qaln, taln, q1, t1, q2, t2):
            differ += 1
            print(f"differs: {read} {germ}", file=sys.stderr)

    open_, extend = annotate.GAP_OPEN, annotate.GAP_EXTEND
    rows = [
        ("parasail sw_trace_striped_16", per_call(
            lambda r, g, a: parasail.sw_trace_striped_16(r, g, open_, extend, matrix), ws, args.repeats)),
        ("interpreted _gapped_window (parasail + CIGAR)", per_call(interpreted, ws, args.repeats)),
        ("compiled gapped_trace", per_call(
            lambda r, g, a: _search.gapped_trace(r, g, open_, extend), ws, args.repeats)),
        ("compiled _gapped_window (parasail on declines)", per_call(annotate._gapped_window, ws, args.repeats)),
    ]
    sizes = sorted(len(r) * len(g) for r, g, _ in ws) or [0]
    print(f"{len(ws)} windows from {args.reads} full-length human IGH reads; "
          f"cells per window: median {sizes[len(sizes) // 2]:,}, max {sizes[-1]:,}")
    print(f"{'traceback':<48} {'us/call (CPU)':>14} {'vs parasail':>12}")
    base = rows[1][1]
    for name, us in rows:
        print(f"{name:<48} {us:>14.1f} {base / us if us else 0:>11.2f}x")
    share = 100.0 * declined / max(1, len(ws))
    print(f"declined (left to parasail): {declined} of {len(ws)} ({share:.1f} %)")
    print(f"alignments differing from parasail's: {differ}")

    # The score alone, as the second look asks it of each candidate allele
    # before one is traced.
    scores_differ = sum(_search.gapped_score(r, g, open_, extend) != parasail.sw_striped_16(r, g, open_, extend,
                                                                                          matrix).score
                        for r, g, _ in ws)
    scores = [
        ("parasail sw_striped_16", per_call(
            lambda r, g, a: parasail.sw_striped_16(r, g, open_, extend, matrix), ws, args.repeats)),
        ("compiled gapped_score", per_call(lambda r, g, a: _search.gapped_score(r, g, open_, extend), ws,
                                           args.repeats)),
    ]
    print(f"\n{'score only':<48} {'us/call (CPU)':>14} {'vs parasail':>12}")
    for name, us in scores:
        print(f"{name:<48} {us:>14.1f} {scores[0][1] / us if us else 0:>11.2f}x")
    print(f"scores differing from parasail's: {scores_differ}")
    differ += scores_differ
    if args.pairs:
        differ += differential(args.pairs)
    sys.exit(1 if differ else 0)


if __name__ == "__main__":
    main()
