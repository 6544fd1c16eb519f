"""obel annotate on a Dask cluster: one worker process against two, and the
client's memory.

The input is a FASTQ of 150-nt reads, 95 % random background and 5 %
receptor reads recombined from the real human IGH V and J alleles (3 %
substitutions, half reverse-complemented), generated from a fixed seed into
build/bench/. Each configuration is the `obel annotate` command in its own
process; Dask's are pointed with --scheduler at a LocalCluster of single-
threaded worker processes on 127.0.0.1, warmed up first on a small file so
that worker start-up and index builds are not timed. Every table is checked
byte for byte against the single-process one.

Client memory is the peak RSS (VmHWM) of the command's process, for the
full input and for one a tenth of its size: flat means about equal.

As a peer, minimap2 (Debian's package) maps the same reads to the same V and
J alleles with 1 and 2 threads, so that its 2/1 ratio shows what a second
core gives on this machine during this run. The machine's two cores are
shared: the load average is printed beside each figure.

    .venv/bin/python bench/bench_distributed.py [--reads 2000000]
"""

from __future__ import annotations

import argparse
import os
import random
import resource
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import germline as synth  # noqa: E402
import real_germline  # noqa: E402

REPO = Path(__file__).resolve().parent.parent
OUT = REPO / "build" / "bench"


def load() -> str:
    return "%.2f %.2f %.2f" % os.getloadavg()


def write_reads(path: Path, gs: synth.GermlineSet, n: int, seed: int = 4) -> Path:
    """The bench/germline.py 95 % background mix, streamed to a FASTQ file."""
    if path.exists():
        return path
    rng = random.Random(seed)
    tmp = path.with_suffix(".tmp")
    with open(tmp, "w") as fh:
        for i in range(n):
            if rng.random() < 0.95:
                name, seq = f"background{i}", synth.random_sequence(rng, 150)
            else:
                name, seq = f"receptor{i}", synth.receptor_read(rng, gs, 150, 0.03)
            fh.write(f"@{name}\n{seq}\n+\n{'I' * len(seq)}\n")
    os.replace(tmp, path)
    return path


