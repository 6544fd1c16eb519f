"""Small seeded receptor-like data shared by the cross-module tests."""

import random

BASES = "ACGT"
_COMP = str.maketrans("ACGT", "TGCA")


def rc(seq):
    return seq.translate(_COMP)[::-1]


def random_seq(rng, n):
    return "".join(rng.choice(BASES) for _ in range(n))


def mutate(rng, seq, rate):
    return "".join(rng.choice(BASES.replace(b, "")) if rng.random() < rate else b for b in seq)


def targets_and_reads(seed=11, n_v=24, n_j=4, n_reads=600):
    """V (290 nt) and J (50 nt) targets with groups, and a read mix: receptor
    reads on both strands, background reads, short and odd reads."""
    rng = random.Random(seed)
    vs = []
    for _ in range(n_v // 4):
        root = random_seq(rng, 290)
        vs += [mutate(rng, root, 0.03) for _ in range(4)]
    js = [random_seq(rng, 50) for _ in range(n_j)]
    targets = vs + js
    groups = [0] * len(vs) + [1] * len(js)
    reads = []
    for i in range(n_reads):
        kind = i % 5
        if kind < 2:
            body = mutate(rng, rng.choice(vs)[-100:], 0.02) + random_seq(rng, 6) + rng.choice(js)
            reads.append(rc(body) if kind == 1 else body)
        elif kind == 2:
            reads.append(random_seq(rng, 150))
        elif kind == 3:
            reads.append(random_seq(rng, rng.randint(0, 20)))
        else:
            r = list(rng.choice(targets)[:120])
            r[rng.randrange(len(r))] = "N"
            reads.append("".join(r).lower() if i % 2 else "".join(r))
    return targets, groups, reads


class FailsAt:
    """A sequence whose item access raises `error` at index `bad_at`: the
    failure lands in the middle of collecting a batch."""

    def __init__(self, items, bad_at, error=KeyError):
        self.items, self.bad_at, self.error = items, bad_at, error

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        if i == self.bad_at:
            raise self.error(i)
        return self.items[i]
