"""Several Python threads share one index, each with worker threads of its own."""

import os
import subprocess
import sys
import threading

import pytest

from obel import _prefilter, _vorn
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


def test_shared_indexes_under_concurrent_batches(shared):
    mapper, pre, reads, records, expected = shared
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
