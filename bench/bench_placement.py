"""D placement, the J rescue and the spaced seeds: calls per CPU second, another build beside this one.

    .venv/bin/python bench/bench_placement.py --other DIR [--calls 3000] [--repeat 3] [--reads 2000]
    .venv/bin/python bench/bench_placement.py --base 2122d9a [--seed-reads 50000] [--repeat 5]

Human IGH (real_germline.py: 44 D, 13 J alleles). The stretches are what
annotation hands the placement: for D, a trimmed D allele between random
N additions (0-10 bases each side), 5 % of its bases mutated; for the J
rescue, the start of a trimmed J mutated at one base in five (the reads
the seeded diagonals miss), cut where the read might end, after up to 10
bases of junction. Each build runs in its own process, the two alternating
run by run; figures are calls per CPU second (`time.process_time`, best
of --repeat runs).

- `place_best(stretch, alleles)`: the module function, the allele list
  converted on every call (how annotation called it before PlaceIndex).
- `PlaceIndex.place_best(stretch)`: the alleles prepared once (this build).
- `PlaceIndex.place_many(stretches)`: one call for the whole list.

The spaced seeds (`SeedIndex` of the human IGH V and J alleles, the
annotation's mask), reads per CPU second:

- `mask random`: `SeedIndex.mask` of --seed-reads 150-nt random reads,
  what the bulk file's background sends to it (the reads the 16-mer
  prefilter drops); almost none pass.
- `mask receptor`: the same of 150-nt receptor windows (bench_accuracy's
  `w150` set), mutated at one base in seven; nearly all pass.
- `diagonals`: `SeedIndex.diagonals(read, 2)` of those windows, the hard
  reads' seed diagonals.
- `seed_hits`: the compiled first pass's `seed_hits` of those windows (the
  seed diagonals, each scored along its diagonal).
- `diagonal_segments`: one call per full-length read (bench_accuracy's
  `full` set, mutated as above) with its 64 best-seeded diagonals.

`--base REV` builds that commit once (bench/base_build.py) and compares
with it, as `--other` does with a directory.

`--other DIR` names a directory holding another build's `obel` package
(for instance `pip install --no-deps --target DIR` of an older commit).
With it, `--reads N` also runs bench_search_cpu.py's end-to-end sets for
both builds (reads per CPU second) and writes each build's `obel annotate`
table (default and --all) of N full-length and N 150-nt reads, each set
with N random background reads: the tables must be the same bytes.
"""

from __future__ import annotations

import argparse
import hashlib
import json
import os
import random
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Any

HERE = Path(__file__).resolve().parent
BASES = "ACGT"


def _mutate(rng: random.Random, s: str, rate: float) -> str:
    return "".join(rng.choice(BASES.replace(c, "")) if c in BASES and rng.random() < rate else c for c in s)


def stretches(d: list[str], j: list[str], n: int) -> dict[str, list[str]]:
    rng = random.Random(5)

    def noise(most: int) -> str:
        return "".join(rng.choice(BASES) for _ in range(rng.randint(0, most)))

    d_set, j_set = [], []
    for _ in range(n):
        a = rng.choice(d)
        a = a[rng.randint(0, 5):]
        a = a[:max(0, len(a) - rng.randint(0, 5))]
        d_set.append(noise(10) + _mutate(rng, a, 0.05) + noise(10))
        b = rng.choice(j)
        b = _mutate(rng, b[rng.randint(0, 8):], 0.2)
        j_set.append((noise(10) + b)[:rng.randint(15, 70)])
    return {"D": d_set, "J": j_set}


def _rate(fn: Any, items: list[str], repeat: int) -> float:
    best = float("inf")
    for _ in range(repeat):
        t0 = time.process_time()
        fn(items)
        best = min(best, time.process_time() - t0)
    return len(items) / max(best, 1e-9)


