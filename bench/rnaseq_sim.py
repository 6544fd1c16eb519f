"""Clonal RNA-seq with truth: receptor transcripts of a repertoire among
background reads.

    import rnaseq_sim
    rep = rnaseq_sim.repertoire(germline, clones=600, seed=1)
    run = rnaseq_sim.reads(rep, read_length=150, paired=False, receptor_share=0.027, seed=2)

A clone is one V(D)J rearrangement (real alleles, trimmed ends, random N
additions, somatic substitutions for B cells) between a leader of its V
gene and the start of a constant region that every clone of the locus
shares. Clone sizes are heavy-tailed (Pareto): most clones have a few
reads, a few have hundreds. Reads (or pairs) start at uniform positions on
the transcript, either strand; their base qualities fall along the read
and each base is wrong with the probability its quality states. Background
reads come from random "genes" that share nothing with the receptor loci.

The truth says, per clone: V and J gene, junction, reads, and whether its
reads chain across the junction (overlapping by at least `min_overlap`)
and, weighing each covering base by its quality, agree on every junction
base; only such a clone can be found exactly.
"""

from __future__ import annotations

import random

import numpy as np
from dataclasses import dataclass, field

BASES = "ACGT"
_COMP = str.maketrans("ACGTN", "TGCAN")


def rc(s: str) -> str:
    return s.translate(_COMP)[::-1]


@dataclass
class Clone:
    number: int
    v: str                 # allele names
    j: str
    transcript: str        # leader + V(D)J + C start
    junction: str
    junction_start: int    # 0-based on the transcript
    size: int              # fragments drawn
    eligible: bool = False
    reads: int = 0         # reads sequenced (mates count one each)


@dataclass
class Repertoire:
    locus: str
    clones: list[Clone]
    constant: str          # the shared C start
    leaders: dict[str, str] = field(default_factory=dict)


def _mutate(rng: random.Random, seq: str, rate: float) -> str:
    if rate <= 0:
        return seq
    return "".join(rng.choice(BASES.replace(b, "")) if rng.random() < rate else b for b in seq)


def _random(rng: random.Random, n: int) -> str:
    return "".join(rng.choice(BASES) for _ in range(n))


def repertoire(germline, clones: int, seed: int, shm: float = 0.04, constant_length: int = 180,
               max_size: int = 600) -> Repertoire:
    """`clones` rearrangements on one locus of an obel.Germline (V, J with
    anchors; D used when present)."""
    rng = random.Random(seed)
    vs = [a for a in germline.v if a.anchor >= 0 and len(a.sequence) >= 250]
    js = [a for a in germline.j if a.anchor >= 0]
    locus = vs[0].locus
    constant = _random(rng, constant_length)
    leaders: dict[str, str] = {}
    out: list[Clone] = []
    seen: set[str] = set()
    while len(out) < clones:
        v, j = rng.choice(vs), rng.choice(js)
        gene = v.name.split("*")[0]
        leader = leaders.setdefault(gene, "ATG" + _random(rng, 54))
        v_seq = v.sequence[:len(v.sequence) - rng.randint(0, 6)]
        parts = [v_seq, _random(rng, rng.randint(1, 8))]
        if germline.d:
            d = rng.choice(germline.d).sequence
            d = d[rng.randint(0, 4):]
            parts += [d[:max(3, len(d) - rng.randint(0, 4))], _random(rng, rng.randint(1, 8))]
        j_cut = rng.randint(0, min(6, j.anchor))
        parts.append(j.sequence[j_cut:])
        vdj = "".join(parts)
        j_start = len(vdj) - (len(j.sequence) - j_cut)
        jx_start, jx_end = v.anchor, j_start + j.anchor - j_cut + 3
        if (jx_end - jx_start) % 3:
            continue               # productive clones only: what expression selects
        rate = rng.uniform(0, 2 * shm) if shm else 0.0
        # Mutations spare the junction, so that its truth is the germline
        # choice and the additions.
        mutated = _mutate(rng, vdj[:jx_start], rate) + vdj[jx_start:jx_end] + _mutate(rng, vdj[jx_end:], rate / 2)
        junction = mutated[jx_start:jx_end]
        if junction in seen:
            continue
        seen.add(junction)
        size = min(max_size, int(rng.paretovariate(1.1)))
        transcript = leader + mutated + constant
        out.append(Clone(len(out) + 1, v.name, j.name, transcript, junction,
                         len(leader) + jx_start, size))
    return Repertoire(locus, out, constant, leaders)


