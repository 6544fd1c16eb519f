"""The compiled search (first pass, second look, gapped scores) against the
interpreted one: every read it decides gets the same alignments, and the
table is the same byte for byte."""

import gc
import gzip
import importlib
import random
from pathlib import Path

import pytest

from obel import AnnotateOptions, Germline, _search
from obel.germline import Allele

from receptor_data import mutate, random_seq, rc, targets_and_reads

DEMO = Path(__file__).resolve().parent.parent / "examples" / "demo"
annotate_module = importlib.import_module("obel.annotate")


@pytest.fixture(scope="module")
def demo():
    return Germline.from_files(DEMO / "IGHV.fasta", DEMO / "IGHJ.fasta", DEMO / "IGHD.fasta")


def _with_c(g, rng):
    """The set with two C alleles that share most of their start, so that
    C ties and C identities both matter."""
    root = random_seq(rng, 120)
    c = (Allele("IGHM*01", root), Allele("IGHM*02", root[:60] + mutate(rng, root[60:], 0.1)))
    return Germline(g.v, g.j, g.d, c)


def _receptor_reads(g, rng, n):
    """Rearrangements of the set's alleles with what the search has to get
    right: SHM from none to heavy, V and J trimming, a few V indels, N
    bases, windows that cut the V or the J, a C start after the J, both
    strands."""
    out = []
    for k in range(n):
        v, j, d = rng.choice(g.v).sequence, rng.choice(g.j).sequence, rng.choice(g.d).sequence
        v = v[:len(v) - rng.randint(0, 8)]
        if rng.random() < 0.1:
            p = rng.randint(30, len(v) - 40)
            v = v[:p] + (random_seq(rng, rng.randint(1, 6)) if rng.random() < 0.5 else "") + v[p + rng.randint(0, 6):]
        middle = random_seq(rng, rng.randint(0, 10)) + d[rng.randint(0, 5):] + random_seq(rng, rng.randint(0, 10))
        seq = v + middle + j[rng.randint(0, 8):]
        if g.c and rng.random() < 0.5:
            seq += rng.choice(g.c).sequence[:rng.randint(20, 120)]
        seq = mutate(rng, seq, rng.choice((0.0, 0.01, 0.05, 0.1, 0.2)))
        if rng.random() < 0.4:
            end = rng.randint(min(len(seq), 150), len(seq))
            seq = seq[max(0, end - 150):end]
        if rng.random() < 0.05:
            at = rng.randrange(len(seq))
            seq = seq[:at] + "N" + seq[at + 1:]
        out.append((f"r{k} extra words", rc(seq) if rng.random() < 0.5 else seq))
    return out


def _demo_reads():
    with gzip.open(DEMO / "reads.fastq.gz", "rt") as fh:
        lines = fh.read().splitlines()
    return [(lines[i][1:], lines[i + 1]) for i in range(0, len(lines), 4)]


def _annotate(monkeypatch, records, g, options, compiled):
    """(the alignments the rows are made from, the chunk's table text) with
    the search compiled or not; compiled, the table's rows of the reads the
    first pass decides are written in its own call."""
    monkeypatch.setattr(annotate_module, "COMPILED_SEARCH", compiled)
    seen = annotate_module.search_records(records, g, options)[0]
    text = annotate_module.annotate_chunk((g, options), records).text
    monkeypatch.undo()
    return seen, text


@pytest.mark.parametrize("with_c", [False, True])
@pytest.mark.parametrize("options", [AnnotateOptions(), AnnotateOptions(write_all=True),
                                     AnnotateOptions(max_tied=1, min_d_score=4)],
                         ids=["default", "all", "one_tied"])
def test_compiled_first_pass_gives_the_interpreted_alignments(monkeypatch, demo, options, with_c):
    rng = random.Random(5)
    g = _with_c(demo, rng) if with_c else demo
    records = _receptor_reads(g, rng, 400) + _demo_reads()[:300]
    records += [(f"bg{k}", random_seq(rng, 150)) for k in range(50)]
    decided, looked, followed = [], [], []
    run, second_look, after_trace = _search.FirstPass.run, _search.FirstPass.second_look, _search.FirstPass.after_trace
    hard_look = _search.FirstPass.hard_look

    def counting(self, reads, hits, threads=1):
        out = run(self, reads, hits, threads)
        decided.extend(x is not None for x in out)
        return out

    def looking(self, reads, hits, threads=1):
        out = second_look(self, reads, hits, threads)
        looked.extend("trace" if isinstance(x, tuple) and len(x) == 4 else x is not None for x in out)
        return out

    def looking_hard(self, *args, **kwargs):
        out = hard_look(self, *args, **kwargs)
        looked.extend("trace" if isinstance(x, tuple) and len(x) == 4 else x is not None for x, _ in out)
        return out

    def following(self, reads, hits, traced, threads=1):
        out = after_trace(self, reads, hits, traced, threads)
        followed.extend(isinstance(x, tuple) for x in out)
        return out

    monkeypatch.setattr(_search.FirstPass, "run", counting)
    monkeypatch.setattr(_search.FirstPass, "second_look", looking)
    monkeypatch.setattr(_search.FirstPass, "after_trace", following)
    monkeypatch.setattr(_search.FirstPass, "hard_look", looking_hard)
    compiled, compiled_text = _annotate(monkeypatch, records, g, options, True)
    interpreted, interpreted_text = _annotate(monkeypatch, records, g, options, False)
    # Most receptor reads must be decided compiled, and the second look
    # must decide some and hand some back to be traced (a V won by a gapped
    # alignment), whose rows then follow compiled, or the comparison shows
    # little.
    assert sum(decided) > len(decided) // 2
    assert True in looked and "trace" in looked
    assert any(followed)
    assert len(compiled) == len(interpreted)
    for a, b in zip(compiled, interpreted):
        assert a == b, a.name
    assert compiled_text == interpreted_text


