"""The Python API under ordinary misuse: germline sets built by hand or
changed after use, wrong kinds of argument, sets no read can be seeded
against, chunk sizes far beyond the input, and the reader's byte count."""

import dataclasses
import gzip
import random
from pathlib import Path

import pytest

import obel
from obel import Allele, AnnotateOptions, Germline, GermlineError
from obel.germline import read_alleles
from obel.io import _Source

DEMO = Path(__file__).resolve().parent.parent / "examples" / "demo"


@pytest.fixture(scope="module")
def demo():
    return Germline.from_files(DEMO / "IGHV.fasta", DEMO / "IGHJ.fasta", DEMO / "IGHD.fasta")


@pytest.fixture(scope="module")
def receptors():
    lines = gzip.decompress((DEMO / "reads.fastq.gz").read_bytes()).decode().splitlines()
    return [(lines[i][1:], lines[i + 1]) for i in range(0, len(lines), 4)
            if lines[i].startswith("@receptor")][:60]


def bare(alleles, lower=False):
    """Alleles as a user would type them: no anchor or frame."""
    def case(text):
        return text.lower() if lower else text

    return [Allele(a.name, case(a.sequence), gapped=case(a.gapped)) for a in alleles]


@pytest.mark.parametrize("lower", [False, True])
def test_set_built_from_alleles_calls_as_the_file_loader(demo, receptors, lower):
    kinds = {kind: read_alleles(DEMO / f"IGH{kind}.fasta", kind) for kind in "VDJ"}
    direct = Germline(bare(kinds["V"], lower), bare(kinds["J"], lower), bare(kinds["D"], lower))
    assert direct.digest == demo.digest
    want = list(obel.annotate(receptors, demo))
    assert want and list(obel.annotate(receptors, direct)) == want
    assert sum(1 for r in want if r["junction"]) > len(want) // 2


def test_set_cannot_change_under_its_cached_index(demo, receptors):
    before = list(obel.annotate(receptors[:5], demo))
    for attr, value in (("v", tuple(reversed(demo.v))), ("_digest", "x")):
        with pytest.raises(dataclasses.FrozenInstanceError):
            setattr(demo, attr, value)
    assert list(obel.annotate(receptors[:5], demo)) == before


@pytest.mark.parametrize("params, error, fragment", [
    (obel.germline.IndexParams(seed_mask="0110"), ValueError, "seed mask must start and end"),
    (obel.germline.IndexParams(k=40, seed_mask="0110"), ValueError, "k must be between"),
])
def test_an_index_that_cannot_be_built_fails_on_the_calling_thread(demo, params, error, fragment):
    """The spaced-seed index is built on a thread of its own beside the
    others: its error, or the first of the others', reaches the caller,
    and no thread is left behind."""
    import threading

    before = threading.active_count()
    with pytest.raises(error, match=fragment):
        demo.indexes(params)
    assert threading.active_count() == before
    assert demo.indexes().seeds is demo.indexes().seeds


@pytest.mark.parametrize("make, error, fragment", [
    (lambda: Allele("x", "ACGT<>"), GermlineError, "'<' at position 5"),
    (lambda: Allele("x", "ACG.T"), GermlineError, "ungapped"),
    (lambda: Allele("x", ""), GermlineError, "empty sequence"),
    (lambda: Allele(5, "ACGT"), TypeError, "name must be a str"),
    (lambda: Allele("x", b"ACGT"), TypeError, "sequence must be a str"),
    (lambda: Allele(" ", "ACGT"), GermlineError, "empty name"),
    (lambda: Allele('"x', "ACGT"), GermlineError, "table field"),
    (lambda: Allele("x\ty", "ACGT"), GermlineError, "table field"),
    (lambda: Allele("x", "ACGT", anchor=2), GermlineError, "anchor 2"),
    (lambda: Allele("x", "ACGT", frame=3), GermlineError, "frame 3"),
    (lambda: Allele("x", "ACGT", gapped="AC..GA"), GermlineError, "not the sequence with gaps"),
    (lambda: Allele("x", "A" * 65536), GermlineError, "genomic locus"),
    (lambda: Germline([Allele(f"v{i}", "ACGT") for i in range(65535)], [Allele("j", "ACGT")]),
     GermlineError, "65,536 V, J and C alleles"),
    (lambda: Germline("ACGT", [Allele("j", "ACGT")]), TypeError, "V alleles"),
    (lambda: Germline([("v", "ACGT")], [Allele("j", "ACGT")]), TypeError, "obel.Allele"),
])
def test_alleles_and_sets_are_validated_as_the_loader_does(make, error, fragment):
    with pytest.raises(error, match=None) as info:
        make()
    assert fragment in str(info.value)


def test_allele_accepts_what_the_loader_accepts():
    a = Allele("IGHV9-9*01", "acgu" + "N" * 70)
    assert a.sequence == "ACGT" + "N" * 70 and Allele("x", "A" * 65535).anchor == -1


