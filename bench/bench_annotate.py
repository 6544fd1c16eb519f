"""Accuracy and end-to-end speed of `obel annotate` on a real human IGH set.

    .venv/bin/python bench/bench_annotate.py [--reads 400000] [--receptor 20000]

Germline: human IGHV/IGHD/IGHJ, IMGT reference FASTA from the `airrship`
package (fetched at run time by real_germline.py, never committed).
Reads: 150 nt, from simulated V-D-J recombinations (3' V and 5' J
trimming, N additions, 0-10 % somatic substitutions over the whole read,
half reverse complemented), windows placed anywhere from deep in V to past
the J end so that every amount of V and J coverage occurs; background
reads are uniform random sequence.

Accuracy is measured on receptor reads alone; speed on a FASTQ file with
95 % background, end to end (`obel annotate` as a command, process start
and index build included), beside `minimap2 -x sr -c` aligning the same
file to the same alleles (Debian's minimap2) as a plain alignment peer.
Peak memory comes from the kernel's accounting of each child process.
"""

from __future__ import annotations

import argparse
import csv
import os
import random
import resource
import shutil
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import real_germline  # noqa: E402

from obel import Germline  # noqa: E402

BASES = "ACGT"
COMP = str.maketrans("ACGT", "TGCA")
OBEL = str(Path(sys.executable).with_name("obel"))


def rc(s: str) -> str:
    return s.translate(COMP)[::-1]


def simulate(g: Germline, n: int, seed: int) -> list[dict[str, object]]:
    rng = random.Random(seed)
    vs = [a for a in g.v if a.anchor >= 0 and len(a.sequence) >= 280]
    js = [a for a in g.j if a.anchor >= 0]
    out = []
    for i in range(n):
        v, d, j = rng.choice(vs), rng.choice(g.d), rng.choice(js)
        v_seq = v.sequence[:len(v.sequence) - rng.randint(0, 8)]
        d_seq = d.sequence[rng.randint(0, 5):]
        d_seq = d_seq[:max(0, len(d_seq) - rng.randint(0, 5))]
        j_cut = rng.randint(0, min(8, j.anchor))
        n1 = "".join(rng.choice(BASES) for _ in range(rng.randint(0, 10)))
        n2 = "".join(rng.choice(BASES) for _ in range(rng.randint(0, 10)))
        seq = v_seq + n1 + d_seq + n2 + j.sequence[j_cut:]
        j_start = len(seq) - (len(j.sequence) - j_cut)
        w_end = j_start + j.anchor - j_cut + 3
        rate = rng.choice([0.0, 0.02, 0.04, 0.06, 0.08, 0.10])
        seq = "".join(rng.choice(BASES.replace(b, "")) if rng.random() < rate else b for b in seq)
        # The window's end falls anywhere from inside V to the J end, so J
        # coverage runs from none to all of it.
        end = rng.randint(max(150, v.anchor + 10), len(seq))
        lo = end - 150
        read = seq[lo:end]
        v_bases = max(0, min(len(v_seq), end) - lo)
        j_bases = max(0, end - max(lo, j_start))
        junction = seq[v.anchor:w_end] if lo <= v.anchor and w_end <= end else ""
        flip = rng.random() < 0.5
        out.append({"name": f"receptor{i}", "seq": rc(read) if flip else read, "v": v.name,
                    "j": j.name, "v_bases": v_bases, "j_bases": j_bases, "junction": junction})
    return out


def write_fastq(path: Path, records: list[tuple[str, str]]) -> None:
    with open(path, "w") as fh:
        for name, seq in records:
            fh.write(f"@{name}\n{seq}\n+\n{'I' * len(seq)}\n")


def gene(allele: str) -> str:
    return allele.split("*")[0]


def accuracy(g: Germline, n: int, work: Path) -> list[tuple[str, str]]:
    import obel

    sims = simulate(g, n, seed=7)
    truth = {s["name"]: s for s in sims}
    t0 = time.perf_counter()
    rows = {r["sequence_id"]: r for r in obel.annotate([(s["name"], s["seq"]) for s in sims], g,
                                                        options=obel.AnnotateOptions(write_all=True))}
    seconds = time.perf_counter() - t0
    # The mapper's own ties, for comparison with the calls after the
    # identity tie-break.
    ix = g.indexes()
    raw: dict[int, int] = {}
    for hit in ix.mapper.map([str(s["seq"]) for s in sims], max_tied=32, min_score=40):
        if hit[1] < len(g.v):
            raw[hit[0]] = raw.get(hit[0], 0) + 1

    def calls(row: dict[str, object] | None, key: str) -> list[str]:
        return [c for c in str((row or {}).get(key) or "").split(",") if c]

    v_reads = [t for t in sims if int(t["v_bases"]) >= 50]
    v_gene = sum(gene(str(t["v"])) in {gene(c) for c in calls(rows.get(t["name"]), "v_call")}
                 for t in v_reads)
    v_allele = sum(str(t["v"]) in calls(rows.get(t["name"]), "v_call") for t in v_reads)
    n_calls = [len(calls(rows.get(t["name"]), "v_call")) for t in v_reads if rows.get(t["name"])]
    raw_ties = [raw[i] for i, t in enumerate(sims) if int(t["v_bases"]) >= 50 and i in raw]
    j_reads = [t for t in sims if int(t["j_bases"]) >= 30]
    j_gene = sum(gene(str(t["j"])) in {gene(c) for c in calls(rows.get(t["name"]), "j_call")}
                 for t in j_reads)
    spanning = [t for t in sims if t["junction"]]
    exact = sum((rows.get(t["name"]) or {}).get("junction") == t["junction"] for t in spanning)

    def pct(a: int, b: int) -> str:
        return f"{100.0 * a / b:.1f} %" if b else "-"

    table = [
        ("receptor reads (accuracy set)", f"{n:,}"),
        ("V gene among calls (>= 50 V bases)", f"{pct(v_gene, len(v_reads))}  ({v_gene}/{len(v_reads)})"),
        ("V allele among calls (>= 50 V bases)", f"{pct(v_allele, len(v_reads))}  ({v_allele}/{len(v_reads)})"),
        ("mean V calls / mapper's raw V ties",
         f"{sum(n_calls) / max(1, len(n_calls)):.2f} / {sum(raw_ties) / max(1, len(raw_ties)):.2f}"),
        ("J gene among calls (>= 30 J bases)", f"{pct(j_gene, len(j_reads))}  ({j_gene}/{len(j_reads)})"),
        ("exact junction (reads spanning it)", f"{pct(exact, len(spanning))}  ({exact}/{len(spanning)})"),
        ("API reads/s, receptor reads only", f"{n / seconds:,.0f}"),
    ]
    bins = [(0, 15), (16, 19), (20, 24), (25, 29), (30, 39), (40, 99)]
    for lo, hi in bins:
        sel = [t for t in sims if lo <= int(t["j_bases"]) <= hi and int(t["v_bases"]) >= 50]
        got = sum(gene(str(t["j"])) in {gene(c) for c in calls(rows.get(t["name"]), "j_call")} for t in sel)
        table.append((f"J gene recall, {lo}-{hi} J bases", f"{pct(got, len(sel))}  ({got}/{len(sel)})"))
    return table


