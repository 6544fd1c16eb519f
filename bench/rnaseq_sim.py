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


def _qualities(rng: random.Random, n: int) -> list[int]:
    # Quality falls along the read, with a few dips; mean error about 0.5 %.
    out = []
    for i in range(n):
        q = 38 - int(14 * i / n) + rng.randint(-4, 2)
        if rng.random() < 0.02:
            q = rng.randint(5, 15)
        out.append(max(2, min(41, q)))
    return out


def _sequence(rng: random.Random, template: str) -> tuple[str, str]:
    quals = _qualities(rng, len(template))
    seq = "".join(rng.choice(BASES.replace(b, "")) if rng.random() < 10 ** (-q / 10) else b
                  for b, q in zip(template, quals))
    return seq, "".join(chr(q + 33) for q in quals)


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
    frags: list[tuple[int, list[tuple[str, str]], list[tuple[int, int]]]] = []
    for clone in rep.clones:
        t = clone.transcript
        spans: list[tuple[int, int]] = []
        seqs: list[tuple[int, str, str, int]] = []   # (start, seq, qual, mate)
        for f in range(clone.size):
            if paired:
                flen = min(len(t), rng.randint(2 * read_length - 60, 2 * read_length + 120))
                fs = rng.randint(0, len(t) - flen)
                a = (fs, fs + min(read_length, flen))
                b = (fs + flen - min(read_length, flen), fs + flen)
                s1, q1 = _sequence(rng, t[a[0]:a[1]])
                s2, q2 = _sequence(rng, t[b[0]:b[1]])
                one = [(a[0], s1, q1, 0), (b[0], s2, q2, 1)]
                spans += [a, b]
                if rng.random() < 0.5:
                    pair = [(s1, q1), (rc(s2), q2[::-1])]
                else:
                    pair = [(s2, q2), (rc(s1), q1[::-1])]
                frags.append((clone.number, pair, [a, b]))
                seqs += one
            else:
                s = rng.randint(0, len(t) - read_length)
                seq, qual = _sequence(rng, t[s:s + read_length])
                spans.append((s, s + read_length))
                seqs.append((s, seq, qual, 0))
                if rng.random() < 0.5:
                    seq, qual = rc(seq), qual[::-1]
                frags.append((clone.number, [(seq, qual)], [(s, s + read_length)]))
        clone.reads = len(seqs)
        clone.eligible = _eligible(clone, seqs, min_overlap)
    receptor = len(frags)
    background = int(receptor * (1 - receptor_share) / receptor_share)
    genes = [_random(rng, 2000) for _ in range(200)]
    for _ in range(background):
        g = rng.choice(genes)
        if paired:
            flen = rng.randint(2 * read_length - 60, 2 * read_length + 120)
            fs = rng.randint(0, len(g) - flen)
            s1, q1 = _sequence(rng, g[fs:fs + read_length])
            s2, q2 = _sequence(rng, g[fs + flen - read_length:fs + flen])
            frags.append((0, [(s1, q1), (rc(s2), q2[::-1])], []))
        else:
            s = rng.randint(0, len(g) - read_length)
            seq, qual = _sequence(rng, g[s:s + read_length])
            frags.append((0, [(seq, qual)], []))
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
        if a <= lo < b and not lo_ok:
            lo_ok, reach = True, b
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
