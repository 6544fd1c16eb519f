"""obel._vorn.SegmentMapper: construction, worked mapping examples, the
selection rules, argument conversion and the threaded driver."""

import os
import random
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from obel import _vorn
from obel._vorn import SegmentMapper

COMP = str.maketrans("ACGTacgt", "TGCATGCA")
WORKED = "ACGTTGCAACGTAGCTAGGCTA"


def rc(s):
    return s.translate(COMP)[::-1]


def rand_seq(rng, n):
    return "".join(rng.choice("ACGT") for _ in range(n))


def other_base(*avoid):
    return next(b for b in "ACGT" if b not in avoid)


# ---- module surface and construction -----------------------------------------

def test_module_surface():
    assert _vorn.__doc__ == ("Structure-aware segment mapper: best V and best J per read, "
                             "without a homology search.")
    assert SegmentMapper.__doc__ is None
    members = [n for n in SegmentMapper.__dict__ if n in ("__init__", "map", "size", "postings", "k", "n_groups")]
    assert members == ["__init__", "map", "size", "postings", "k", "n_groups"]
    assert SegmentMapper.__init__.__doc__.startswith(
        "__init__(self: obel._vorn.SegmentMapper, sequences: collections.abc.Sequence[str], groups: "
        "collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex], k: typing.SupportsInt | "
        "typing.SupportsIndex = 16) -> None\n\nIndex `sequences` (forward strand only).")
    assert SegmentMapper.map.__doc__.startswith(
        "map(self: obel._vorn.SegmentMapper, queries: collections.abc.Sequence, max_tied: typing.SupportsInt | "
        "typing.SupportsIndex = 8, min_score: typing.SupportsInt | typing.SupportsIndex = 40, threads: "
        "typing.SupportsInt | typing.SupportsIndex = 1, max_indel: typing.SupportsInt | typing.SupportsIndex = 0, "
        "chain_offset: typing.SupportsInt | typing.SupportsIndex = 0) -> list\n\n(query_index, ")
    assert "cannot score.\n\n`chain_offset` > 0 scores" in SegmentMapper.map.__doc__
    docs = {n: getattr(SegmentMapper, n).__doc__ for n in ("size", "postings", "k", "n_groups")}
    assert docs == {"size": "Distinct indexed k-mers.", "postings": "Total (k-mer, position) entries.",
                    "k": "k-mer length.", "n_groups": "Number of target groups."}
    with pytest.raises(AttributeError):
        SegmentMapper([], []).k = 12


@pytest.mark.parametrize("seqs, groups, k, size, postings, n_groups", [
    ([], [], 16, 0, 0, 0),
    (["A" * 14], [0], 12, 1, 3, 1),
    (["ACGT" * 10], [0], 12, 4, 29, 1),
    (["ACGTACGTACG" + "N" + "ACGTACGTACGT"], [0], 12, 1, 1, 1),   # no window spans the N
    (["", "ACG", "N" * 40, "A" * 12], [3, 0, 1, 0], 12, 1, 1, 4),  # short, empty, all-N still count
    (["A" * 31], [0], 31, 1, 1, 1),
    (["ACGTTGCA" * 3], [0], 12, 8, 13, 1),
    (["X", "Y", "Z"], [0, 1, 1], 16, 0, 0, 2),
    (["X"], [5], 16, 0, 0, 6),
    (["X", "Y"], [2**31 - 1, 0], 16, 0, 0, 2**31),                 # exact, no 32-bit wrap
])
def test_properties(seqs, groups, k, size, postings, n_groups):
    m = SegmentMapper(seqs, groups, k)
    assert (m.size, m.postings, m.k, m.n_groups) == (size, postings, k, n_groups)


def test_case_and_input_kinds_index_alike():
    rng = random.Random(1)
    t = rand_seq(rng, 80)
    upper = SegmentMapper([t], [0], k=12)
    for seqs in ([t.lower()], [t.encode()], [bytearray(t.encode())], (t,), {t}, {t: 0}.keys(),
                 map(str, [t]), (x for x in [t])):
        m = SegmentMapper(seqs, [0], 12)
        assert (m.size, m.postings) == (upper.size, upper.postings)
    # Lowercase targets seed like uppercase ones but keep their case, and
    # the extension compares bytes: an upper-case read scores nothing.
    lower = SegmentMapper([t.lower()], [0], 12)
    assert lower.map([t.lower()]) == [(0, 0, 160, 1, 80, 1, 0, 0)]
    assert lower.map([t]) == []


class Index:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


