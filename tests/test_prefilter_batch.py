"""Prefilter.mask and Prefilter.filter: collection, errors, the worker split
and the release of the interpreter lock."""

import os
import random
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from obel._prefilter import Prefilter

TARGET = "ACGTTGCAGGCTAAGTCCGATCGGATTACAGGCATCGA"


def background(rng, n):
    return rng.randbytes(n).translate(bytes(b"ACGT"[i & 3] for i in range(256))).decode()


@pytest.fixture(scope="module")
def pf():
    return Prefilter([TARGET], k=16)


@pytest.fixture(scope="module")
def batch():
    """Reads that pass with 1, 2 or many hits, reads that fail, and odd ones."""
    rng = random.Random(11)
    rc = TARGET[::-1].translate(str.maketrans("ACGT", "TGCA"))
    reads = []
    for i in range(401):
        kind = i % 5
        if kind == 0:
            reads.append(background(rng, 150))
        elif kind == 1:
            a = rng.randint(0, len(TARGET) - 16)
            reads.append(background(rng, 30) + TARGET[a:a + 16 + i % 3] + background(rng, 30))
        elif kind == 2:
            reads.append(rc[i % 10:])
        elif kind == 3:
            reads.append(TARGET[:20].lower() + "N" + TARGET[20:])
        else:
            reads.append("")
    return reads


# ---- mask ------------------------------------------------------------------------

def test_mask_matches_hits_whatever_the_threads(pf, batch):
    for min_hits in (1, 2, 3, 20):
        expect = [int(pf.hits(r, min_hits) >= min_hits) for r in batch]
        assert 0 < sum(expect) < len(batch)
        for threads in (0, -2, 1, 2, 7, 1000):
            got = pf.mask(batch, min_hits=min_hits, threads=threads)
            assert got == expect, (min_hits, threads)
            assert all(type(v) is int for v in got)
    assert pf.mask(batch, min_hits=0) == pf.mask(batch, min_hits=1)
    assert pf.mask(tuple(batch[:9]), 1, 4) == pf.mask(batch[:9])


@pytest.mark.parametrize("min_hits, threads", [(1, 1), (-5, 0), (2 ** 31 - 1, 2 ** 31 - 1)])
def test_empty_batches(pf, min_hits, threads):
    assert pf.mask([], min_hits, threads) == []
    records = []
    out = pf.filter(records, 1, min_hits, threads)
    assert out == [] and out is not records


def test_mask_of_a_str_scans_its_characters(pf):
    assert pf.mask(TARGET) == [0] * len(TARGET)


def test_mask_takes_str_subclasses(pf):
    class Read(str):
        pass

    assert pf.mask([Read(TARGET), Read("ACGT")]) == [1, 0]


class Flaky:
    """A sequence whose length or item access fails with its own error."""

    class Error(Exception):
        pass

    def __init__(self, items, fail_len=False, fail_at=None):
        self.items, self.fail_len, self.fail_at = items, fail_len, fail_at

    def __len__(self):
        if self.fail_len:
            raise Flaky.Error("len")
        return len(self.items)

    def __getitem__(self, i):
        if i == self.fail_at:
            raise Flaky.Error("item %d" % i)
        return self.items[i]


@pytest.mark.parametrize("sequences, error", [
    ([TARGET, b"ACGT"], TypeError),
    ([TARGET, None], TypeError),
    ([TARGET, bytearray(b"ACGT")], TypeError),
    ([TARGET, "AC\ud800GT"], UnicodeEncodeError),
    (Flaky([TARGET] * 3, fail_len=True), Flaky.Error),
    (Flaky([TARGET] * 3, fail_at=2), Flaky.Error),
])
def test_mask_collection_errors_propagate(pf, sequences, error):
    for threads in (1, 4):
        with pytest.raises(error):
            pf.mask(sequences, threads=threads)


@pytest.mark.parametrize("sequences", [{TARGET}, {TARGET: 1}, (r for r in [TARGET]), 5, None])
def test_mask_refuses_non_sequences(pf, sequences):
    with pytest.raises(TypeError):
        pf.mask(sequences)


@pytest.mark.parametrize("kwargs", [{"min_hits": 1.0}, {"threads": 2 ** 31}, {"min_hits": "1"}])
def test_mask_argument_type_errors(pf, kwargs):
    with pytest.raises(TypeError):
        pf.mask([TARGET], **kwargs)


# ---- filter ----------------------------------------------------------------------

def test_filter_returns_the_records_themselves(pf, batch):
    records = [("r%d" % i, read, i) for i, read in enumerate(batch)]
    records += records[:50]                     # repeated records come back repeated
    flags = pf.mask([r[1] for r in records], min_hits=2)
    expect = [r for r, f in zip(records, flags) if f]
    for threads in (1, 2, 7, 1000):
        out = pf.filter(records, min_hits=2, threads=threads)
        assert len(out) == len(expect)
        assert all(a is b for a, b in zip(out, expect))


def test_filter_seq_index(pf):
    hit, miss = TARGET, "ACGT" * 10
    records = [[hit, miss], [miss, hit], (hit, miss, hit)]
    assert pf.filter(records) == [records[1]]
    assert pf.filter(records, seq_index=0) == [records[0], records[2]]
    assert pf.filter(records, seq_index=-1) == [records[1], records[2]]
    assert pf.filter(records, seq_index=-2) == [records[0]]