def worker(calls: int, repeat: int, seed_reads: int) -> None:
    sys.path.insert(0, str(HERE))
    import real_germline

    import obel
    from obel import _placement

    paths = real_germline.human("IGH")
    g = obel.Germline.from_files(paths["V"], paths["J"], paths.get("D"))
    sets = {"D": [a.sequence for a in g.d], "J": [a.sequence for a in g.j]}
    data = stretches(sets["D"], sets["J"], calls)
    options = obel.AnnotateOptions()
    out: dict[str, float] = {}
    for kind, alleles in sets.items():
        items = data[kind]
        min_score = options.min_d_score if kind == "D" else options.min_j_rescue_score
        out[f"{kind} place_best"] = _rate(
            lambda xs, a=alleles: [_placement.place_best(s, a, min_score) for s in xs], items, repeat)
        placer_cls = getattr(_placement, "PlaceIndex", None)
        if placer_cls is not None:
            placer = placer_cls(alleles)
            out[f"{kind} PlaceIndex.place_best"] = _rate(
                lambda xs, p=placer: [p.place_best(s, min_score) for s in xs], items, repeat)
            out[f"{kind} PlaceIndex.place_many"] = _rate(
                lambda xs, p=placer: p.place_many(xs, min_score), items, repeat)
    out.update(seed_rates(g, seed_reads, repeat))
    print(json.dumps(out))


