"""Write the demo set that `make example` annotates: examples/demo/.

Everything is generated from a fixed seed, so it carries no one's licence
and is the same on every machine; run this script again to rebuild it.

- `IGHV.fasta`: 32 synthetic V alleles in 8 families of near-identical
  members (1-3 substitutions apart), IMGT-style: pipe-separated headers,
  lower case, `.` gaps that put the conserved cysteine at gapped 310-312;
- `IGHD.fasta`, `IGHJ.fasta`: plain FASTA, upper case;
- `reads.fastq.gz`: 1,000 receptor reads (150 nt, V-D-J recombinations
  with trimming, N additions and 0-8 % somatic substitutions, half reverse
  complemented) and 1,000 background reads;
- `truth.tsv`: per receptor read its V, D and J alleles, V and J bases
  covered, and its junction.
"""

from __future__ import annotations

import gzip
import random
import sys
from pathlib import Path

BASES = "ACGT"
STOPS = {"TAA", "TAG", "TGA"}
COMPLEMENT = str.maketrans("ACGT", "TGCA")
# Gapped codon numbers (1-based) left empty, IMGT-like: the cysteine is
# gapped codon 104 whatever the ungapped length.
GAP_CODONS = (10, 31, 32, 33, 61, 62)
CYS_CODON = 104


def rc(seq: str) -> str:
    return seq.translate(COMPLEMENT)[::-1]


def codon(rng: random.Random) -> str:
    while True:
        c = "".join(rng.choice(BASES) for _ in range(3))
        if c not in STOPS:
            return c


def substitute(rng: random.Random, seq: str, n: int, keep: range) -> str:
    out = list(seq)
    done = 0
    while done < n:
        i = rng.randrange(len(out))
        if i in keep:
            continue
        b = rng.choice([x for x in BASES if x != out[i]])
        trial = out[:]
        trial[i] = b
        j = i - i % 3
        if "".join(trial[j:j + 3]) in STOPS:
            continue
        out = trial
        done += 1
    return "".join(out)


def make_v(rng: random.Random) -> list[tuple[str, str, str]]:
    """(name, ungapped, gapped) for every V allele."""
    out = []
    n_ungapped_before_cys = CYS_CODON - 1 - len(GAP_CODONS)
    for fam in range(1, 9):
        founder = "".join(codon(rng) for _ in range(n_ungapped_before_cys - 2)) + "TATTAC" + "TGT" + "GCGAGAGA"
        cys = (n_ungapped_before_cys) * 3
        for gene in range(1, 3):
            gene_seq = substitute(rng, founder, rng.randint(8, 20), range(cys, cys + 3))
            for allele in range(1, 3):
                seq = gene_seq if allele == 1 else substitute(rng, gene_seq, rng.randint(1, 3), range(cys, cys + 3))
                codons = [seq[i:i + 3] for i in range(0, cys, 3)]
                gapped_codons: list[str] = []
                for number in range(1, CYS_CODON):
                    gapped_codons.append("..." if number in GAP_CODONS else codons.pop(0))
                gapped = "".join(gapped_codons) + seq[cys:]
                assert gapped[309:312] == "TGT"
                out.append((f"IGHV{fam}-{gene}*0{allele}", seq, gapped))
    return out


def make_d(rng: random.Random) -> list[tuple[str, str]]:
    out = []
    for fam in range(1, 7):
        seq = "".join(rng.choice(BASES) for _ in range(rng.randint(17, 31)))
        out.append((f"IGHD{fam}-1*01", seq))
    return out


def make_j(rng: random.Random) -> list[tuple[str, str]]:
    out = []
    tail = "TGGGGCCAAGGGACCACGGTCACCGTCTCCTCA"
    for fam in range(1, 7):
        head = "".join(rng.choice(BASES) for _ in range(rng.randint(12, 21)))
        out.append((f"IGHJ{fam}*01", head + tail[:3] + substitute(rng, tail[3:], fam % 3, range(0, 9))))
    return out


