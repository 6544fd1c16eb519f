"""`obel report`: the page's numbers against counts made independently from
the tables, bad tables, `obel annotate --report`, and the page in a real
headless browser."""

import gzip
import json
import os
import random
import re
import sys
from collections import Counter
from decimal import Decimal
from html.parser import HTMLParser
from pathlib import Path

import pytest

from obel import cli, report
from obel.annotate import FIELDS

_REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(_REPO / "tools"))
import page_check  # noqa: E402

TRUE = {"T", "TRUE", "True", "true", "t", "1"}
FALSE = {"F", "FALSE", "False", "false", "f", "0"}


# ------------------------------------------------------------------ fixtures

def _calls(rng, prefix, genes, empty_rate):
    if rng.random() < empty_rate:
        return ""
    first = rng.choice(genes)
    alleles = [f"{first}*0{rng.randint(1, 3)}"]
    while rng.random() < 0.3:
        alleles.append(f"{rng.choice(genes)}*0{rng.randint(1, 3)}")
    return ",".join(alleles)


def _junction(rng):
    """(junction nt, junction_aa, productive) of one made-up row."""
    kind = rng.random()
    if kind < 0.1:
        return "", "", "F"
    n = rng.randint(8, 25) * 3 + (1 if kind < 0.2 else 0)
    nt = "".join(rng.choice("ACGT") for _ in range(n))
    aa = "".join(rng.choice("ACDEFGHIKLMNPQRSTVWY") for _ in range(n // 3)) if n % 3 == 0 else ""
    return nt, aa, "T" if aa and rng.random() < 0.8 else "F"


V_GENES = [f"IGHV{f}-{n}" for f in (1, 3, 4) for n in (2, 18, 23, 30)] + ["IGHV3-23D", "IGHV3/OR16-10"]
J_GENES = [f"IGHJ{n}" for n in range(1, 7)]


def obel_style_table(path, n=400, seed=1):
    """obel's own columns (FIELDS), fraction identities, T/F booleans."""
    rng = random.Random(seed)
    lines = ["\t".join(FIELDS)]
    for i in range(n):
        row = dict.fromkeys(FIELDS, "")
        nt, aa, prod = _junction(rng)
        row.update(sequence_id=f"r{i}", sequence="ACGT" * 10, rev_comp=rng.choice("TF"),
                   productive=prod, v_call=_calls(rng, "V", V_GENES, 0.05),
                   j_call=_calls(rng, "J", J_GENES, 0.08), junction=nt, junction_aa=aa,
                   v_identity=rng.choice(["1.0", "0.57", "0.29", "0.9346153846153846",
                                          f"{rng.uniform(0.8, 1.0):.6f}", "", "1"]))
        lines.append("\t".join(row[f] for f in FIELDS))
    path.write_text("\n".join(lines) + "\n", encoding="utf-8")
    return path


def other_tool_table(path, n=300, seed=2):
    """Another tool's style: its own column order, extra columns, identity in
    percent, TRUE/FALSE, species-prefixed calls, no junction_aa (lengths
    come from the nucleotides), CRLF line ends and a blank last line."""
    rng = random.Random(seed)
    cols = ["sample", "sequence_id", "duplicate_count", "v_call", "d_call", "j_call", "junction",
            "cdr3", "productive", "v_identity", "v_family"]
    lines = ["\t".join(cols)]
    for i in range(n):
        nt, _, prod = _junction(rng)
        v = rng.choice(V_GENES)
        v_call = "" if rng.random() < 0.04 else \
            f"Homsap {v}*01 F" + (f", or Homsap {rng.choice(V_GENES)}*02 F" if rng.random() < 0.3 else "")
        row = {"sample": "S1", "sequence_id": f"seq{i}", "duplicate_count": str(rng.randint(1, 9)),
               "v_call": v_call, "d_call": "", "j_call": rng.choice(J_GENES) + "*02",
               "junction": nt, "cdr3": nt[3:-3], "productive": "TRUE" if prod == "T" else "FALSE",
               "v_identity": rng.choice(["100", "100.0", "97.5", f"{rng.uniform(80, 100):.3f}", ""]),
               "v_family": v.split("-")[0]}
        lines.append("\t".join(row[c] for c in cols))
    path.write_bytes(("\r\n".join(lines) + "\r\n\r\n").encode())
    return path


def minimal_table(path, n=200, seed=3):
    """Only the required columns (and one extra), gzip-compressed."""
    rng = random.Random(seed)
    lines = ["sequence_id\tv_call\tj_call\tclone_id"]
    for i in range(n):
        lines.append(f"m{i}\t{_calls(rng, 'V', V_GENES, 0.1)}\t{_calls(rng, 'J', J_GENES, 0.1)}\t{i % 7}")
    path.write_bytes(gzip.compress(("\n".join(lines) + "\n").encode()))
    return path


def header_only_table(path):
    path.write_text("\t".join(FIELDS) + "\n")
    return path


FIXTURES = {"obel": obel_style_table, "other_tool": other_tool_table, "minimal": minimal_table,
            "header_only": header_only_table}


# ------------------------------------------------------------------ independent counts

def _gene(call):
    """The first allele-looking word of a call, by a regular expression."""
    m = re.search(r"([A-Za-z0-9/_.-]+)\*", call)
    if m:
        return m.group(1)
    return call.split(",")[0].strip() or None


def _bool(text):
    return True if text in TRUE else False if text in FALSE else None


def expected_counts(path):
    raw = path.read_bytes()
    if raw[:2] == b"\x1f\x8b":
        raw = gzip.decompress(raw)
    lines = [ln for ln in raw.decode().replace("\r\n", "\n").split("\n") if ln]
    header = lines[0].split("\t")
    rows = [dict(zip(header, ln.split("\t"))) for ln in lines[1:]]
    v = Counter(_gene(r["v_call"]) for r in rows if r["v_call"])
    j = Counter(_gene(r["j_call"]) for r in rows if r["j_call"])
    pairs = Counter((_gene(r["v_call"]), _gene(r["j_call"])) for r in rows if r["v_call"] and r["j_call"])
    out = {
        "rows": len(rows),
        "with_v": sum(v.values()),
        "with_j": sum(j.values()),
        "with_vj": sum(pairs.values()),
        "v_genes": dict(v),
        "j_genes": dict(j),
        "vj_pairs": dict(pairs),
    }
    if "junction_aa" in header:
        out["lengths"] = Counter(len(r["junction_aa"]) for r in rows if r["junction_aa"])
    elif "junction" in header:
        out["lengths"] = Counter(len(r["junction"]) // 3 for r in rows
                                 if r["junction"] and len(r["junction"]) % 3 == 0)
    if "v_identity" in header:
        percents = Counter()
        for r in rows:
            if r["v_identity"]:
                x = Decimal(r["v_identity"])
                percents[int(x * 100 if x <= 1 else x)] += 1
        out["identity_percent"] = percents
    if "productive" in header:
        cats = Counter()
        for r in rows:
            p = _bool(r["productive"])
            if p:
                cats["productive"] += 1
            elif not r.get("junction"):
                cats["no junction"] += 1
            elif p is False:
                cats["non-productive"] += 1
            else:
                cats["not stated"] += 1
        out["productive"] = cats
    return out


# ------------------------------------------------------------------ reading the page

class _PageParser(HTMLParser):
    """The JSON data block and the visible count cells of a page."""

    def __init__(self):
        super().__init__()
        self.data = ""
        self.in_data = False
        self.counts = []          # per counts table: {key: int}
        self.key = None
        self.in_count = False
        self.figures = []

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "script" and a.get("id") == "obel-report-data":
            self.in_data = True
        elif tag == "table" and "data-block" in a:
            self.counts.append((a["data-block"], {}))
        elif tag == "tr" and "data-key" in a:
            self.key = a["data-key"]
        elif tag == "td" and "data-count" in a:
            self.in_count = True
        elif tag == "figure":
            self.figures.append((a["data-panel"], int(a["data-table"])))

    def handle_endtag(self, tag):
        if tag == "script":
            self.in_data = False
        self.in_count = False

    def handle_data(self, text):
        if self.in_data:
            self.data += text
        elif self.in_count and self.key:
            self.counts[-1][1][self.key] = int(text.replace(",", ""))


def read_page(path):
    text = path.read_text(encoding="utf-8")
    parser = _PageParser()
    parser.feed(text)
    return text, json.loads(parser.data), parser


def assert_table_counts(got, want):
    for key in ("rows", "with_v", "with_j", "with_vj", "v_genes", "j_genes"):
        assert got[key] == want[key], key
    assert {(v, j): n for v, j, n in got["vj_pairs"]} == want["vj_pairs"]
    if "lengths" in want:
        assert {int(k): n for k, n in got["junction_aa_lengths"].items()} == want["lengths"]
    else:
        assert got["junction_source"] is None
    if "identity_percent" in want:
        percents = Counter()
        for permille, n in got["identity_bins_permille"].items():
            percents[int(permille) // 10] += n
        assert percents == want["identity_percent"]
    if "productive" in want:
        assert {k: n for k, n in got["productive"].items() if n} == want["productive"]
    else:
        assert got["productive"] is None


# ------------------------------------------------------------------ tests

@pytest.mark.parametrize("kind", sorted(FIXTURES))
def test_page_counts_equal_independent_counts(tmp_path, kind):
    table = FIXTURES[kind](tmp_path / f"{kind}.tsv")
    out = tmp_path / "page.html"
    assert cli.main(["report", str(table), "-o", str(out)]) == 0
    text, data, parser = read_page(out)
    want = expected_counts(table)
    (got,) = data["tables"]
    assert_table_counts(got, want)
    # The visible header counts say the same.
    ((block, shown),) = parser.counts
    assert block == "table"
    assert shown["rows"] == want["rows"]
    assert shown["with_vj"] == want["with_vj"]
    if "productive" in want:
        assert shown["productive"] == want["productive"]["productive"]
    # A missing optional column leaves its panel out, with a note.
    missing = {"v_identity": "V identity", "productive": "productive fraction",
               "junction_aa": "junction length"}
    header = expected_header(table)
    for column, panel in missing.items():
        noted = f"No <code>{column}</code> column: the {panel} panel is left out" in text
        if column == "junction_aa":
            assert noted == ("junction_aa" not in header and "junction" not in header)
        else:
            assert noted == (column not in header)


def expected_header(path):
    raw = path.read_bytes()
    if raw[:2] == b"\x1f\x8b":
        raw = gzip.decompress(raw)
    return set(raw.decode().splitlines()[0].split("\t"))


def test_several_tables_are_columns_of_one_page(tmp_path):
    tables = [FIXTURES[k](tmp_path / f"{k}.tsv") for k in ("obel", "other_tool", "minimal")]
    out = tmp_path / "page.html"
    assert cli.main(["report", *map(str, tables), "-o", str(out), "--title", "Three <runs>"]) == 0
    text, data, parser = read_page(out)
    assert "<title>Three &lt;runs&gt;</title>" in text
    assert [Path(t["path"]).name for t in data["tables"]] == [t.name for t in tables]
    for got, table in zip(data["tables"], tables):
        assert_table_counts(got, expected_counts(table))
    figures = Counter(parser.figures)
    # Every table has its usage and pairing plots; only those with the
    # columns have the others.
    for i in range(3):
        for panel in ("v_usage", "j_usage", "vj_pairs"):
            assert figures[panel, i] == 1
    assert figures["v_identity", 2] == 0 and figures["v_identity", 1] == 1
    assert figures["productive", 2] == 0 and figures["junction_length", 1] == 1


@pytest.mark.parametrize("call, gene, several", [
    ("IGHV3-23*01", "IGHV3-23", False),
    ("IGHV3-23*01,IGHV3-23*04", "IGHV3-23", False),
    ("IGHV3-23*01,IGHV3-23D*01", "IGHV3-23", True),
    ("IGHV3/OR16-10*01", "IGHV3/OR16-10", False),
    ("Homsap IGHV1-2*02 F, or Homsap IGHV1-2*04 F", "IGHV1-2", False),
    ("TRBV5-1", "TRBV5-1", False),
    (" , IGKV1-5*03", "IGKV1-5", False),
    ("", None, False),
    (None, None, False),
])
def test_gene_of_call(call, gene, several):
    assert report.gene_of(call) == (gene, several)


def test_names_are_text_not_markup(tmp_path):
    """Gene and file names reach HTML, SVG text and the JSON block: none of
    them may turn into markup, TeX or the end of the data block."""
    odd = ["IGHV$1*01", "IGHV</script><b>x*01", "IGHV&amp;<!--*01", "IGHV$\\nope{$*01"]
    path = tmp_path / "odd <name>.tsv"
    path.write_text("sequence_id\tv_call\tj_call\n" +
                    "".join(f"r{i}\t{v}\tIGHJ4*02\n" for i, v in enumerate(odd)))
    out = tmp_path / "page.html"
    report.write_report([path], out)
    text, data, parser = read_page(out)
    assert set(data["tables"][0]["v_genes"]) == {v.split("*")[0] for v in odd}
    assert "<b>" not in text and "<!--" not in text and text.count("</script>") == 1
    assert "odd &lt;name&gt;.tsv" in text
    assert "IGHV$\\nope{$</text>" in text
    assert ("v_usage", 0) in parser.figures


def test_table_from_standard_input(tmp_path, monkeypatch, capsys):
    table = obel_style_table(tmp_path / "t.tsv", n=50)
    out = tmp_path / "page.html"
    with open(table, "rb") as fh:
        monkeypatch.setattr(sys, "stdin", fh)
        assert cli.main(["report", "-", "-o", str(out)]) == 0
    _, data, _ = read_page(out)
    assert_table_counts(data["tables"][0], expected_counts(table))
    assert cli.main(["report", "-", "-", "-o", str(out)]) == 2
    assert "can be read only once" in capsys.readouterr().err


def test_distinct_gene_names_are_capped(tmp_path, monkeypatch):
    """A table whose every row names a new gene must not grow the counters
    without bound: past the cap, names pool and totals still add up."""
    monkeypatch.setattr(report, "MAX_DISTINCT_GENES", 5)
    path = tmp_path / "unique.tsv"
    path.write_text("sequence_id\tv_call\tj_call\n" +
                    "".join(f"r{i}\tIGHV{i}*01\tIGHJ{i % 3}*01\n" for i in range(50)))
    stats = report.scan_table(path)
    assert len(stats.v_genes) == 6 and len(stats.vj_pairs) <= 6
    assert stats.v_genes[report.OVERFLOW_GENE] == 45
    assert sum(stats.v_genes.values()) == sum(stats.vj_pairs.values()) == 50


HEADER = "sequence_id\tv_call\tj_call\tproductive\tv_identity\n"
GOOD = "r1\tIGHV1-2*01\tIGHJ4*02\tT\t0.98\n"


@pytest.mark.parametrize("content, message", [
    (b">read1\nACGTACGT\n", "not an AIRR rearrangement table (its first line names no AIRR column)"),
    (b"", "not an AIRR rearrangement table (empty first line)"),
    (b"sequence_id,v_call,j_call\nr1,IGHV1-2*01,IGHJ4*02\n", "not an AIRR rearrangement table"),
    (b"\xff\xfe\x00binary\x00\n", "not an AIRR rearrangement table (not UTF-8 text)"),
    (b"sequence_id\tv_call\tproductive\nr1\tIGHV1-2*01\tT\n", "lacks the required column j_call"),
    (b"sequence_id\tproductive\nr1\tT\n", "lacks the required columns v_call, j_call"),
    (b"sequence_id\tv_call\tj_call\tv_call\n", "column v_call appears twice in the header"),
    ((HEADER + GOOD + "r2\tIGHV1-2*01\n").encode(), "line 3: 2 fields, the header has 5"),
    ((HEADER + "r1\tIGHV1-2*01\tIGHJ4*02\tT\t0.98\textra\n").encode(),
     "line 2: 6 fields, the header has 5"),
    ((HEADER + GOOD + "r2\tIGHV1-2*01\tIGHJ4*02\tmaybe\t0.9\n").encode(),
     "line 3: field productive has invalid bool maybe"),
    ((HEADER + GOOD * 3 + "r2\tIGHV1-2*01\tIGHJ4*02\tT\thigh\n").encode(),
     "line 5: field v_identity has invalid float high"),
    ((HEADER + GOOD).encode() + b"r2\tIGHV1-2*01\xff\tIGHJ4*02\tT\t0.9\n", "line 3: not UTF-8 text"),
    (b"\x1f\x8b\x08\x00garbage", None),
])
def test_bad_table_is_one_line_error_and_no_page(tmp_path, capsys, content, message):
    bad = tmp_path / "bad.tsv"
    bad.write_bytes(content)
    good = obel_style_table(tmp_path / "good.tsv", n=20)
    out = tmp_path / "page.html"
    # A bad table anywhere in the list leaves no page, not even a partial one.
    for tables in ([bad], [good, bad]):
        assert cli.main(["report", *map(str, tables), "-o", str(out)]) == 1
        err = capsys.readouterr().err
        assert err.count("\n") == 1 and err.startswith(f"obel report: error: {bad}: ")
        if message:
            assert message in err
        assert sorted(p.name for p in tmp_path.iterdir()) == ["bad.tsv", "good.tsv"]


def test_unreadable_inputs_and_outputs(tmp_path, capsys):
    good = obel_style_table(tmp_path / "good.tsv", n=20)
    out = tmp_path / "page.html"
    out.write_text("an earlier page")
    for args, expected in [
        ([str(tmp_path / "none.tsv")], "none.tsv: No such file or directory"),
        ([str(tmp_path)], "Is a directory"),
    ]:
        assert cli.main(["report", *args, "-o", str(out)]) == 1
        assert expected in capsys.readouterr().err
    assert out.read_text() == "an earlier page"
    assert cli.main(["report", str(good), "-o", str(tmp_path / "no" / "page.html")]) == 2
    assert capsys.readouterr().err.startswith("obel report: error: ")


# ------------------------------------------------------------------ annotate --report

def _orf(rng, codons):
    out = []
    while len(out) < codons:
        c = "".join(rng.choice("ACGT") for _ in range(3))
        if c not in ("TAA", "TAG", "TGA", "TGT", "TGC", "TGG"):
            out.append(c)
    return "".join(out)


def test_annotate_report_shows_the_run_counts(tmp_path, capsys):
    rng = random.Random(5)
    vs = {f"IGHV{g}-{n}*01": _orf(rng, 96) + "TGTGCGAGA" for g in (1, 3) for n in (2, 7, 9)}
    js = {f"IGHJ{n}*01": "ACTAC" + "TGGGGCCAGGGAACCCTGGTCACCGTCTCCTCAG" for n in (1,)}
    js["IGHJ4*02"] = "GACTAC" + "TGGGGCCAAGGAACCCTGGTCACCGTCTCCTCAG"
    for name, germ in (("v.fasta", vs), ("j.fasta", js)):
        (tmp_path / name).write_text("".join(f">{k}\n{s}\n" for k, s in germ.items()))
    reads = []
    for i in range(120):
        v, j = rng.choice(list(vs.values())), rng.choice(list(js.values()))
        n = "".join(rng.choice("ACG") for _ in range(rng.choice((6, 9, 7))))
        reads.append(v[-150:] + n + j if i % 10 else "".join(rng.choice("ACGT") for _ in range(150)))
    (tmp_path / "reads.fa").write_text("".join(f">r{i}\n{s}\n" for i, s in enumerate(reads)))
    table, page = tmp_path / "out.tsv", tmp_path / "out.html"
    assert cli.main(["annotate", str(tmp_path / "reads.fa"), "--v", str(tmp_path / "v.fasta"),
                     "--j", str(tmp_path / "j.fasta"), "-o", str(table), "--report", str(page),
                     "--quiet"]) == 0
    summary = capsys.readouterr().err
    _, data, parser = read_page(page)
    (run,) = data["run_counts"]
    shown = dict(parser.counts)
    for key, label in (("reads", "reads in"), ("passed", "passed the prefilter"),
                       ("annotated", r"annotated \(V and J\)"), ("productive", "productive")):
        in_summary = int(re.search(label + r":\s+([\d,]+)", summary).group(1).replace(",", ""))
        assert run[key] == in_summary
        assert shown["annotation run"]["run_productive" if key == "productive" else key] == in_summary
    assert run["reads"] == 120 and run["annotated"] > 90 and run["productive"] > 0
    want = expected_counts(table)
    assert_table_counts(data["tables"][0], want)
    assert shown["table"]["rows"] == want["rows"] == run["written"]
    assert want["productive"]["productive"] == run["productive"]


def test_annotate_report_refuses_standard_output_before_the_run(tmp_path, capsys):
    page = tmp_path / "page.html"
    rc = cli.main(["annotate", str(tmp_path / "no-reads.fa"), "--v", "v.fa", "--j", "j.fa",
                   "-o", "-", "--report", str(page)])
    err = capsys.readouterr().err
    assert rc == 2 and err.startswith("obel annotate: error: --report needs the table in a file")
    assert not page.exists()


# ------------------------------------------------------------------ in a browser

def _browser_or_skip():
    if page_check.find_chromium() is None:
        if os.environ.get("CI"):
            pytest.fail("chromium is missing on CI: tools/run-tests installs it")
        pytest.skip("no chromium (tools/run-tests installs it when run as root)")


def test_page_renders_in_headless_chromium(tmp_path):
    _browser_or_skip()
    tables = [FIXTURES[k](tmp_path / f"{k}.tsv") for k in ("obel", "other_tool", "minimal")]
    page = tmp_path / "page.html"
    report.write_report(tables, page, run_counts=[
        {"reads": 500, "passed": 450, "annotated": 400, "productive": 300, "written": 400}, None, None])
    shot = tmp_path / "page.png"
    result = page_check.load_page(page, screenshot=shot, width=1400)
    assert result.console_errors == []
    # Nothing but the file itself (and images inlined as data) was asked for.
    assert all(u.startswith(("file:", "data:")) for u in result.requests), result.requests
    assert result.title.startswith("obel report")
    _, _, parser = read_page(page)
    drawn = {(p["panel"], int(p["table"])): (p["width"], p["height"]) for p in result.panels}
    assert set(drawn) == set(parser.figures)
    expected = {(p, i) for i in range(3) for p in ("v_usage", "j_usage", "vj_pairs")}
    expected |= {(p, i) for i in (0, 1) for p in ("junction_length", "v_identity", "productive")}
    assert set(drawn) == expected
    for key, (w, h) in drawn.items():
        assert w > 50 and h > 30, key
    assert shot.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
