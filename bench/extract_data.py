"""Read files for the extract benchmark: IGH-bearing reads in a random background.

    import extract_data
    files = extract_data.make(n_reads=2_000_000)   # build/bench-extract/data-2000000/...
    files.r1, files.r2, files.r1_gz, files.r2_gz, files.targets, files.imgt

Targets are the real human IGH V, D and J alleles (IMGT reference FASTA,
fetched by real_germline at run time). Each mate is, with probability
0.05, a window over a simulated V-junction-J rearrangement of those alleles
(3 % substitutions, either strand), otherwise random sequence. Mates are
drawn independently, so some pairs carry receptor sequence in the second
mate only, which exercises the either-mate rule.

Nothing here is committed: the files are written under build/ once and
reused while the parameters stay the same (a stamp file records them).
"""

from __future__ import annotations

import json
import os
import random
import sys
from dataclasses import dataclass
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import germline  # noqa: E402
import real_germline  # noqa: E402

_REPO = Path(__file__).resolve().parent.parent
VERSION = 1  # bump when the generator changes what it writes


@dataclass
class Files:
    r1: Path
    r2: Path
    r1_gz: Path
    r2_gz: Path
    targets: Path        # plain upper-case ungapped FASTA of every target (for the peer)
    imgt: list[Path]     # the IMGT files as fetched (for obel)
    n_reads: int


def _targets() -> tuple[list[Path], list[tuple[str, str]], germline.GermlineSet]:
    from obel.germline import read_alleles

    paths = real_germline.human_igh()
    loaded = {seg: read_alleles(paths[seg]) for seg in "VDJ"}
    records = [(a.name, a.sequence) for seg in "VDJ" for a in loaded[seg]]
    gs = germline.GermlineSet([a.name for a in loaded["V"]], [a.sequence for a in loaded["V"]],
                              [a.name for a in loaded["J"]], [a.sequence for a in loaded["J"]])
    return [paths[seg] for seg in "VDJ"], records, gs


def _qualities(rng: random.Random, n: int, length: int) -> list[str]:
    # Illumina-like: mostly high, a few low; a pool is enough for timing.
    alphabet = "FFFFFFFF:::,#"
    return ["".join(rng.choice(alphabet) for _ in range(length)) for _ in range(n)]


def _write_fastq(path: Path, seqs: list[str], mate: int, rng: random.Random) -> None:
    quals = _qualities(rng, 997, len(seqs[0]) if seqs else 0)
    tmp = path.with_suffix(".tmp")
    with open(tmp, "w") as fh:
        block: list[str] = []
        for i, s in enumerate(seqs):
            q = quals[i % len(quals)]
            if len(q) != len(s):
                q = (q * (len(s) // max(1, len(q)) + 1))[:len(s)]
            block.append(f"@SIM:1:FC01:1:{1101 + i // 400000}:{i % 400000}:{i} {mate}:N:0:ACGTAC\n"
                         f"{s}\n+\n{q}\n")
            if len(block) >= 10000:
                fh.write("".join(block))
                block = []
        fh.write("".join(block))
    tmp.replace(path)


def _gzip(src: Path, dst: Path) -> None:
    tmp = dst.with_suffix(".tmp")
    try:
        from isal import igzip

        out = igzip.open(tmp, "wb", compresslevel=3)
    except ImportError:
        import gzip

        out = gzip.open(tmp, "wb", compresslevel=1)
    with open(src, "rb") as fin, out:
        while True:
            block = fin.read(1 << 22)
            if not block:
                break
            out.write(block)
    tmp.replace(dst)


def make(n_reads: int = 2_000_000, length: int = 150, background: float = 0.95,
         directory: Path | None = None) -> Files:
    d = Path(directory or _REPO / "build" / "bench-extract" / f"data-{n_reads}")
    d.mkdir(parents=True, exist_ok=True)
    imgt, records, gs = _targets()
    files = Files(d / "reads_1.fq", d / "reads_2.fq", d / "reads_1.fq.gz", d / "reads_2.fq.gz",
                  d / "targets.fa", imgt, n_reads)
    params = {"version": VERSION, "n": n_reads, "length": length, "background": background,
              "targets": len(records)}
    stamp = d / "params.json"
    have = [files.r1, files.r2, files.r1_gz, files.r2_gz, files.targets]
    if stamp.exists() and json.loads(stamp.read_text()) == params and all(p.exists() for p in have):
        return files
    stamp.unlink(missing_ok=True)
    files.targets.write_text("".join(f">{n}\n{s}\n" for n, s in records))
    for mate, (path, gz) in enumerate(((files.r1, files.r1_gz), (files.r2, files.r2_gz)), start=1):
        seqs = germline.read_mix(gs, n_reads, background_fraction=background, seed=10 + mate,
                                 length=length)
        _write_fastq(path, seqs, mate, random.Random(20 + mate))
        del seqs
        _gzip(path, gz)
    stamp.write_text(json.dumps(params))
    return files


if __name__ == "__main__":
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 2_000_000
    f = make(n)
    for p in (f.r1, f.r2, f.r1_gz, f.r2_gz, f.targets):
        print(f"{p}  {p.stat().st_size:,} bytes")