def recombine(rng: random.Random, v: tuple[str, str, str], d: tuple[str, str],
              j: tuple[str, str]) -> tuple[str, int, int, int]:
    """(sequence, cys start, W/F end (exclusive), J start) of one rearrangement."""
    v_seq = v[1][:len(v[1]) - rng.randint(0, 6)]
    d_seq = d[1][rng.randint(0, 4):len(d[1]) - rng.randint(0, 4)]
    j_cut = rng.randint(0, 6)
    j_seq = j[1][j_cut:]
    cys = (CYS_CODON - 1 - len(GAP_CODONS)) * 3
    # Most rearrangements that reach a repertoire are productive: keep four
    # in five in frame and free of stops, the rest as they fall.
    want_productive = rng.random() < 0.8
    while True:
        n1 = "".join(rng.choice(BASES) for _ in range(rng.randint(0, 8)))
        n2 = "".join(rng.choice(BASES) for _ in range(rng.randint(0, 8)))
        seq = v_seq + n1 + d_seq + n2 + j_seq
        w = len(v_seq) + len(n1) + len(d_seq) + len(n2) + j[1].index("TGGGG") - j_cut + 3
        coding = seq[cys:w]
        if not want_productive or (len(coding) % 3 == 0 and not any(
                coding[i:i + 3] in STOPS for i in range(0, len(coding), 3))):
            break
    j_start = len(v_seq) + len(n1) + len(d_seq) + len(n2)
    w_end = j_start + j[1].index("TGGGG") - j_cut + 3
    return seq, cys, w_end, j_start


def main(out_dir: Path) -> None:
    rng = random.Random(20261216)
    vs, ds, js = make_v(rng), make_d(rng), make_j(rng)
    out_dir.mkdir(parents=True, exist_ok=True)
    with open(out_dir / "IGHV.fasta", "w") as fh:
        for i, (name, seq, gapped) in enumerate(vs):
            fh.write(f">DEMO{i:04d}|{name}|Synthetic|F|V-REGION|1..{len(seq)}|{len(seq)} nt|1| | | | |"
                     f"{len(seq)}+{len(gapped) - len(seq)}={len(gapped)}| | |\n")
            low = gapped.lower()
            for k in range(0, len(low), 60):
                fh.write(low[k:k + 60] + "\n")
    with open(out_dir / "IGHD.fasta", "w") as fh:
        fh.writelines(f">{name}\n{seq}\n" for name, seq in ds)
    with open(out_dir / "IGHJ.fasta", "w") as fh:
        fh.writelines(f">{name}\n{seq}\n" for name, seq in js)

    records = []
    truth = ["sequence_id\tv_call\td_call\tj_call\tv_bases\tj_bases\tjunction\trev_comp\n"]
    for n in range(1000):
        v, d, j = rng.choice(vs), rng.choice(ds), rng.choice(js)
        seq, cys, w_end, j_start = recombine(rng, v, d, j)
        rate = rng.choice([0.0, 0.01, 0.03, 0.05, 0.08])
        mutated = "".join(rng.choice([b for b in BASES if b != ch]) if rng.random() < rate else ch
                          for ch in seq)
        # A 150-nt window that holds the junction when the rearrangement allows.
        lo = max(0, min(cys - rng.randint(20, 90), len(mutated) - 150))
        read = mutated[lo:lo + 150]
        junction = mutated[cys:w_end] if lo <= cys and w_end <= lo + 150 else ""
        v_len = len(v[1])
        v_bases = max(0, min(v_len, lo + 150) - lo)
        j_bases = max(0, min(lo + 150, len(seq)) - max(lo, j_start))
        flip = rng.random() < 0.5
        name = f"receptor{n:04d}"
        records.append((name, rc(read) if flip else read))
        truth.append(f"{name}\t{v[0]}\t{d[0]}\t{j[0]}\t{v_bases}\t{j_bases}\t{junction}\t{'T' if flip else 'F'}\n")
    for n in range(1000):
        records.append((f"background{n:04d}", "".join(rng.choice(BASES) for _ in range(150))))
    rng.shuffle(records)
    with gzip.GzipFile(out_dir / "reads.fastq.gz", "wb", mtime=0) as gz:
        for name, seq in records:
            qual = "I" * len(seq)
            gz.write(f"@{name}\n{seq}\n+\n{qual}\n".encode())
    (out_dir / "truth.tsv").write_text("".join(truth))


if __name__ == "__main__":
    main(Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parent / "demo")