@pytest.mark.parametrize("call", [
    lambda: SegmentMapper("ACGTACGTACGTACGT", [0]),
    lambda: SegmentMapper(b"ACGTACGTACGTACGT", [0]),
    lambda: SegmentMapper(None, []),
    lambda: SegmentMapper([1], [0]),
    lambda: SegmentMapper(["ACGT"], [0.0]),
    lambda: SegmentMapper(["ACGT"], ["0"]),
    lambda: SegmentMapper(["ACGT"], [2**31]),
    lambda: SegmentMapper(["ACGT"], [-(2**31) - 1]),
    lambda: SegmentMapper(["ACGT"], [0], k=16.0),
    lambda: SegmentMapper(["ACGT"], [0], k=2**31),
])
def test_constructor_conversion_errors(call):
    with pytest.raises(TypeError):
        call()


def test_constructor_accepts_index_objects():
    m = SegmentMapper(["A" * 20], [Index(3)], k=Index(12))
    assert (m.k, m.n_groups, m.postings) == (12, 4, 9)


@pytest.mark.parametrize("args, message", [
    ((["A" * 20], [0], 11), "k must be between 12 and 31"),
    ((["A" * 20], [0], 32), "k must be between 12 and 31"),
    ((["A" * 20], [0, 1], 11), "k must be between 12 and 31"),
    ((["A" * 20], [0, 1], 16), "seqs and groups must be the same length"),
    ((["A"] * 65536, [0] * 65535, 16), "seqs and groups must be the same length"),
    ((["A"] * 65536, [-1] * 65536, 16), "at most 65535 targets"),
    ((["A", "A" * 70000], [0, -1], 16), "groups must be non-negative"),
    ((["A", "A" * 70000, "C" * 65536], [0, 1, 0], 16), "target longer than 65535 nt"),
])
def test_construction_errors_in_order(args, message):
    with pytest.raises(ValueError) as e:
        SegmentMapper(*args)
    assert str(e.value) == message


def test_size_limits_accepted():
    assert SegmentMapper(["A"] * 65535, list(range(65535)), 12).n_groups == 65535
    m = SegmentMapper(["ACGT" * 16383 + "ACG"], [0], 31)
    assert m.postings == 65535 - 31 + 1


# ---- worked examples ----------------------------------------------------------

@pytest.fixture(scope="module")
def worked():
    return SegmentMapper([WORKED], [0], k=12)


def test_identical_read_and_its_reverse_complement(worked):
    assert worked.map([WORKED]) == [(0, 0, 44, 1, 22, 1, 0, 0)]
    assert worked.map([rc(WORKED)]) == [(0, 0, 44, 22, 1, 1, 1, 0)]
    # query_index counts every read, short ones and misses included.
    assert worked.map(["ACG", rand_seq(random.Random(2), 40), rc(WORKED), WORKED]) == [
        (2, 0, 44, 22, 1, 1, 1, 0), (3, 0, 44, 1, 22, 1, 0, 0)]


@pytest.mark.parametrize("read, expected", [
    (WORKED[:11], []),                                           # k - 1 bytes: not scanned
    # Exactly k, and its own reverse complement: both strands tie.
    (WORKED[:12], [(0, 0, 24, 1, 12, 1, 0, 0), (0, 0, 24, 12, 1, 1, 1, 0)]),
    # The N breaks the k-mers but not the extension, where it scores -3.
    (WORKED[:12] + "N" + WORKED[13:], [(0, 0, 39, 1, 22, 1, 0, 0)]),
    # Lowercase seeds on the forward strand but its bytes differ from the
    # target's; the upper-case reverse strand matches on diagonal 8.
    (WORKED[:20].lower(), [(0, 0, 24, 12, 1, 1, 1, 0)]),
    # Forward: 24 on diagonal 2; reverse: 12 matches and one more, 26.
    ("TT" + WORKED[:12], [(0, 0, 26, 14, 2, 1, 1, 0)]),
    # Positions count UTF-8 bytes: the two bytes of the accent shift the read.
    ("\u00e9" + WORKED, [(0, 0, 44, 3, 24, 1, 0, 0)]),
])
def test_short_and_odd_reads(worked, read, expected):
    assert worked.map([read], min_score=0) == expected


