"""Example annotation run: simulated receptor reads through all three modules.

    prefilter  ->  segment mapper  ->  markup kernels  ->  AIRR TSV rows

A small synthetic germline set (V, D, J) is made from a fixed seed, reads are
simulated from recombined V-D-J with point mutations (half of them reverse
complemented) among background reads, and every read is annotated:

1. ``Prefilter.filter`` drops reads without an exact V or J k-mer;
2. ``SegmentMapper.map`` finds the best V and J per read, on either strand;
3. the read is oriented, aligned to a V+J scaffold (ungapped V and J blocks
   with the junction as an insertion), and ``segment_cigars``,
   ``aln_identity``, ``d_local_align``, ``translate``, ``transfer_regions``
   describe it;
4. ``format_rows`` writes the AIRR rearrangement rows.

Usage: python examples/pipeline.py [--reads N] [--threads T] [--out FILE]
"""

from __future__ import annotations

import argparse
import os
import random
import sys
import time

from obel import _markup, _prefilter, _vorn

COLUMNS = [
    "sequence_id", "sequence", "rev_comp", "productive", "v_call", "d_call", "j_call",
    "v_cigar", "d_cigar", "j_cigar", "v_identity", "junction", "junction_aa",
    "v_sequence_start", "v_sequence_end", "j_sequence_start", "j_sequence_end", "v_mutations",
]
BASES = "ACGT"


def random_seq(rng: random.Random, n: int) -> str:
    return "".join(rng.choice(BASES) for _ in range(n))


def mutate(rng: random.Random, seq: str, rate: float) -> str:
    out = list(seq)
    for i, b in enumerate(out):
        if rng.random() < rate:
            out[i] = rng.choice([c for c in BASES if c != b])
    return "".join(out)


def make_germline(rng: random.Random):
    v_genes = {}
    for fam in range(6):
        root = random_seq(rng, 290)
        for member in range(4):
            v_genes[f"IGHV{fam + 1}-{member + 1}*01"] = mutate(rng, root, 0.04)
    d_genes = {f"IGHD{i + 1}-1*01": random_seq(rng, rng.randint(15, 25)) for i in range(4)}
    j_genes = {f"IGHJ{i + 1}*01": random_seq(rng, 50) for i in range(6)}
    return v_genes, d_genes, j_genes


def simulate(rng, v_genes, d_genes, j_genes, n_reads, background=0.5):
    reads, truth = [], []
    v_names, d_names, j_names = list(v_genes), list(d_genes), list(j_genes)
    for i in range(n_reads):
        if rng.random() < background:
            reads.append(random_seq(rng, 150))
            truth.append(None)
            continue
        v, d, j = rng.choice(v_names), rng.choice(d_names), rng.choice(j_names)
        junction = random_seq(rng, 3) + d_genes[d] + random_seq(rng, 3)
        body = mutate(rng, v_genes[v][-90:], 0.02) + junction + j_genes[j]
        rc = rng.random() < 0.5
        reads.append(_markup.reverse_complement(body) if rc else body)
        truth.append((v, j, rc))
    return reads, truth


def oriented_block(hit, read_len):
    """(read start, target start, length) of a hit on the oriented read, 0-based."""
    _, _, _, qstart, qend, tstart, rc, _ = hit
    if rc:
        return read_len - qstart, tstart - 1, qstart - qend + 1
    return qstart - 1, tstart - 1, qend - qstart + 1


