"""Per-read accuracy of obel beside IgBLAST, per read kind and SHM bin.

    .venv/bin/python bench/bench_accuracy.py [--reads 1000] [--loci IGH,IGK,IGL,TRB]
        [--kinds w150,r250,full] [--threads 2] [--seed 1]

Germline: real human IGH, IGK, IGL and TRB sets fetched by
real_germline.py; both tools get the same FASTA files (IgBLAST's databases
are built from them by igblast.py).

Reads come from a simulator of its own:
- V(D)J recombination with 3' V, 5'/3' D and 5' J trimming and N additions
  (one N region for IGK and IGL);
- somatic hypermutation at a per-read rate drawn from a spread like that of
  a mixed repertoire: a quarter of the molecules nearly unmutated (0-2 %),
  the rest from a gamma distribution (mean 7.5 %) capped at 30 %, so that
  about a tenth carry 14 % or more; positions are drawn with hot-spot bias
  (the C of WRC, the G of GYW, the A of WA and the T of TW four times as
  likely, the cold-spot SYC/GRS centre half as likely) and transitions
  twice as likely as transversions;
- a 1-6 nt insertion or deletion inside the V (FWR1 to FWR3) in a tenth of
  the molecules;
- three read kinds: 150-nt windows and 250-nt reads whose end falls
  anywhere from inside the V to the J end, and full-length V(D)J; half of
  every kind reverse-complemented.

A read's SHM bin is the mutated fraction of its molecule's V. Measures:
V gene (and allele) among the calls on reads with >= 50 V bases, the mean
number of V calls per called read, J gene among the calls on reads with
>= 30 J bases, and the exact junction (nucleotides, Cys to Trp/Phe) on
reads that span it; the last table gives the junction on reads with a V
indel. IgBLAST's rows are cached by the reads and germline they were made
from, so obel can be rerun alone.
"""

from __future__ import annotations

import argparse
import csv
import hashlib
import json
import os
import random
import sys
import time
from dataclasses import asdict, dataclass
from pathlib import Path
from typing import Optional

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import igblast  # noqa: E402
import real_germline  # noqa: E402

import obel  # noqa: E402
from obel import Germline  # noqa: E402

BASES = "ACGT"
COMP = str.maketrans("ACGT", "TGCA")
TRANSITION = {"A": "G", "G": "A", "C": "T", "T": "C"}
BINS = ((0, 2), (2, 5), (5, 8), (8, 11), (11, 14), (14, 101))
KINDS = {"w150": "150-nt windows", "r250": "250-nt reads", "full": "full-length V(D)J"}


def rc(s: str) -> str:
    return s.translate(COMP)[::-1]


@dataclass
class Sim:
    name: str
    seq: str
    v: str
    j: str
    v_bases: int
    j_bases: int
    junction: str        # "" when the read does not span it
    shm: float           # mutated fraction of the molecule's V, in %
    indel: int           # +n inserted, -n deleted in V, 0 none


def shm_rate(rng: random.Random) -> float:
    if rng.random() < 0.25:
        return rng.uniform(0.0, 0.02)
    return min(0.30, rng.gammavariate(1.5, 0.05))


def _weights(seq: str) -> list[float]:
    """Hot- and cold-spot weights of each position."""
    w = [1.0] * len(seq)
    for i, b in enumerate(seq):
        left2, left1 = seq[max(0, i - 2):i], seq[max(0, i - 1):i]
        right1, right2 = seq[i + 1:i + 2], seq[i + 1:i + 3]
        if b == "C" and len(left2) == 2 and left2[0] in "AT" and left2[1] in "AG":
            w[i] = 4.0                                   # WRC
        elif b == "G" and len(right2) == 2 and right2[0] in "CT" and right2[1] in "AT":
            w[i] = 4.0                                   # GYW
        elif b == "A" and left1 in ("A", "T"):
            w[i] = 4.0                                   # WA
        elif b == "T" and right1 in ("A", "T"):
            w[i] = 4.0                                   # TW
        elif b == "C" and len(left2) == 2 and left2[0] in "CG" and left2[1] in "CT":
            w[i] = 0.5                                   # SYC
        elif b == "G" and len(right2) == 2 and right2[0] in "AG" and right2[1] in "CG":
            w[i] = 0.5                                   # GRS
    return w


def mutate(seq: str, rate: float, rng: random.Random) -> tuple[str, set[int]]:
    n = sum(1 for _ in range(len(seq)) if rng.random() < rate)
    if n == 0:
        return seq, set()
    weights = _weights(seq)
    chosen: set[int] = set()
    positions = list(range(len(seq)))
    while len(chosen) < min(n, len(seq)):
        chosen.update(rng.choices(positions, weights, k=n - len(chosen)))
    out = list(seq)
    for i in chosen:
        b = seq[i]
        if b not in TRANSITION:
            continue
        if rng.random() < 2 / 3:
            out[i] = TRANSITION[b]
        else:
            out[i] = rng.choice([x for x in BASES if x != b and x != TRANSITION[b]])
    return "".join(out), chosen


