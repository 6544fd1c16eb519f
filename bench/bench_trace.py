"""The gapped V traceback: parasail's against the compiled one, on the windows annotation traces.

    .venv/bin/python bench/bench_trace.py [--reads 5000] [--repeats 3]

The windows are the ones `_gapped_window` is given while `search_records`
annotates full-length human IGH reads from bench_accuracy.py's simulator
(real germlines, its SHM spread, V indels, both strands). On each window:
parasail's `sw_trace_striped_16` alone, the whole interpreted path (that
call and the reading of its CIGAR), the compiled `gapped_trace`, and
`_gapped_window` as annotation now runs it (compiled, parasail where the
kernel declines). CPU time per call, the best of --repeats passes over all
windows. Every alignment the kernel returns must equal parasail's after
`_gapped_window`'s trimming; the script exits 1 on any difference.
"""

from __future__ import annotations

import argparse
import importlib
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


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--reads", type=int, default=5000, help="full-length IGH reads annotated to collect windows")
    ap.add_argument("--repeats", type=int, default=3)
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
    sys.exit(1 if differ else 0)


if __name__ == "__main__":
    main()
