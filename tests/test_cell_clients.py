"""The README's scirpy and dandelion recipes, run on a real table.

Both libraries are large (about 1 GB with their dependencies), so they are
not in the default test requirements: `make test-clients` installs them
(requirements-clients.txt) and runs this file; without them it skips.
"""

import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

DEMO = Path(__file__).resolve().parent.parent / "examples" / "demo"


@pytest.fixture(scope="module")
def demo_table(tmp_path_factory):
    out = tmp_path_factory.mktemp("cells") / "sample.tsv"
    res = subprocess.run([sys.executable, "-m", "obel", "annotate", "--v", DEMO / "IGHV.fasta",
                          "--d", DEMO / "IGHD.fasta", "--j", DEMO / "IGHJ.fasta", "--all",
                          "-o", out, "--quiet", DEMO / "reads.fastq.gz"], capture_output=True)
    assert res.returncode == 0, res.stderr.decode()
    return out


def _run(script, cwd):
    # A fresh interpreter: both libraries are slow to import and pin their
    # own warnings filters.
    res = subprocess.run([sys.executable, "-c", textwrap.dedent(script)], cwd=cwd,
                         capture_output=True, text=True, timeout=600)
    assert res.returncode == 0, res.stderr[-3000:]
    return res.stdout.split()


def test_scirpy_reads_the_table_with_cell_ids(demo_table):
    pytest.importorskip("scirpy")
    rows, productive = _run("""
        import pandas as pd, scirpy as ir
        df = pd.read_csv("sample.tsv", sep="\\t", dtype=str, keep_default_na=False)
        df["cell_id"] = df["sequence_id"].str.split("_").str[0]
        df.to_csv("sample.cells.tsv", sep="\\t", index=False)
        adata = ir.io.read_airr("sample.cells.tsv")
        ir.pp.index_chains(adata)
        ir.tl.chain_qc(adata)
        print(adata.n_obs, int((adata.obs["chain_pairing"] != "no IR").sum()))
        """, demo_table.parent)
    with open(demo_table) as fh:
        lines = fh.read().splitlines()
    header = lines[0].split("\t")
    col = header.index("productive")
    # One cell per read (the demo's names hold no barcode); every productive
    # heavy chain is one of scirpy's chains.
    assert int(rows) == len(lines) - 1
    assert int(productive) == sum(1 for line in lines[1:] if line.split("\t")[col] == "T")


def test_dandelion_takes_the_table_with_duplicate_counts(demo_table):
    pytest.importorskip("dandelion")
    contigs, = _run("""
        import pandas as pd, dandelion as ddl
        df = pd.read_csv("sample.tsv", sep="\\t", dtype=str, keep_default_na=False)
        df["duplicate_count"] = df.groupby("sequence")["sequence_id"].transform("size")
        df = df.drop_duplicates("sequence")
        df["cell_id"] = df["sequence_id"].str.split("_").str[0]
        df = df[df["v_call"] != ""]
        vdj = ddl.Dandelion(df)
        print(vdj.data.shape[0])
        """, demo_table.parent)
    with open(demo_table) as fh:
        lines = fh.read().splitlines()
    v_col = lines[0].split("\t").index("v_call")
    assert int(contigs) == sum(1 for line in lines[1:] if line.split("\t")[v_col])