def test_receptor_like_reads_of_other_targets_agree(monkeypatch):
    targets, _, reads = targets_and_reads(seed=3, n_reads=500)
    g = Germline(tuple(Allele(f"V{k}", s) for k, s in enumerate(targets[:-4])),
                 tuple(Allele(f"J{k}", s) for k, s in enumerate(targets[-4:])))
    records = [(str(k), r) for k, r in enumerate(reads)]
    options = AnnotateOptions(write_all=True)
    compiled, compiled_text = _annotate(monkeypatch, records, g, options, True)
    interpreted, interpreted_text = _annotate(monkeypatch, records, g, options, False)
    assert compiled == interpreted
    assert compiled_text == interpreted_text


def _pass(g, **kw):
    opts = dict(min_v_score=40, min_j_score=40, min_c_score=40, max_tied=32, min_d_score=6,
                min_j_rescue_score=6, write_all=False, seed_mask="111010010100110111")
    opts.update(kw)
    return _search.FirstPass([a.sequence for a in g.v], [a.anchor for a in g.v],
                             [a.sequence for a in g.j], [a.anchor for a in g.j], [], [a.sequence for a in g.d],
                             **opts)


def test_the_result_does_not_depend_on_threads_or_hit_order(demo):
    rng = random.Random(9)
    reads = [s.upper() for _, s in _receptor_reads(demo, rng, 300)]
    hits = demo.indexes().mapper.map(reads, max_tied=32, min_score=24, max_indel=6)
    fp = _pass(demo)
    one = fp.run(reads, hits)
    assert any(isinstance(x, tuple) for x in one)
    assert fp.run(reads, hits, threads=3) == one
    # Hits grouped by read in another order of reads: each read's own
    # hits keep their order.
    by_read = sorted(hits, key=lambda h: -h[0])
    assert fp.run(reads, by_read) == one


@pytest.mark.parametrize("hit, error", [
    ((5, 0, 60, 1, 30, 1, 0, 0), "read 5"),
    ((0, 999, 60, 1, 30, 1, 0, 0), "allele 999"),
    ((0, 0, 60, 1, 30, 1, 2, 0), "strand"),
    ((0, 0, 60, 1, 30), "8 fields"),
    ((0, 0, 60, 1, 2**40, 1, 0, 0), "32 bits"),
])
def test_malformed_hits_are_refused(demo, hit, error):
    with pytest.raises(ValueError, match=error):
        _pass(demo).run(["ACGT"], [hit])


@pytest.mark.parametrize("read, hit", [
    # Spans that leave the read or the allele: the interpreted search
    # decides what they mean.
    ("ACGT" * 30, (0, 0, 60, 100, 130, 1, 0, 0)),
    ("ACGT" * 30, (0, 0, 60, 1, 30, 0, 0, 0)),
    ("ACGT" * 30, (0, 0, 60, 1, 30, 10_000, 0, 0)),
    ("ACGT" * 30, (0, 0, 60, 30, 1, 1, 0, 0)),
    # Non-ASCII: positions count characters there, bytes here.
    ("ACGTÄ" * 30, (0, 0, 60, 1, 30, 1, 0, 0)),
    # The mark of an indel.
    ("ACGT" * 30, (0, 0, 60, 1, 30, 1, 0, 1)),
])
def test_what_the_first_pass_cannot_decide_is_left_alone(demo, read, hit):
    assert _pass(demo).run([read], [hit]) == [None]


def test_alleles_must_be_ascii(demo):
    with pytest.raises(ValueError, match="ASCII"):
        _search.FirstPass(["ACGTÄ"], [-1], ["ACGT"], [-1], [], [], 40, 40, 40, 32, 6, 6, False, "11011")


