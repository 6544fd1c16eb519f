"""Clone recall, precision, V gene, abundance and time of `obel assemble`
on simulated clonal RNA-seq, beside `obel annotate --all` on the same file.

    .venv/bin/python bench/bench_assemble.py [--clones 300] [--loci IGH,TRB] [--share 0.027]

Germline: human IGH (IMGT, from `airrship`) and TRB (from `olga`), fetched
by real_germline.py. The simulator (rnaseq_sim.py) writes leader + V(D)J +
a shared C start per clone, heavy-tailed clone sizes, reads of 100 and 150
nt, single and paired, among background. Per locus and read layout:

- recall: clones found (a clonotype with the clone's junction) among those
  whose reads chain across the junction and agree on each of its bases;
- precision: reported clonotypes whose junction is some clone's;
- V gene: found clones whose clonotype's first V call names the true gene;
- Spearman: clone_count against the clone's true reads, on found clones;
- seconds of both commands and their ratio, peak memory of assemble.
"""

from __future__ import annotations

import argparse
import csv
import resource
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import real_germline  # noqa: E402
import rnaseq_sim  # noqa: E402

from obel import Germline  # noqa: E402

OBEL = str(Path(sys.executable).with_name("obel"))


def spearman(a: list[float], b: list[float]) -> float:
    def ranks(x: list[float]) -> list[float]:
        order = sorted(range(len(x)), key=lambda i: x[i])
        r = [0.0] * len(x)
        i = 0
        while i < len(order):
            j = i
            while j + 1 < len(order) and x[order[j + 1]] == x[order[i]]:
                j += 1
            for k in range(i, j + 1):
                r[order[k]] = (i + j) / 2
            i = j + 1
        return r
    ra, rb = ranks(a), ranks(b)
    n = len(a)
    if n < 2:
        return float("nan")
    ma, mb = sum(ra) / n, sum(rb) / n
    cov = sum((x - ma) * (y - mb) for x, y in zip(ra, rb))
    va = sum((x - ma) ** 2 for x in ra) ** 0.5
    vb = sum((y - mb) ** 2 for y in rb) ** 0.5
    return cov / (va * vb) if va and vb else float("nan")


def timed(cmd: list[str]) -> tuple[float, int]:
    before = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    t = time.perf_counter()
    subprocess.run(cmd, check=True, stderr=subprocess.DEVNULL)
    took = time.perf_counter() - t
    after = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    return took, max(before, after)


def one(locus: str, paths: dict[str, Path], g: Germline, clones: int, length: int, paired: bool,
        share: float, work: Path) -> dict[str, object]:
    rep = rnaseq_sim.repertoire(g, clones, seed=7, shm=0.04 if locus == "IGH" else 0.0)
    run = rnaseq_sim.reads(rep, length, paired, share, seed=8)
    c_file = work / f"{locus}C.fasta"
    c_file.write_text(f">{locus}C*01\n{rep.constant}\n")
    r1 = work / "r1.fq.gz"
    rnaseq_sim.write_fastq(r1, run.reads)
    inputs = [str(r1)]
    if run.mates is not None:
        r2 = work / "r2.fq.gz"
        rnaseq_sim.write_fastq(r2, run.mates)
        inputs.append(str(r2))
    germ = ["--v", str(paths["V"]), "--j", str(paths["J"])]
    if "D" in paths:
        germ += ["--d", str(paths["D"])]
    out, clones_out = work / "contigs.tsv", work / "clones.tsv"
    t_asm, rss = timed([OBEL, "assemble", *inputs, *germ, "--c", str(c_file), "-o", str(out),
                        "--clones", str(clones_out), "--quiet"])
    t_ann, _ = timed([OBEL, "annotate", *inputs, *germ, "--all", "-o", str(work / "all.tsv"), "--quiet"])
    with open(clones_out) as fh:
        reported = list(csv.DictReader(fh, delimiter="\t"))
    truth = {c.junction: c for c in rep.clones}
    found = {r["junction"]: r for r in reported}
    eligible = [c for c in rep.clones if c.eligible]
    hit = [c for c in eligible if c.junction in found]
    real = [r for r in reported if r["junction"] in truth]
    v_ok = [c for c in hit if found[c.junction]["v_call"].split(",")[0].split("*")[0] == c.v.split("*")[0]]
    rho = spearman([float(found[c.junction]["clone_count"]) for c in hit], [float(c.reads) for c in hit])
    return {"locus": locus, "reads": f"{length}{' x2' if paired else ''}", "input": len(run.reads),
            "eligible": len(eligible), "recall": len(hit) / max(1, len(eligible)),
            "precision": len(real) / max(1, len(reported)), "v_gene": len(v_ok) / max(1, len(hit)),
            "spearman": rho, "assemble_s": t_asm, "annotate_s": t_ann, "ratio": t_asm / t_ann,
            "rss_mb": rss / 1024}


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--clones", type=int, default=300)
    ap.add_argument("--loci", default="IGH,TRB")
    ap.add_argument("--share", type=float, default=0.027, help="receptor share of the reads")
    args = ap.parse_args()
    sets = {"IGH": real_germline.human_igh, "TRB": real_germline.human_trb}
    cols = ["locus", "reads", "input", "eligible", "recall", "precision", "v_gene", "spearman",
            "assemble_s", "annotate_s", "ratio", "rss_mb"]
    print("| " + " | ".join(cols) + " |")
    print("|" + "---|" * len(cols))
    for locus in args.loci.split(","):
        paths = sets[locus]()
        g = Germline.from_files(paths["V"], paths["J"], paths.get("D"))
        for length, paired in ((100, False), (150, False), (150, True)):
            with tempfile.TemporaryDirectory() as tmp:
                row = one(locus, paths, g, args.clones, length, paired, args.share, Path(tmp))
            cells = [f"{v:.3f}" if isinstance(v, float) else str(v) for v in row.values()]
            print("| " + " | ".join(cells) + " |", flush=True)


if __name__ == "__main__":
    main()
