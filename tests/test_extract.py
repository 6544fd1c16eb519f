"""obel extract: the kept set against a plain k-mer set, records byte for byte,
pairs, compression, standard streams, bad input and the no-partial-output rule."""

import gzip
import os
import pickle
import random
import subprocess
import sys
import threading

import pytest

import obel
from obel.errors import InputError
from obel.extract import ExtractOptions, TargetSet, extract_chunk
from obel.io import read_raw_chunks
from obel.parallel import ordered_map

from child_signals import terminal_defaults

RC = str.maketrans("ACGT", "TGCA")


def revcomp(s):
    return s.translate(RC)[::-1]


def rand_seq(rng, n):
    return "".join(rng.choice("ACGT") for _ in range(n))


@pytest.fixture(scope="module")
def world(tmp_path_factory):
    """IMGT-style targets (pipes, '.' gaps, lower case) and a read mix in which
    about a third of the reads carry a target window on either strand."""
    rng = random.Random(7)
    d = tmp_path_factory.mktemp("targets")
    seqs = [rand_seq(rng, rng.randint(60, 200)) for _ in range(12)]
    lines = []
    for i, s in enumerate(seqs):
        gapped = s[:30] + "..." + s[30:]
        lines.append(f">X{i:05d}|IGHV1-{i}*01|Homo sapiens|F|V-REGION|1..{len(s)}|{len(s)} nt|1| | | | |\n"
                     f"{gapped.lower()}\n")
    path = d / "targets.fasta"
    path.write_text("".join(lines))
    reads = []
    for i in range(400):
        n = rng.randint(40, 150)
        s = rand_seq(rng, n)
        if rng.random() < 0.35:
            t = rng.choice(seqs)
            w = rng.randint(16, 40)
            a = rng.randint(0, len(t) - w)
            window = t[a:a + w] if rng.random() < 0.5 else revcomp(t[a:a + w])
            p = rng.randint(0, max(0, n - w))
            s = (s[:p] + window + s[p + w:])[:max(n, w)]
        reads.append((f"r{i} extra:{i}", s, "".join(rng.choice("FI:#,") for _ in s)))
    return path, seqs, reads


def oracle(seqs, k=16, min_hits=1):
    kmers = set()
    for s in seqs:
        for t in (s, revcomp(s)):
            kmers.update(t[i:i + k] for i in range(len(t) - k + 1))
    return lambda read: sum(read[i:i + k].upper() in kmers for i in range(len(read) - k + 1)) >= min_hits


def fastq(records):
    return "".join(f"@{n}\n{s}\n+\n{q}\n" for n, s, q in records).encode()


def fasta(records):
    return "".join(f">{n}\n{s}\n" for n, s, _ in records).encode()


def write(path, data):
    if str(path).endswith(".gz"):
        with gzip.open(path, "wb", compresslevel=1) as fh:
            fh.write(data)
    else:
        path.write_bytes(data)
    return path


def read_back(path):
    data = path.read_bytes()
    return gzip.decompress(data) if str(path).endswith(".gz") else data


def listing(d):
    return sorted(p.name for p in d.iterdir())


# ------------------------------------------------------------------ single-end

@pytest.mark.parametrize("fmt, suffix, threads, chunk_bytes", [
    ("fastq", "", 1, 1 << 20),
    ("fastq", ".gz", 2, 1 << 20),
    ("fastq", "", 2, 64),       # records longer than the chunk: the buffer grows
    ("fasta", ".gz", 1, 300),
    ("fasta", "", 3, 1 << 20),
])
def test_single_end_keeps_the_kmer_set_in_order_byte_for_byte(world, tmp_path, fmt, suffix, threads,
                                                              chunk_bytes):
    targets, seqs, reads = world
    fmt_fn = fastq if fmt == "fastq" else fasta
    inp = write(tmp_path / f"in.{fmt}{suffix}", fmt_fn(reads))
    out = tmp_path / f"out.{fmt}{suffix}"
    summary = obel.extract(inp, targets, out, threads=threads, chunk_bytes=chunk_bytes)
    keep = oracle(seqs)
    kept = [r for r in reads if keep(r[1])]
    assert 40 < len(kept) < len(reads) - 40
    assert read_back(out) == fmt_fn(kept)
    if suffix:
        assert out.read_bytes()[:2] == b"\x1f\x8b"
    assert (summary.records, summary.kept, summary.paired) == (len(reads), len(kept), False)
    assert listing(tmp_path) == sorted([inp.name, out.name])