@pytest.mark.parametrize("n_diff, expected", [
    (7, (0, 0, 60, 1, 30, 1, 0, 0)),    # sum 39 is 21 below the best of 60: scan stops
    (6, (0, 0, 122, 1, 76, 1, 0, 0)),   # never more than 20 below: one segment over all
])
def test_drop_off(n_diff, expected):
    rng = random.Random(3)
    target = rand_seq(rng, 70 + n_diff)
    read = target[:30] + "".join(other_base(b) for b in target[30:30 + n_diff]) + target[30 + n_diff:]
    assert SegmentMapper([target], [0]).map([read]) == [expected]


def test_negative_sum_restarts_the_segment():
    rng = random.Random(4)
    target = rand_seq(rng, 29)
    read = target[:5] + "".join(other_base(b) for b in target[5:9]) + target[9:]
    assert SegmentMapper([target], [0]).map([read]) == [(0, 0, 40, 10, 29, 10, 0, 0)]


@pytest.mark.parametrize("min_score, expected", [
    (34, [(0, 0, 34, 1, 17, 1, 0, 0)]),
    (35, []),
    (100, []),   # below the 132 its matches allow, far above its segment
])
def test_segment_below_what_its_matches_allow(min_score, expected):
    # 16 matches, then every other base a mismatch: the sum only sinks from
    # the 17th base on, so the segment stops there, whatever the matches
    # after it add up to.
    rng = random.Random(11)
    target = rand_seq(rng, 116)
    read = target[:16] + "".join(b if i % 2 == 0 else other_base(b) for i, b in enumerate(target[16:]))
    assert SegmentMapper([target], [0], 12).map([read], min_score=min_score) == expected


def test_n_never_matches():
    target = "ACGTTGCAACGTAGCTAGGCTN" + "CCATGACTGAAC"
    m = SegmentMapper([target], [0], 12)
    # The N faces an N but scores -3: 21 matches, then the sum falls to 39
    # and climbs back with the 12 bases after it.
    assert m.map([target]) == [(0, 0, 63, 1, 34, 1, 0, 0)]


def chain_world():
    """One target; a read with 15 bases on diagonal 0 (score 30) and 15 on
    diagonal 5 (12 matches, a mismatch, 2 matches: score 25)."""
    rng = random.Random(11)
    t = rand_seq(rng, 40)
    filler = "".join(other_base(t[15 + j], t[10 + j]) for j in range(5))
    second = t[15:27] + other_base(t[27], t[32]) + t[28:30]
    return t, t[:15] + filler + second


@pytest.mark.parametrize("params, expected", [
    ({"chain_offset": 10}, [(0, 0, 55, 1, 15, 1, 0, 0)]),   # summed, best diagonal's coordinates
    ({"chain_offset": 5}, [(0, 0, 55, 1, 15, 1, 0, 0)]),
    ({"chain_offset": 4}, []),                              # 30 alone is below min_score
    ({"chain_offset": -10, "min_score": 30}, [(0, 0, 30, 1, 15, 1, 0, 0)]),  # negative: never sums
    ({"min_score": 20}, [(0, 0, 30, 1, 15, 1, 0, 0)]),      # per diagonal: 30 and 25, 30 kept
])
def test_chain_mode(params, expected):
    t, read = chain_world()
    m = SegmentMapper([t], [0], 12)
    assert m.map([read], **params) == expected


def test_chain_needs_disjoint_read_intervals():
    rng = random.Random(12)
    t = rand_seq(rng, 60)
    m = SegmentMapper([t], [0], 12)
    # Diagonal 0 on read bases 1..20, diagonal 3 on 21..40: adjacent, so
    # disjoint, and summed once they are within chain_offset.
    read = t[0:20] + t[17:37]
    assert m.map([read], min_score=0) == [(0, 0, 40, 1, 20, 1, 0, 0), (0, 0, 40, 21, 40, 18, 0, 0)]
    assert m.map([read], chain_offset=3) == [(0, 0, 80, 1, 20, 1, 0, 0)]
    assert m.map([read], chain_offset=2) == [(0, 0, 40, 1, 20, 1, 0, 0)]
    # A period-3 repeat: diagonals 3 apart cover the same read bases, and
    # the earliest of the tied best diagonals is never summed with another.
    t = rand_seq(rng, 20) + "ACG" * 10 + rand_seq(rng, 20)
    m = SegmentMapper([t], [0], 12)
    assert m.map(["ACG" * 8], min_score=0) == [(0, 0, 48, 1, 24, 27, 0, 0), (0, 0, 48, 1, 24, 24, 0, 0),
                                               (0, 0, 48, 1, 24, 21, 0, 0)]
    assert m.map(["ACG" * 8], chain_offset=3) == [(0, 0, 48, 1, 24, 27, 0, 0)]


