"""Do obel's tables go through the field's downstream tools as they are?

    .venv/bin/python bench/bench_airr.py [--reads 2000] [--shm 0.08] [--seed 1] [--threads 2]

Reads: full-length human IGH V(D)J rearrangements simulated from the real
IMGT-gapped germline set (real_germline.py), with a per-read SHM rate drawn
around --shm (uniform over 0.5x-1.5x of it), half reverse-complemented,
among a tenth as many random background reads and as many short receptor
fragments (so that `--all` writes rows without calls).
obel annotates them against the gapped set, IgBLAST (igblast.py, the same
FASTA) beside it.

Printed:
1. the `airr` library's two readers on obel's tables (default and `--all`)
   and on IgBLAST's;
2. Change-O `CreateGermlines.py -g full` with the IMGT-gapped set: rows
   with a V and a J call passed, and the median mismatch between the rebuilt germline and
   `sequence_alignment` over the V, beside the reads' true V mutation rate;
3. CDR1, CDR2 and CDR3 (nucleotides) equal to IgBLAST's on the reads both
   annotate (V and J called by both).
"""

from __future__ import annotations

import argparse
import csv
import hashlib
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import igblast  # noqa: E402
import real_germline  # noqa: E402

import obel  # noqa: E402
from obel import Germline  # noqa: E402
from obel._markup import reverse_complement  # noqa: E402

BASES = "ACGT"


