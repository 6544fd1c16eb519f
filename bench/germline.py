"""Deterministic germline-like targets and read mixes for benchmarks.

Pure Python, no dependencies. Everything is drawn from random.Random seeded
by the caller, so the same arguments give the same sequences on every run
and machine, and other bench scripts can import this module to measure on
identical data.

    import germline
    gs = germline.germline_set()            # ~300 V (~290 nt) + 6 J (~50 nt)
    reads = germline.read_mix(gs, 100_000)  # 150 nt, 95 % background
    only = germline.receptor_reads(gs, 10_000)

Targets come in families: each V family has a random founder and members
that differ from it by a few per cent, as real V genes of one family do, so
a receptor read seeds several near-identical targets at once.
"""

import random

BASES = "ACGT"
_COMPLEMENT = str.maketrans("ACGTacgtNn", "TGCAtgcaNn")

V_GROUP = 0
J_GROUP = 1


def reverse_complement(seq):
    return seq.translate(_COMPLEMENT)[::-1]


# Four bases per random byte: drawing bits in bulk keeps a million-read mix
# to seconds rather than minutes.
_BYTE_BASES = [BASES[b >> 6] + BASES[(b >> 4) & 3] + BASES[(b >> 2) & 3] + BASES[b & 3]
               for b in range(256)]


def random_sequence(rng, length):
    if length <= 0:
        return ""
    nbytes = (length + 3) // 4
    raw = rng.getrandbits(8 * nbytes).to_bytes(nbytes, "little")
    return "".join([_BYTE_BASES[b] for b in raw])[:length]


def mutate(rng, seq, rate):
    """Substitute each base with probability `rate` (always by a different base)."""
    out = list(seq)
    for i, b in enumerate(out):
        if rng.random() < rate:
            out[i] = rng.choice([c for c in BASES if c != b])
    return "".join(out)


class GermlineSet:
    """Targets in mapper order: every V segment, then every J segment."""

    def __init__(self, v_names, v_seqs, j_names, j_seqs, d_seqs=()):
        self.v_names = v_names
        self.v_seqs = v_seqs
        self.j_names = j_names
        self.j_seqs = j_seqs
        self.d_seqs = list(d_seqs)  # recombined into reads, never indexed

    @property
    def names(self):
        return self.v_names + self.j_names

    @property
    def targets(self):
        return self.v_seqs + self.j_seqs

    @property
    def groups(self):
        return [V_GROUP] * len(self.v_seqs) + [J_GROUP] * len(self.j_seqs)

    @property
    def total_length(self):
        return sum(map(len, self.targets))


def germline_set(seed=1, n_families=60, members=5, v_length=290,
                 member_divergence=0.03, n_j=6, j_length=50):
    """About n_families * members V segments and n_j J segments.

    V lengths vary by a few bases around v_length and J lengths around
    j_length, as real segments do; members differ from their family founder
    at member_divergence of positions.
    """
    rng = random.Random(seed)
    v_names, v_seqs = [], []
    for f in range(n_families):
        founder = random_sequence(rng, v_length + rng.randint(-4, 6))
        for m in range(members):
            v_names.append("V%d-%d" % (f + 1, m + 1))
            v_seqs.append(founder if m == 0 else mutate(rng, founder, member_divergence))
    j_names, j_seqs = [], []
    for j in range(n_j):
        j_names.append("J%d" % (j + 1))
        j_seqs.append(random_sequence(rng, j_length + rng.randint(-3, 3)))
    return GermlineSet(v_names, v_seqs, j_names, j_seqs)


def recombine(rng, gs, max_trim=8, max_junction=20):
    """A V-(random junction)-J rearrangement with trimmed segment ends; with
    D segments in the set, V-N-D-N-J with the D trimmed at both ends."""
    v = rng.choice(gs.v_seqs)
    j = rng.choice(gs.j_seqs)
    v_trim = rng.randint(0, max_trim)
    j_trim = rng.randint(0, max_trim)
    junction = random_sequence(rng, rng.randint(0, max_junction))
    if gs.d_seqs:
        d = rng.choice(gs.d_seqs)
        a = rng.randint(0, min(max_trim, len(d) // 3))
        b = rng.randint(0, min(max_trim, len(d) // 3))
        n2 = random_sequence(rng, rng.randint(0, max_junction // 2))
        junction = junction[:len(junction) // 2] + d[a:len(d) - b] + n2
    return v[:len(v) - v_trim] + junction + j[j_trim:]


def receptor_read(rng, gs, length=150, mutation_rate=0.03, rc_fraction=0.5):
    """A window over the 3' end of a rearrangement, mutated, maybe reverse-complemented.

    The window ends within the J segment so that most reads span V, the
    junction and J, as reads of an amplified receptor do.
    """
    seq = recombine(rng, gs)
    end = len(seq) - rng.randint(0, 10)
    start = max(0, end - length)
    read = mutate(rng, seq[start:end], mutation_rate)
    if rng.random() < rc_fraction:
        read = reverse_complement(read)
    return read


def receptor_reads(gs, n, seed=2, length=150, mutation_rate=0.03):
    rng = random.Random(seed)
    return [receptor_read(rng, gs, length, mutation_rate) for _ in range(n)]


def background_reads(n, seed=3, length=150):
    rng = random.Random(seed)
    return [random_sequence(rng, length) for _ in range(n)]


def read_mix(gs, n, background_fraction=0.95, seed=4, length=150, mutation_rate=0.03):
    """n reads, each background (random) with probability background_fraction."""
    rng = random.Random(seed)
    out = []
    for _ in range(n):
        if rng.random() < background_fraction:
            out.append(random_sequence(rng, length))
        else:
            out.append(receptor_read(rng, gs, length, mutation_rate))
    return out


if __name__ == "__main__":
    gs = germline_set()
    mix = read_mix(gs, 1000)
    print("targets: %d V + %d J, %d nt" % (len(gs.v_seqs), len(gs.j_seqs), gs.total_length))
    print("reads: %d, first: %s" % (len(mix), mix[0]))