def test_min_hits_and_k(world, tmp_path):
    targets, seqs, reads = world
    inp = write(tmp_path / "in.fq", fastq(reads))
    for k, min_hits in ((12, 1), (16, 3), (24, 1)):
        out = tmp_path / f"out_{k}_{min_hits}.fq"
        obel.extract(inp, targets, out, k=k, min_hits=min_hits)
        keep = oracle(seqs, k, min_hits)
        assert out.read_bytes() == fastq([r for r in reads if keep(r[1])])


@pytest.mark.parametrize("given, written", [
    # The name is repeated after '+': kept, as dnaio writes it for such a file.
    (b"@a x\nACGTACGTAAAACCCCGG\n+a x\nIIIIIIIIIIIIIIIIII\n",
     b"@a x\nACGTACGTAAAACCCCGG\n+a x\nIIIIIIIIIIIIIIIIII\n"),
    # Windows line ends and a last line without one are normalised.
    (b"@a\r\nACGTACGTAAAACCCCGG\r\n+\r\nIIIIIIIIIIIIIIIIII",
     b"@a\nACGTACGTAAAACCCCGG\n+\nIIIIIIIIIIIIIIIIII\n"),
    # Multi-line FASTA with comment lines: one line per sequence.
    (b"# made by hand\n>a desc\nACGTACGT\nAAAACCCCGG\n\n>b\nTTTT\n",
     b">a desc\nACGTACGTAAAACCCCGG\n"),
    # Lower case is matched like upper case and written as it came.
    (b"@a\nacgtacgtaaaaccccgg\n+\nIIIIIIIIIIIIIIIIII\n",
     b"@a\nacgtacgtaaaaccccgg\n+\nIIIIIIIIIIIIIIIIII\n"),
])
def test_records_are_written_as_dnaio_writes_them(tmp_path, given, written):
    t = write(tmp_path / "t.fa", b">t\nGGGACGTACGTAAAACCCCGGTTT\n")
    inp = write(tmp_path / "in", given)
    out = tmp_path / "out"
    obel.extract(inp, t, out)
    assert out.read_bytes() == written


def test_empty_input_gives_empty_output(world, tmp_path):
    targets, _, _ = world
    inp = write(tmp_path / "in.fq.gz", b"")
    out = tmp_path / "out.fq"
    summary = obel.extract(inp, targets, out)
    assert (summary.records, summary.kept) == (0, 0)
    assert out.read_bytes() == b""


# ------------------------------------------------------------------ paired-end

def mates(reads, rng):
    """Second mates: background, except that some pairs carry the target
    window in the second mate only, and names end /1 and /2."""
    r1, r2 = [], []
    for n, s, q in reads:
        name = n.split()[0]
        r1.append((f"{name}/1", s, q))
        r2.append((f"{name}/2", rand_seq(rng, 50), "I" * 50))
    # Swap some pairs so that the second mate holds the receptor sequence.
    for i in range(0, len(r1), 3):
        (a, sa, qa), (b, sb, qb) = r1[i], r2[i]
        r1[i], r2[i] = (a, sb, qb), (b, sa, qa)
    return r1, r2


@pytest.mark.parametrize("suffix, threads, chunk_bytes", [("", 1, 1 << 20), (".gz", 2, 200)])
def test_pairs_kept_when_either_mate_passes(world, tmp_path, suffix, threads, chunk_bytes):
    targets, seqs, reads = world
    r1, r2 = mates(reads, random.Random(3))
    i1 = write(tmp_path / f"in_1.fq{suffix}", fastq(r1))
    i2 = write(tmp_path / f"in_2.fq{suffix}", fastq(r2))
    o1, o2 = tmp_path / f"out_1.fq{suffix}", tmp_path / f"out_2.fq{suffix}"
    summary = obel.extract([i1, i2], targets, o1, o2, threads=threads, chunk_bytes=chunk_bytes)
    keep = oracle(seqs)
    pairs = [j for j in range(len(r1)) if keep(r1[j][1]) or keep(r2[j][1])]
    assert any(keep(r2[j][1]) and not keep(r1[j][1]) for j in pairs)
    assert read_back(o1) == fastq([r1[j] for j in pairs])
    assert read_back(o2) == fastq([r2[j] for j in pairs])
    assert (summary.records, summary.kept, summary.paired) == (len(r1), len(pairs), True)


