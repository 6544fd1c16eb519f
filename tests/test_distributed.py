"""The Dask path: the same tables as one process, in order, through worker
deaths and bad input, with a bounded number of chunks in flight.

One LocalCluster of two single-threaded worker processes on the loopback
serves the whole module. Chunk functions defined here run on its workers,
which import this module by name (they inherit the test process's sys.path).
"""

import gzip
import os
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest

distributed = pytest.importorskip("distributed")

from obel import AnnotateOptions, Germline, InputError  # noqa: E402
from obel.annotate import annotate_chunk  # noqa: E402
from obel.distributed import ClusterError, ordered_map_dask  # noqa: E402
import dnaio  # noqa: E402
from obel.parallel import ordered_map  # noqa: E402

DEMO = Path(__file__).resolve().parent.parent / "examples" / "demo"
READS = DEMO / "reads.fastq.gz"
GERMLINE_ARGS = ["--v", DEMO / "IGHV.fasta", "--d", DEMO / "IGHD.fasta", "--j", DEMO / "IGHJ.fasta"]


@pytest.fixture(scope="module")
def cluster():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  host="127.0.0.1", dashboard_address="127.0.0.1:0") as cluster:
        yield cluster


@pytest.fixture(scope="module")
def client(cluster):
    with distributed.Client(cluster) as client:
        yield client


@pytest.fixture(scope="module")
def context():
    germline = Germline.from_files(DEMO / "IGHV.fasta", DEMO / "IGHJ.fasta", DEMO / "IGHD.fasta")
    return germline, AnnotateOptions()


def demo_chunks(size):
    with dnaio.open(READS) as reader:
        pairs = [(r.name, r.sequence) for r in reader]
    return [pairs[i:i + size] for i in range(0, len(pairs), size)]


def run_obel(*args):
    return subprocess.run([sys.executable, "-m", "obel", *map(str, args)], capture_output=True)


def leftovers(client, prefix):
    """Keys of `prefix` still on the scheduler, and run contexts still on workers."""
    deadline = time.monotonic() + 10
    while True:
        keys = client.run_on_scheduler(
            lambda dask_scheduler: [k for k in dask_scheduler.tasks if str(k).startswith(prefix)])
        plugins = client.run(
            lambda dask_worker: [n for n in dask_worker.plugins if n.startswith("obel-context-")])
        found = (keys, sorted(n for names in plugins.values() for n in names))
        if found == ([], []) or time.monotonic() > deadline:
            return found
        time.sleep(0.1)          # cancellation reaches the scheduler asynchronously


# Chunk functions for the runner's own contract (imported by the workers).

def tag(context, chunk):
    # Uneven durations, so that chunks finish out of input order.
    time.sleep(0.002 * ((chunk * 7) % 5))
    return os.getpid(), id(context), chunk


def paired(context, chunk):
    return context, chunk


def fail_on_seven(error, chunk):
    if chunk == 7:
        raise error("reads.fq: record 71: sequence and qualities differ in length")
    return chunk


def nap(context, chunk):
    time.sleep(0.3)
    return chunk


def slow_annotate(context, chunk):
    time.sleep(0.15)             # long enough that a kill lands on a running chunk
    return annotate_chunk(context, chunk)


# ------------------------------------------------------------------ output

@pytest.mark.parametrize("extra", [[], ["--chunk-bytes", "40000", "--all"]])
def test_annotate_on_the_cluster_is_byte_identical(tmp_path, cluster, extra):
    local, remote = tmp_path / "local.tsv", tmp_path / "remote.tsv"
    one = run_obel("annotate", *GERMLINE_ARGS, *extra, "-o", local, READS)
    two = run_obel("annotate", *GERMLINE_ARGS, *extra, "--scheduler", cluster.scheduler_address,
                   "-o", remote, READS)
    assert one.returncode == 0 and two.returncode == 0, two.stderr.decode()
    assert remote.read_bytes() == local.read_bytes()
    counts = [[line for line in r.stderr.decode().splitlines() if "seconds" not in line]
              for r in (one, two)]
    assert counts[0] == counts[1]