def simulate(germline: Germline, n: int, shm: float, seed: int) -> tuple[list[tuple[str, str]], dict[str, float]]:
    """Full-length rearrangements and each read's true V mutation rate."""
    rng = random.Random(seed)
    vs = [a for a in germline.v if a.anchor >= 0 and a.gapped]
    js = [a for a in germline.j if a.anchor >= 0]
    reads, rates = [], {}
    for i in range(n):
        v, d, j = rng.choice(vs), rng.choice(germline.d), rng.choice(js)
        v_seq = v.sequence[:len(v.sequence) - rng.randint(0, 6)]
        d_seq = d.sequence[rng.randint(0, 4):len(d.sequence) - rng.randint(0, 4)]
        j_seq = j.sequence[rng.randint(0, 6):]
        n1 = "".join(rng.choice(BASES) for _ in range(rng.randint(0, 10)))
        n2 = "".join(rng.choice(BASES) for _ in range(rng.randint(0, 10)))
        rate = shm * rng.uniform(0.5, 1.5)
        mutated = [rng.choice(BASES.replace(b, "")) if b in BASES and rng.random() < rate else b for b in v_seq]
        rates[f"r{i}"] = sum(a != b for a, b in zip(mutated, v_seq)) / len(v_seq)
        seq = "".join(mutated) + n1 + d_seq + n2 + j_seq
        reads.append((f"r{i}", reverse_complement(seq) if i % 2 else seq))
    # Background a tenth as many, and a few short fragments of receptors:
    # the `--all` table then holds rows without a V, a J or either.
    for i in range(n // 10):
        reads.append((f"bg{i}", "".join(rng.choice(BASES) for _ in range(300))))
        name, seq = reads[i]
        reads.append((f"frag{i}", seq[:rng.randint(20, 120)]))
    rng.shuffle(reads)
    return reads, rates


def read_tsv(path: Path) -> list[dict[str, str]]:
    with path.open(newline="") as fh:
        return list(csv.DictReader(fh, delimiter="\t"))


def readers(path: Path) -> str:
    import airr

    n = sum(1 for _ in airr.read_rearrangement(str(path)))
    frame = airr.load_rearrangement(str(path))
    return f"{n} rows / {'fails' if frame is None else f'{len(frame)} rows'}"


def create_germlines(table: Path, refs: list[Path], work: Path) -> tuple[int, int, list[float]]:
    """(rows in, rows passed, mismatch fraction over V per passed row)."""
    exe = shutil.which("CreateGermlines.py", path=os.path.dirname(sys.executable))
    if exe is None:
        raise SystemExit("CreateGermlines.py not found: pip install changeo")
    subprocess.run([sys.executable, exe, "-d", str(table), "-g", "full", "-r", *map(str, refs),
                    "--outname", table.stem, "--outdir", str(work)], check=True, capture_output=True)
    # A germline needs calls: rows without a V and a J (`--all`) are not counted.
    rows_in = sum(1 for r in read_tsv(table) if r["v_call"] and r["j_call"])
    passed = [r for r in read_tsv(work / f"{table.stem}_germ-pass.tsv") if r["v_call"] and r["j_call"]]
    mismatch = []
    for row in passed:
        seq, germ = row["sequence_alignment"], row["germline_alignment"]
        v_end = int(row["v_germline_end"] or 0) if row["v_germline_start"] == "1" else \
            int(row["v_alignment_end"] or 0)
        pairs = [(a, b) for a, b in zip(seq[:v_end], germ[:v_end]) if a in BASES and b in BASES]
        if pairs:
            mismatch.append(sum(a != b for a, b in pairs) / len(pairs))
    return rows_in, len(passed), mismatch


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--reads", type=int, default=2000)
    ap.add_argument("--shm", type=float, default=0.08)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--threads", type=int, default=2)
    args = ap.parse_args()

    paths = real_germline.human_igh()
    germline = Germline.from_files(paths["V"], paths["J"], paths["D"])
    reads, rates = simulate(germline, args.reads, args.shm, args.seed)
    work = Path(tempfile.mkdtemp(prefix="bench-airr-"))
    print(f"obel {obel.__version__}", file=sys.stderr)
    fasta = work / "reads.fasta"
    fasta.write_text("".join(f">{n}\n{s}\n" for n, s in reads))

    tables = {}
    for name, extra in (("obel", False), ("obel --all", True)):
        out = work / f"obel{'_all' if extra else ''}.tsv"
        t0 = time.perf_counter()
        obel.annotate_file(fasta, germline, out, options=obel.AnnotateOptions(write_all=extra))
        tables[name] = (out, time.perf_counter() - t0)
    # IgBLAST's table is kept by the reads it was made from: obel's side
    # can be rerun alone.
    key = hashlib.sha256(fasta.read_bytes() + b"".join(p.read_bytes() for p in paths.values())).hexdigest()[:16]
    ig_path = real_germline.cache_dir() / f"bench-airr-igblast-{key}.tsv"
    ig_seconds = float("nan")
    if not ig_path.exists():
        t0 = time.perf_counter()
        found = igblast.run(reads, paths, "IGH", threads=args.threads)
        ig_seconds = time.perf_counter() - t0
        tmp = ig_path.with_suffix(".tmp")
        with tmp.open("w", newline="") as fh:
            w = csv.DictWriter(fh, fieldnames=list(found[0]), delimiter="\t", lineterminator="\n")
            w.writeheader()
            w.writerows(found)
        tmp.replace(ig_path)
    ig_rows = read_tsv(ig_path)
    tables["IgBLAST"] = (ig_path, ig_seconds)

    refs = [paths["V"], paths["D"], paths["J"]]
    print(f"{args.reads} full-length human IGH reads (and {len(reads) - args.reads} background reads and "
          f"fragments), V SHM median "
          f"{100 * statistics.median(rates.values()):.1f} %, half reverse-complemented; "
          f"IgBLAST {igblast.version()}\n")
    print("| table | seconds | airr.read_rearrangement / load_rearrangement | CreateGermlines -g full passed "
          "(rows with V and J) | median V mismatch, rebuilt germline vs sequence_alignment |")
    print("|---|---|---|---|---|")
    for name, (path, seconds) in tables.items():
        rows_in, passed, mismatch = create_germlines(path, refs, work)
        mm = f"{100 * statistics.median(mismatch):.1f} %" if mismatch else "-"
        took = "cached" if seconds != seconds else f"{seconds:.1f}"
        print(f"| {name} | {took} | {readers(path)} | {passed}/{rows_in} "
              f"({100 * passed / max(rows_in, 1):.1f} %) | {mm} |")
    print(f"\ntrue V mutation rate of the reads: median {100 * statistics.median(rates.values()):.1f} %\n")

    ours = {r["sequence_id"]: r for r in read_tsv(tables["obel"][0])}
    theirs = {r["sequence_id"]: r for r in ig_rows}
    both = [n for n, r in ours.items() if r["v_call"] and r["j_call"]
            and theirs.get(n, {}).get("v_call") and theirs[n].get("j_call")]
    print(f"| region | equal to IgBLAST's on the {len(both)} reads both annotate | of which empty in both |")
    print("|---|---|---|")
    for region in ("cdr1", "cdr2", "cdr3"):
        same = [n for n in both if ours[n][region] == theirs[n].get(region, "")]
        empty = sum(1 for n in same if not ours[n][region])
        print(f"| {region.upper()} | {100 * len(same) / max(len(both), 1):.1f} % ({len(same)}) | {empty} |")
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
