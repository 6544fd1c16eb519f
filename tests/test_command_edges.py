"""The commands under ordinary misfortune: outputs that would replace inputs,
pipes and devices as outputs, compressed outputs, write errors, signals,
stalled and closed standard streams, unreachable schedulers, reads that would
break the table. Each case ends within seconds, with one line and an exit
code, and leaves no partial file behind."""

import bz2
import gzip
import lzma
import os
import re
import resource
import shutil
import signal
import stat
import subprocess
import sys
import threading
import time
from pathlib import Path

import airr
import psutil
import pytest

from obel import cli

from child_signals import terminal_defaults

DEMO = Path(__file__).resolve().parent.parent / "examples" / "demo"
V, D, J = (str(DEMO / f"IGH{s}.fasta") for s in "VDJ")
GERMLINE = ["--v", V, "--d", D, "--j", J]
TIMEOUT = 20


@pytest.fixture(scope="module")
def reads(tmp_path_factory):
    path = tmp_path_factory.mktemp("reads") / "reads.fq"
    path.write_bytes(gzip.decompress((DEMO / "reads.fastq.gz").read_bytes()))
    return path


@pytest.fixture(scope="module")
def table(reads):
    """The demo table as a plain run writes it: the reference bytes."""
    out = reads.parent / "reference.tsv"
    assert cli.main(["annotate", "--quiet", *GERMLINE, "-o", str(out), str(reads)]) == 0
    return out.read_bytes()


def obel(*args, **kwargs):
    kwargs.setdefault("capture_output", True)
    kwargs.setdefault("timeout", TIMEOUT)
    return subprocess.run([sys.executable, "-m", "obel", *map(str, args)], **kwargs)


def one_line(stderr):
    text = stderr.decode() if isinstance(stderr, bytes) else stderr
    lines = text.strip().splitlines()
    assert len(lines) == 1 and "Traceback" not in text, text
    return lines[0]


def leftovers(directory):
    return sorted(p.name for p in Path(directory).iterdir() if p.name.endswith(".tmp"))


# ------------------------------------------------------------- lost files

@pytest.mark.parametrize("args, fragment", [
    (["annotate", *GERMLINE, "-o", "{reads}", "{reads}"], "the same file as the input"),
    (["annotate", "--v", "{v}", "--j", J, "-o", "{v}", "{reads}"], "(--v), which it would replace"),
    (["annotate", *GERMLINE, "-o", "{link}", "{reads}"], "the same file as the input"),
    (["annotate", *GERMLINE, "-o", "{dir}/t.tsv", "--report", "{dir}/t.tsv", "{reads}"],
     "the same file as -o"),
    (["report", "{table}", "-o", "{table}"], "the same file as the input"),
    (["extract", "--targets", "{v}", "-o", "{v}", "{reads}"], "(--targets), which it would replace"),
    (["extract", "--targets", V, "-o", "{dir}/o.fq", "-p", "{dir}/o.fq", "{reads}", "{reads2}"],
     "the same file as -o"),
    (["annotate", *GERMLINE, "-o", "{dir}", "{reads}"], "names a directory"),
    (["annotate", *GERMLINE, "-o", "{dir}/sub/", "{reads}"], "names a directory"),
    (["annotate", *GERMLINE, "-o", "{dir}/none/t.tsv", "{reads}"], "no such directory"),
])
def test_output_that_would_replace_an_input_is_refused_before_any_work(
        tmp_path, reads, table, capsys, args, fragment):
    files = {"reads": tmp_path / "r.fq", "reads2": tmp_path / "r2.fq", "v": tmp_path / "v.fa",
             "table": tmp_path / "t.tsv", "link": tmp_path / "link.fq", "dir": tmp_path}
    shutil.copy(reads, files["reads"])
    shutil.copy(reads, files["reads2"])
    shutil.copy(V, files["v"])
    files["table"].write_bytes(table)
    files["link"].symlink_to(files["reads"])
    before = {p.name: p.read_bytes() for p in tmp_path.iterdir() if p.is_file()}
    code = cli.main([a.format(**files) for a in args])
    err = capsys.readouterr().err
    assert code == 2, err
    assert fragment in one_line(err)
    assert {p.name: p.read_bytes() for p in tmp_path.iterdir() if p.is_file()} == before