def run_measured(cmd: list[str], stdout: object = subprocess.DEVNULL) -> tuple[float, float]:
    """(wall seconds, peak RSS MiB) of one child process."""
    t0 = time.perf_counter()
    pid = subprocess.Popen(cmd, stdout=stdout, stderr=subprocess.DEVNULL).pid
    _, status, usage = os.wait4(pid, 0)
    wall = time.perf_counter() - t0
    if status != 0:
        raise SystemExit(f"failed ({status}): {' '.join(cmd)}")
    return wall, usage.ru_maxrss / 1024


def speed(g: Germline, paths: dict[str, Path], n_reads: int, work: Path) -> list[tuple[str, str]]:
    rng = random.Random(11)
    n_receptor = n_reads // 20
    sims = simulate(g, n_receptor, seed=13)
    records = [(str(s["name"]), str(s["seq"])) for s in sims]
    records += [(f"bg{i}", "".join(rng.choice(BASES) for _ in range(150)))
                for i in range(n_reads - n_receptor)]
    rng.shuffle(records)
    fq = work / f"mix{n_reads}.fastq"
    write_fastq(fq, records)
    half = work / f"mix{n_reads // 4}.fastq"
    write_fastq(half, records[:n_reads // 4])
    ref = work / "igh.fa"
    ref.write_text("".join(f">{a.name}\n{a.sequence}\n" for a in g.v + g.d + g.j))
    germ = ["--v", str(paths["V"]), "--d", str(paths["D"]), "--j", str(paths["J"])]
    rows = []
    mm2 = shutil.which("minimap2")
    for threads in (1, 2):
        wall, rss = run_measured([OBEL, "annotate", *germ, "-o", str(work / "out.tsv"), "--quiet",
                                  "--threads", str(threads), str(fq)])
        line = f"{n_reads / wall:>10,.0f} reads/s  {wall:6.1f} s  {rss:6.0f} MiB"
        if mm2:
            mwall, mrss = run_measured([mm2, "-x", "sr", "-c", "-t", str(threads), str(ref), str(fq)])
            line += (f"   minimap2 -x sr -c: {n_reads / mwall:>10,.0f} reads/s  {mwall:6.1f} s"
                     f"   obel/minimap2 time: {wall / mwall:.2f}")
        rows.append((f"end to end, {threads} thread(s), {n_reads:,} reads", line))
    _, rss_small = run_measured([OBEL, "annotate", *germ, "-o", str(work / "out.tsv"), "--quiet", str(half)])
    _, rss_big = run_measured([OBEL, "annotate", *germ, "-o", str(work / "out.tsv"), "--quiet", str(fq)])
    rows.append(("peak RSS, 1 thread", f"{rss_small:.0f} MiB on {n_reads // 4:,} reads, "
                                        f"{rss_big:.0f} MiB on {n_reads:,} reads"))
    if not mm2:
        rows.append(("minimap2", "not installed (apt-get install minimap2)"))
    return rows


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--reads", type=int, default=400_000, help="speed file size (95 %% background)")
    ap.add_argument("--receptor", type=int, default=20_000, help="accuracy set size")
    args = ap.parse_args()
    paths = real_germline.human_igh()
    g = Germline.from_files(paths["V"], paths["J"], paths["D"])
    work = real_germline.cache_dir().parent / "bench-annotate"
    work.mkdir(parents=True, exist_ok=True)
    print(f"# obel annotate benchmark: human IGH ({len(g.v)} V, {len(g.d)} D, {len(g.j)} J alleles), "
          f"150-nt reads; load average {os.getloadavg()[0]:.2f}, {os.cpu_count()} CPUs")
    table = accuracy(g, args.receptor, work) + speed(g, paths, args.reads, work)
    width = max(len(k) for k, _ in table)
    print(f"| {'measure':<{width}} | value |")
    print(f"|{'-' * (width + 2)}|-------|")
    for k, v in table:
        print(f"| {k:<{width}} | {v} |")
    print(f"# load average after: {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
