"""`obel extract` against BBDuk, end to end, on 2,000,000-read FASTQ files.

    .venv/bin/python bench/bench_extract.py [--reads N] [--threads 1 2] [--repeat R]
                                            [--cases single,single.gz,paired,paired.gz]

Input: 150-nt reads, 95 % random background and 5 % windows over simulated
human IGH rearrangements (bench/extract_data.py), single-end and paired-end,
plain and gzip; targets: the human IGH V, D and J alleles in IMGT format
(fetched at run time; obel reads the IMGT files, BBDuk a plain FASTA of the
same ungapped sequences). Plain input is written to plain output and gzip
input to gzip output.

Each command runs as a whole process (interpreter or JVM start-up, file
reading and writing included); wall and CPU seconds (the process and its
waited-for children, e.g. pigz under BBDuk) are measured, best of --repeat
rounds, with the tools taking turns so that they share whatever else the
machine is doing. The peer is BBDuk from Debian's bbmap package, exact
k = 16 on both strands (hdist=0 mm=f rcomp=t, pairs kept when either mate
matches, its default with outm); the floor is `gzip -dc > /dev/null` on the
same input, single-threaded. The kept reads of obel and BBDuk are compared
by name: the benchmark fails if the sets differ, or if obel's output
differs between thread counts. The load average is printed, since other
work on the machine skews every figure.
"""

from __future__ import annotations

import argparse
import os
import shutil
import subprocess
import sys
import time
from dataclasses import dataclass
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import extract_data  # noqa: E402

_REPO = Path(__file__).resolve().parent.parent
OUT = _REPO / "build" / "bench-extract" / "out"
CASES = ("single", "single.gz", "paired", "paired.gz")


@dataclass
class Run:
    wall: float
    cpu: float


def run(cmd: list[str], stdout: int | None = subprocess.DEVNULL) -> Run:
    """Wall and CPU seconds of one command and its waited-for children."""
    t0 = time.perf_counter()
    proc = subprocess.Popen(cmd, stdout=stdout, stderr=subprocess.PIPE)
    err = b""
    assert proc.stderr is not None
    err = proc.stderr.read()
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - t0
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        sys.stderr.write(err.decode(errors="replace")[-3000:])
        raise SystemExit(f"failed ({proc.returncode}): {' '.join(cmd)}")
    return Run(wall, usage.ru_utime + usage.ru_stime)


def loadavg() -> str:
    return " ".join(f"{x:.2f}" for x in os.getloadavg())


def kept_names(path: Path) -> list[str]:
    import dnaio

    with dnaio.open(path) as reader:
        return [r.id for r in reader]