@pytest.mark.parametrize("records, seq_index, error", [
    ([(TARGET, TARGET), (TARGET,)], 1, IndexError),       # a short record
    ([(TARGET, TARGET), (TARGET,)], -2, IndexError),
    ([(TARGET, TARGET), 17], 1, TypeError),               # no item access
    ([(TARGET, TARGET), {1: TARGET}], 1, TypeError),
    ([(TARGET, TARGET), ("x", b"ACGT")], 1, TypeError),   # element not a str
    ([(TARGET, TARGET), ("x", "\udcff")], 1, UnicodeEncodeError),
    (Flaky([(TARGET, TARGET)] * 3, fail_at=1), 1, Flaky.Error),
])
def test_filter_collection_errors_propagate(pf, records, seq_index, error):
    for threads in (1, 3):
        with pytest.raises(error):
            pf.filter(records, seq_index=seq_index, threads=threads)


# ---- threads ---------------------------------------------------------------------

@pytest.fixture(scope="module")
def long_batch():
    """About half a second of scanning: eight views of one long background text."""
    text = background(random.Random(5), 3_000_000)
    return [text] * 40


@pytest.mark.parametrize("method", ["mask", "filter"])
@pytest.mark.parametrize("threads", [1, 2])
def test_other_python_threads_run_during_a_scan(pf, long_batch, method, threads):
    ticks = []
    stop = threading.Event()

    def ticker():
        while not stop.is_set():
            ticks.append(time.perf_counter())
            time.sleep(0.001)

    t = threading.Thread(target=ticker)
    t.start()
    try:
        while not ticks:
            time.sleep(0.001)
        if method == "mask":
            t0 = time.perf_counter()
            out = pf.mask(long_batch, threads=threads)
        else:
            records = [(i, s) for i, s in enumerate(long_batch)]
            t0 = time.perf_counter()
            out = pf.filter(records, threads=threads)
        t1 = time.perf_counter()
    finally:
        stop.set()
        t.join()
    assert out == ([0] * len(long_batch) if method == "mask" else [])
    # Held for the whole scan, the lock would leave the ticker nothing in
    # the middle of the call.
    margin = (t1 - t0) * 0.2
    inside = [x for x in ticks if t0 + margin < x < t1 - margin]
    assert len(inside) >= 5, (len(inside), t1 - t0)


@pytest.mark.parametrize("threads", [1, 3])
def test_texts_stay_alive_when_the_caller_drops_them(pf, threads):
    # Once the last item is collected, another thread empties the sequence
    # and frees every string in it while the scan runs on their bytes.
    rng = random.Random(9)
    collected = threading.Event()

    class Dropping:
        def __init__(self, items):
            self.items = items

        def __len__(self):
            return len(self.items)

        def __getitem__(self, i):
            if i == len(self.items) - 1:
                collected.set()
            return self.items[i]

    texts = [background(rng, 2_000_000) + (TARGET if j % 2 else "") for j in range(6)]
    seqs = Dropping(texts)
    del texts

    def drop():
        collected.wait()
        seqs.items = []
        junk = [background(rng, 2_000_000) for _ in range(3)]   # reuse the freed memory
        del junk

    t = threading.Thread(target=drop)
    t.start()
    try:
        assert pf.mask(seqs, threads=threads) == [0, 1] * 3
    finally:
        collected.set()
        t.join()


def test_concurrent_callers_share_one_index(pf, batch):
    expect = pf.mask(batch, min_hits=2)
    results = [None] * 6

    def run(j):
        results[j] = pf.mask(batch, min_hits=2, threads=1 + j % 3)

    workers = [threading.Thread(target=run, args=(j,)) for j in range(6)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    assert results == [expect] * 6


@pytest.mark.skipif(bool(os.environ.get("OBEL_SANITIZED")), reason="caps the address space")
@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="needs /proc and RLIMIT_AS")
def test_worker_that_cannot_start_fails_after_the_others_are_joined():
    # Under an address-space cap only a few 8 MiB thread stacks fit: the call
    # must wait for the threads it did start, then raise, and stay usable.
    script = textwrap.dedent("""
        import resource
        from obel._prefilter import Prefilter
        pf = Prefilter(["%s"], k=16)
        reads = ["%s"] * 500 + ["ACGT"] * 500
        expect = pf.mask(reads)
        records = [(r, r) for r in reads]
        with open("/proc/self/status") as f:
            vm = next(int(l.split()[1]) for l in f if l.startswith("VmSize:")) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (vm + (96 << 20), resource.RLIM_INFINITY))
        for call in (lambda: pf.mask(reads, threads=1000),
                     lambda: pf.filter(records, threads=1000)):
            try:
                call()
            except RuntimeError as e:
                assert "could not start a worker thread" in str(e), e
            else:
                raise SystemExit("no error")
        assert pf.mask(reads, threads=1) == expect
        assert pf.mask(reads, threads=2) == expect
        print("ok")
    """ % (TARGET, TARGET))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env,
                          timeout=120)
    assert proc.returncode == 0 and proc.stdout.strip() == "ok", proc.stderr