def simulate(g: Germline, locus: str, kind: str, n: int, seed: int) -> list[Sim]:
    rng = random.Random(f"{locus}-{kind}-{seed}")
    vs = [a for a in g.v if a.anchor >= 200 and len(a.sequence) >= a.anchor + 3]
    js = [a for a in g.j if a.anchor >= 0]
    light = not g.d
    out: list[Sim] = []
    for i in range(n):
        v, j = rng.choice(vs), rng.choice(js)
        v_seq = v.sequence[:max(v.anchor + 3, len(v.sequence) - rng.randint(0, 4 if light else 8))]
        cys = v.anchor
        indel = 0
        if rng.random() < 0.1:
            size = rng.randint(1, 6)
            p = rng.randint(30, cys - 10)
            if rng.random() < 0.5:
                v_seq = v_seq[:p] + "".join(rng.choice(BASES) for _ in range(size)) + v_seq[p:]
                indel = size
            else:
                v_seq = v_seq[:p] + v_seq[p + size:]
                indel = -size
            cys += indel
        if light:
            middle = "".join(rng.choice(BASES) for _ in range(rng.randint(0, 6)))
        else:
            d = rng.choice(g.d).sequence
            d = d[rng.randint(0, 5):]
            d = d[:max(0, len(d) - rng.randint(0, 5))]
            n1 = "".join(rng.choice(BASES) for _ in range(rng.randint(0, 10)))
            n2 = "".join(rng.choice(BASES) for _ in range(rng.randint(0, 10)))
            middle = n1 + d + n2
        j_cut = rng.randint(0, min(4 if light else 8, j.anchor))
        germ = v_seq + middle + j.sequence[j_cut:]
        j_start = len(germ) - (len(j.sequence) - j_cut)
        w_end = j_start + j.anchor - j_cut + 3
        seq, changed = mutate(germ, shm_rate(rng), rng)
        shm = 100.0 * sum(1 for p in changed if p < len(v_seq) and seq[p] != germ[p]) / len(v_seq)
        if kind == "full":
            lo, end = 0, len(seq)
        else:
            width = 150 if kind == "w150" else 250
            end = rng.randint(min(len(seq), max(width, cys + 10)), len(seq))
            lo = max(0, end - width)
        read = seq[lo:end]
        v_bases = max(0, min(len(v_seq), end) - lo)
        j_bases = max(0, end - max(lo, j_start))
        junction = seq[cys:w_end] if lo <= cys and w_end <= end else ""
        flip = rng.random() < 0.5
        out.append(Sim(f"{locus}-{kind}-{i}", rc(read) if flip else read, v.name, j.name,
                       v_bases, j_bases, junction, shm, indel))
    return out


def gene(allele: str) -> str:
    return allele.split("*")[0]


def calls(row: Optional[dict[str, object]], key: str) -> list[str]:
    return [c for c in str((row or {}).get(key) or "").split(",") if c]


def run_igblast(sims: list[Sim], paths: dict[str, Path], locus: str, threads: int) -> dict[str, dict[str, str]]:
    h = hashlib.sha256(f"{igblast.version()}\n".encode())
    for s in sims:
        h.update(f"{s.name}\t{s.seq}\n".encode())
    for p in paths.values():
        h.update(Path(p).read_bytes())
    cache = real_germline.cache_dir().parent / "bench-accuracy" / f"igblast-{h.hexdigest()[:20]}.json"
    if cache.exists():
        return json.loads(cache.read_text())   # type: ignore[no-any-return]
    rows = igblast.run([(s.name, s.seq) for s in sims], paths, locus, threads=threads)
    by_name = {r["sequence_id"]: r for r in rows}
    cache.parent.mkdir(parents=True, exist_ok=True)
    tmp = cache.with_suffix(".tmp")
    tmp.write_text(json.dumps(by_name))
    tmp.replace(cache)
    return by_name


def measures(sims: list[Sim], rows: dict[str, dict[str, object]]) -> dict[str, tuple[int, int]]:
    """(hits, reads) per measure; "calls" holds (calls, called reads)."""
    v_reads = [s for s in sims if s.v_bases >= 50]
    j_reads = [s for s in sims if s.j_bases >= 30]
    spanning = [s for s in sims if s.junction]
    n_calls = [len(calls(rows.get(s.name), "v_call")) for s in v_reads]
    return {
        "V gene": (sum(gene(s.v) in {gene(c) for c in calls(rows.get(s.name), "v_call")} for s in v_reads),
                   len(v_reads)),
        "V allele": (sum(s.v in calls(rows.get(s.name), "v_call") for s in v_reads), len(v_reads)),
        "calls": (sum(n_calls), sum(1 for c in n_calls if c)),
        "J gene": (sum(gene(s.j) in {gene(c) for c in calls(rows.get(s.name), "j_call")} for s in j_reads),
                   len(j_reads)),
        "junction": (sum(str((rows.get(s.name) or {}).get("junction") or "").upper() == s.junction
                         for s in spanning), len(spanning)),
    }


