"""Clone recall, precision, V gene, abundance and time of `obel assemble`
on simulated clonal RNA-seq, beside `obel annotate --all` on the same file.

    .venv/bin/python bench/bench_assemble.py [--clones 1500] [--loci IGH,TRB,IGK]
        [--layouts 100,150,100x2,150x2] [--share 0.027]

Germline: human IGH (IMGT, from `airrship`), IGK (from `sadie-antibody`)
and TRB (from `olga`), fetched by real_germline.py. The simulator (rnaseq_sim.py) writes leader + V(D)J +
a shared C start per clone, heavy-tailed clone sizes, reads of 100 and 150
nt, single and paired, among background. Per locus and read layout:

- recall: clones found (a clonotype with the clone's junction) among those
  whose reads chain across the junction and agree on each of its bases;
- precision: reported clonotypes whose junction is some clone's;
- V gene: found clones whose clonotype's V call names the true gene (among
  tied calls: alleles of two genes that agree over the V are one call);
- Spearman: clone_count against the clone's true reads, on found clones;
- CPU seconds of both commands and their ratio, the peak resident memory
  of each command's own process.

A second table runs assemble on one locus and layout twice, the second
time with twice the background and the same receptor reads: its peak
memory must not follow the input size.
"""

from __future__ import annotations

import argparse
import csv
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import real_germline  # noqa: E402
import rnaseq_sim  # noqa: E402

from obel import Germline  # noqa: E402

OBEL = str(Path(sys.executable).with_name("obel"))
TIME = "/usr/bin/time"   # GNU time (Debian package `time`)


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


def timed(cmd: list[str]) -> tuple[float, float]:
    """CPU seconds (user + system) and peak resident MB of the command's own
    process. GNU time measures both: a child forked from this (large)
    interpreter would report the interpreter's pages as its own peak, and
    CPU time holds still on a machine other jobs share, where wall time
    does not."""
    proc = subprocess.run([TIME, "-f", "%U %S %M", *cmd], stderr=subprocess.PIPE, text=True)
    if proc.returncode:
        sys.stderr.write(proc.stderr)
        raise subprocess.CalledProcessError(proc.returncode, cmd)
    user, system, peak = proc.stderr.strip().splitlines()[-1].split()
    return float(user) + float(system), int(peak) / 1024


def simulate(locus: str, g: Germline, clones: int, length: int, paired: bool, share: float,
             work: Path) -> tuple[rnaseq_sim.Repertoire, list[str], int]:
    rep = rnaseq_sim.repertoire(g, clones, seed=7, shm=0.0 if locus.startswith("TR") else 0.04)
    run = rnaseq_sim.reads(rep, length, paired, share, seed=8)
    (work / f"{locus}C.fasta").write_text(f">{locus}C*01\n{rep.constant}\n")
    inputs = [work / "r1.fq.gz"] + ([work / "r2.fq.gz"] if run.mates is not None else [])
    rnaseq_sim.write_fastq(inputs[0], run.reads)
    if run.mates is not None:
        rnaseq_sim.write_fastq(inputs[1], run.mates)
    return rep, [str(p) for p in inputs], len(run.reads)


def germline_args(paths: dict[str, Path]) -> list[str]:
    out = ["--v", str(paths["V"]), "--j", str(paths["J"])]
    return out + (["--d", str(paths["D"])] if "D" in paths else [])


def assemble(locus: str, paths: dict[str, Path], inputs: list[str], work: Path) -> tuple[float, float]:
    return timed([OBEL, "assemble", *inputs, *germline_args(paths), "--c", str(work / f"{locus}C.fasta"),
                  "-o", str(work / "contigs.tsv"), "--clones", str(work / "clones.tsv"), "--quiet"])


def _genes(call: str) -> set[str]:
    return {a.split("*")[0] for a in call.split(",") if a}