def test_a_borrowed_seed_index_serves_as_one_built_here(demo):
    """The set's own SeedIndex in place of the pass's: the same results,
    and the index lives on with the pass once the caller lets it go."""
    from obel._placement import SeedIndex

    reads = _hard_reads(demo, random.Random(13), 40)[:-1]
    mask = "111010010100110111"
    own = _pass(demo)
    borrowed = _pass(demo, seeds=SeedIndex([a.sequence for a in demo.v + demo.j], mask))
    gc.collect()
    for fp in (own, borrowed):
        assert fp.seed_hits(reads, 2, 4) == own.seed_hits(reads, 2, 4)
    hits = demo.indexes().mapper.map(reads, max_tied=32, min_score=24, max_indel=6)
    per_read = [[h for h in hits if h[0] == i] for i in range(len(reads))]
    assert borrowed.second_look(reads, per_read) == own.second_look(reads, per_read)
    assert any(own.seed_hits(reads, 2, 4))
    with pytest.raises(TypeError):
        _pass(demo, seeds="111010010100110111")


def _gapped_pairs(rng, alleles):
    """(read window, allele) pairs as the second look scores them, and the
    corners: indels of 1-9 nt, heavy mutation, N and other letters, lower
    case, unrelated and tiny sequences."""
    pairs = []
    for k in range(600):
        germ = rng.choice(alleles) if alleles and k % 2 else random_seq(rng, rng.randint(1, 400))
        read = germ
        for _ in range(rng.randint(0, 3)):
            at = rng.randrange(len(read) + 1)
            n = rng.randint(1, 9)
            read = read[:at] + random_seq(rng, n) + read[at:] if rng.random() < 0.5 else read[:at] + read[at + n:]
        read = mutate(rng, read, rng.choice((0.0, 0.05, 0.15, 0.3, 0.75)))
        read = random_seq(rng, rng.randint(0, 30)) + read + random_seq(rng, rng.randint(0, 30))
        if k % 7 == 0:
            read = "".join(rng.choice("NRXn-acgt") if rng.random() < 0.05 else ch for ch in read)
        pairs.append((read, germ))
    pairs += [("", "ACGT"), ("ACGT", ""), ("A", "A"), ("N" * 20, "N" * 20), ("R" * 9, "R" * 9), ("acgt", "ACGT")]
    return pairs


def test_the_gapped_score_is_parasails(demo):
    parasail = pytest.importorskip("parasail")
    matrix = parasail.matrix_create("ACGTN", 2, -3)
    rng = random.Random(11)
    alleles = [a.sequence for a in demo.v + demo.j]
    for read, germ in _gapped_pairs(rng, alleles):
        expected = parasail.sw_striped_16(read, germ, 10, 2, matrix).score if read and germ else 0
        assert _search.gapped_score(read, germ, 10, 2) == expected, (read, germ)
    # Other gap costs: the recurrence, not just the default costs, agrees.
    # Against parasail's plain (serial) kernel: its striped one misses
    # alignments when opening a gap costs no more than extending it.
    for read, germ in _gapped_pairs(random.Random(12), alleles)[:200]:
        for gap_open, gap_extend in ((3, 1), (20, 0), (6, 6)):
            expected = parasail.sw(read, germ, gap_open, gap_extend, matrix).score if read and germ else 0
            assert _search.gapped_score(read, germ, gap_open, gap_extend) == expected


@pytest.mark.parametrize("read, germ", [
    ("ACGTÄ" * 10, "ACGT" * 10),       # positions count characters, not bytes
    ("ACGT" * 10, "ACGTÄ" * 10),
    ("A" * 20_000, "A" * 20_000),      # a score past 16-bit lanes
])
def test_the_gapped_score_declines_what_it_cannot_score(read, germ):
    assert _search.gapped_score(read, germ, 10, 2) == -1


def test_gapped_costs_are_checked():
    with pytest.raises(ValueError, match="gap costs"):
        _search.gapped_score("ACGT", "ACGT", -1, 2)


def _parasails_window(monkeypatch, read, germ, gap_open=10, gap_extend=2):
    """`_gapped_window` as the interpreted path runs it: parasail's traceback."""
    with monkeypatch.context() as m:
        m.setattr(annotate_module, "COMPILED_SEARCH", False)
        m.setattr(annotate_module, "GAP_OPEN", gap_open)
        m.setattr(annotate_module, "GAP_EXTEND", gap_extend)
        aln = annotate_module._gapped_window(read, germ, 0)
    return None if aln is None else (aln.score, aln.qaln, aln.taln, aln.q1, aln.t1, aln.q2, aln.t2)


_LEFT, _RIGHT = "TTGACCGTAGCTAGGCATCGGATCAGT", "GCTAGCATCGTTGACGGATCCTAGCAT"
_GERM = _LEFT + "CAGTCA" + _RIGHT


