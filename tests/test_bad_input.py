"""Wrong kinds at every public entry point: the stated exception, and the
indexes answer as before afterwards."""

import pickle

import pytest

from obel import _markup, _placement, _prefilter, _vorn
from receptor_data import FailsAt, targets_and_reads

SURROGATE = "AC\ud800GT"


class Boom(Exception):
    pass


class RaisingStr:
    def __str__(self):
        raise Boom("str() failed")


@pytest.fixture(scope="module")
def world():
    targets, groups, reads = targets_and_reads(seed=3, n_reads=200)
    mapper = _vorn.SegmentMapper(targets, groups, k=16)
    pre = _prefilter.Prefilter(targets, k=16)
    baseline = (mapper.map(reads), pre.mask(reads), pre.filter([(0, r) for r in reads]))
    return mapper, pre, reads, baseline


def gen():
    yield "ACGT"


def vorn_cases(m, reads):
    return [
        (lambda: _vorn.SegmentMapper(None, []), TypeError),
        (lambda: _vorn.SegmentMapper("ACGTACGTACGTACGT", [0]), TypeError),
        (lambda: _vorn.SegmentMapper(["A" * 20], [1.0]), TypeError),
        (lambda: _vorn.SegmentMapper(["A" * 20], [2**31]), TypeError),
        (lambda: _vorn.SegmentMapper(["A" * 20], [0], k=16.0), TypeError),
        (lambda: _vorn.SegmentMapper(["A" * 20], [0], k=-(2**31) - 1), TypeError),
        (lambda: _vorn.SegmentMapper([SURROGATE], [0]), TypeError),
        (lambda: _vorn.SegmentMapper([None], [0]), TypeError),
        (lambda: m.map(None), TypeError),
        (lambda: m.map(5), TypeError),
        (lambda: m.map({"a": 1}), TypeError),
        (lambda: m.map(gen()), TypeError),
        (lambda: m.map([b"ACGT" * 10]), TypeError),
        (lambda: m.map(reads[:3] + [None]), TypeError),
        (lambda: m.map([SURROGATE]), UnicodeEncodeError),
        (lambda: m.map(reads, threads=1.5), TypeError),
        (lambda: m.map(reads, max_tied=2**31), TypeError),
        (lambda: m.map(reads, min_score=-(2**31) - 1), TypeError),
        (lambda: m.map(FailsAt(reads[:50], 25, Boom), threads=2), Boom),
    ]


def prefilter_cases(p, reads):
    records = [(0, r) for r in reads[:20]]
    return [
        (lambda: _prefilter.Prefilter(None), TypeError),
        (lambda: _prefilter.Prefilter("ACGT"), TypeError),
        (lambda: _prefilter.Prefilter(b"ACGT"), TypeError),
        (lambda: _prefilter.Prefilter([1]), TypeError),
        (lambda: _prefilter.Prefilter(["A" * 20], k=16.0), TypeError),
        (lambda: _prefilter.Prefilter([SURROGATE]), TypeError),
        (lambda: p.hits(None), TypeError),
        (lambda: p.hits(12), TypeError),
        (lambda: p.hits(SURROGATE), TypeError),
        (lambda: p.hits("ACGT", min_hits=1.0), TypeError),
        (lambda: p.hits("ACGT", min_hits=2**31), TypeError),
        (lambda: p.mask(None), TypeError),
        (lambda: p.mask({"a": 1}), TypeError),
        (lambda: p.mask(gen()), TypeError),
        (lambda: p.mask([b"ACGT"]), TypeError),
        (lambda: p.mask(["ACGT", None]), TypeError),
        (lambda: p.mask([SURROGATE]), UnicodeEncodeError),
        (lambda: p.mask(reads, threads=2**31), TypeError),
        (lambda: p.mask(FailsAt(reads[:50], 30, Boom), threads=3), Boom),
        (lambda: p.filter(None), TypeError),
        (lambda: p.filter(records + [("only",)]), IndexError),
        (lambda: p.filter(records + [5]), TypeError),
        (lambda: p.filter(records + [(0, b"ACGT")]), TypeError),
        (lambda: p.filter(records + [(0, SURROGATE)]), UnicodeEncodeError),
        (lambda: p.filter(records, seq_index=2**31), TypeError),
        (lambda: p.filter(records, seq_index=0.0), TypeError),
        (lambda: p.filter(FailsAt(records, 10, Boom), threads=2), Boom),
    ]