def test_pipes_devices_and_links_are_written_through_or_resolved(tmp_path, reads, table):
    # A symbolic link: its target gets the table, atomically; the link stays.
    target = tmp_path / "target.tsv"
    target.write_text("old")
    link = tmp_path / "link.tsv"
    link.symlink_to(target)
    assert cli.main(["annotate", "--quiet", *GERMLINE, "-o", str(link), str(reads)]) == 0
    assert link.is_symlink() and target.read_bytes() == table
    # A FIFO is written into, not replaced (a device node takes the same path;
    # none is used here, since a run that replaced it would break the machine).
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    got = []
    reader = threading.Thread(target=lambda: got.append(fifo.read_bytes()))
    reader.start()
    res = obel("annotate", "--quiet", *GERMLINE, "-o", fifo, reads)
    reader.join(TIMEOUT)
    assert res.returncode == 0 and got == [table] and stat.S_ISFIFO(os.stat(fifo).st_mode)
    # /dev/stdout is this process's standard output, appended to as the shell opened it.
    out = tmp_path / "so.tsv"
    out.write_bytes(b"kept\n")
    with open(out, "ab") as fh:
        res = obel("annotate", "--quiet", *GERMLINE, "-o", "/dev/stdout", reads, stdout=fh,
                   capture_output=False,
                   stderr=subprocess.PIPE)
    assert res.returncode == 0 and out.read_bytes() == b"kept\n" + table
    assert leftovers(tmp_path) == []


def _bgzf_blocks(data):
    """Sizes of the BGZF blocks of `data` (each block states its own size)."""
    sizes = []
    while data:
        assert data[:4] == b"\x1f\x8b\x08\x04" and data[12:16] == b"BC\x02\x00"
        size = int.from_bytes(data[16:18], "little") + 1
        sizes.append(size)
        data = data[size:]
    return sizes


@pytest.mark.parametrize("suffix, unpack", [
    (".gz", gzip.decompress),
    (".bgz", gzip.decompress),
    (".bz2", bz2.decompress),
    (".xz", lzma.decompress),
    (".zst", None),
])
def test_every_command_compresses_by_the_output_name(tmp_path, reads, table, suffix, unpack):
    if unpack is None:
        unpack = pytest.importorskip("backports.zstd").decompress
    out = tmp_path / f"t.tsv{suffix}"
    assert cli.main(["annotate", "--quiet", *GERMLINE, "-o", str(out), str(reads)]) == 0
    assert unpack(out.read_bytes()) == table
    # The report reads the compressed table back and writes a compressed page.
    page = tmp_path / f"r.html{suffix}"
    assert cli.main(["report", str(out), "-o", str(page)]) == 0
    assert unpack(page.read_bytes()).startswith(b"<!DOCTYPE html>")
    kept = tmp_path / f"k.fq{suffix}"
    assert cli.main(["extract", "--quiet", "--targets", V, "-o", str(kept), str(reads)]) == 0
    assert unpack(kept.read_bytes()).startswith(b"@")
    if suffix == ".bgz":
        blocks = _bgzf_blocks(out.read_bytes())
        assert len(blocks) > 1 and blocks[-1] == 28       # the end-of-file block


# ------------------------------------------------------ write errors, hangs

def _file_size_limit(limit):
    def apply():
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return apply


@pytest.fixture(scope="module")
def many_reads(reads):
    path = reads.parent / "many.fq"
    path.write_bytes(reads.read_bytes() * 8)
    return path


ANNOTATE = ["annotate", *GERMLINE, "--chunk-bytes", "100000"]
EXTRACT = ["extract", "--targets", V, J]


@pytest.mark.parametrize("command, threads, output", [
    (ANNOTATE, 1, "out.tsv"),
    (ANNOTATE, 2, "out.tsv"),
    (ANNOTATE, 2, "out.tsv.gz"),
    (EXTRACT, 1, "out.fq"),
    (EXTRACT, 2, "out.fq.gz"),
])
def test_write_error_ends_the_run_with_one_line(tmp_path, many_reads, command, threads, output):
    # A file size limit fails writes as a full disk does (EFBIG for ENOSPC).
    res = obel(*command, "--quiet", "--threads", threads, "-o", output, many_reads, cwd=tmp_path,
               preexec_fn=_file_size_limit(100_000))
    assert res.returncode == 1
    line = one_line(res.stderr)
    assert f"{output}: cannot write: File too large" in line
    assert list(tmp_path.iterdir()) == []


def test_bad_record_in_a_later_chunk_with_workers_ends_the_run(tmp_path, reads):
    bad = tmp_path / "bad.fq"
    bad.write_bytes(reads.read_bytes() * 2 + b"@x\nACGT\n+\nII\n")
    for _ in range(3):              # the hang it guards against was intermittent
        res = obel("annotate", "--quiet", *GERMLINE, "--threads", 2, "--chunk-bytes", 50_000,
                   "-o", tmp_path / "o.tsv", bad)
        assert res.returncode == 1 and "bad.fq: record 4001" in one_line(res.stderr)
    assert leftovers(tmp_path) == []