def self_cpu() -> float:
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def run(cmd: list[str]) -> tuple[float, float, int]:
    """Wall seconds, CPU seconds and peak RSS (MiB) of one command.

    The peak is the child's own VmHWM, read until it exits: the ru_maxrss
    that wait4 reports starts from this process's RSS, which exec hands on.
    """
    started = time.perf_counter()
    with tempfile.TemporaryFile() as err:
        proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=err)
        peak_kb = 0
        while True:
            pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
            if pid:
                break
            try:
                with open(f"/proc/{proc.pid}/status") as fh:
                    for line in fh:
                        if line.startswith("VmHWM:"):
                            peak_kb = max(peak_kb, int(line.split()[1]))
            except (OSError, ValueError):
                pass
            time.sleep(0.05)
        proc.returncode = os.waitstatus_to_exitcode(status)
        seconds = time.perf_counter() - started
        if proc.returncode != 0:
            err.seek(0)
            sys.exit(f"{' '.join(cmd)} failed:\n{err.read().decode()}")
    return seconds, usage.ru_utime + usage.ru_stime, peak_kb // 1024


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--reads", type=int, default=2_000_000)
    args = ap.parse_args()
    from distributed import Client, LocalCluster

    import obel

    OUT.mkdir(parents=True, exist_ok=True)
    paths = real_germline.human_igh()
    germ = obel.Germline.from_files(paths["V"], paths["J"], paths["D"])
    gs = synth.GermlineSet([a.name for a in germ.v], [a.sequence for a in germ.v],
                           [a.name for a in germ.j], [a.sequence for a in germ.j])
    small_n = max(1, args.reads // 10)
    big = write_reads(OUT / f"igh-95bg-{args.reads}.fastq", gs, args.reads)
    small = write_reads(OUT / f"igh-95bg-{small_n}.fastq", gs, small_n)
    warm = write_reads(OUT / "igh-95bg-5000.fastq", gs, 5000)
    germ_args = ["--v", str(paths["V"]), "--d", str(paths["D"]), "--j", str(paths["J"])]
    obel_cmd = [sys.executable, "-m", "obel", "annotate", *germ_args, "--quiet"]

    print(f"input: {args.reads:,} reads of 150 nt, 95 % background ({big.name}); "
          f"germline: human IGH, {len(germ.v)} V, {len(germ.d)} D, {len(germ.j)} J")
    print("CPU s: the command's process / the worker processes / this process "
          "(scheduler and nannies); wall-clock figures depend on what else runs")
    print(f"{'configuration':<38} {'reads':>10} {'wall s':>7} {'reads/s':>9} {'ratio':>6} "
          f"{'CPU s':>17} {'client RSS':>10} {'same':>5}  load average before -> after")

    def row(label: str, n: int, wall: float, cpu: str, rss: int | None, base: float | None,
            same: str, before: str) -> float:
        rate = n / wall
        ratio = f"{rate / base:.2f}x" if base else "-"
        mem = f"{rss} MiB" if rss is not None else "-"
        print(f"{label:<38} {n:>10,} {wall:>7.1f} {rate:>9,.0f} {ratio:>6} {cpu:>17} "
              f"{mem:>10} {same:>5}  {before} -> {load()}", flush=True)
        return rate

    reference = OUT / "single.tsv"
    before = load()
    wall, cpu, rss = run(obel_cmd + ["-o", str(reference), str(big)])
    row("obel annotate, one process", args.reads, wall, f"{cpu:.1f}", rss, None, "ref", before)
    expected = reference.read_bytes()

    rates: dict[int, float] = {}
    for workers in (1, 2):
        with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                          host="127.0.0.1", dashboard_address="127.0.0.1:0") as cluster, \
                Client(cluster) as client:
            dask_cmd = obel_cmd + ["--scheduler", cluster.scheduler_address]
            # Small chunks, so that every worker imports obel and builds its
            # indexes before the timed runs.
            run(dask_cmd + ["--chunk-bytes", "160000", "-o", str(OUT / "warm.tsv"), str(warm)])
            inputs = [(big, args.reads, f"--scheduler, {workers} worker(s) x 1 thread")]
            if workers == 2:
                inputs.append((small, small_n, "--scheduler, 2 workers, 1/10 input"))
            for path, n, label in inputs:
                table = OUT / f"dask{workers}-{n}.tsv"
                before = load()
                workers_before, here_before = client.run(self_cpu), self_cpu()
                wall, cpu, rss = run(dask_cmd + ["-o", str(table), str(path)])
                workers_after, here = client.run(self_cpu), self_cpu() - here_before
                on_workers = sum(workers_after[w] - workers_before[w] for w in workers_after)
                same = ("yes" if table.read_bytes() == expected else "NO") if path == big else "-"
                rate = row(label, n, wall, f"{cpu:.1f}/{on_workers:.1f}/{here:.1f}", rss,
                           rates.get(1), same, before)
                rates.setdefault(workers, rate)

    minimap2 = shutil.which("minimap2")
    if minimap2 is None:
        print("minimap2 not found (apt-get install minimap2): no peer figures")
        return
    ref = OUT / "igh-vj.fasta"
    ref.write_text("".join(f">{a.name}\n{a.sequence}\n" for a in germ.v + germ.j))
    peer: dict[int, float] = {}
    for threads in (1, 2):
        before = load()
        wall, cpu, _ = run([minimap2, "-x", "sr", "-t", str(threads), str(ref), str(big)])
        peer[threads] = row(f"peer: minimap2 -x sr -t {threads}", args.reads, wall,
                            f"{cpu:.1f}", None, peer.get(1), "-", before)


if __name__ == "__main__":
    main()
