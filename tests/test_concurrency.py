"""Several Python threads share one index, each with worker threads of its own."""

import os
import subprocess
import sys
import threading

import pytest

from obel import _placement, _prefilter, _vorn
from receptor_data import targets_and_reads


@pytest.fixture(scope="module")
def shared():
    targets, groups, reads = targets_and_reads(seed=5, n_reads=1500)
    mapper = _vorn.SegmentMapper(targets, groups, k=16)
    pre = _prefilter.Prefilter(targets, k=16)
    records = [(str(i), r) for i, r in enumerate(reads)]
    expected = {
        "map": mapper.map(reads, max_indel=3),
        "mask": pre.mask(reads, min_hits=2),
        "filter": pre.filter(records, min_hits=2),
    }
    return mapper, pre, reads, records, expected


@pytest.fixture(scope="module")
def placers(shared):
    """The placement batches, which run without the lock on shared indexes too."""
    _, _, reads, _, _ = shared
    targets, _, _ = targets_and_reads(seed=5, n_reads=0)
    placer = _placement.PlaceIndex([t[i:i + 30] for t in targets[:20] for i in (0, 100)])
    seeds = _placement.SeedIndex(targets)
    stretches = [r[40:100] for r in reads]
    return placer, seeds, stretches, placer.place_many(stretches, 6), seeds.mask(reads)


def test_shared_indexes_under_concurrent_batches(shared, placers):
    mapper, pre, reads, records, expected = shared
    placer, seeds, stretches, placed, seeded = placers
    failures = []

    def client(tid):
        try:
            for rnd in range(4):
                workers = 1 + (tid + rnd) % 4
                if mapper.map(reads, max_indel=3, threads=workers) != expected["map"]:
                    failures.append(("map", tid, workers))
                if pre.mask(reads, min_hits=2, threads=workers) != expected["mask"]:
                    failures.append(("mask", tid, workers))
                got = pre.filter(records, min_hits=2, threads=workers)
                if len(got) != len(expected["filter"]) or any(a is not b for a, b in zip(got, expected["filter"])):
                    failures.append(("filter", tid, workers))
                if placer.place_many(stretches, 6) != placed:
                    failures.append(("place_many", tid))
                if seeds.mask(reads) != seeded:
                    failures.append(("seeds.mask", tid))
        except BaseException as e:  # surfaced below, with the thread that raised
            failures.append(("raised", tid, repr(e)))

    clients = [threading.Thread(target=client, args=(t,)) for t in range(6)]
    for c in clients:
        c.start()
    for c in clients:
        c.join()
    assert failures == []


@pytest.mark.parametrize("threads", [5, 64, 1000, 5000])
def test_threads_far_above_items_and_cores(shared, threads):
    mapper, pre, reads, records, expected = shared
    few = reads[:40]
    assert mapper.map(few, max_indel=3, threads=threads) == mapper.map(few, max_indel=3)
    assert pre.mask(few, min_hits=2, threads=threads) == expected["mask"][:40]
    assert pre.filter(records[:40], min_hits=2, threads=threads) == [
        r for r, f in zip(records[:40], expected["mask"][:40]) if f]


THREAD_START_FAILS = r"""
import resource, sys
from obel import _prefilter, _vorn
targets = ["ACGTTGCAACGTAGCTAGGCTAACGTTT" * 3]
mapper = _vorn.SegmentMapper(targets, [0], k=16)
pre = _prefilter.Prefilter(targets, k=16)
reads = [targets[0]] * 4000
# Each thread reserves its stack in the address space: a cap lets a few
# hundred start and makes the next start fail.
resource.setrlimit(resource.RLIMIT_AS, (1 << 31, 1 << 31))
for name, call in [("map", lambda: mapper.map(reads, threads=4000)),
                   ("mask", lambda: pre.mask(reads, threads=4000)),
                   ("filter", lambda: pre.filter([(0, r) for r in reads], threads=4000))]:
    try:
        call()
        print(name, "returned")
    except RuntimeError as e:
        print(name, "RuntimeError", e)
# Every started thread was joined: the indexes still answer, single-threaded.
print("after", len(mapper.map(reads[:2])), pre.mask(reads[:2]))
"""


@pytest.mark.skipif(bool(os.environ.get("OBEL_SANITIZED")), reason="ASan reserves its own address space")
def test_thread_that_cannot_start_is_runtime_error_after_join():
    out = subprocess.run([sys.executable, "-c", THREAD_START_FAILS], capture_output=True, text=True,
                         timeout=300)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    for name in ("map", "mask", "filter"):
        assert any(l.startswith(f"{name} RuntimeError") and "could not start a worker thread" in l
                   for l in lines), out.stdout
    assert lines[-1] == "after 2 [1, 1]"