@pytest.mark.parametrize("read, germ, traced", [
    (_LEFT + "CAG" + _RIGHT, _GERM, True),                          # a clean 3-nt deletion
    (_LEFT + "CAGTCATTT" + _RIGHT, _GERM, True),                    # a clean 3-nt insertion
    (_LEFT[:5] + "A" + _LEFT[6:20] + "C" + _LEFT[21:] + "CAGTCA" + _RIGHT, _GERM, True),  # mismatches only
    ("GGG" + _GERM.lower() + "TTT", _GERM, True),                  # lower case, flanks
    (_LEFT + "AAAAA" + _RIGHT, _LEFT + "AAAAAAAA" + _RIGHT, True),   # where in the run the deletion sits
    (_LEFT + "CCCCCCCC" + _RIGHT, _LEFT + "CCCCC" + _RIGHT, True),   # where in the run the insertion sits
    (_GERM + _GERM, _GERM, True),                                  # two cells hold the best score
    (_GERM, _GERM[:20] + "X" * 10 + _GERM[30:], True),             # letters that score 0, in the middle
    ("A", "A", True),
    ("A", "CAC", True),                                            # one match
    ("AA", "CAC", True),                                           # two, equally good
    ("", "ACGT", False),
    ("ACGT", "", False),
    ("AAAA", "CCCC", False),                                       # no positive score
    ("ACGTÄ" * 10, "ACGT" * 10, False),                            # not ASCII
])
def test_the_gapped_trace_is_parasails_on_made_cases(monkeypatch, read, germ, traced):
    ours = _search.gapped_trace(read, germ, 10, 2)
    assert (ours is not None) == traced
    if ours is not None:
        assert ours == _parasails_window(monkeypatch, read, germ)
        assert annotate_module._gapped_window(read, germ, 0).qaln == ours[1]


# Small pairs where each way of breaking a tie gives another alignment than
# the alternatives: only parasail's own choice passes all of them.
@pytest.mark.parametrize("read, germ, gap_open, gap_extend", [
    ("AC", "CA", 10, 2),                     # best cells on one anti-diagonal: the first allele position
    ("AGGC", "TCA", 10, 2),                  # ... on two: the first allele position, not the first diagonal
    ("CAAAAACA", "ACACCAAC", 10, 2),
    ("ACAGGGGACA", "TACAT", 10, 2),          # one allele position, two read positions: the first
    ("GTGGACAGA", "AGTTGTCAGGG", 10, 2),     # a stretch scoring 0 before the start is left out
    ("AACACCCAAA", "AAAAACCAA", 10, 2),
    ("CACACC", "ACAACCCAC", 3, 1),           # a read base against a gap before an allele base
    ("AAAAAAACAACCAACAAAAAAA", "AACAACAACAACACCAAAAAA", 10, 2),
    ("ACCCGCGC", "ACCGGGACGC", 3, 1),        # extending a gap before opening it
    ("ACGTTTTACGA", "ACGTTTTTTTTACGA", 2, 2),  # opening a gap costs no more than extending it
    ("ACGTACGT", "ACGTACGT", 1, 1),
])
def test_the_gapped_trace_breaks_ties_as_parasail_does(monkeypatch, read, germ, gap_open, gap_extend):
    ours = _search.gapped_trace(read, germ, gap_open, gap_extend)
    assert ours is not None
    assert ours == _parasails_window(monkeypatch, read, germ, gap_open, gap_extend)


def _repeat(rng):
    return random_seq(rng, rng.randint(1, 4)) * rng.randint(2, 30)


def _slide(rng, seq):
    """Indels that can sit in several places (runs, repeats), often with a
    mismatch beside them."""
    out = list(seq)
    for _ in range(rng.randint(1, 4)):
        at = rng.randrange(len(out))
        if rng.random() < 0.5:
            del out[at:at + rng.randint(1, 5)]
        else:
            out.insert(at, (out[at] if rng.random() < 0.5 else rng.choice("ACGT")) * rng.randint(1, 5))
        if out and rng.random() < 0.5:
            out[min(len(out) - 1, max(0, at + rng.choice((-2, -1, 1, 2))))] = rng.choice("ACGT")
        if not out:
            break
    return "".join(out)