def test_api_with_a_client_matches_one_process(tmp_path, client, context):
    from obel import annotate_file

    germline, options = context
    local = annotate_file(READS, germline, tmp_path / "a.tsv", chunk_bytes=30000)
    remote = annotate_file(READS, germline, tmp_path / "b.tsv", chunk_bytes=30000, client=client)
    assert (tmp_path / "a.tsv").read_bytes() == (tmp_path / "b.tsv").read_bytes()
    assert local.counts() == remote.counts()


def test_results_in_input_order_bounded_in_flight_context_once_per_worker(client):
    pulled = 0

    def chunks():
        nonlocal pulled
        for n in range(60):
            pulled += 1
            yield n

    seen, ahead = [], []
    for pid, context_id, n in ordered_map_dask(client, tag, "context", chunks(), in_flight=4):
        seen.append((pid, context_id, n))
        ahead.append(pulled - len(seen))
    assert [n for _, _, n in seen] == list(range(60))
    assert max(ahead) <= 4
    # Every chunk on a worker sees the one context that worker received.
    assert len({pid for pid, _, _ in seen}) == len({(pid, cid) for pid, cid, _ in seen}) == 2
    assert leftovers(client, "tag-") == ([], [])


def test_two_runs_at_once_on_one_cluster_keep_apart(client):
    runs = {name: ordered_map_dask(client, paired, name, range(30), in_flight=3) for name in "AB"}
    got = {name: [] for name in runs}
    for _ in range(30):                 # interleaved, each run with chunks in flight
        for name, results in runs.items():
            got[name].append(next(results))
    assert [next(results, "end") for results in runs.values()] == ["end", "end"]
    assert got == {name: [(name, n) for n in range(30)] for name in runs}
    assert leftovers(client, "paired-") == ([], [])


def test_importing_obel_and_a_local_run_leave_dask_unimported(tmp_path):
    code = ("import sys, obel, obel.cli, obel.annotate\n"
            "obel.cli.main(['annotate', '--v', sys.argv[1], '--j', sys.argv[2], '-o', sys.argv[3],"
            " '--quiet', sys.argv[4]])\n"
            "loaded = [m for m in sys.modules if m.split('.')[0] in ('dask', 'distributed')]\n"
            "assert not loaded, loaded\n")
    res = subprocess.run([sys.executable, "-c", code, DEMO / "IGHV.fasta", DEMO / "IGHJ.fasta",
                          tmp_path / "o.tsv", READS], capture_output=True)
    assert res.returncode == 0, res.stderr.decode()


# ------------------------------------------------------------------ faults

def test_worker_killed_mid_run_gives_identical_output(client, context):
    chunks = demo_chunks(100)
    expected = "".join(r.text for r in ordered_map(annotate_chunk, context, chunks))
    results = ordered_map_dask(client, slow_annotate, context, iter(chunks))
    texts = [next(results).text]
    busy = {w: keys for w, keys in client.processing().items() if keys}
    victim = sorted(busy)[0]
    pid = client.run(os.getpid, workers=[victim])[victim]
    os.kill(pid, signal.SIGKILL)
    # The nanny starts a fresh worker; the rest of the run must reach it too,
    # so wait for it before asking for more chunks.
    deadline = time.monotonic() + 60
    while victim in client.nthreads() and time.monotonic() < deadline:
        time.sleep(0.1)
    client.wait_for_workers(2, timeout=60)
    texts += [r.text for r in results]
    assert "".join(texts) == expected
    assert pid not in client.run(os.getpid).values()
    assert leftovers(client, "slow_annotate-") == ([], [])


