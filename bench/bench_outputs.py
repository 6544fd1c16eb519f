"""What an output's form and the chunk size cost `obel annotate`, end to end.

    .venv/bin/python bench/bench_outputs.py [--copies 25] [--repeat 3]

Input: the demo reads repeated `--copies` times (plain FASTQ). Each row is
one `obel annotate` run as a command (process start and index build
included): the table written plain, or compressed by its name (.gz, .bgz,
.xz), and plain with chunk sizes from 4 MiB up to the 1 GiB maximum. The
peers are the same plain table piped through `gzip -1` and `xz -1` (Debian's)
as separate steps; "vs peer" is obel's compressed run over (plain run +
peer's compression). Peak memory is each child's own (wait4), so a large
--chunk-bytes shows what it allocates. The best of `--repeat` rounds is kept.
"""

from __future__ import annotations

import argparse
import gzip
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

DEMO = Path(__file__).resolve().parent.parent / "examples" / "demo"
GERMLINE = ["--v", str(DEMO / "IGHV.fasta"), "--d", str(DEMO / "IGHD.fasta"),
            "--j", str(DEMO / "IGHJ.fasta")]


def run(cmd: list[str], stdout: int | None = None, stdin: int | None = None) -> tuple[float, float]:
    """(wall seconds, peak RSS MB) of one child."""
    started = time.perf_counter()
    proc = subprocess.Popen(cmd, stdout=stdout, stdin=stdin, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - started
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        raise SystemExit(f"failed ({proc.returncode}): {' '.join(cmd)}")
    return wall, usage.ru_maxrss / 1024


def compress(cmd: list[str], path: Path) -> float:
    with open(path, "rb") as src, open(os.devnull, "wb") as sink:
        return run(cmd, stdin=src.fileno(), stdout=sink.fileno())[0]


def best(rounds: int, cmd: list[str], **kwargs: int) -> tuple[float, float]:
    results = [run(cmd, **kwargs) for _ in range(rounds)]
    return min(r[0] for r in results), max(r[1] for r in results)


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--copies", type=int, default=25, help="demo read sets in the input (default 25)")
    ap.add_argument("--repeat", type=int, default=3, help="rounds; the best is kept (default 3)")
    args = ap.parse_args()
    obel = [sys.executable, "-m", "obel", "annotate", "--quiet", *GERMLINE]
    with tempfile.TemporaryDirectory() as tmp:
        work = Path(tmp)
        reads = work / "reads.fq"
        reads.write_bytes(gzip.decompress((DEMO / "reads.fastq.gz").read_bytes()) * args.copies)
        n_reads = 2000 * args.copies
        rows: list[tuple[str, str, float, float, int, str]] = []
        plain_wall, plain_rss = best(args.repeat, obel + ["-o", str(work / "t.tsv"), str(reads)])
        plain_size = (work / "t.tsv").stat().st_size
        rows.append(("obel", "-o t.tsv", plain_wall, plain_rss, plain_size, ""))
        peers = {".gz": ["gzip", "-1", "-c"], ".xz": ["xz", "-1", "-c", "-T1"]}
        for suffix in (".gz", ".bgz", ".xz"):
            out = work / f"t.tsv{suffix}"
            wall, rss = best(args.repeat, obel + ["-o", str(out), str(reads)])
            peer = peers.get(suffix)
            ratio = ""
            if peer and shutil.which(peer[0]):
                peer_wall = min(compress(peer, work / "t.tsv") for _ in range(args.repeat))
                rows.append((peer[0], f"plain table | {' '.join(peer)}", peer_wall, 0.0, 0, ""))
                ratio = f"{wall / (plain_wall + peer_wall):.2f}x"
            rows.append(("obel", f"-o t.tsv{suffix}", wall, rss, out.stat().st_size, ratio))
        for chunk in (4 << 20, 64 << 20, 1 << 30):
            wall, rss = best(args.repeat, obel + ["--chunk-bytes", str(chunk), "-o",
                                                   str(work / "c.tsv"), str(reads)])
            rows.append(("obel", f"--chunk-bytes {chunk:,}", wall, rss,
                         (work / "c.tsv").stat().st_size, ""))
    print(f"{n_reads:,} reads ({reads.name} x{args.copies}), best of {args.repeat}\n")
    print("| tool | output | wall s | reads/s | peak RSS MB | bytes | vs peer |")
    print("|---|---|---:|---:|---:|---:|---:|")
    for tool, what, wall, rss, size, ratio in rows:
        rss_text = f"{rss:,.0f}" if rss else ""
        size_text = f"{size:,}" if size else ""
        print(f"| {tool} | `{what}` | {wall:.2f} | {n_reads / wall:,.0f} | {rss_text} | "
              f"{size_text} | {ratio} |")


if __name__ == "__main__":
    main()
