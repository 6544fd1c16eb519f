"""The Python API on the demo set: load a germline set, annotate reads.

    .venv/bin/python examples/annotate_api.py
"""

from __future__ import annotations

import collections
from pathlib import Path

import dnaio

import obel

DEMO = Path(__file__).resolve().parent / "demo"


def main() -> None:
    germline = obel.Germline.from_files(
        v=DEMO / "IGHV.fasta", d=DEMO / "IGHD.fasta", j=DEMO / "IGHJ.fasta")
    print(germline)
    with dnaio.open(DEMO / "reads.fastq.gz") as reads:
        rows = list(obel.annotate(reads, germline, threads=2))
    productive = sum(1 for row in rows if row["productive"])
    print(f"{len(rows)} rearrangements, {productive} productive")
    genes = collections.Counter(str(row["v_call"]).split(",")[0].split("*")[0] for row in rows)
    for gene, count in genes.most_common(3):
        print(f"  {gene:12} {count}")


if __name__ == "__main__":
    main()
