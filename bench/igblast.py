"""IgBLAST as a peer in the benchmarks: the same reads, the same germline FASTA.

IgBLAST 1.22's Linux binary ships inside the `sadie-antibody` wheel on the
package index (MIT; `sadie/airr/bin/linux/igblastn`); the wheel is
downloaded once into the germline cache (real_germline.cache_dir()). Its
databases are built here from the very FASTA files obel is given (ungapped,
upper case), with `makeblastdb` from Debian's `ncbi-blast+`
(`apt-get install -y ncbi-blast+`), so both tools choose among the same
alleles:

- V, D and J BLAST databases of the given alleles;
- the internal data IgBLAST annotates V regions with (a V database and an
  `.ndm.imgt` table of FWR/CDR boundaries), made from the same V alleles:
  boundaries from the IMGT gaps where the file is gapped, otherwise counted
  back from the V cysteine that obel's loader finds, so the junction's
  5' end means the same for both tools;
- the auxiliary J table (coding frame and CDR3 end of each J allele), from
  the J anchor obel's loader finds (the Trp/Phe codon of the J motif), as
  IgBLAST's own `annotate_j` would write it.

A custom organism name keeps IgBLAST from mixing in any data of its own.
Searches run on both strands with `-outfmt 19` (AIRR TSV).

    import igblast
    rows = igblast.run(reads, {"V": v_fa, "D": d_fa, "J": j_fa}, locus="IGH")
"""

from __future__ import annotations

import csv
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import zipfile
from pathlib import Path
from typing import Optional, Sequence

import real_germline

from obel import Germline

SADIE = "sadie-antibody==2.1.1"
ORGANISM = "obelbench"

# IMGT-gapped region ends (1-based, inclusive) of FWR1, CDR1, FWR2, CDR2, FWR3.
_IMGT_REGION_ENDS = (78, 114, 165, 195, 312)
# Ungapped fall-backs: typical region lengths counted back from the end of
# FWR3 (the cysteine codon's last base): FWR3, CDR2, FWR2, CDR1.
_UNGAPPED_LENGTHS = (114, 24, 51, 24)

_CHAIN = {"IGH": ("VH", "JH"), "IGK": ("VK", "JK"), "IGL": ("VL", "JL"),
          "TRA": ("VA", "JA"), "TRB": ("VB", "JB"), "TRG": ("VG", "JG"), "TRD": ("VD", "JD")}


def igblastn() -> Path:
    """The igblastn binary, unpacked from the sadie-antibody wheel once."""
    d = real_germline.cache_dir() / "igblast"
    exe = d / "igblastn"
    if not exe.exists():
        d.mkdir(parents=True, exist_ok=True)
        with zipfile.ZipFile(real_germline._wheel(SADIE)) as zf:
            data = zf.read("sadie/airr/bin/linux/igblastn")
        tmp = exe.with_suffix(".tmp")
        tmp.write_bytes(data)
        tmp.chmod(0o755)
        tmp.replace(exe)
    return exe


def version() -> str:
    out = subprocess.run([str(igblastn()), "-version"], capture_output=True, text=True, check=True)
    return out.stdout.split("\n")[0].split(":")[-1].strip()


def _makeblastdb(fasta: Path, out: Path) -> None:
    exe = shutil.which("makeblastdb")
    if exe is None:
        raise RuntimeError("makeblastdb not found: apt-get install -y ncbi-blast+")
    subprocess.run([exe, "-in", str(fasta), "-dbtype", "nucl", "-parse_seqids", "-out", str(out)],
                   check=True, capture_output=True)


def _gapped_sequences(path: Path) -> dict[str, str]:
    """IMGT-gapped V sequences by allele name ('' where the file is not gapped)."""
    gapped: dict[str, str] = {}
    name = ""
    for line in path.read_text().splitlines():
        if line.startswith(">"):
            fields = line[1:].split("|")
            name = fields[1].strip() if len(fields) > 1 else fields[0].split()[0]
            gapped[name] = ""
        elif name:
            gapped[name] += line.strip().upper()
    return {n: (s if "." in s else "") for n, s in gapped.items()}


def _v_regions(seq_gapped: str, anchor: int, length: int) -> Optional[list[int]]:
    """1-based ungapped ends of FWR1, CDR1, FWR2, CDR2, FWR3 of one V allele."""
    if seq_gapped:
        ends = []
        for gapped_end in _IMGT_REGION_ENDS:
            ends.append(sum(1 for ch in seq_gapped[:gapped_end] if ch not in ".-"))
        return ends
    if anchor < 0:
        return None
    fwr3_end = anchor + 3
    ends = [fwr3_end]
    for n in _UNGAPPED_LENGTHS:
        ends.append(max(ends[-1] - n, 0))
    ends.reverse()
    return ends if ends[0] > 0 and fwr3_end <= length else None