_LUT = np.frombuffer(b"ACGT", dtype=np.uint8)
_CODE = np.full(256, 0, dtype=np.uint8)
for _i, _b in enumerate(b"ACGT"):
    _CODE[_b] = _i


def _qualities(nrng: np.random.Generator, n: int, length: int) -> np.ndarray:
    # Quality falls along the read, with a few dips; mean error about 0.5 %.
    q = 38 - (14 * np.arange(length) // length) + nrng.integers(-4, 3, size=(n, length))
    dips = nrng.random((n, length)) < 0.02
    q = np.where(dips, nrng.integers(5, 16, size=(n, length)), q)
    return np.clip(q, 2, 41)


def _sequences(nrng: np.random.Generator, templates: np.ndarray) -> tuple[list[str], list[str]]:
    """Reads of equal-length templates (rows of base codes): each base is
    wrong with the probability its quality states."""
    n, length = templates.shape
    q = _qualities(nrng, n, length)
    wrong = nrng.random((n, length)) < 10.0 ** (-q / 10)
    codes = np.where(wrong, (templates + nrng.integers(1, 4, size=(n, length))) % 4, templates)
    seq = _LUT[codes]
    qual = (q + 33).astype(np.uint8)
    return ([r.tobytes().decode() for r in seq], [r.tobytes().decode() for r in qual])


def _sequence(nrng: np.random.Generator, template: str) -> tuple[str, str]:
    codes = _CODE[np.frombuffer(template.encode(), dtype=np.uint8)][None, :]
    seqs, quals = _sequences(nrng, codes)
    return seqs[0], quals[0]


@dataclass
class Run:
    reads: list[tuple[str, str, str]]            # (name, sequence, qualities)
    mates: list[tuple[str, str, str]] | None
    receptor: int                                # receptor fragments


def reads(rep: Repertoire, read_length: int, paired: bool, receptor_share: float, seed: int,
          min_overlap: int = 30) -> Run:
    """Reads of every clone (uniform starts, either strand) shuffled among
    background; sets each clone's `reads` and `eligible`."""
    rng = random.Random(seed)
    nrng = np.random.default_rng(seed)
    frags: list[tuple[int, list[tuple[str, str]], list[tuple[int, int]]]] = []
    # Fragments first, then every receptor read's bases in one batch.
    layout: list[tuple[Clone, list[int], bool]] = []      # clone, read starts, swap mates
    templates: list[bytes] = []
    for clone in rep.clones:
        t = clone.transcript
        assert len(t) >= 2 * read_length + 120, "transcript shorter than a fragment"
        for f in range(clone.size):
            if paired:
                flen = rng.randint(2 * read_length - 60, 2 * read_length + 120)
                fs = rng.randint(0, len(t) - flen)
                starts = [fs, fs + flen - read_length]
            else:
                starts = [rng.randint(0, len(t) - read_length)]
            layout.append((clone, starts, rng.random() < 0.5))
            templates.extend(t[s:s + read_length].encode() for s in starts)
    codes = _CODE[np.frombuffer(b"".join(templates), dtype=np.uint8)].reshape(-1, read_length)
    all_seqs, all_quals = _sequences(nrng, codes) if templates else ([], [])
    per_clone: dict[int, list[tuple[int, str, str, int]]] = {c.number: [] for c in rep.clones}
    k = 0
    for clone, starts, swap in layout:
        one = [(s, all_seqs[k + m], all_quals[k + m], m) for m, s in enumerate(starts)]
        k += len(starts)
        per_clone[clone.number] += one
        if paired:
            # Mate 2 is read from the other strand; either end may be read first.
            (_, s1, q1, _), (_, s2, q2, _) = one
            pair = [(s2, q2), (rc(s1), q1[::-1])] if swap else [(s1, q1), (rc(s2), q2[::-1])]
        else:
            _, seq, qual, _ = one[0]
            pair = [(rc(seq), qual[::-1])] if swap else [(seq, qual)]
        frags.append((clone.number, pair, [(s, s + read_length) for s in starts]))
    for clone in rep.clones:
        clone.reads = len(per_clone[clone.number])
        clone.eligible = _eligible(clone, per_clone[clone.number], min_overlap)
    receptor = len(frags)
    background = int(receptor * (1 - receptor_share) / receptor_share)
    genes = np.stack([_CODE[np.frombuffer(_random(rng, 2000).encode(), dtype=np.uint8)]
                      for _ in range(200)])
    # In blocks: the background is most of the input, and a block of reads
    # is a few array operations.
    offsets = np.arange(read_length)
    for done in range(0, background, 20_000):
        n = min(20_000, background - done)
        g = nrng.integers(0, len(genes), size=n)
        if paired:
            flen = nrng.integers(2 * read_length - 60, 2 * read_length + 121, size=n)
            fs = nrng.integers(0, genes.shape[1] - flen + 1)
            s1, q1 = _sequences(nrng, genes[g[:, None], fs[:, None] + offsets])
            s2, q2 = _sequences(nrng, genes[g[:, None], (fs + flen - read_length)[:, None] + offsets])
            frags.extend((0, [(a, qa), (rc(b), qb[::-1])], [])
                         for a, qa, b, qb in zip(s1, q1, s2, q2))
        else:
            fs = nrng.integers(0, genes.shape[1] - read_length + 1, size=n)
            s1, q1 = _sequences(nrng, genes[g[:, None], fs[:, None] + offsets])
            frags.extend((0, [(a, qa)], []) for a, qa in zip(s1, q1))
    rng.shuffle(frags)
    first: list[tuple[str, str, str]] = []
    second: list[tuple[str, str, str]] = []
    for n, (clone, pair, _) in enumerate(frags):
        name = f"r{n} clone={clone}"
        first.append((name, pair[0][0], pair[0][1]))
        if paired:
            second.append((name, pair[1][0], pair[1][1]))
    return Run(first, second if paired else None, receptor)


def _eligible(clone: Clone, seqs: list[tuple[int, str, str, int]], min_overlap: int,
              flank: int = 15, min_margin: int = 20) -> bool:
    """Reads chain across the junction and `flank` bases of V and J on its
    sides (without them nothing places the junction's anchors) and,
    quality-weighted, agree on each of its bases: the right base's summed
    quality beats the wrong ones' by `min_margin` (one confident call; a
    base that rests on one low-quality call cannot found a clone)."""
    js, je = clone.junction_start, clone.junction_start + len(clone.junction)
    lo, hi = js - flank, je + flank
    spans = sorted((s, s + len(seq)) for s, seq, _, _ in seqs)
    # Chain: a run of reads, each overlapping the last by min_overlap, from
    # one covering the junction start to one covering its end.
    reach = -1
    lo_ok = False
    for a, b in spans:
        if a <= lo < b:
            # Any read that holds the start begins the chain: the one
            # reaching furthest decides.
            lo_ok, reach = True, max(reach, b)
        elif lo_ok and a <= reach - min_overlap:
            reach = max(reach, b)
    if not lo_ok or reach < hi:
        return False
    for p in range(js, je):
        good = bad = 0
        for s, seq, qual, _ in seqs:
            if s <= p < s + len(seq):
                q = ord(qual[p - s]) - 33
                if seq[p - s] == clone.transcript[p]:
                    good += q
                else:
                    bad += q
        if good - bad < min_margin:
            return False
    return True


def write_fastq(path, records) -> None:
    import gzip

    opener = gzip.open if str(path).endswith(".gz") else open
    with opener(path, "wt") as fh:
        for name, seq, qual in records:
            fh.write(f"@{name}\n{seq}\n+\n{qual}\n")