@pytest.mark.parametrize("kind", ["repeats", "repeat-rich", "short", "odd bytes", "copies"])
@pytest.mark.parametrize("gap_open, gap_extend", [(10, 2), (3, 1), (4, 4)])
def test_the_gapped_trace_is_parasails_on_ties(monkeypatch, kind, gap_open, gap_extend):
    rng = random.Random(f"{kind}-{gap_open}-{gap_extend}")
    for _ in range(150):
        if kind == "repeats":
            left, right = random_seq(rng, rng.randint(0, 40)), random_seq(rng, rng.randint(0, 40))
            core = _repeat(rng)
            germ, read = left + core + right, left + _slide(rng, core) + right
        elif kind == "repeat-rich":
            germ = "".join(_repeat(rng) if rng.random() < 0.4 else random_seq(rng, rng.randint(5, 30))
                           for _ in range(rng.randint(3, 10)))
            read = _slide(rng, germ)
        elif kind == "short":
            germ = "".join(rng.choice("AAC") for _ in range(rng.randint(1, 10)))
            read = "".join(rng.choice("AAC") for _ in range(rng.randint(1, 10)))
        elif kind == "odd bytes":
            germ = "".join(rng.choice("nNRx") if rng.random() < 0.05 else b for b in random_seq(rng, 80))
            read = "".join(rng.choice("acgtnNX.") if rng.random() < 0.1 else b for b in _slide(rng, germ))
        else:
            unit = random_seq(rng, rng.randint(3, 20))
            germ, read = unit * rng.randint(1, 3), random_seq(rng, rng.randint(0, 6)).join([unit] * rng.randint(1, 3))
        if rng.random() < 0.5:
            read, germ = germ, read
        ours = _search.gapped_trace(read, germ, gap_open, gap_extend)
        assert ours == _parasails_window(monkeypatch, read, germ, gap_open, gap_extend), (read, germ)


def test_the_gapped_trace_is_parasails_where_it_traces(demo, monkeypatch):
    # Every pair with an alignment is traced now; None only where parasail
    # aligns nothing either.
    rng = random.Random(13)
    alleles = [a.sequence for a in demo.v + demo.j]
    traced = 0
    for read, germ in _gapped_pairs(rng, alleles):
        ours = _search.gapped_trace(read, germ, 10, 2)
        traced += ours is not None
        assert ours == _parasails_window(monkeypatch, read, germ), (read, germ)
    assert traced > 550


def test_the_compiled_traceback_is_parasails_everywhere(demo, monkeypatch):
    # Where our own traceback declines (here a pair past its size limit),
    # parasail's library is called from the kernel with what its package
    # would pass.
    tracer = annotate_module._tracer()
    assert tracer is not None
    rng = random.Random(14)
    alleles = [a.sequence for a in demo.v + demo.j]
    big = random_seq(rng, 2100)
    pairs = _gapped_pairs(rng, alleles) + [
        (_LEFT + "AAAAA" + _RIGHT, _LEFT + "AAAAAAAA" + _RIGHT), (_GERM + _GERM, _GERM), ("AA", "CAC"),
        ("", "ACGT"), ("ACGT", ""), ("ggg" + _GERM.lower(), _GERM),
        (mutate(rng, big, 0.05), big)]
    declined = 0
    for read, germ in pairs:
        ours = _search.gapped_trace(read, germ, 10, 2)
        theirs = _parasails_window(monkeypatch, read, germ)
        declined += ours is None and theirs is not None
        assert tracer.trace(read, germ, 10, 2) == theirs, (read, germ)
    assert declined == 1


@pytest.mark.parametrize("library, error", [
    ("/nonexistent/libparasail.so", RuntimeError),
    ("libc.so.6", RuntimeError),                  # a library without parasail's functions
])
def test_a_missing_parasail_library_is_refused(library, error):
    with pytest.raises(error):
        _search.ParasailTrace(library)


def test_the_compiled_traceback_takes_ascii_only():
    tracer = annotate_module._tracer()
    with pytest.raises(ValueError, match="must be ASCII"):
        tracer.trace("ACGTÄ", "ACGT", 10, 2)


@pytest.mark.parametrize("gap_open, gap_extend", [(10, 0), (2, 3)])
def test_the_gapped_trace_declines_costs_it_cannot_prove(gap_open, gap_extend):
    assert _search.gapped_trace(_LEFT + "CAG" + _RIGHT, _GERM, gap_open, gap_extend) is None
    with pytest.raises(ValueError, match="gap costs"):
        _search.gapped_trace("ACGT", "ACGT", -1, 2)


@pytest.mark.parametrize("reads, hits, error", [
    (["ACGT", "ACGT"], [[]], "one list of hits per read"),
    (["ACGT"], [[(0, 999, 60, 1, 30, 1, 0, 0)]], "allele 999"),
    (["ACGT"], [[(0, 0, 60, 1, 30)]], "8 fields"),
])
def test_the_second_look_refuses_malformed_hits(demo, reads, hits, error):
    with pytest.raises(ValueError, match=error):
        _pass(demo).second_look(reads, hits)


def test_the_second_look_does_not_depend_on_threads(demo):
    rng = random.Random(13)
    reads = [s.upper() for _, s in _receptor_reads(demo, rng, 300)]
    ix = demo.indexes()
    per_read = [[] for _ in reads]
    for h in ix.rescue_mapper.map(reads, max_tied=1, min_score=28, max_indel=6):
        per_read[h[0]].append(h)
    fp = _pass(demo)
    one = fp.second_look(reads, per_read)
    assert any(isinstance(x, tuple) and len(x) == 8 for x in one)
    assert fp.second_look(reads, per_read, threads=3) == one