@pytest.mark.parametrize("change, message", [
    (lambda r1, r2: (r1, r2[:-5]), "{i2} ends after 395 records but {i1} has more"),
    (lambda r1, r2: (r1[:-1], r2), "{i1} ends after 399 records but {i2} has more"),
    (lambda r1, r2: (r1, r2[:250] + [("other/2",) + r2[250][1:]] + r2[251:]),
     "at pair 251: {i1} has 'r250/1' but {i2} has 'other/2'"),
])
def test_mates_out_of_step_stop_the_run(world, tmp_path, change, message):
    targets, _, reads = world
    r1, r2 = change(*mates(reads, random.Random(3)))
    i1 = write(tmp_path / "in_1.fq", fastq(r1))
    i2 = write(tmp_path / "in_2.fq", fastq(r2))
    before = listing(tmp_path)
    with pytest.raises(InputError, match="mates out of step") as err:
        obel.extract([i1, i2], targets, tmp_path / "o1.fq", tmp_path / "o2.fq", chunk_bytes=500)
    assert message.format(i1=i1, i2=i2) in str(err.value)
    assert listing(tmp_path) == before


# ------------------------------------------------------------------ bad input

@pytest.mark.parametrize("bad, text", [
    (b"@x\nACGT\nIIII\n@y\nACGT\n+\nIIII\n", "expected to start with '+'"),
    (b"@x\nACGT\n+\nIII\n", "Length of sequence and qualities differ"),
    (b"@x\nAC\xc3\xa9T\n+\nIIIII\n", "0xc3 is not ASCII"),
    (b"x\nACGT\n+\nIIII\n", "expected to start with '@'"),
    (b"@x\nACGT\n", "Premature end of file"),
])
def test_malformed_record_is_named_and_leaves_no_output(world, tmp_path, bad, text):
    targets, seqs, _ = world
    # Record 43 is bad; the 42 before it are kept and fill several chunks.
    good = fastq([("a", seqs[0][:20], "I" * 20)])
    inp = write(tmp_path / "in.fq.gz", good * 42 + bad)
    before = listing(tmp_path)
    threads = threading.active_count()
    with pytest.raises(InputError) as err:
        obel.extract(inp, targets, tmp_path / "out.fq.gz", chunk_bytes=64, threads=2)
    assert str(err.value).startswith(f"{inp}: record 43")
    assert text in str(err.value)
    assert listing(tmp_path) == before
    assert threading.active_count() == threads


def test_fasta_that_is_not_fasta(world, tmp_path):
    targets, _, _ = world
    inp = write(tmp_path / "in.txt", b"hello\n")
    with pytest.raises(InputError, match=r"in\.txt: not a FASTA or FASTQ file"):
        obel.extract(inp, targets, tmp_path / "out.fq")


@pytest.mark.parametrize("kwargs, error", [
    (dict(k=11), ValueError),
    (dict(k=33), ValueError),
    (dict(min_hits=0), ValueError),
    (dict(threads=0), ValueError),
    (dict(k=16.0), TypeError),
])
def test_bad_options(world, tmp_path, kwargs, error):
    targets, _, reads = world
    inp = write(tmp_path / "in.fq", fastq(reads))
    with pytest.raises(error):
        obel.extract(inp, targets, tmp_path / "out.fq", **kwargs)
    assert not (tmp_path / "out.fq").exists()


def test_bad_file_arguments(world, tmp_path):
    targets, _, reads = world
    inp = write(tmp_path / "in.fq", fastq(reads))
    with pytest.raises(InputError, match="two outputs"):
        obel.extract([inp, inp], targets, tmp_path / "o.fq")
    with pytest.raises(InputError, match="the same file as output "):
        obel.extract([inp, inp], targets, tmp_path / "o.fq", tmp_path / "o.fq")
    with pytest.raises(InputError, match="which it would replace"):
        obel.extract(inp, targets, inp)
    with pytest.raises(InputError, match="no such file|No such file"):
        obel.extract(tmp_path / "missing.fq", targets, tmp_path / "o.fq")
    short = write(tmp_path / "short.fa", b">t\nACGTACGT\n")
    with pytest.raises(InputError, match="no sequence has a k-mer of length 16"):
        obel.extract(inp, short, tmp_path / "o.fq")
    assert listing(tmp_path) == sorted(["in.fq", "short.fa"])


# ------------------------------------------------------------------ runners

def test_chunk_function_runs_in_worker_processes(world, tmp_path):
    """What a distributed runner needs: the context pickles small (no index)
    and the chunk function gives the same bytes in another process."""
    targets, _, reads = world
    inp = write(tmp_path / "in.fq", fastq(reads))
    context = (TargetSet.from_files([targets]), ExtractOptions())
    context[0].prefilter(16)
    assert len(pickle.dumps(context)) < 4000
    chunks = list(read_raw_chunks([inp], 2000))
    here = [extract_chunk(context, c) for c in chunks]
    there = list(ordered_map(extract_chunk, context, chunks, processes=2))
    assert [r.kept for r in there] == [r.kept for r in here]
    assert sum(r.records for r in here) == len(reads)


# ------------------------------------------------------------------ command

