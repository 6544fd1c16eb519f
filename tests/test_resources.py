"""Repeated calls leave no growth behind, and limits at their edges hold."""

import gc
import os
import random
import sys

import pytest

from obel import _markup, _placement, _prefilter, _vorn
from receptor_data import FailsAt, targets_and_reads


def rss_bytes():
    with open("/proc/self/statm") as fh:
        return int(fh.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def test_repeated_calls_leave_no_growth():
    targets, groups, reads = targets_and_reads(seed=9, n_reads=20)
    mapper = _vorn.SegmentMapper(targets, groups, k=16)
    pre = _prefilter.Prefilter(targets, k=16)
    placer = _placement.PlaceIndex([t[:30] for t in targets[:8]])
    seeds = _placement.SeedIndex(targets)
    records = [(i, r) for i, r in enumerate(reads)]
    bad_reads = FailsAt(reads, 10)
    bad_records = FailsAt(records, 10)
    value = "IGHV1-2*02"
    row = {"v_call": value, "n": 12345678901, "x": 0.5}
    watched = [reads[0], records[0], value, row, targets[0]]

    def one_round():
        mapper.map(reads[:4], max_indel=2)
        pre.mask(reads[:4], threads=2)
        pre.filter(records[:4])
        pre.hits(reads[0], min_hits=3)
        placer.place_best(reads[0])
        placer.place_many(reads[:4], 6)
        seeds.mask(reads[:4])
        for call in (lambda: mapper.map(bad_reads), lambda: pre.mask(bad_reads),
                     lambda: placer.place_many(bad_reads), lambda: seeds.mask(bad_reads),
                     lambda: pre.filter(bad_records), lambda: mapper.map([reads[0], b"AC"]),
                     lambda: pre.filter(records[:3] + [(1,)])):
            try:
                call()
            except (KeyError, TypeError, IndexError):
                pass
        _markup.format_rows([row, records[0], None], ["v_call", "n", "x", 0, 1])
        _markup.segment_cigars("ACGT-A", "AC-TTA", 1, 1, 5, 3, 4, 6)
        _markup.merge_alignment(["ACG"], ["ACG"], [1], [1], [0], "ACG")
        _markup.transfer_regions("ACGT", "ACGT", 1, 1, [1, 2], [3, 4])
        _markup.translate(reads[1])
        try:
            _markup.merge_alignment(["ACG", "ACG"], ["ACG", "ACG"], [1, 1], [1, 9], [0, 0], "ACG")
        except ValueError:
            pass

    for _ in range(300):
        one_round()
    gc.collect()
    refs = [sys.getrefcount(o) for o in watched]
    before = rss_bytes()
    for _ in range(10_000):  # 200,000 entry-point calls, a third of them failing
        one_round()
    gc.collect()
    assert [sys.getrefcount(o) for o in watched] == refs
    # Under ASan freed memory sits in the allocator's quarantine (256 MiB) until
    # it fills, so the RSS then depends on what ran before, not on a leak: the
    # refcount check above still runs there, the bound only on a plain build.
    if not os.environ.get("OBEL_SANITIZED"):
        assert rss_bytes() - before < 4 * 2**20


def test_limits_at_their_edges():
    k = 16
    many = [f"{i:016b}".replace("0", "A").replace("1", "C") + "GT" for i in range(65535)]
    mapper = _vorn.SegmentMapper(many, [i % 2 for i in range(65535)], k=k)
    assert mapper.size > 0
    hits = mapper.map([many[65534] * 3], min_score=30)
    assert any(h[1] == 65534 for h in hits)
    with pytest.raises(ValueError, match="at most 65535 targets"):
        _vorn.SegmentMapper(many + ["ACGT"], [0] * 65536, k=k)

    rng = random.Random(1)
    long_target = "".join(rng.choice("ACGT") for _ in range(65535))
    lm = _vorn.SegmentMapper([long_target], [0], k=k)
    assert lm.map([long_target[-40:]]) == [(0, 0, 80, 1, 40, 65496, 0, 0)]
    with pytest.raises(ValueError, match="target longer than 65535 nt"):
        _vorn.SegmentMapper([long_target + "A"], [0], k=k)

    # A read of several megabytes, forward and reverse-complemented.
    targets, groups, _ = targets_and_reads(seed=2)
    m = _vorn.SegmentMapper(targets, groups, k=k)
    big = ("ACGT" * 750_000)[:3_000_000 - 290] + targets[0]
    assert any(h[1] == 0 and h[6] == 0 for h in m.map([big]))
    assert any(h[1] == 0 and h[6] == 1 for h in m.map([_markup.reverse_complement(big)]))
    pre = _prefilter.Prefilter(targets, k=32)
    assert pre.hits(big, min_hits=1000) >= 1
    assert _markup.reverse_complement(big)[::-1].translate(str.maketrans("ACGT", "TGCA")) == big

    # A batch of a million short reads.
    million = ["ACGTACGTAC"] * 1_000_000
    assert m.map(million, threads=2) == []
    assert pre.mask(million, threads=2) == [0] * 1_000_000


def available_memory():
    with open("/proc/meminfo") as fh:
        fields = dict(line.split(":", 1) for line in fh)
    return int(fields["MemAvailable"].split()[0]) * 1024


# The longest read whose every k-mer start still has a 32-bit diagonal key
# (d + 32768 < 2^31) is 2^31 - 32769 + k bytes. At that length a seed at
# the very end is found; one byte more and the read is refused, where hits
# past the limit used to vanish. Each case holds one 2 GiB read.
@pytest.mark.skipif(bool(os.environ.get("OBEL_SANITIZED")), reason="a 2 GiB read under ASan")
@pytest.mark.parametrize("extra", [0, 1])
def test_read_at_the_32_bit_position_limit(extra):
    if available_memory() < 6 * 2**30:
        pytest.skip("needs 2 GiB for the read and room besides")
    k = 12
    target = "AACCGTGATCAGTTCAGGCATCCTAGTTGACGGATCAGTC"  # its first k-mer's reverse complement is nowhere in it
    mapper = _vorn.SegmentMapper([target], [0], k=k)
    length = 2**31 - 32769 + k + extra
    read = target[:k].rjust(length, "N")   # one allocation; only the first k-mer of the target, at the end
    if extra == 0:
        assert mapper.map([read], min_score=1) == [(0, 0, 2 * k, length - k + 1, length, 1, 0, 0)]
    else:
        with pytest.raises(ValueError, match=f"^read 1 longer than {length - 1} bytes$"):
            mapper.map(["ACGT", read], min_score=1)


@pytest.mark.skipif(bool(os.environ.get("OBEL_SANITIZED")), reason="peak memory under ASan's allocator")
def test_a_long_read_costs_the_mapper_its_hits_not_eight_bytes_a_base():
    # Scoring packs the strand's bases 32 to a word at every position it
    # reads: over the few positions a long read's hits face, not the read.
    import subprocess

    code = """if True:
        import resource
        from obel import _vorn
        target = "AACCGTGATCAGTTCAGGCATCCTAGTTGACGGATCAGTC"
        mapper = _vorn.SegmentMapper([target], [0], k=12)
        read = target.rjust(256 * 2**20, "N")
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        hits = mapper.map([read], min_score=1)
        grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
        print(len(hits), grown * 1024)
    """
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    n_hits, grown = map(int, out.stdout.split())
    assert n_hits == 1
    # The reverse strand's copy, 256 MiB, and little besides.
    assert grown < 400 * 2**20


def test_importing_the_package_leaves_numpy_for_the_assembler():
    # numpy's import costs every process a tenth of a second and starts BLAS
    # threads; only assembly and the report use it.
    import subprocess

    code = "import sys, obel, obel.cli; print('numpy' in sys.modules)"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "False"