@pytest.mark.parametrize("traced, error", [
    ([], "one traced V per read"),
    ([(0, 0, 1, 1, 4, 4, "ACGT")], "8 fields"),
    ([(0, 0, 1, 1, 4, 4, "ACGT", b"ACGT")], "must be str"),
    ([(0, 2**40, 1, 1, 4, 4, "ACGT", "ACGT")], "32 bits"),
])
def test_after_trace_refuses_malformed_alignments(demo, traced, error):
    with pytest.raises((ValueError, TypeError), match=error):
        _pass(demo).after_trace(["ACGT"], [[]], traced)


@pytest.mark.parametrize("v", [
    (0, -1, 1, 1, 4, 4, "ACGT", "ACGT"),          # no such allele
    (0, 0, 0, 1, 4, 4, "ACGT", "ACGT"),           # starts before the read
    (0, 0, 1, 1, 9, 9, "ACGTACGTA", "ACGTACGTA"),  # ends past the read
    (0, 0, 1, 10_000, 4, 10_003, "ACGT", "ACGT"),  # past the allele
])
def test_after_trace_leaves_a_v_outside_its_read_or_allele_alone(demo, v):
    assert _pass(demo).after_trace(["ACGTACGT"], [[]], [v]) == [None]


def _hard_reads(g, rng, n):
    """Heavily mutated reads, windows among them, and a non-ASCII one: the
    reads the first pass leaves to the rescue mapper and the seeds."""
    reads = []
    for k in range(n):
        v, j = rng.choice(g.v).sequence, rng.choice(g.j).sequence
        seq = mutate(rng, v + random_seq(rng, 12) + j, rng.choice((0.15, 0.22, 0.3)))
        if k % 3 == 0:
            seq = seq[-150:]
        reads.append(rc(seq) if k % 2 else seq)
    return reads + ["ACGTÄ" + reads[0][5:]]


def test_compiled_seed_hits_are_the_interpreted_ones(demo):
    reads = _hard_reads(demo, random.Random(11), 60)
    opts = AnnotateOptions()
    ix = demo.indexes(opts.index)
    got = annotate_module._compiled_first_pass(demo, opts).seed_hits(
        reads, opts.index.rescue_min_hits, annotate_module.HARD_V_CANDIDATES)
    assert got[-1] is None                    # not ASCII: left to Python
    want = [annotate_module._seed_hits(r, ix.seeds, demo, opts.index.rescue_min_hits) for r in reads[:-1]]
    assert sum(1 for w in want if w) > 30
    assert got[:-1] == want


@pytest.mark.parametrize("seeded_every", [0, 4])
def test_hard_look_finds_the_interpreted_rescue_hits(demo, seeded_every):
    rng = random.Random(12)
    reads = _hard_reads(demo, rng, 60)
    opts = AnnotateOptions()
    ix = demo.indexes(opts.index)
    a = annotate_module
    first = ix.mapper.map(reads, max_tied=opts.max_tied, min_score=24, max_indel=opts.max_indel)
    per_read = [[h for h in first if h[0] == i] for i in range(len(reads))]
    seeded = [a._seed_hits(r, ix.seeds, demo, opts.index.rescue_min_hits) if seeded_every and i % seeded_every == 0
              else None for i, r in enumerate(reads)]
    results = a._compiled_first_pass(demo, opts).hard_look(
        ix.rescue_mapper, reads, per_read, seeded, a.RESCUE_MIN_SCORE, opts.max_indel, a.SEEDS_UNLESS_V_SCORE,
        opts.index.rescue_min_hits, a.HARD_V_CANDIDATES)
    assert results[-1] == (None, None)        # not ASCII: left whole to Python
    # The rescue hits as the interpreted search gathers them.
    want: list[list[tuple[int, ...]]] = [[] for _ in reads]
    for hit in ix.rescue_mapper.map(reads, max_tied=1, min_score=a.RESCUE_MIN_SCORE, max_indel=opts.max_indel):
        want[hit[0]].append(hit)
    for i, r in enumerate(reads):
        if seeded[i] is not None:
            want[i] += seeded[i]
        elif max((h[2] for h in want[i] if h[1] < len(demo.v)), default=0) < a.SEEDS_UNLESS_V_SCORE:
            want[i] += a._seed_hits(r, ix.seeds, demo, opts.index.rescue_min_hits)
    looked = _search.FirstPass.second_look(a._compiled_first_pass(demo, opts), reads[:-1],
                                           [per_read[i] + want[i] for i in range(len(reads) - 1)])
    handed_back = 0
    for i, ((done, hits), expected) in enumerate(zip(results[:-1], looked)):
        assert done == expected, i
        if done is None or (isinstance(done, tuple) and len(done) == 4):
            handed_back += 1
            assert hits == want[i], i
        else:
            assert hits is None
    assert handed_back >= 3