def placement_cases(reads):
    placer = _placement.PlaceIndex(["ACGTAC", "GGTTA"])
    seeds = _placement.SeedIndex([TARGET])
    return [
        (lambda: seeds.mask("ACGT" * 10), TypeError),
        (lambda: seeds.mask(None), TypeError),
        (lambda: seeds.mask(gen()), TypeError),
        (lambda: seeds.mask([TARGET, None]), TypeError),
        (lambda: seeds.mask([SURROGATE]), UnicodeEncodeError),
        (lambda: seeds.mask(FailsAt(reads[:20], 10, Boom)), Boom),
        (lambda: seeds.diagonals(None), TypeError),
        (lambda: placer.place_many("ACGT"), TypeError),
        (lambda: _placement.PlaceIndex(None), TypeError),
        (lambda: _placement.PlaceIndex("ACGT"), TypeError),
        (lambda: _placement.PlaceIndex([SURROGATE]), TypeError),
        (lambda: placer.place_best(None), TypeError),
        (lambda: placer.place_best(SURROGATE), TypeError),
        (lambda: placer.place_best("ACGT", min_score=2**31), TypeError),
        (lambda: placer.place_many(None), TypeError),
        (lambda: placer.place_many(gen()), TypeError),
        (lambda: placer.place_many(["ACGT", None]), TypeError),
        (lambda: placer.place_many([SURROGATE]), UnicodeEncodeError),
        (lambda: placer.place_many(FailsAt(reads[:20], 10, Boom)), Boom),
    ]


def markup_cases():
    return [
        (lambda: _markup.format_rows(None, []), TypeError),
        (lambda: _markup.format_rows({"a": 1}, []), TypeError),
        (lambda: _markup.format_rows(gen(), []), TypeError),
        (lambda: _markup.format_rows([{"a": RaisingStr()}], ["a"]), Boom),
        (lambda: _markup.format_rows([{"a": SURROGATE}], ["a"]), UnicodeEncodeError),
        (lambda: _markup.format_rows(FailsAt([{}, {}, {}], 1, Boom), ["a"]), Boom),
        (lambda: _markup.common_prefix(None, "A"), TypeError),
        (lambda: _markup.common_suffix("A", SURROGATE), TypeError),
        (lambda: _markup.within_mismatches("A", "A", -1), TypeError),
        (lambda: _markup.within_mismatches("A", "A", 1.0), TypeError),
        (lambda: _markup.count_mismatches("A", -1, "A", 0, 1, 0), TypeError),
        (lambda: _markup.count_mismatches("A", 0, "A", 0, 2**64, 0), TypeError),
        (lambda: _markup.count_mismatches("A", 0, "A", 0, 1, 2**31), TypeError),
        (lambda: _markup.project_region("A", "A", 0, 0, 0, 2**31), TypeError),
        (lambda: _markup.project_region("A", None, 0, 0, 0, 0), TypeError),
        (lambda: _markup.transfer_regions("A", "A", 1, 1, "12", [1]), TypeError),
        (lambda: _markup.transfer_regions("A", "A", 1, 1, [1.0], [1]), TypeError),
        (lambda: _markup.transfer_regions("A", "A", 1, 1, [1, 2], [1]), ValueError),
        (lambda: _markup.translate("ATG", 1.0), TypeError),
        (lambda: _markup.translate("ATG", 2**31), TypeError),
        (lambda: _markup.detect_coding_frame(None), TypeError),
        (lambda: _markup.reverse_complement(SURROGATE), TypeError),
        (lambda: _markup.back_translate("MA", None), TypeError),
        (lambda: _markup.segment_cigars("A", "A", 1, 1, 1, 1, 0, 2**31), TypeError),
        (lambda: _markup.aln_identity("A", "A", 1, 1, 1.0), TypeError),
        (lambda: _markup.d_local_align("ACGT", None), TypeError),
        (lambda: _markup.merge_alignment([], [], [], [], [], "A"), ValueError),
        (lambda: _markup.merge_alignment("ACG", ["ACG"], [1], [1], [0], "ACG"), TypeError),
        (lambda: _markup.merge_alignment(["ACG"], ["ACG"], [1], [1], [0.0], "ACG"), TypeError),
        (lambda: _markup.merge_alignment(["ACG"], ["ACG"], [1], [1], [], "ACG"), ValueError),
        (lambda: _markup.merge_alignment([SURROGATE], ["ACG"], [1], [1], [0], "ACG"), TypeError),
    ]


def test_every_entry_point_refuses_wrong_kinds(world):
    mapper, pre, reads, baseline = world
    cases = vorn_cases(mapper, reads) + prefilter_cases(pre, reads) + placement_cases(reads) + markup_cases()
    wrong = []
    for i, (call, exc) in enumerate(cases):
        try:
            call()
        except exc:
            continue
        except BaseException as e:  # noqa: BLE001 - reported below with its case
            wrong.append((i, exc.__name__, repr(e)))
        else:
            wrong.append((i, exc.__name__, "no exception"))
    assert wrong == []
    # The indexes are untouched by all of it.
    assert mapper.map(reads) == baseline[0]
    assert pre.mask(reads) == baseline[1]
    assert pre.filter([(0, r) for r in reads]) == baseline[2]