def split_world():
    """A read on one target with 20 bases on diagonal 0 (9 seeds), 13 on
    diagonal 2 (2 seeds) and 24 on diagonal 4 (13 seeds)."""
    rng = random.Random(21)
    t = rand_seq(rng, 80)
    read = t[0:20] + "".join(other_base(t[j], t[j - 2], t[j - 4]) for j in range(20, 25))
    read += t[23:36] + "".join(other_base(t[j], t[j - 2], t[j - 4]) for j in range(38, 40)) + t[36:60]
    return t, read


@pytest.mark.parametrize("max_indel, split", [(4, 1), (5, 1), (3, 0), (2, 0), (0, 0), (-4, 0)])
def test_split_flag(max_indel, split):
    t, read = split_world()
    m = SegmentMapper([t], [0], 12)
    for r in (read, rc(read)):
        hits = m.map([r], max_indel=max_indel, min_score=0, max_tied=100)
        assert len(hits) >= 1 and {h[7] for h in hits} == {split}


# ---- selection ----------------------------------------------------------------

def test_selection_rules():
    rng = random.Random(5)
    a, b, c = rand_seq(rng, 25), rand_seq(rng, 40), rand_seq(rng, 30)
    targets = [c, a, a, a, b, b[:30] + rand_seq(rng, 10)]
    groups = [3, 1, 1, 1, 0, 0]
    m = SegmentMapper(targets, groups, 12)
    read = a + b + c[:19]
    # Group 0: 80 beats 60 and takes the lead; group 1: three tied at 50, in
    # target order; group 3: its only candidate, 38, is below min_score.
    assert m.map([read]) == [(0, 4, 80, 26, 65, 1, 0, 0), (0, 1, 50, 1, 25, 1, 0, 0),
                             (0, 2, 50, 1, 25, 1, 0, 0), (0, 3, 50, 1, 25, 1, 0, 0)]
    assert [h[1] for h in m.map([read], max_tied=2)] == [4, 1, 2]
    for low in (1, 0, -7):
        assert [h[1] for h in m.map([read], max_tied=low)] == [4, 1]
    assert m.map([read], min_score=0)[-1] == (0, 0, 38, 66, 84, 1, 0, 0)
    assert [h[1] for h in m.map([read], min_score=0, max_tied=1)] == [4, 1, 0]
    assert [h[1] for h in m.map([read], min_score=51)] == [4]


def test_both_strands_of_one_target_tie():
    rng = random.Random(6)
    half = rand_seq(rng, 20)
    t = half + rc(half)               # its own reverse complement
    m = SegmentMapper([t], [0], 12)
    hits = m.map([t], max_tied=2)
    assert hits == [(0, 0, 80, 1, 40, 1, 0, 0), (0, 0, 80, 40, 1, 1, 1, 0)]
    assert m.map([t], max_tied=1) == hits[:1]


@pytest.mark.parametrize("sparse", [1, 7, 1_000_000_000, 2**31 - 1])
def test_sparse_group_values_select_like_dense_ones(sparse):
    rng = random.Random(8)
    base = rand_seq(rng, 60)
    targets = [base, base[:50] + rand_seq(rng, 10), rand_seq(rng, 50), base]
    reads = [base, base[5:55], rc(base), targets[2], rand_seq(rng, 50)]
    dense = SegmentMapper(targets, [0, 1, 1, 0], 12)
    far = SegmentMapper(targets, [0, sparse, sparse, 0], 12)
    assert far.n_groups == sparse + 1
    for params in ({}, {"max_tied": 1}, {"min_score": 0, "chain_offset": 3}):
        assert far.map(reads, **params) == dense.map(reads, **params)


# ---- the driver -----------------------------------------------------------------

@pytest.fixture(scope="module")
def batch():
    rng = random.Random(9)
    roots = [rand_seq(rng, 290) for _ in range(4)]
    vs = ["".join(rng.choice("ACGT") if rng.random() < 0.03 else b for b in r) for r in roots for _ in range(3)]
    js = [rand_seq(rng, 50) for _ in range(3)]
    targets, groups = vs + js, [0] * len(vs) + [1] * len(js)
    reads = []
    for i in range(400):
        kind = i % 4
        if kind == 0:
            reads.append(rand_seq(rng, 150))
        elif kind == 3:
            reads.append(rand_seq(rng, rng.randint(0, 30)))
        else:
            body = rng.choice(vs)[-110:] + rand_seq(rng, rng.randint(0, 12)) + rng.choice(js)
            body = "".join(rng.choice("ACGTN") if rng.random() < 0.02 else b for b in body)
            reads.append(rc(body) if kind == 2 else body)
    return SegmentMapper(targets, groups, 16), reads