# A daemon thread is inside a batch when the main thread exits, and the
# interpreter finalises with work still to do: a finaliser that releases the
# lock while it waits. The thread then returns from the batch, or is already
# waiting for the lock ("waiting"), while the runtime finalises; either way
# the process must end normally once the finaliser is done.
DAEMON_AT_EXIT = r"""
import ctypes, functools, sys, threading, time
from obel import _prefilter, _vorn

method, threads, waiting = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "waiting"
target = "ACGTTGCAACGTAGCTAGGCTAACGTTTGCATGCCATGGATCCAGTAGCTAGCATCGAT"
read = "TTGACCA" * 20 + target
mapper = _vorn.SegmentMapper([target], [0], k=16)
pre = _prefilter.Prefilter([target], k=16)
call = {"map": mapper.map, "mask": pre.mask, "filter": pre.filter}[method]
item = (0, read) if method == "filter" else read


class Probe:
    # Reads /proc through libc called with the interpreter lock kept
    # (PyDLL), so polling never hands the lock to the waiting thread. Holds
    # everything it uses: it also runs while module globals are torn down.
    def __init__(self):
        self.libc, self.buf, self.sleep = ctypes.PyDLL(None), ctypes.create_string_buffer(4096), time.sleep
        self.clock = time.monotonic
        self.paths = [b"/proc/self/status"]
        self.threads = self.count_threads() + 1  # with the batch's calling thread

    def watch(self, tid):
        self.paths.append(b"/proc/self/task/%d/stat" % tid)

    def read(self, path):
        fd = self.libc.open(path, 0)
        n = self.libc.read(fd, self.buf, 4095)
        self.libc.close(fd)
        return self.buf.raw[:max(n, 0)]

    def count_threads(self):
        return int(self.read(self.paths[0]).split(b"Threads:")[1].split()[0])

    def state(self):
        stat = self.read(self.paths[1]).rsplit(b")", 1)[-1].split()
        return self.count_threads() - self.threads, stat[0] if stat else b"?"

    def wait_started(self):
        while self.state() == (0, b"S"):   # not yet inside the batch
            self.sleep(0.001)

    def wait_over(self, release):
        # Workers joined and the calling thread asleep -- parked, or waiting
        # for the lock -- for 50 ms on end (a thread start is far shorter).
        since, end = None, self.clock() + 120
        while self.clock() < end:
            if self.state() != (0, b"S"):
                since = None
            elif since is None:
                since = self.clock()
            elif self.clock() - since > 0.05:
                return True
            if release:
                self.sleep(0.002)
        return False


n = 1000
while True:  # a batch that lasts long enough to be running at exit
    batch = [item] * n
    t0 = time.perf_counter()
    call(batch, threads=threads)
    if time.perf_counter() - t0 > 0.2:
        break
    n *= 2
# The thread's target holds no globals of this module, or they would outlive
# finalisation and the finaliser below would never run.
worker = threading.Thread(target=functools.partial(call, batch, threads=threads), daemon=True)
probe = Probe()
worker.start()
probe.watch(worker.native_id)
probe.wait_started()
if waiting:
    # The lock stays here until the batch is over, so the thread is still
    # waiting for it when finalisation begins.
    sys.setswitchinterval(1000)
    probe.wait_over(release=False)


class SlowFinaliser:
    def __init__(self, probe):
        self.probe, self.write = probe, sys.stdout.write

    def __del__(self):
        over = self.probe.wait_over(release=True)
        self.probe.sleep(0.1)               # and lets a waiting thread take the lock
        self.write("finalised\n" if over else "batch never ended\n")


finaliser = SlowFinaliser(probe)
"""


@pytest.mark.parametrize("when", ["in batch", "waiting"])
@pytest.mark.parametrize("threads", [1, 2])
@pytest.mark.parametrize("method", ["map", "mask", "filter"])
def test_daemon_thread_in_a_batch_at_exit(method, threads, when):
    out = subprocess.run([sys.executable, "-c", DAEMON_AT_EXIT, method, str(threads), when.split()[0]],
                         capture_output=True, text=True, timeout=300)
    assert (out.returncode, out.stdout) == (0, "finalised\n"), out.stderr[-2000:]


def test_second_pass_mapper_is_built_once_when_threads_ask_together():
    # Built on first use, while other threads map: every thread that asks
    # at the same moment must get the one index, not a build of its own.
    import obel
    from pathlib import Path

    demo = Path(__file__).resolve().parent.parent / "examples" / "demo"
    g = obel.Germline.from_files(demo / "IGHV.fasta", demo / "IGHJ.fasta", demo / "IGHD.fasta")
    ix = g.indexes(obel.germline.IndexParams(rescue_k=13))
    start = threading.Barrier(8)
    got = []

    def ask():
        start.wait()
        got.append(ix.rescue_mapper)

    threads = [threading.Thread(target=ask) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(got) == 8 and all(m is got[0] for m in got) and got[0].k == 13