def read_bytes(path: Path) -> bytes:
    import xopen

    with xopen.xopen(path, "rb", threads=0) as fh:
        return fh.read()


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--reads", type=int, default=2_000_000, help="reads per file (default 2,000,000)")
    ap.add_argument("--threads", type=int, nargs="+", default=[1, 2])
    ap.add_argument("--repeat", type=int, default=1, help="rounds; the best is kept (default 1)")
    ap.add_argument("--cases", default=",".join(CASES), help="comma-separated subset of " + ",".join(CASES))
    args = ap.parse_args()
    cases = [c for c in args.cases.split(",") if c]
    for c in cases:
        if c not in CASES:
            raise SystemExit(f"unknown case {c!r}")

    bbduk = shutil.which("bbduk.sh")
    if bbduk is None:
        print("bbduk.sh not found: install Debian's bbmap (apt-get install bbmap) to compare; "
              "timing obel and the gzip floor only")
    print(f"load average before: {loadavg()}  ({os.cpu_count()} cores)")
    t0 = time.perf_counter()
    files = extract_data.make(args.reads)
    print(f"data: {args.reads:,} reads per file, ready in {time.perf_counter() - t0:.1f} s")
    OUT.mkdir(parents=True, exist_ok=True)

    rows = []
    failures = []
    for case in cases:
        paired = case.startswith("paired")
        gz = case.endswith(".gz")
        ins = [files.r1_gz, files.r2_gz] if gz else [files.r1, files.r2]
        ins = ins[:2 if paired else 1]
        ext = ".fq.gz" if gz else ".fq"
        n_reads = args.reads * len(ins)
        best: dict[tuple[str, int], Run] = {}
        outs: dict[tuple[str, int], list[Path]] = {}

        def keep(key: tuple[str, int], r: Run) -> None:
            if key not in best or r.wall < best[key].wall:
                best[key] = r

        for _ in range(args.repeat):
            for t in args.threads:
                o = [OUT / f"obel_{case}_t{t}_{m}{ext}" for m in (1, 2)][:len(ins)]
                cmd = [sys.executable, "-m", "obel", "extract", "--targets", *map(str, files.imgt),
                       "-k", "16", "--threads", str(t), "--quiet", "-o", str(o[0])]
                if paired:
                    cmd += ["-p", str(o[1])]
                keep(("obel", t), run(cmd + [str(p) for p in ins]))
                outs[("obel", t)] = o
                if bbduk:
                    o = [OUT / f"bbduk_{case}_t{t}_{m}{ext}" for m in (1, 2)][:len(ins)]
                    cmd = [bbduk, f"in={ins[0]}", f"outm={o[0]}", f"ref={files.targets}",
                           "k=16", "hdist=0", "mm=f", "rcomp=t", f"threads={t}", "ow=t"]
                    if paired:
                        cmd += [f"in2={ins[1]}", f"outm2={o[1]}"]
                    keep(("bbduk", t), run(cmd))
                    outs[("bbduk", t)] = o
            if gz:
                with open(os.devnull, "wb") as null:
                    keep(("gzip -dc", 1), run(["gzip", "-dc", *map(str, ins)], stdout=null.fileno()))

        # Kept sets: obel at every thread count byte for byte alike, and the
        # same names as BBDuk's (which may reorder its output).
        ref = [read_bytes(p) for p in outs[("obel", args.threads[0])]]
        for t in args.threads[1:]:
            if [read_bytes(p) for p in outs[("obel", t)]] != ref:
                failures.append(f"{case}: obel output differs between thread counts")
        obel_names = [kept_names(p) for p in outs[("obel", args.threads[0])]]
        kept = len(obel_names[0])
        same: dict[int, str] = {}
        for t in args.threads:
            if ("bbduk", t) not in outs:
                continue
            bb = [kept_names(p) for p in outs[("bbduk", t)]]
            ok = all(set(a) == set(b) and len(a) == len(b) for a, b in zip(obel_names, bb))
            same[t] = "yes" if ok else "NO"
            if not ok:
                only_obel = len(set(obel_names[0]) - set(bb[0]))
                only_bb = len(set(bb[0]) - set(obel_names[0]))
                failures.append(f"{case} t={t}: kept sets differ "
                                f"({only_obel} only obel, {only_bb} only BBDuk)")
        floor = best.get(("gzip -dc", 1))
        for (tool, t), r in sorted(best.items(), key=lambda kv: (kv[0][0] != "obel", kv[0])):
            peer = best.get(("bbduk", t))
            vs_peer = f"{peer.wall / r.wall:.2f}x" if peer and tool == "obel" else ""
            vs_floor = f"{r.wall / floor.wall:.2f}" if floor and tool != "gzip -dc" else ""
            rows.append((case, tool, t if tool != "gzip -dc" else 1, r.wall, r.cpu, n_reads / r.wall,
                         vs_peer, vs_floor, kept if tool != "gzip -dc" else "",
                         same.get(t, "") if tool != "gzip -dc" else ""))

    print()
    head = ("input", "tool", "threads", "wall s", "CPU s", "reads/s", "speed vs BBDuk",
            "wall / gzip -dc", "pairs or reads kept", "same kept set")
    widths = [10, 9, 7, 7, 7, 11, 14, 15, 19, 13]
    print("  ".join(h.ljust(w) for h, w in zip(head, widths)))
    for row in rows:
        case, tool, t, wall, cpu, rate, vp, vf, kept, same_ = row
        cells = (case, tool, str(t), f"{wall:.2f}", f"{cpu:.2f}", f"{rate:,.0f}", vp, vf,
                 f"{kept:,}" if kept != "" else "", same_)
        print("  ".join(c.ljust(w) for c, w in zip(cells, widths)))
    print()
    print(f"load average after: {loadavg()}")
    print("reads/s counts both mates of a pair; 'speed vs BBDuk' is BBDuk's wall time over "
          "obel's at the same thread count; 'wall / gzip -dc' is the wall time over "
          "single-threaded decompression of the same input.")
    if failures:
        for f in failures:
            print("FAIL:", f)
        raise SystemExit(1)


if __name__ == "__main__":
    main()
