"""`obel report` on large tables: rows/s and peak memory against row count.

Generates obel-style AIRR tables (all of obel's columns, 250-nt reads and
alignments, realistic call, junction and identity values drawn from a pool)
of each size, then, each in a fresh process so that peak RSS is its own:

- `scan_table`: the report's single streaming pass (counters only);
- `write_report`: the whole command (scan, plots, page);
- peers on the same file, as ratios: the `airr` library's own reader
  iterating the rows (on the first 200,000 rows: it is slow), and pandas
  `read_csv` of the same columns in 1M-row chunks with value counts.

Peak RSS that stays flat from 1M to 4M rows is the bounded-memory claim: the
report keeps counters, never rows.

    .venv/bin/python bench/bench_report.py [--rows 1000000,4000000] [--keep]
"""

from __future__ import annotations

import argparse
import json
import os
import random
import subprocess
import sys
import time
from pathlib import Path

_REPO = Path(__file__).resolve().parent.parent
AIRR_ROWS = 200_000

_CHILD = r"""
import json, resource, sys, time
what, path, out = sys.argv[1], sys.argv[2], sys.argv[3]
t = time.perf_counter()
if what == "scan":
    from obel.report import scan_table
    rows = scan_table(path).rows
elif what == "report":
    from obel.report import write_report
    rows = write_report([path], out)[0].rows
elif what == "airr":
    import itertools, airr
    rows = sum(1 for _ in itertools.islice(airr.read_rearrangement(path), int(out)))
elif what == "pandas":
    import pandas as pd
    from collections import Counter
    v, j = Counter(), Counter()
    rows = 0
    for chunk in pd.read_csv(path, sep="\t", usecols=["v_call", "j_call", "productive",
                             "junction_aa", "v_identity"], chunksize=1_000_000,
                             dtype=str, keep_default_na=False):
        rows += len(chunk)
        v.update(chunk["v_call"].str.split(",").str[0].str.split("*").str[0].value_counts().to_dict())
        j.update(chunk["j_call"].str.split(",").str[0].str.split("*").str[0].value_counts().to_dict())
seconds = time.perf_counter() - t
print(json.dumps({"rows": rows, "seconds": seconds,
                  "rss_mb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024}))
"""


def _pool(rng: random.Random, size: int = 4000) -> list[list[str]]:
    from obel.annotate import FIELDS

    v_genes = [f"IGHV{f}-{n}" for f in range(1, 8) for n in (1, 2, 3, 4, 8, 18, 23, 30, 33, 48)]
    j_genes = [f"IGHJ{n}" for n in range(1, 7)]
    weights = [1.0 / (i + 1) for i in range(len(v_genes))]
    rows = []
    for i in range(size):
        seq = "".join(rng.choice("ACGT") for _ in range(250))
        v = rng.choices(v_genes, weights)[0]
        v_call = f"{v}*0{rng.randint(1, 3)}" + (f",{v}*0{rng.randint(4, 6)}" if rng.random() < 0.2 else "")
        jlen = rng.randint(10, 26) * 3
        junction = seq[150:150 + jlen]
        aa = "".join(rng.choice("ACDEFGHIKLMNPQRSTVWY") for _ in range(jlen // 3))
        productive = rng.random() < 0.8
        values = dict.fromkeys(FIELDS, "")
        values.update(
            sequence_id=f"read{i}", sequence=seq, rev_comp=rng.choice("TF"),
            productive="T" if productive else "F", v_call=v_call, d_call=f"IGHD3-{rng.randint(1, 22)}*01",
            j_call=f"{rng.choice(j_genes)}*02", sequence_alignment=seq, germline_alignment=seq,
            junction=junction, junction_aa=aa, v_cigar="150M100S", j_cigar="200S50M",
            locus="IGH", stop_codon="F", vj_in_frame="T",
            v_identity=f"{rng.uniform(0.85, 1.0):.6f}" if rng.random() < 0.7 else "1.0",
            v_score="280", v_sequence_start="1", v_sequence_end="150", j_score="90",
            junction_length=str(jlen), np1="ACG", np1_length="3")
        rows.append([values[f] for f in FIELDS])
    return rows


def make_table(path: Path, n: int, seed: int = 3) -> None:
    from obel.annotate import FIELDS

    rng = random.Random(seed)
    pool = _pool(rng)
    with open(path, "w", encoding="utf-8", buffering=1 << 22) as fh:
        fh.write("\t".join(FIELDS) + "\n")
        block = []
        for i in range(n):
            row = pool[rng.randrange(len(pool))]
            row[0] = f"read{i}"
            block.append("\t".join(row))
            if len(block) == 10_000:
                fh.write("\n".join(block) + "\n")
                block = []
        if block:
            fh.write("\n".join(block) + "\n")


def run(what: str, path: Path, out: str) -> dict:
    res = subprocess.run([sys.executable, "-c", _CHILD, what, str(path), out],
                         check=True, capture_output=True, text=True)
    return json.loads(res.stdout.strip().splitlines()[-1])


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rows", default="1000000,4000000", help="comma-separated table sizes")
    ap.add_argument("--dir", default=str(_REPO / "build" / "bench-report"))
    ap.add_argument("--keep", action="store_true", help="keep the generated tables")
    args = ap.parse_args()
    sizes = [int(x) for x in args.rows.split(",")]
    d = Path(args.dir)
    d.mkdir(parents=True, exist_ok=True)
    print(f"{'rows':>10} {'MB':>7} {'what':<34} {'seconds':>8} {'rows/s':>10} {'peak RSS MB':>12} {'vs scan':>8}")
    for n in sizes:
        path = d / f"table_{n}.tsv"
        if not path.exists():
            t = time.perf_counter()
            make_table(path, n)
            print(f"# generated {path.name} in {time.perf_counter() - t:.0f} s", file=sys.stderr)
        mb = path.stat().st_size / 1e6
        scan = run("scan", path, "")
        results = [("obel report: scan_table", scan),
                   ("obel report: write_report (page)", run("report", path, str(d / "page.html"))),
                   ("pandas read_csv 5 columns, chunked", run("pandas", path, "")),
                   (f"airr reader (first {AIRR_ROWS:,} rows)", run("airr", path, str(AIRR_ROWS)))]
        scan_rate = scan["rows"] / scan["seconds"]
        for name, r in results:
            rate = r["rows"] / r["seconds"]
            print(f"{n:>10,} {mb:>7.0f} {name:<34} {r['seconds']:>8.1f} {rate:>10,.0f} "
                  f"{r['rss_mb']:>12.0f} {rate / scan_rate:>7.2f}x", flush=True)
        if not args.keep:
            path.unlink()
    return 0


if __name__ == "__main__":
    sys.exit(main())