def seed_sets(g: Any, n: int) -> dict[str, list[str]]:
    sys.path.insert(0, str(HERE))
    import bench_accuracy

    rng = random.Random(24)
    random_reads = ["".join(rng.choices(BASES, k=150)) for _ in range(n)]
    windows = [_mutate(rng, s.seq, 1 / 7) for s in bench_accuracy.simulate(g, "IGH", "w150", max(1, n // 10), 23)]
    full = [_mutate(rng, s.seq, 1 / 7) for s in bench_accuracy.simulate(g, "IGH", "full", max(1, n // 20), 21)]
    return {"random": random_reads, "windows": windows, "full": full}


def seed_rates(g: Any, n: int, repeat: int) -> dict[str, float]:
    import obel
    from obel import _placement
    from obel.annotate import HARD_V_CANDIDATES, _compiled_first_pass

    options = obel.AnnotateOptions()
    min_seeds = options.index.rescue_min_hits
    alleles = [a.sequence for a in g.v] + [a.sequence for a in g.j]
    ix = _placement.SeedIndex(alleles, options.index.seed_mask)
    data = seed_sets(g, n)
    out = {
        "seeds: mask random": _rate(lambda xs: ix.mask(xs, min_seeds), data["random"], repeat),
        "seeds: mask receptor": _rate(lambda xs: ix.mask(xs, min_seeds), data["windows"], repeat),
        "seeds: diagonals": _rate(lambda xs: [ix.diagonals(r, min_seeds) for r in xs], data["windows"], repeat),
    }
    first_pass = _compiled_first_pass(g, options)
    out["seeds: seed_hits"] = _rate(lambda xs: first_pass.seed_hits(xs, min_seeds, HARD_V_CANDIDATES),
                                    data["windows"], repeat)
    calls = []
    for read in data["full"]:
        on = [(a, d) for a, strand, d, _ in ix.diagonals(read, min_seeds) if strand == 0][:HARD_V_CANDIDATES]
        calls.append((read, [alleles[a] for a, _ in on], [d for _, d in on]))
    out["seeds: diagonal_segments"] = _rate(
        lambda xs: [_placement.diagonal_segments(r, a, d) for r, a, d in xs], calls, repeat)
    # What each call returned, for the builds to be compared value for value.
    results = [ix.mask(data["random"], min_seeds), ix.mask(data["windows"], min_seeds),
               [ix.diagonals(r, k) for r in data["windows"] + data["random"][:2000] for k in (1, 2, 3)],
               first_pass.seed_hits(data["windows"], min_seeds, HARD_V_CANDIDATES),
               [_placement.diagonal_segments(r, a, d) for r, a, d in calls]]
    digest = hashlib.sha256(repr(results).encode()).hexdigest()[:16]
    return {**out, "digest": digest}


def table(out_dir: str, reads: int) -> None:
    sys.path.insert(0, str(HERE))
    import bench_accuracy
    import real_germline

    import obel

    paths = real_germline.human("IGH")
    g = obel.Germline.from_files(paths["V"], paths["J"], paths.get("D"))
    digests = {}
    rng = random.Random(7)
    background = [(str(i), "".join(rng.choice(BASES) for _ in range(150))) for i in range(reads)]
    for kind, seed in (("full", 11), ("w150", 13)):
        fasta = Path(out_dir) / f"{kind}.fasta"
        recs = [(s.name, s.seq) for s in bench_accuracy.simulate(g, "IGH", kind, reads, seed)] + background
        fasta.write_text("".join(f">{name}\n{seq}\n" for name, seq in recs))
        for label, options in (("", obel.AnnotateOptions()), (" --all", obel.AnnotateOptions(write_all=True))):
            tsv = Path(out_dir) / f"{kind}.tsv"
            obel.annotate_file(fasta, g, tsv, options)
            data = tsv.read_bytes()
            digests[kind + label] = f"{hashlib.sha256(data).hexdigest()} {len(data)}"
    print(json.dumps(digests))


def _sub(path: str, *args: str) -> Any:
    env = dict(os.environ)
    if path:
        env["PYTHONPATH"] = path
    res = subprocess.run([sys.executable, __file__, *args], env=env, capture_output=True, text=True, check=True)
    return json.loads(res.stdout.strip().splitlines()[-1])


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--calls", type=int, default=3000, help="stretches of each kind")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--reads", type=int, default=0,
                    help="with --other: reads per end-to-end set (0: placement calls only)")
    ap.add_argument("--other", default="", help="directory holding another build's obel package")
    ap.add_argument("--base", default="", help="a commit to build once and compare with (instead of --other)")
    ap.add_argument("--seed-reads", type=int, default=50000, help="random reads for the seed figures")
    ap.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--table", default="", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.worker:
        worker(args.calls, args.repeat, args.seed_reads)
        return
    if args.table:
        table(args.table, args.reads)
        return
    if args.base:
        sys.path.insert(0, str(HERE))
        from base_build import base_build

        sha, base_dir = base_build(args.base)
        args.other = str(base_dir)
    other = f"base {sha}" if args.base else "other"
    builds = ([(other, args.other)] if args.other else []) + [("this", "")]
    best: dict[str, dict[str, float]] = {name: {} for name, _ in builds}
    digests: dict[str, set[str]] = {name: set() for name, _ in builds}
    for _ in range(args.repeat):
        for name, path in builds:
            found = _sub(path, "--worker", "--calls", str(args.calls), "--repeat", "1",
                         "--seed-reads", str(args.seed_reads))
            digests[name].add(found.pop("digest"))
            for key, rate in found.items():
                best[name][key] = max(best[name].get(key, 0.0), rate)
    print(f"# placement calls (seeds: reads) per CPU second, human IGH, {args.calls} stretches of each kind, "
          f"{args.seed_reads} random reads, best of {args.repeat}; load average {os.getloadavg()[0]:.2f}, "
          f"{os.cpu_count()} CPUs\n")
    print("| call | " + " | ".join(f"{name} build" for name, _ in builds) + " |")
    print("|---|" + "---:|" * len(builds))
    keys = list(dict.fromkeys(k for name, _ in builds for k in best[name]))
    for key in keys:
        print(f"| {key} | " + " | ".join(f"{best[name][key]:,.0f}" if key in best[name] else "-"
                                         for name, _ in builds) + " |")
    if args.other:
        same = len(digests[other] | digests["this"]) == 1
        print(f"\nseed results (masks, diagonals, seed_hits, diagonal_segments) of both builds: "
              f"{'the same values' if same else 'DIFFERENT'}")
    if args.other and args.reads:
        print(flush=True)
        subprocess.run([sys.executable, str(HERE / "bench_search_cpu.py"), "--reads", str(args.reads),
                        "--repeat", str(args.repeat), "--other", args.other], check=True)
        with tempfile.TemporaryDirectory() as a, tempfile.TemporaryDirectory() as b:
            ours = _sub("", "--table", a, "--reads", str(args.reads))
            theirs = _sub(args.other, "--table", b, "--reads", str(args.reads))
        print()
        for kind in ours:
            verdict = "same bytes" if ours[kind] == theirs[kind] else "DIFFERENT"
            print(f"obel annotate table, {kind} set ({args.reads} reads and as many background reads): "
                  f"{verdict} ({int(ours[kind].split()[1]):,} bytes)")


if __name__ == "__main__":
    main()