# OSError is also what a broken connection raises: the chunk's own must
# still come back as itself.
@pytest.mark.parametrize("error", [InputError, OSError])
def test_error_in_a_worker_comes_back_as_raised_and_stops_the_run(client, error):
    with pytest.raises(error) as local:
        list(ordered_map(fail_on_seven, error, range(40)))
    got = []
    with pytest.raises(error) as remote:
        for n in ordered_map_dask(client, fail_on_seven, error, range(40)):
            got.append(n)
    assert type(remote.value) is error and str(remote.value) == str(local.value)
    assert got == list(range(7))
    assert leftovers(client, "fail_on_seven-") == ([], [])


def test_cancelled_chunk_is_one_obel_error(client):
    results = ordered_map_dask(client, nap, None, range(10), in_flight=3)
    assert next(results) == 0
    keys = client.run_on_scheduler(
        lambda dask_scheduler: [k for k in dask_scheduler.tasks if str(k).startswith("nap-")])
    client.cancel([distributed.Future(k, client) for k in keys])     # as another client might
    with pytest.raises(ClusterError, match="^Dask: .*cancelled"):
        next(results)
    assert leftovers(client, "nap-") == ([], [])


def test_lost_scheduler_is_one_obel_error():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        address = "tcp://127.0.0.1:%d" % s.getsockname()[1]
    # The scheduler unpickles tasks too, so it must import this module.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        filter(None, [str(Path(__file__).parent), os.environ.get("PYTHONPATH")])))
    scheduler = subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_scheduler",
                                  "--host", "127.0.0.1", "--port", address.rsplit(":", 1)[1],
                                  "--dashboard-address", "127.0.0.1:0"],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    worker = subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_worker", address,
                               "--nthreads", "1", "--no-nanny", "--host", "127.0.0.1",
                               "--dashboard-address", "127.0.0.1:0", "--death-timeout", "5"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    try:
        with distributed.Client(address, timeout="60s") as probe:
            probe.wait_for_workers(1, timeout=60)
        # The time-out is also how long the client waits to reconnect.
        with distributed.Client(address, timeout="2s") as client:
            results = ordered_map_dask(client, nap, None, range(10), in_flight=3)
            assert next(results) == 0
            scheduler.kill()
            with pytest.raises(ClusterError, match="^Dask: "):
                next(results)
    finally:
        for proc in (scheduler, worker):
            proc.kill()
            proc.wait(timeout=30)


def bad_fastq(path, good):
    with gzip.open(READS, "rt") as fh:
        lines = fh.read().splitlines()[:4 * good]
    path.write_text("\n".join(lines) + "\n@broken\nACGT\n+\nII\n")
    return path


def test_bad_record_in_a_later_chunk_same_line_no_output(tmp_path, cluster):
    reads = bad_fastq(tmp_path / "reads.fq", good=450)
    lines = []
    for name, extra in (("local", []), ("remote", ["--scheduler", cluster.scheduler_address])):
        out = tmp_path / f"{name}.tsv"
        res = run_obel("annotate", *GERMLINE_ARGS, "--chunk-bytes", "16000", *extra, "-o", out, reads)
        assert res.returncode == 1
        lines.append(res.stderr.decode().strip().splitlines())
    assert len(lines[0]) == 1 and lines[1] == lines[0]
    assert "record 451" in lines[0][0] and str(reads) in lines[0][0]
    assert os.listdir(tmp_path) == ["reads.fq"]          # no table, no temporary file


# ------------------------------------------------------------------ obel extract
EXTRACT_ARGS = ["--targets", DEMO / "IGHV.fasta", DEMO / "IGHJ.fasta"]


def test_extract_on_the_cluster_is_byte_identical(tmp_path, cluster):
    local, remote = tmp_path / "local.fq", tmp_path / "remote.fq"
    one = run_obel("extract", *EXTRACT_ARGS, "-o", local, READS)
    assert one.returncode == 0, one.stderr.decode()
    two = run_obel("extract", *EXTRACT_ARGS, "--scheduler", cluster.scheduler_address,
                   "-o", remote, READS)
    assert two.returncode == 0, two.stderr.decode()
    assert remote.read_bytes() == local.read_bytes() and local.stat().st_size > 0