def test_hard_look_refuses_mismatched_lists(demo):
    opts = AnnotateOptions()
    ix = demo.indexes(opts.index)
    fp = annotate_module._compiled_first_pass(demo, opts)
    with pytest.raises(ValueError, match="one seeded list or None per read"):
        fp.hard_look(ix.rescue_mapper, ["ACGT"], [[]], [], 28, 6, 150, 2, 64)
    with pytest.raises(ValueError, match="one list of hits per read"):
        fp.hard_look(ix.rescue_mapper, ["ACGT"], [], [None], 28, 6, 150, 2, 64)


def _is_trace(x):
    return isinstance(x, tuple) and len(x) == 4


def _written_as_settled(reads, hits, handed, written, g, opts, vj_only):
    """Each row the compiled call wrote is the row the interpreted side
    makes of what the plain call handed back (traced and followed there);
    every other result is what the plain call gave, but for a traced read
    the compiled call settled without a row (False)."""
    from obel.airr_fields import format_alignments

    records = [(f"r{k}", r) for k, r in enumerate(reads)]
    rows = 0
    for k, (got, plain) in enumerate(zip(written, handed)):
        if not isinstance(got, str):
            assert got == plain or (got is False and _is_trace(plain)), k
            continue
        rows += 1
        settled, ra = annotate_module._settle([k], [hits[k]], [plain], records, reads, g, opts, 1)[0]
        assert settled and ra is not None, k
        assert not vj_only or (ra.v and ra.j), k
        assert format_alignments([ra], g)[0] == got, k
    return rows


def _indel_reads(g, rng, n):
    """Rearrangements with an indel inside the V: a gapped V alignment wins
    their second look, which hands them back to be traced."""
    reads = []
    for k in range(n):
        v, j = rng.choice(g.v).sequence, rng.choice(g.j).sequence
        p = rng.randint(40, len(v) - 60)
        v = v[:p] + random_seq(rng, rng.randint(1, 6)) + v[p:] if k % 2 else v[:p] + v[p + rng.randint(1, 6):]
        seq = mutate(rng, v + random_seq(rng, 15) + j, rng.choice((0.0, 0.03, 0.08)))
        reads.append(rc(seq) if k % 3 == 0 else seq)
    return reads


@pytest.mark.parametrize("tracer", ["library", None])
def test_look_rows_follows_the_traces_and_writes_the_settled_rows(demo, tracer):
    from obel.airr_fields import row_table

    rng = random.Random(14)
    reads = _indel_reads(demo, rng, 120) + _hard_reads(demo, rng, 40)[:-1]
    opts = AnnotateOptions()
    fp = annotate_module._compiled_first_pass(demo, opts)
    first = demo.indexes().mapper.map(reads, max_tied=opts.max_tied, min_score=24, max_indel=opts.max_indel)
    hits = [[h for h in first if h[0] == i] for i in range(len(reads))]
    handed = fp.second_look(reads, hits)
    written, called, _ = fp.look_rows(reads, hits, [f"r{k}" for k in range(len(reads))], reads, row_table(demo),
                                      annotate_module._tracer() if tracer else None)
    traced = [k for k, x in enumerate(handed) if _is_trace(x)]
    assert len(traced) > 5
    # The traces are followed here: most of those reads come back as rows.
    assert sum(isinstance(written[k], str) for k in traced) > len(traced) // 2
    assert _written_as_settled(reads, hits, handed, written, demo, opts, True) == called