def obel_cmd(*args, stdin=None):
    return subprocess.run([sys.executable, "-m", "obel", "extract", *map(str, args)],
                          input=stdin, capture_output=True, timeout=120)


def test_command_gzip_to_gzip_with_summary(world, tmp_path):
    targets, seqs, reads = world
    inp = write(tmp_path / "in.fq.gz", fastq(reads))
    out = tmp_path / "out.fq.gz"
    proc = obel_cmd("--targets", targets, "-k", "16", "--threads", "2", "-o", out, inp)
    assert proc.returncode == 0, proc.stderr
    keep = oracle(seqs)
    kept = [r for r in reads if keep(r[1])]
    assert gzip.decompress(out.read_bytes()) == fastq(kept)
    err = proc.stderr.decode()
    assert "reads in:" in err and f"{len(reads):,}" in err and f"{len(kept):,}" in err
    assert "reads/s" in err and "%" in err
    assert "\r" not in err  # no progress bar when standard error is not a terminal


def test_command_standard_input_to_standard_output(world, tmp_path):
    targets, seqs, reads = world
    keep = oracle(seqs)
    for data in (fastq(reads), gzip.compress(fastq(reads))):
        proc = obel_cmd("--targets", targets, "--quiet", "-o", "-", "-", stdin=data)
        assert proc.returncode == 0, proc.stderr
        assert proc.stdout == fastq([r for r in reads if keep(r[1])])


def test_command_paired(world, tmp_path):
    targets, seqs, reads = world
    r1, r2 = mates(reads, random.Random(3))
    i1 = write(tmp_path / "a_1.fq", fastq(r1))
    i2 = write(tmp_path / "a_2.fq.gz", fastq(r2))
    o1, o2 = tmp_path / "k_1.fq.gz", tmp_path / "k_2.fq"
    proc = obel_cmd("--targets", targets, "-o", o1, "-p", o2, i1, i2)
    assert proc.returncode == 0, proc.stderr
    keep = oracle(seqs)
    pairs = [j for j in range(len(r1)) if keep(r1[j][1]) or keep(r2[j][1])]
    assert gzip.decompress(o1.read_bytes()) == fastq([r1[j] for j in pairs])
    assert o2.read_bytes() == fastq([r2[j] for j in pairs])
    assert "pairs in:" in proc.stderr.decode()


@pytest.mark.parametrize("case, fragment, code", [
    ("malformed", "in_1.fq: record 401", 1),
    ("out_of_step", "mates out of step", 1),
    ("missing_p", "-p/--paired-output", 2),
    ("three_inputs", "one read file, or two", 2),
])
def test_command_errors_are_one_line_and_exit_1_or_2(world, tmp_path, case, fragment, code):
    targets, _, reads = world
    r1, r2 = mates(reads, random.Random(3))
    if case == "malformed":
        r1, r2 = r1 + [("bad/1", "ACGT", "III")], r2 + [("bad/2", "ACGT", "IIII")]
    if case == "out_of_step":
        r2 = r2[:-1]
    i1 = write(tmp_path / "in_1.fq", fastq(r1))
    i2 = write(tmp_path / "in_2.fq", fastq(r2))
    args = ["--targets", targets, "-o", tmp_path / "o1.fq.gz"]
    if case != "missing_p":
        args += ["-p", tmp_path / "o2.fq.gz"]
    args += [i1, i2] + ([i1] if case == "three_inputs" else [])
    before = listing(tmp_path)
    proc = obel_cmd(*args)
    err = proc.stderr.decode()
    assert proc.returncode == code
    assert err.count("\n") == 1 and err.startswith("obel extract: error: "), err
    assert fragment in err
    assert listing(tmp_path) == before


def test_command_interrupted_leaves_nothing(world, tmp_path):
    """Ctrl-C while reading a pipe: exit 130, no output and no temporary file."""
    import signal
    import time

    targets, _, reads = world
    out = tmp_path / "out.fq.gz"
    proc = subprocess.Popen([sys.executable, "-m", "obel", "extract", "--targets", str(targets),
                             "--threads", "2", "-o", str(out), "-"],
                            stdin=subprocess.PIPE, stderr=subprocess.PIPE, cwd=tmp_path,
                            preexec_fn=terminal_defaults)
    try:
        proc.stdin.write(fastq(reads) * 20)
        proc.stdin.flush()
        deadline = time.monotonic() + 60
        # The temporary output appears once the targets are loaded and reading has begun.
        while not any(p.name.endswith(".tmp") for p in tmp_path.iterdir()):
            assert time.monotonic() < deadline and proc.poll() is None
            time.sleep(0.05)
        proc.send_signal(signal.SIGINT)
        _, err = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 130, err
    assert b"interrupted" in err
    assert list(tmp_path.iterdir()) == []