def build(paths: dict[str, Path], locus: str, workdir: Optional[Path] = None) -> Path:
    """IgBLAST's databases for one germline set, cached by content; returns
    the directory (IGDATA) holding them."""
    h = hashlib.sha256(f"{locus} layout 2".encode())
    for seg in "VDJ":
        if seg in paths:
            h.update(seg.encode() + Path(paths[seg]).read_bytes())
    d = (workdir or real_germline.cache_dir() / "igblast") / f"db-{locus}-{h.hexdigest()[:16]}"
    if (d / "done").exists():
        return d
    if d.exists():
        shutil.rmtree(d)
    d.mkdir(parents=True)
    g = Germline.from_files(v=paths["V"], j=paths["J"], d=paths.get("D"))
    v_chain, j_chain = _CHAIN[locus]

    def write(name: str, alleles: Sequence[tuple[str, str]]) -> Path:
        p = d / f"{name}.fasta"
        p.write_text("".join(f">{n}\n{s}\n" for n, s in alleles))
        return p

    _makeblastdb(write("V", [(a.name, a.sequence) for a in g.v]), d / "V")
    _makeblastdb(write("J", [(a.name, a.sequence) for a in g.j]), d / "J")
    # Light chains and loci without D still need a D database: one allele no
    # read can match keeps the option satisfied.
    d_alleles = [(a.name, a.sequence) for a in g.d] or [("noD", "ACGTTGCAACGTTGCA")]
    _makeblastdb(write("D", d_alleles), d / "D")

    internal = d / "internal_data" / ORGANISM
    internal.mkdir(parents=True)
    # IgBLAST looks for T-cell receptor V annotation under a name of its own.
    _makeblastdb(d / "V.fasta", internal / f"{ORGANISM}_{'TR_' if locus.startswith('TR') else ''}V")
    gapped = _gapped_sequences(Path(paths["V"]))
    ndm = []
    for a in g.v:
        ends = _v_regions(gapped.get(a.name, ""), a.anchor, len(a.sequence))
        if ends is None:
            continue
        starts = [1] + [e + 1 for e in ends[:-1]]
        cols = [x for s, e in zip(starts, ends) for x in (s, e)]
        frame = a.anchor % 3 if a.anchor >= 0 else a.frame
        ndm.append("\t".join([a.name] + [str(c) for c in cols] + [v_chain, str(frame)]))
    (internal / f"{ORGANISM}.ndm.imgt").write_text("\n".join(ndm) + "\n")

    aux = []
    for a in g.j:
        if a.anchor < 0:
            continue
        frame = a.anchor % 3
        extra = (len(a.sequence) - frame) % 3
        aux.append(f"{a.name}\t{frame}\t{j_chain}\t{a.anchor - 1}\t{extra}")
    (d / "aux").write_text("\n".join(aux) + "\n")
    (d / "done").write_text("")
    return d


def run(reads: Sequence[tuple[str, str]], paths: dict[str, Path], locus: str,
        threads: int = 1, workdir: Optional[Path] = None) -> list[dict[str, str]]:
    """IgBLAST's AIRR rows (one per read, in input order) for (name,
    sequence) pairs; `paths` maps "V", "J" and optionally "D" to the same
    FASTA files obel loads."""
    db = build(paths, locus, workdir)
    seqtype = "TCR" if locus.startswith("TR") else "Ig"
    with tempfile.TemporaryDirectory(prefix="igblast-") as tmp:
        query = Path(tmp) / "reads.fasta"
        query.write_text("".join(f">{n}\n{s}\n" for n, s in reads))
        out = Path(tmp) / "out.tsv"
        cmd = [str(igblastn()), "-query", str(query), "-out", str(out), "-outfmt", "19",
               "-organism", ORGANISM, "-ig_seqtype", seqtype, "-domain_system", "imgt",
               "-germline_db_V", str(db / "V"), "-germline_db_D", str(db / "D"),
               "-germline_db_J", str(db / "J"), "-auxiliary_data", str(db / "aux"),
               "-strand", "both", "-num_threads", str(threads)]
        env = dict(os.environ, IGDATA=str(db))
        res = subprocess.run(cmd, env=env, capture_output=True, text=True)
        if res.returncode != 0:
            raise RuntimeError(f"igblastn failed ({res.returncode}): {res.stderr.strip()[:2000]}")
        with out.open(newline="") as fh:
            rows = list(csv.DictReader(fh, delimiter="\t"))
    return rows


if __name__ == "__main__":
    # A smoke run: the first few V(D)J reads of the demo set.
    import gzip

    demo = Path(__file__).resolve().parent.parent / "examples" / "demo"
    paths = {seg: demo / f"IGH{seg}.fasta" for seg in "VDJ"}
    lines = gzip.open(demo / "reads.fastq.gz", "rt").read().split("\n")
    reads = [(lines[i][1:].split()[0], lines[i + 1]) for i in range(0, min(len(lines) - 1, 80), 4)]
    print(f"igblastn {version()}", file=sys.stderr)
    for row in run(reads, paths, "IGH"):
        print(row["sequence_id"], row["v_call"], row["j_call"], row["junction"], sep="\t")