@pytest.mark.parametrize("files, fragment", [
    ({"a.fa": ">x\nACGT\n", "b.fa": ">x\nACGA\n"}, "b.fa: allele 'x' given twice (also in "),
    ({"a.fa": '>"x\nACGT\n'}, "a.fa: record 1 ('\"x'): '\"' in the name"),
    ({"a.fa": ">long\n" + "A" * 70_000 + "\n"}, "a.fa: record 1 ('long'): 70,000 nt"),
])
def test_bad_germline_files_name_every_file_involved(tmp_path, files, fragment):
    for name, text in files.items():
        (tmp_path / name).write_text(text)
    paths = [tmp_path / n for n in files]
    with pytest.raises(GermlineError) as info:
        Germline.from_files(paths, DEMO / "IGHJ.fasta")
    assert fragment in str(info.value)
    if len(files) == 2:
        assert "a.fa" in str(info.value)


@pytest.mark.parametrize("kind", ["v", "j"])
def test_set_no_read_can_be_seeded_against_is_refused(demo, tmp_path, receptors, kind):
    short = tuple(Allele(a.name, a.sequence[:12]) for a in getattr(demo, kind))
    germline = dataclasses.replace(demo, **{kind: short})
    with pytest.raises(GermlineError, match=f"every {kind.upper()} allele is shorter than k = 16"):
        list(obel.annotate(receptors, germline))
    reads = tmp_path / "r.fa"
    reads.write_text("".join(f">{n}\n{s}\n" for n, s in receptors))
    with pytest.raises(GermlineError, match="shorter than k"):
        obel.annotate_file(reads, germline, tmp_path / "o.tsv")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["r.fa"]


@pytest.mark.parametrize("call, error, fragment", [
    (lambda g, r: obel.annotate(r[0][1], g), TypeError, "not one str"),
    (lambda g, r: obel.annotate(r[0][1].encode(), g), TypeError, "not one bytes"),
    (lambda g, r: obel.annotate(r, g, options="x"), TypeError, "options must be"),
    (lambda g, r: obel.annotate(r, g, chunk_size=0), ValueError, "chunk_size"),
    (lambda g, r: obel.annotate([("\"ab", "ACGT")], g), ValueError, "read 1"),
    (lambda g, r: obel.annotate_file("x.fq", g, "o.tsv", client="x"), TypeError, "client must be"),
    (lambda g, r: obel.annotate_file("x.fq", g, "o.tsv", options="x"), TypeError, "options must"),
    (lambda g, r: obel.annotate_file("x.fq", g, "o.tsv", chunk_bytes=(1 << 30) + 1), ValueError,
     "chunk_bytes"),
    (lambda g, r: obel.extract("x.fq", "t.fa", "o.fq", client="x"), TypeError, "client must be"),
])
def test_wrong_kinds_are_refused_naming_the_argument(demo, receptors, call, error, fragment):
    with pytest.raises(error) as info:
        list(call(demo, receptors))
    assert fragment in str(info.value)


def test_chunk_buffer_grows_with_the_input_not_the_option(tmp_path):
    import contextlib

    path = tmp_path / "r.fq"
    path.write_bytes(b"@r\nACGT\n+\nIIII\n" * 50_000)      # 750 kB
    with contextlib.ExitStack() as stack:
        source = _Source(path, 1 << 30, stack)
        source.fill()
        assert source.eof and source.end == 750_000
        assert len(source.buf) < 2 * source.end


@pytest.mark.parametrize("n", [0, 1, 254, 255, 256, 511, 70_000])
def test_the_readers_byte_count_is_bytes_count(n):
    """Lengths around the kernel's 255-byte blocks and the span it counts
    without the interpreter lock, every byte value, any bytes-like buffer."""
    from obel._chunks import count_byte

    rng = random.Random(n)
    data = bytes(rng.choice(b"\n\n@+ACGT\x00\xff") for _ in range(n))
    for kind in (bytes, bytearray, memoryview):
        buf = kind(data)
        for start, end in ((0, n), (n // 3, n - n // 5), (n, n)):
            assert count_byte(buf, 10, start, end) == data.count(b"\n", start, end)
        assert count_byte(buf, 255, 0, n) == data.count(b"\xff")
    for start, end in ((-1, n), (1, 0), (0, n + 1)):
        with pytest.raises(ValueError, match="start <= end"):
            count_byte(data, 10, start, end)
    with pytest.raises(ValueError, match="a byte"):
        count_byte(data, 256, 0, n)


def test_table_to_standard_output_follows_a_redirected_sys_stdout(demo, tmp_path):
    import contextlib
    import io

    reads = DEMO / "reads.fastq.gz"
    obel.annotate_file(reads, demo, tmp_path / "t.tsv")
    captured = io.TextIOWrapper(io.BytesIO(), encoding="utf-8")
    with contextlib.redirect_stdout(captured):
        obel.annotate_file(reads, demo, "-")
    assert captured.buffer.getvalue() == (tmp_path / "t.tsv").read_bytes()