def _start_on_endless_stdin(tmp_path, *args):
    proc = subprocess.Popen([sys.executable, "-m", "obel", *map(str, args)],
                            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, cwd=tmp_path, preexec_fn=terminal_defaults)
    return proc


def _feed_until(proc, block, ready):
    deadline = time.monotonic() + TIMEOUT
    while not ready():
        assert time.monotonic() < deadline and proc.poll() is None
        proc.stdin.write(block)
        proc.stdin.flush()


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGHUP])
@pytest.mark.parametrize("threads", [1, 2])
def test_stop_signals_clean_up_like_ctrl_c(tmp_path, reads, signum, threads):
    proc = _start_on_endless_stdin(tmp_path, "annotate", "--quiet", *GERMLINE, "--threads",
                                   threads, "--chunk-bytes", 100_000, "-o", "out.tsv", "-")
    try:
        family = psutil.Process(proc.pid)
        block = reads.read_bytes()
        # annotate runs its chunks on threads of its own: no child to wait for.
        _feed_until(proc, block, lambda: leftovers(tmp_path))
        helpers = family.children(recursive=True)
        proc.send_signal(signum)
        # Times out too if an orphaned worker keeps standard error open.
        err = proc.communicate(timeout=TIMEOUT)[1].decode()
        assert proc.returncode == 128 + signum, err
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert one_line(err) == f"obel: stopped by {signal.Signals(signum).name}"
    assert list(tmp_path.iterdir()) == []
    _, alive = psutil.wait_procs(helpers, timeout=5)
    assert alive == []


@pytest.mark.parametrize("compress", [False, True])
def test_ctrl_c_while_standard_input_is_stalled(tmp_path, reads, compress):
    data = reads.read_bytes()[:50_000]
    proc = _start_on_endless_stdin(tmp_path, "annotate", "--quiet", *GERMLINE, "-o", "out.tsv",
                                   "-")
    try:
        proc.stdin.write(gzip.compress(data) if compress else data)
        proc.stdin.flush()
        deadline = time.monotonic() + TIMEOUT
        while not leftovers(tmp_path):
            assert time.monotonic() < deadline and proc.poll() is None
            time.sleep(0.05)
        time.sleep(0.5)
        proc.send_signal(signal.SIGINT)
        assert proc.wait(TIMEOUT) == 130
        assert one_line(proc.communicate(timeout=TIMEOUT)[1]) == "obel: interrupted"
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert list(tmp_path.iterdir()) == []