@pytest.mark.parametrize("options", [AnnotateOptions(), AnnotateOptions(write_all=True)], ids=["default", "all"])
def test_hard_rows_writes_what_hard_look_settles(demo, options):
    from obel.airr_fields import row_table

    a = annotate_module
    rng = random.Random(15)
    reads = [mutate(rng, r, 0.15) for r in _indel_reads(demo, rng, 80)] + _hard_reads(demo, rng, 80)
    names = [f"r{k}" for k in range(len(reads))]
    ix = demo.indexes(options.index)
    fp = a._compiled_first_pass(demo, options)
    first = ix.mapper.map(reads, max_tied=options.max_tied, min_score=24, max_indel=options.max_indel)
    per_read = [[h for h in first if h[0] == i] for i in range(len(reads))]
    seeded = [None] * len(reads)
    args = (a.RESCUE_MIN_SCORE, options.max_indel, a.SEEDS_UNLESS_V_SCORE, options.index.rescue_min_hits,
            a.HARD_V_CANDIDATES)
    plain = fp.hard_look(ix.rescue_mapper, reads, per_read, seeded, *args)
    got, called, _ = fp.hard_rows(ix.rescue_mapper, reads, per_read, seeded, names, reads, row_table(demo),
                                  a._tracer(), *args)
    assert got[-1] == (None, None)            # not ASCII: left whole to Python
    taken = [k for k, (done, hits) in enumerate(plain) if done is not None or hits is not None]
    # The second look's hits are the first mapper's and the rescue ones.
    hits = [per_read[k] + (plain[k][1] or []) for k in taken]
    handed = [plain[k][0] for k in taken]
    written = [got[k][0] for k in taken]
    assert sum(isinstance(x, str) for x in written) > len(taken) // 2
    assert any(isinstance(w, str) and _is_trace(h) for w, h in zip(written, handed))
    rows = _written_as_settled([reads[k] for k in taken], hits, handed, written, demo, options, False)
    assert rows == sum(isinstance(x, str) for x in written)
    # Rescue hits only where Python goes on with the read.
    for k, ((w, w_hits), (h, h_hits)) in enumerate(zip(got, plain)):
        assert w_hits == (h_hits if not isinstance(w, str) and w is not False else None) or w is False, k
    if not options.write_all:
        assert called == rows


def test_the_compiled_screen_keeps_what_the_interpreted_one_keeps(demo):
    a = annotate_module
    rng = random.Random(16)
    reads = [r for _, r in _receptor_reads(demo, rng, 150)] + _hard_reads(demo, rng, 60)[:-1]
    reads += [random_seq(rng, 150) for _ in range(300)]
    reads += [r.lower() for r in reads[:40]] + ["", "ACGT", "N" * 200, "acgtnx" * 30]
    opts = AnnotateOptions()
    ix = demo.indexes(opts.index)
    passed, seeded, _ = a._screen(reads, demo, opts, 1)
    assert passed and seeded and len(passed) + len(seeded) < len(reads)
    fp = a._compiled_first_pass(demo, opts)
    args = (opts.index.min_hits, opts.index.rescue_min_hits, a.HARD_V_CANDIDATES, a.DROPPED_MIN_SCORE)
    for threads in (1, 3):
        got_passed, got_seeded = fp.screen(ix.prefilter, reads, *args, threads)
        assert got_passed == passed
        assert [i for i, _ in got_seeded] == sorted(seeded)
        assert dict(got_seeded) == seeded
    # Upper case is no byte map beyond ASCII: such a chunk is the caller's.
    assert fp.screen(ix.prefilter, reads + ["ACGTß" * 30], *args) is None


def test_verdicts_of_the_reads_the_first_pass_leaves_are_the_interpreted_ones(demo):
    # A read the compiled first pass leaves with a verdict skips the
    # interpreted first pass: that verdict must be the one it would give.
    from obel.airr_fields import row_table

    a = annotate_module
    opts = AnnotateOptions()
    rng = random.Random(17)
    reads = [s.upper() for _, s in _receptor_reads(demo, rng, 600)]
    # Reads with no V hit at all, and V hits carrying the mark of an indel:
    # strong ones (a whole V), and weak ones (two short stretches of a V).
    reads += [random_seq(rng, 150) + demo.j[0].sequence for _ in range(20)]
    for k in range(80):
        v = demo.v[k % len(demo.v)].sequence
        if k % 2:
            reads.append(v[:150] + random_seq(rng, k % 5 + 1) + v[150:] + demo.j[1].sequence)
            continue
        n = rng.randint(18, 40)
        p = len(v) - 2 * n - 10
        reads.append(random_seq(rng, 60) + v[p:p + n] + random_seq(rng, k % 3 + 1) + v[p + n:] + demo.j[1].sequence)
    ix = demo.indexes(opts.index)
    floor = min(opts.min_v_score, opts.min_j_score, opts.min_c_score, a.J_HINT_SCORE)
    items, _, _, hits = a._compiled_first_pass(demo, opts).map_rows(
        ix.mapper, reads, [f"r{k}" for k in range(len(reads))], reads, row_table(demo), max_tied=opts.max_tied,
        min_score=floor, max_indel=opts.max_indel)
    own = {}
    for h in hits:
        own.setdefault(h[0], []).append(h)
    want = {a.COMPILED_WEAK: a.WEAK, a.COMPILED_NEEDS_GAPS: a.NEEDS_GAPS}
    seen = set()
    for k, item in enumerate(items):
        if type(item) is int:
            split = any(h[7] for h in own.get(k, []) if h[1] < len(demo.v))
            seen.add((item, split))
            assert a._fast_search(reads[k], own.get(k, []), demo, opts, gapped=False)[5] == want[item], k
    assert seen == {(a.COMPILED_WEAK, False), (a.COMPILED_WEAK, True), (a.COMPILED_NEEDS_GAPS, True)}