def cell(m: tuple[int, int], ratio: bool = False) -> str:
    hits, n = m
    if not n:
        return "-"
    return f"{hits / n:.2f}" if ratio else f"{100.0 * hits / n:.1f}"


def print_table(title: str, groups: list[tuple[str, list[Sim]]],
                tools: list[tuple[str, dict[str, dict[str, object]]]]) -> None:
    names = ["V gene", "V allele", "calls", "J gene", "junction"]
    tool_names = " / ".join(t for t, _ in tools)
    print(f"\n### {title}  (each cell: {tool_names})\n")
    print("| reads | n | " + " | ".join(n + (" %" if n != "calls" else "/read") for n in names) + " |")
    print("|---|---:|" + "---:|" * len(names))
    for label, sims in groups:
        if not sims:
            continue
        ms = [measures(sims, rows) for _, rows in tools]
        cells = [" / ".join(cell(m[n], n == "calls") for m in ms) for n in names]
        print(f"| {label} | {len(sims)} | " + " | ".join(cells) + " |")


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--reads", type=int, default=1000, help="reads per kind and locus")
    ap.add_argument("--loci", default="IGH,IGK,IGL,TRB")
    ap.add_argument("--kinds", default="w150,r250,full")
    ap.add_argument("--threads", type=int, default=2, help="IgBLAST threads (obel runs on one)")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--no-igblast", action="store_true", help="obel alone")
    args = ap.parse_args()
    loci = args.loci.split(",")
    kinds = args.kinds.split(",")
    print(f"# per-read accuracy: obel {obel.__version__}"
          + ("" if args.no_igblast else f" beside IgBLAST {igblast.version()}")
          + f", {args.reads:,} reads per kind and locus, seed {args.seed}; "
          f"load average {os.getloadavg()[0]:.2f}, {os.cpu_count()} CPUs")
    everything: list[tuple[str, list[Sim], dict[str, dict[str, object]], dict[str, dict[str, object]]]] = []
    for locus in loci:
        paths = real_germline.human(locus)
        g = Germline.from_files(paths["V"], paths["J"], paths.get("D"))
        for kind in kinds:
            sims = simulate(g, locus, kind, args.reads, args.seed)
            t0 = time.perf_counter()
            ours = {str(r["sequence_id"]): r for r in obel.annotate(
                [(s.name, s.seq) for s in sims], g, options=obel.AnnotateOptions(write_all=True))}
            t_obel = time.perf_counter() - t0
            theirs: dict[str, dict[str, object]] = {}
            if not args.no_igblast:
                theirs = dict(run_igblast(sims, paths, locus, args.threads))
            print(f"# {locus} {kind}: obel {len(sims) / t_obel:,.0f} reads/s (API, 1 thread)",
                  file=sys.stderr)
            everything.append((f"{locus} {kind}", sims, ours, theirs))

    def tools(ours: dict[str, dict[str, object]],
              theirs: dict[str, dict[str, object]]) -> list[tuple[str, dict[str, dict[str, object]]]]:
        return [("obel", ours)] + ([] if args.no_igblast else [("IgBLAST", theirs)])

    for kind in kinds:
        for label, sims, ours, theirs in everything:
            if not label.endswith(kind):
                continue
            groups = [("all", sims)]
            groups += [(f"SHM {lo}-{hi} %" if hi < 100 else f"SHM >= {lo} %",
                        [s for s in sims if lo <= s.shm < hi]) for lo, hi in BINS]
            groups.append(("V indel", [s for s in sims if s.indel]))
            print_table(f"{label.split()[0]}, {KINDS[kind]}", groups, tools(ours, theirs))

    if len(everything) > 1:
        merged_ours: dict[str, dict[str, object]] = {}
        merged_theirs: dict[str, dict[str, object]] = {}
        groups_all: dict[str, list[Sim]] = {}
        for label, sims, ours, theirs in everything:
            merged_ours.update(ours)
            merged_theirs.update(theirs)
            groups_all.setdefault(KINDS[label.split()[1]], []).extend(sims)
        groups = []
        for k, sims in groups_all.items():
            groups.append((k, sims))
            groups.append((f"{k}, SHM >= 14 %", [s for s in sims if s.shm >= 14]))
            groups.append((f"{k}, V indel", [s for s in sims if s.indel]))
        print_table("all loci", groups, tools(merged_ours, merged_theirs))
    print(f"\n# load average after: {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