def test_missing_later_input_is_found_before_reading_the_first(tmp_path):
    # Standard input stays open and empty: a run that began reading it would wait.
    proc = subprocess.Popen([sys.executable, "-m", "obel", "annotate", *GERMLINE, "-o",
                             str(tmp_path / "o.tsv"), "-", str(tmp_path / "none.fq")],
                            stdin=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        assert proc.wait(TIMEOUT) == 1
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        proc.stdin.close()
    assert "none.fq: No such file" in one_line(proc.stderr.read())


@pytest.fixture(scope="module")
def idle_scheduler():
    from distributed import LocalCluster

    with LocalCluster(n_workers=0, processes=True, host="127.0.0.1",
                      dashboard_address="127.0.0.1:0") as cluster:
        yield cluster.scheduler_address


@pytest.mark.parametrize("address, code, fragment", [
    ("idle", 1, "no worker joined within 1 s"),
    ("tcp://127.0.0.1:1", 1, "connection refused"),
    ("notanaddress", 2, "not a scheduler address"),
    ("garbage://x", 2, "not a scheduler address"),
])
def test_unusable_scheduler_is_one_line(tmp_path, reads, idle_scheduler, address, code,
                                        fragment):
    address = idle_scheduler if address == "idle" else address
    res = obel("annotate", "--quiet", *GERMLINE, "--scheduler", address, "--scheduler-timeout",
               1, "-o", tmp_path / "o.tsv", reads)
    assert res.returncode == code
    line = one_line(res.stderr)
    assert f"--scheduler {address}: " in line and fragment in line
    assert list(tmp_path.iterdir()) == []


# ------------------------------------------------------- tables that break

@pytest.mark.parametrize("record, fragment", [
    ('>"quoted\nACGT\n', "its name holds '\"'"),
    ('>a"b\nACGT\n', "its name holds '\"'"),
    (">tab\nAC\tGT\n", "its sequence holds '\\t'"),
    ('>q\nAC"GT\n', "its sequence holds '\"'"),
])
def test_reads_that_would_break_the_table_are_refused(tmp_path, reads, capsys, record,
                                                      fragment):
    bad = tmp_path / "bad.fa"
    good = reads.read_text().splitlines()
    bad.write_text(f">{good[0][1:]}\n{good[1]}\n" + record)
    assert cli.main(["annotate", *GERMLINE, "-o", str(tmp_path / "o.tsv"), str(bad)]) == 1
    line = one_line(capsys.readouterr().err)
    assert f"bad.fa: record 2 " in line and fragment in line
    assert list(tmp_path.iterdir()) == [bad]


def test_breakers_where_no_field_takes_them_are_not_refused(tmp_path, reads, table):
    # A quote among the qualities and a tab after a name's first word reach
    # no field of the table: the run writes the table it would without them.
    lines = reads.read_text().splitlines()
    fastq = "".join(f"@{n[1:]}\tfrom lane 1\n{s}\n+\n" + '"' * len(s) + "\n"
                    for n, s in zip(lines[0::4], lines[1::4]))
    odd = tmp_path / "odd.fq"
    odd.write_text(fastq)
    assert cli.main(["annotate", "--quiet", *GERMLINE, "-o", str(tmp_path / "o.tsv"), str(odd)]) == 0
    assert (tmp_path / "o.tsv").read_bytes() == table


def test_odd_names_that_fit_load_in_both_airr_readers_and_the_report(tmp_path, reads, capsys):
    odd = ["it's", "x|y=1;z", "back\\slash", "'single'", "a,b", "#hash"]
    lines = reads.read_text().splitlines()
    receptors = [i for i in range(0, len(lines), 4) if lines[i].startswith("@receptor")]
    fasta = "".join(f">{name} comment\t{i}\n{lines[receptors[i] + 1]}\n"
                    for i, name in enumerate(odd))
    src = tmp_path / "odd.fa"
    src.write_text(fasta)
    out = tmp_path / "odd.tsv"
    assert cli.main(["annotate", "--quiet", "--all", *GERMLINE, "-o", str(out), str(src)]) == 0
    assert [r["sequence_id"] for r in airr.read_rearrangement(str(out))] == odd
    assert list(airr.load_rearrangement(str(out))["sequence_id"]) == odd
    assert cli.main(["report", str(out), "-o", str(tmp_path / "r.html")]) == 0
    assert f"(1 table, {len(odd)} rows)" in capsys.readouterr().err


@pytest.mark.parametrize("quiet", [True, False])
def test_closed_standard_error_leaves_standard_output_clean(reads, table, quiet):
    res = subprocess.run(f"{sys.executable} -m obel annotate {'--quiet' if quiet else ''} "
                         f"{' '.join(GERMLINE)} -o - {reads} 2>&-", shell=True,
                         capture_output=True, timeout=TIMEOUT)
    assert res.returncode == 0 and res.stdout == table


@pytest.mark.parametrize("redirect, code, fragment", [
    ("- <&-", 1, "<stdin>: standard input is closed"),
    ("-o - {reads} >&-", 2, "-o: standard output is closed"),
])
def test_closed_standard_stream_named_by_dash_is_one_line(tmp_path, reads, redirect, code,
                                                          fragment):
    args = redirect.format(reads=reads)
    if not args.startswith("-o"):
        args = f"-o {tmp_path / 'o.tsv'} {args}"
    res = subprocess.run(f"{sys.executable} -m obel annotate {' '.join(GERMLINE)} {args}",
                         shell=True, capture_output=True, timeout=TIMEOUT)
    assert res.returncode == code and fragment in one_line(res.stderr)


@pytest.mark.parametrize("unbuffered", ["", "1"])
def test_reader_that_closes_standard_output_early_is_not_a_failure(reads, unbuffered):
    env = {k: v for k, v in os.environ.items() if k != "PYTHONUNBUFFERED"}
    if unbuffered:                          # standard output is then a raw stream
        env["PYTHONUNBUFFERED"] = unbuffered
    proc = subprocess.Popen([sys.executable, "-m", "obel", "annotate", "--quiet", *GERMLINE,
                             "-o", "-", str(reads)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=env)
    try:
        proc.stdout.read(100)               # as `| head -c 100` does
        proc.stdout.close()
        err = proc.stderr.read()
        assert proc.wait(TIMEOUT) == 128 + signal.SIGPIPE
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert err == b""


@pytest.mark.parametrize("unbuffered", ["", "1"])
def test_standard_output_gets_the_whole_table(reads, table, unbuffered):
    env = {k: v for k, v in os.environ.items() if k != "PYTHONUNBUFFERED"}
    if unbuffered:
        env["PYTHONUNBUFFERED"] = unbuffered
    res = obel("annotate", "--quiet", *GERMLINE, "-o", "-", reads, env=env)
    assert res.returncode == 0 and res.stdout == table


# The installed command ends the process without the interpreter's teardown,
# unless a tool that writes at exit (coverage, a tracer) or Dask is loaded:
# their exit hooks must still run, and the table and summary arrive whole.
EXIT_HOOK = """
import atexit, sys
from obel import cli
atexit.register(lambda: sys.stderr.write("hook ran\\n"))
if sys.argv[1] == "traced":
    sys.settrace(lambda *a: None)
sys.argv[1:] = sys.argv[2:]
cli.entry()
"""


@pytest.mark.parametrize("mode, hooks", [("traced", True), ("plain", False)])
def test_command_ends_without_teardown_unless_a_tool_needs_it(reads, table, mode, hooks):
    env = {k: v for k, v in os.environ.items() if k != "PYTHONUNBUFFERED"}
    res = subprocess.run([sys.executable, "-c", EXIT_HOOK, mode, "annotate", *GERMLINE, "-o", "-", str(reads)],
                         capture_output=True, env=env, timeout=TIMEOUT)
    assert res.returncode == 0 and res.stdout == table
    assert b"rows written:" in res.stderr
    assert (b"hook ran" in res.stderr) == hooks


# ------------------------------------------------ checked before the work

@pytest.mark.parametrize("args, fragment", [
    (["annotate", *GERMLINE, "--threads", "1025"], "--threads"),
    (["annotate", *GERMLINE, "--chunk-bytes", "15"], "--chunk-bytes"),
    (["annotate", *GERMLINE, "--chunk-bytes", "8000000000"], "--chunk-bytes"),
    (["extract", "--targets", V, "--min-hits", "3000000000"], "--min-hits"),
    (["extract", "--targets", V, "--threads", "1025"], "--threads"),
    (["annotate", *GERMLINE, "--scheduler", "tcp://h:1", "--scheduler-timeout", "0"],
     "--scheduler-timeout"),
])
def test_out_of_range_arguments_are_usage_errors(tmp_path, reads, capsys, args, fragment):
    with pytest.raises(SystemExit) as info:
        cli.main([*args, "-o", str(tmp_path / "o"), str(reads)])
    assert info.value.code == 2 and fragment in capsys.readouterr().err


def _xz_cut_after_its_blocks(data):
    """An xz stream whose blocks are whole but whose index and footer are gone."""
    packed = lzma.compress(data, format=lzma.FORMAT_XZ)
    index = (int.from_bytes(packed[-8:-4], "little") + 1) * 4
    return packed[:-12 - index]


@pytest.mark.parametrize("name, make, fragment", [
    ("cut.fq.xz", _xz_cut_after_its_blocks, r"cut\.fq\.xz: "),
    ("crc.fq.gz", lambda d: gzip.compress(d)[:-8] + b"\0" * 8,
     r"crc\.fq\.gz: after record [1-9]\d*: cannot read"),
])
def test_damaged_compressed_input_is_one_line_naming_the_record(tmp_path, reads, capsys, name,
                                                                make, fragment):
    path = tmp_path / name
    path.write_bytes(make(reads.read_bytes()))
    assert cli.main(["annotate", *GERMLINE, "-o", str(tmp_path / "o.tsv"), str(path)]) == 1
    assert re.search(fragment, one_line(capsys.readouterr().err))
    assert sorted(p.name for p in tmp_path.iterdir()) == [name]


def test_report_of_long_gene_names_warns_nothing(tmp_path, table):
    import warnings

    lines = table.decode().splitlines()
    header = lines[0].split("\t")
    v = header.index("v_call")
    rows = []
    for i, line in enumerate(lines[1:]):
        fields = line.split("\t")
        if i % 3 == 0:
            fields[v] = f"IGHV{i}-" + "LONGNAME" * 12 + "*01"
        rows.append("\t".join(fields))
    src = tmp_path / "long.tsv"
    src.write_text("\n".join([lines[0], *rows]) + "\n")
    from obel.report import write_report

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        write_report([src], tmp_path / "r.html")
    assert [str(w.message) for w in caught] == []
