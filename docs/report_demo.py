"""The README's report screenshot: a realistic IGH run, end to end.

Simulates heavy-chain reads from the real human IGH germline set that
`bench/real_germline.py` fetches (skewed V usage as in blood repertoires,
trimmed and N-added junctions, somatic mutations at several levels, a few
reads with a frame-shifted junction and some background), runs
`obel annotate --report` on them, and screenshots the page with the same
headless browser step the tests use.

    .venv/bin/python docs/report_demo.py [--reads 20000] [--out build/report-demo]
        [--screenshot docs/report.png]
"""

from __future__ import annotations

import argparse
import random
import subprocess
import sys
from pathlib import Path

_REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(_REPO / "bench"))
sys.path.insert(0, str(_REPO / "tools"))

import real_germline  # noqa: E402

from obel import Germline, _markup  # noqa: E402

BASES = "ACGT"


def mutate(rng: random.Random, seq: str, rate: float) -> str:
    return "".join(rng.choice(BASES.replace(b, "")) if rng.random() < rate else b for b in seq)


def simulate(germline: Germline, n: int, seed: int) -> list[tuple[str, str]]:
    rng = random.Random(seed)
    # Functional V alleles only: a stop codon before the cysteine marks a
    # pseudogene, which a blood repertoire does not express.
    vs = [a for a in germline.v if a.anchor >= 0 and len(a.sequence) > 280
          and "*" not in _markup.translate(a.sequence[:a.anchor], a.anchor % 3)]
    js = [a for a in germline.j if a.anchor >= 0]
    ds = list(germline.d)
    # One allele per gene, genes drawn with a steep (Zipf-like) preference.
    by_gene: dict[str, list] = {}
    for a in vs:
        by_gene.setdefault(a.name.split("*")[0], []).append(a)
    genes = sorted(by_gene)
    rng.shuffle(genes)
    v_weights = [1.0 / (i + 1) ** 1.1 for i in range(len(genes))]
    j_weights = [rng.uniform(0.2, 1.0) for _ in js]
    reads: list[tuple[str, str]] = []
    while len(reads) < n:
        i = len(reads)
        if i % 25 == 24:
            reads.append((f"bg{i}", "".join(rng.choice(BASES) for _ in range(300))))
            continue
        v = rng.choice(by_gene[rng.choices(genes, v_weights)[0]])
        j = rng.choices(js, j_weights)[0]
        d = rng.choice(ds).sequence
        d = d[rng.randint(0, 3):len(d) - rng.randint(0, 3)]
        vseq = v.sequence[:len(v.sequence) - rng.randint(0, 4)]
        jseq = j.sequence[rng.randint(0, 5):]
        n1 = "".join(rng.choice(BASES) for _ in range(rng.randint(0, 10)))
        n2 = "".join(rng.choice(BASES) for _ in range(rng.randint(0, 10)))
        junction = n1 + d + n2
        jtrim = len(j.sequence) - len(jseq)
        # Mostly in frame (C to W/F a whole number of codons): real
        # repertoires are selected for it.
        span = (len(vseq) - v.anchor) + len(junction) + (j.anchor + 3 - jtrim)
        if span % 3 and rng.random() < 0.9:
            junction += "ACG"[: 3 - span % 3]
        rate = rng.choice((0.0, 0.0, 0.01, 0.02, 0.04, 0.07, 0.1))
        vpart, jpart = vseq[-260:], jseq
        cys = len(vpart) - (len(vseq) - v.anchor)
        trp = j.anchor - jtrim
        # Selection keeps the conserved cysteine and tryptophan codons.
        vpart = mutate(rng, vpart[:cys], rate) + vpart[cys:cys + 3] + mutate(rng, vpart[cys + 3:], rate)
        jpart = jpart[:trp + 3] + mutate(rng, jpart[trp + 3:], rate / 2)
        body = vpart + junction + jpart
        # Selection removes most receptors with a stop codon: draw again.
        if "*" in _markup.translate(body, cys % 3) and rng.random() < 0.85:
            continue
        if i % 2:
            body = body.translate(str.maketrans("ACGT", "TGCA"))[::-1]
        reads.append((f"r{i}", body))
    return reads


def _shrink_png(path: Path) -> None:
    """A 64-colour palette: the page is flat colours, and the README's copy
    should stay small in the repository."""
    from PIL import Image

    with Image.open(path) as im:
        small = im.convert("RGB").quantize(colors=64, method=Image.Quantize.MEDIANCUT)
    small.save(path, optimize=True)


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--reads", type=int, default=20000)
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--out", default=str(_REPO / "build" / "report-demo"))
    ap.add_argument("--screenshot", default=None, metavar="PNG")
    args = ap.parse_args()
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    paths = real_germline.human_igh()
    germline = Germline.from_files(paths["V"], paths["J"], paths["D"])
    fasta = out / "reads.fasta"
    with open(fasta, "w") as fh:
        for name, seq in simulate(germline, args.reads, args.seed):
            fh.write(f">{name}\n{seq}\n")
    table, page = out / "demo.airr.tsv", out / "report.html"
    subprocess.run([sys.executable, "-m", "obel", "annotate", str(fasta),
                    "--v", str(paths["V"]), "--d", str(paths["D"]), "--j", str(paths["J"]),
                    "-o", str(table), "--report", str(page),
                    "--quiet"], check=True)
    if args.screenshot:
        import page_check

        result = page_check.load_page(page, screenshot=Path(args.screenshot), width=1200)
        if result.console_errors:
            print("console errors:", *result.console_errors, sep="\n  ", file=sys.stderr)
            return 1
        _shrink_png(Path(args.screenshot))
        print(f"screenshot: {args.screenshot} ({Path(args.screenshot).stat().st_size // 1024} KiB)",
              file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