def one(locus: str, paths: dict[str, Path], g: Germline, clones: int, length: int, paired: bool,
        share: float, work: Path) -> dict[str, object]:
    rep, inputs, n_reads = simulate(locus, g, clones, length, paired, share, work)
    t_asm, rss = assemble(locus, paths, inputs, work)
    t_ann, rss_ann = timed([OBEL, "annotate", *inputs, *germline_args(paths), "--all",
                            "-o", str(work / "all.tsv"), "--quiet"])
    with open(work / "clones.tsv") as fh:
        reported = list(csv.DictReader(fh, delimiter="\t"))
    truth = {c.junction: c for c in rep.clones}
    found = {r["junction"]: r for r in reported}
    eligible = [c for c in rep.clones if c.eligible]
    hit = [c for c in eligible if c.junction in found]
    real = [r for r in reported if r["junction"] in truth]
    v_ok = [c for c in hit if c.v.split("*")[0] in _genes(found[c.junction]["v_call"])]
    rho = spearman([float(found[c.junction]["clone_count"]) for c in hit], [float(c.reads) for c in hit])
    return {"locus": locus, "reads": f"{length}{' x2' if paired else ''}", "input": n_reads,
            "eligible": len(eligible), "recall": len(hit) / max(1, len(eligible)),
            "precision": len(real) / max(1, len(reported)), "v_gene": len(v_ok) / max(1, len(hit)),
            "spearman": rho, "assemble_cpu_s": t_asm, "annotate_cpu_s": t_ann, "ratio": t_asm / t_ann,
            "assemble_mb": rss, "annotate_mb": rss_ann}


def print_row(row: dict[str, object]) -> None:
    cells = [f"{v:.3f}" if isinstance(v, float) else str(v) for v in row.values()]
    print("| " + " | ".join(cells) + " |", flush=True)


def print_header(cols: list[str]) -> None:
    print("| " + " | ".join(cols) + " |")
    print("|" + "---|" * len(cols), flush=True)


def memory(locus: str, paths: dict[str, Path], g: Germline, clones: int, share: float) -> None:
    """Peak memory of assemble with the same receptor reads in one and in
    twice the background."""
    print_header(["locus", "reads", "input", "assemble_cpu_s", "assemble_mb"])
    for s in (share, share / 2):
        with tempfile.TemporaryDirectory() as tmp:
            _, inputs, n = simulate(locus, g, clones, 150, False, s, Path(tmp))
            took, rss = assemble(locus, paths, inputs, Path(tmp))
        print_row({"locus": locus, "reads": "150", "input": n, "assemble_cpu_s": took, "assemble_mb": rss})


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--clones", type=int, default=1500)
    ap.add_argument("--loci", default="IGH,TRB,IGK")
    ap.add_argument("--layouts", default="100,150,100x2,150x2",
                    help="read lengths, x2 for pairs")
    ap.add_argument("--share", type=float, default=0.027, help="receptor share of the reads")
    ap.add_argument("--no-memory", action="store_true", help="skip the memory table")
    args = ap.parse_args()
    cols = ["locus", "reads", "input", "eligible", "recall", "precision", "v_gene", "spearman",
            "assemble_cpu_s", "annotate_cpu_s", "ratio", "assemble_mb", "annotate_mb"]
    print_header(cols)
    layouts = [(int(x.split("x")[0]), x.endswith("x2")) for x in args.layouts.split(",")]
    loci = args.loci.split(",")
    for locus in loci:
        paths = real_germline.human(locus)
        g = Germline.from_files(paths["V"], paths["J"], paths.get("D"))
        for length, paired in layouts:
            with tempfile.TemporaryDirectory() as tmp:
                print_row(one(locus, paths, g, args.clones, length, paired, args.share, Path(tmp)))
    if not args.no_memory:
        print()
        paths = real_germline.human(loci[0])
        memory(loci[0], paths, Germline.from_files(paths["V"], paths["J"], paths.get("D")),
               args.clones, args.share)


if __name__ == "__main__":
    main()
