"""Several Python threads share one index, each with worker threads of its own."""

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