def annotate(read_id, read, v_hit, j_hit, names, seqs, d_genes):
    rc = v_hit[6] == 1
    seq = _markup.reverse_complement(read) if rc else read
    v_name, j_name = names[v_hit[1]], names[j_hit[1]]
    v_seq, j_seq = seqs[v_hit[1]], seqs[j_hit[1]]
    vq, vt, vlen = oriented_block(v_hit, len(read))
    jq, jt, jlen = oriented_block(j_hit, len(read))
    if jq < vq + vlen:  # J must follow V on the read
        return None
    # Scaffold V + J. The oriented read aligns as: the V block, the rest of V
    # deleted, the junction inserted, the head of J deleted, the J block.
    insert = seq[vq + vlen:jq]
    t_vend, t_jstart = len(v_seq), len(v_seq) + 1
    v_tail, j_head = t_vend - (vt + vlen), jt
    qaln = seq[vq:vq + vlen] + "-" * v_tail + insert + "-" * j_head + seq[jq:jq + jlen]
    taln = v_seq[vt:] + "-" * len(insert) + j_seq[:jt + jlen]
    cigars = _markup.segment_cigars(qaln, taln, vq + 1, vt + 1, len(seq),
                                    t_vend, t_jstart, t_vend + len(j_seq))
    v_identity = _markup.aln_identity(qaln, taln, vt + 1, vt + 1, t_vend)
    # D: best ungapped placement of any D germline inside the junction insert.
    d_call, d_cigar = "", ""
    best = (0, -1, -1, -1, -1)
    for d_name, d_seq in d_genes.items():
        hit = _markup.d_local_align(insert, d_seq)
        if hit[0] > best[0]:
            best, d_call = hit, d_name
    if best[0] >= 8:
        _, i0, i1, d0, d1 = best
        d_start = vq + vlen + i0
        d_cigar = f"{d_start}S{d0}N{i1 - i0 + 1}M{len(seq) - (vq + vlen + i1) - 1}S"
    else:
        d_call = ""
    # Junction from the last 6 V bases to the first 6 J bases, projected
    # through the alignment rather than by arithmetic.
    (jn_start, jn_end), = _markup.transfer_regions(
        qaln, taln, vq + 1, vt + 1, [max(vt + 1, t_vend - 5)], [t_vend + jt + 6])
    junction = seq[jn_start - 1:jn_end] if jn_start > 0 else ""
    frame = _markup.detect_coding_frame(junction)
    junction_aa = _markup.translate(junction, frame)
    productive = len(junction) % 3 == 0 and "*" not in junction_aa
    return {
        "sequence_id": read_id,
        "sequence": seq,
        "rev_comp": rc,
        "productive": productive,
        "v_call": v_name,
        "d_call": d_call or None,
        "j_call": j_name,
        "v_cigar": cigars.get("v_cigar"),
        "d_cigar": d_cigar or None,
        "j_cigar": cigars.get("j_cigar"),
        "v_identity": round(v_identity, 4),
        "junction": junction,
        "junction_aa": junction_aa,
        "v_sequence_start": vq + 1,
        "v_sequence_end": vq + vlen,
        "j_sequence_start": jq + 1,
        "j_sequence_end": jq + jlen,
        "v_mutations": cigars.get("v_mutations"),
    }


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--reads", type=int, default=20000)
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--out", default="build/example.airr.tsv")
    args = ap.parse_args(argv)

    rng = random.Random(args.seed)
    v_genes, d_genes, j_genes = make_germline(rng)
    names = list(v_genes) + list(j_genes)
    seqs = list(v_genes.values()) + list(j_genes.values())
    groups = [0] * len(v_genes) + [1] * len(j_genes)
    reads, truth = simulate(rng, v_genes, d_genes, j_genes, args.reads)

    t0 = time.perf_counter()
    prefilter = _prefilter.Prefilter(seqs, k=16)
    mapper = _vorn.SegmentMapper(seqs, groups, k=16)
    t1 = time.perf_counter()
    records = [(f"read{i}", r) for i, r in enumerate(reads)]
    kept = prefilter.filter(records, seq_index=1, min_hits=2, threads=args.threads)
    t2 = time.perf_counter()
    hits = mapper.map([r for _, r in kept], max_tied=1, min_score=40, threads=args.threads)
    t3 = time.perf_counter()

    best = {}
    for h in hits:
        qi, ti = h[0], h[1]
        best.setdefault(qi, {}).setdefault(groups[ti], h)
    rows, correct = [], 0
    for qi, by_group in best.items():
        if 0 not in by_group or 1 not in by_group or by_group[0][6] != by_group[1][6]:
            continue
        read_id, read = kept[qi]
        row = annotate(read_id, read, by_group[0], by_group[1], names, seqs, d_genes)
        if row is None:
            continue
        rows.append(row)
        t = truth[int(read_id[4:])]
        if t and t[0] == row["v_call"] and t[1] == row["j_call"] and t[2] == row["rev_comp"]:
            correct += 1
    text = _markup.format_rows(rows, COLUMNS)
    t4 = time.perf_counter()

    os.makedirs(os.path.dirname(args.out) or ".", exist_ok=True)
    with open(args.out, "w", encoding="utf-8") as fh:
        fh.write("\t".join(COLUMNS) + "\n")
        fh.write(text)

    receptor = sum(t is not None for t in truth)
    print(f"reads                 {len(reads):>9,}  ({receptor:,} receptor, {len(reads) - receptor:,} background)")
    print(f"passed prefilter      {len(kept):>9,}  in {t2 - t1:.3f} s")
    print(f"mapped hits           {len(hits):>9,}  in {t3 - t2:.3f} s ({args.threads} threads)")
    print(f"annotated rearrangements {len(rows):>6,}  ({correct:,} with the simulated V, J and strand)")
    print(f"productive            {sum(r['productive'] for r in rows):>9,}")
    print(f"index build {t1 - t0:.3f} s, markup and rows {t4 - t3:.3f} s")
    print(f"AIRR rows written to {args.out}")
    for line in text.splitlines()[:3]:
        print("  " + "\t".join(line.split("\t")[:8]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