# Subclasses that ship to worker processes the usual way: __getstate__ only,
# so unpickling makes the object by cls.__new__ and never runs __init__.
class ShippedPrefilter(_prefilter.Prefilter):
    def __getstate__(self):
        return {"shipped": True}


class ShippedMapper(_vorn.SegmentMapper):
    def __getstate__(self):
        return {"shipped": True}


class ShippedSeeds(_placement.SeedIndex):
    def __getstate__(self):
        return {"shipped": True}


class ShippedPlacer(_placement.PlaceIndex):
    def __getstate__(self):
        return {"shipped": True}


# The same, rebuilding the index on arrival: refusing bare objects must not
# refuse the subclasses that do it right.
class RebuiltPrefilter(_prefilter.Prefilter):
    def __init__(self, targets, k=16):
        super().__init__(targets, k)
        self.targets = targets

    def __getstate__(self):
        return {"targets": self.targets, "k": self.k}

    def __setstate__(self, state):
        self.__init__(state["targets"], state["k"])


TARGET = "ACGTTGCAACGTAGCTAGGCTAACGTTTGCATGC"

UNINITIALISED_MAKERS = {
    "__new__": lambda cls, shipped, args: cls.__new__(cls),
    "unpickled subclass": lambda cls, shipped, args: pickle.loads(pickle.dumps(shipped(*args))),
}

PRE = (_prefilter.Prefilter, ShippedPrefilter)
MAP = (_vorn.SegmentMapper, ShippedMapper)
SEEDS = (_placement.SeedIndex, ShippedSeeds)
PLACER = (_placement.PlaceIndex, ShippedPlacer)
MEMBERS = [
    pytest.param(*PRE, lambda o: o.hits(TARGET), id="Prefilter.hits"),
    pytest.param(*PRE, lambda o: o.mask([TARGET], threads=2), id="Prefilter.mask"),
    pytest.param(*PRE, lambda o: o.mask([]), id="Prefilter.mask-empty"),
    pytest.param(*PRE, lambda o: o.filter([(0, TARGET)]), id="Prefilter.filter"),
    pytest.param(*PRE, lambda o: o.size, id="Prefilter.size"),
    pytest.param(*PRE, lambda o: o.k, id="Prefilter.k"),
    pytest.param(*MAP, lambda o: o.map([TARGET], threads=2), id="SegmentMapper.map"),
    pytest.param(*MAP, lambda o: o.map([]), id="SegmentMapper.map-empty"),
    pytest.param(*MAP, lambda o: o.size, id="SegmentMapper.size"),
    pytest.param(*MAP, lambda o: o.postings, id="SegmentMapper.postings"),
    pytest.param(*MAP, lambda o: o.k, id="SegmentMapper.k"),
    pytest.param(*MAP, lambda o: o.n_groups, id="SegmentMapper.n_groups"),
    pytest.param(*SEEDS, lambda o: o.diagonals(TARGET), id="SeedIndex.diagonals"),
    pytest.param(*SEEDS, lambda o: o.mask([TARGET]), id="SeedIndex.mask"),
    pytest.param(*SEEDS, lambda o: o.span, id="SeedIndex.span"),
    pytest.param(*PLACER, lambda o: o.place_best(TARGET), id="PlaceIndex.place_best"),
    pytest.param(*PLACER, lambda o: o.place_many([TARGET]), id="PlaceIndex.place_many"),
    pytest.param(*PLACER, lambda o: len(o), id="PlaceIndex.len"),
]
ARGS = {_vorn.SegmentMapper: ([TARGET], [0], 12), _prefilter.Prefilter: ([TARGET], 12),
        _placement.SeedIndex: ([TARGET],), _placement.PlaceIndex: ([TARGET],)}


@pytest.mark.parametrize("make", UNINITIALISED_MAKERS.values(), ids=UNINITIALISED_MAKERS.keys())
@pytest.mark.parametrize("cls, shipped, member", MEMBERS)
def test_uninitialised_instance_is_refused(cls, shipped, member, make):
    args = ARGS[cls]
    obj = make(cls, shipped, args)
    with pytest.raises(TypeError, match=rf"object is not initialised: {cls.__name__}\.__init__ never ran"):
        member(obj)
    # Running __init__ late makes it whole.
    obj.__init__(*args)
    member(obj)


def test_subclass_that_rebuilds_on_unpickling_works():
    pre = RebuiltPrefilter([TARGET], k=12)
    back = pickle.loads(pickle.dumps(pre))
    assert (back.k, back.size, back.mask([TARGET, "A" * 40])) == (12, pre.size, [1, 0])


def test_methods_still_refuse_objects_of_other_types():
    with pytest.raises(TypeError, match="incompatible function arguments"):
        _prefilter.Prefilter.hits(object(), "ACGT")
    with pytest.raises(TypeError, match="incompatible function arguments"):
        _vorn.SegmentMapper.map(_prefilter.Prefilter([TARGET]), [])