def test_results_do_not_depend_on_threads(batch):
    m, reads = batch
    for params in ({}, {"max_indel": 3, "max_tied": 2}, {"chain_offset": 20, "min_score": 30}):
        one = m.map(reads, **params)
        assert len({h[0] for h in one}) > 150
        for threads in (2, 3, 8, 0, -1, 1000):
            assert m.map(reads, threads=threads, **params) == one
    assert m.map(tuple(reads[:5])) == m.map(reads[:5])


@pytest.mark.parametrize("queries", [[], (), "", "ACGTACGTACGTACGTACGT", ["ACGT"], [""] * 5])
def test_nothing_to_report(batch, queries):
    m, _ = batch
    assert m.map(queries, max_tied=-5, min_score=-(2**31), threads=-3, max_indel=2**31 - 1,
                 chain_offset=-(2**31)) == []


class ClaimsHuge:
    """A sequence claiming 2^62 items, of which only the first few exist."""

    def __len__(self):
        return 2**62

    def __getitem__(self, i):
        if i >= 3:
            raise IndexError(i)
        return WORKED


@pytest.mark.parametrize("call, error", [
    (lambda m: m.map(None), TypeError),
    (lambda m: m.map(iter(["ACGT"])), TypeError),
    (lambda m: m.map({"a": 1}), TypeError),
    (lambda m: m.map([WORKED, b"ACGT"]), TypeError),
    (lambda m: m.map([WORKED, None]), TypeError),
    (lambda m: m.map(["AC\ud800GT"]), UnicodeEncodeError),
    (lambda m: m.map([WORKED], threads=1.0), TypeError),
    (lambda m: m.map([WORKED], max_tied=2**31), TypeError),
    (lambda m: m.map([WORKED], chain_offset=-(2**31) - 1), TypeError),
    (lambda m: m.map(ClaimsHuge()), IndexError),   # no up-front reservation for the claimed length
])
def test_map_argument_errors(worked, call, error):
    with pytest.raises(error):
        call(worked)
    assert worked.map([WORKED], threads=Index(2), max_tied=Index(1)) == [(0, 0, 44, 1, 22, 1, 0, 0)]


def test_lock_is_released_while_mapping():
    rng = random.Random(10)
    target = rand_seq(rng, 2000)
    m = SegmentMapper([target], [0], 12)
    reads = [target[i:i + 1500] for i in range(0, 500, 5)] * 100
    ticks = []
    stop = threading.Event()

    def ticker():
        while not stop.is_set():
            ticks.append(time.perf_counter())

    th = threading.Thread(target=ticker)
    th.start()
    try:
        time.sleep(0.01)
        t0 = time.perf_counter()
        hits = m.map(reads, threads=2)
        t1 = time.perf_counter()
    finally:
        stop.set()
        th.join()
    assert len(hits) == len(reads)
    during = [t for t in ticks if t0 < t < t1]
    # With the lock held the ticker could not run at all inside the call.
    assert len(during) > 100, (t1 - t0, len(during))


OUT_OF_MEMORY = r"""
import random, resource
from obel._vorn import SegmentMapper
rng = random.Random(1)
target = "".join(rng.choice("ACGT") for _ in range(100))
rc = target[::-1].translate(str.maketrans("ACGT", "TGCA"))
m = SegmentMapper([target], [0], 16)
# Each read seeds its reverse strand, so each worker builds that strand: a
# 64 MiB string, beyond what the cap leaves.
reads = ["ACGT" * (1 << 24) + rc, "TTGCA" * (1 << 23) + rc]
with open("/proc/self/status") as fh:
    vm = next(int(line.split()[1]) for line in fh if line.startswith("VmSize:")) * 1024
resource.setrlimit(resource.RLIMIT_AS, (vm + (48 << 20), resource.RLIM_INFINITY))
try:
    m.map(reads, threads=2)
    print("returned")
except MemoryError:
    print("MemoryError")
print(m.map([target, rc]))
"""


@pytest.mark.skipif(bool(os.environ.get("OBEL_SANITIZED")), reason="ASan aborts on failed allocations")
def test_worker_out_of_memory_is_memory_error():
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(OUT_OF_MEMORY)], capture_output=True, text=True,
                         timeout=300)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split("\n")[:2] == ["MemoryError", "[(0, 0, 200, 1, 100, 1, 0, 0), (1, 0, 200, 100, 1, 1, 1, 0)]"]
