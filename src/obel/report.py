"""Streaming counters over AIRR rearrangement tables, and the HTML QC page.

`scan_table` reads a table once and keeps counters, never rows: gene
usage, V-J pairs, junction lengths, a fixed grid of V identity bins and the
productive categories. Memory depends on the number of distinct genes, not
on the number of rows (and the gene counters are capped as well), so a
table of any length reports in bounded memory.

The table is read through the `airr` library's reader, fed only the columns
the page uses: splitting each line on tabs first (AIRR tables are never
quoted) leaves the reader a few short fields per row instead of dozens of
long ones, which makes it about ten times faster on obel's own tables.

`write_report` renders one self-contained HTML file: inline CSS, inline SVG
plots drawn by matplotlib, no scripts and no external resources, so the page
opens from disk anywhere. It appears under its name only once every table
has been read and every plot drawn.
"""

from __future__ import annotations

import contextlib
import gzip
import heapq
import html
import io
import json
import math
import os
import re
import sys
import warnings
from collections import Counter
from dataclasses import dataclass, field
from typing import IO, Any, Iterator, Mapping, Optional, Sequence

from .errors import InputError
from .io import PathLike, atomic_output, check_paths, display_name

# Without these the page has nothing to show.
REQUIRED_COLUMNS: tuple[str, ...] = ("sequence_id", "v_call", "j_call")
# Each feeds a panel that is left out, with a note, when its column is absent.
OPTIONAL_COLUMNS: tuple[str, ...] = ("productive", "junction", "junction_aa", "v_identity")

TOP_GENES = 30                  # bars per usage chart before "other"
MAX_DISTINCT_GENES = 10_000     # names kept per counter; the rest pool as one
_CALL_CACHE_SIZE = 1 << 16      # distinct call strings remembered between clears
IDENTITY_BINS = 1001            # 0.1 % steps from 0 to 100 %; the last is exactly 100 %

OTHER = "other"
OVERFLOW_GENE = "(names beyond the cap)"

PRODUCTIVE_CATEGORIES = ("productive", "non-productive", "no junction", "not stated")
_CATEGORY_COLOURS = ("#2a9d8f", "#e76f51", "#9aa0a6", "#e9c46a")


@dataclass
class TableStats:
    """What one pass over a rearrangement table counted."""

    path: str
    columns: list[str]
    rows: int = 0
    with_v: int = 0                      # rows with a V call
    with_j: int = 0
    with_vj: int = 0
    v_ambiguous: int = 0                 # V call names more than one gene
    j_ambiguous: int = 0
    v_genes: Counter[str] = field(default_factory=Counter)  # first call's gene -> rows
    j_genes: Counter[str] = field(default_factory=Counter)
    vj_pairs: Counter[tuple[str, str]] = field(default_factory=Counter)  # (V gene, J gene) -> rows
    junction_source: Optional[str] = None                   # "junction_aa", "junction" or None
    junction_aa_lengths: Counter[int] = field(default_factory=Counter)
    identity_bins: list[int] = field(default_factory=lambda: [0] * IDENTITY_BINS)
    identity_fraction_values: int = 0    # identities read as fractions (0-1)
    identity_percent_values: int = 0     # identities read as percentages (1-100]
    identity_out_of_range: int = 0       # negative or above 100: not counted
    productive: dict[str, int] = field(
        default_factory=lambda: dict.fromkeys(PRODUCTIVE_CATEGORIES, 0))

    @property
    def has_productive(self) -> bool:
        return "productive" in self.columns

    @property
    def has_identity(self) -> bool:
        return "v_identity" in self.columns

    @property
    def identity_rows(self) -> int:
        return sum(self.identity_bins)

    def as_dict(self) -> dict[str, Any]:
        """Every counter as plain JSON values (the page embeds this)."""
        return {
            "path": self.path,
            "rows": self.rows,
            "with_v": self.with_v,
            "with_j": self.with_j,
            "with_vj": self.with_vj,
            "v_ambiguous": self.v_ambiguous,
            "j_ambiguous": self.j_ambiguous,
            "v_genes": dict(sorted(self.v_genes.items())),
            "j_genes": dict(sorted(self.j_genes.items())),
            "vj_pairs": [[v, j, n] for (v, j), n in sorted(self.vj_pairs.items())],
            "junction_source": self.junction_source,
            "junction_aa_lengths": {str(k): v for k, v in sorted(self.junction_aa_lengths.items())},
            "identity_bins_permille": {str(i): n for i, n in enumerate(self.identity_bins) if n},
            "identity_out_of_range": self.identity_out_of_range,
            "productive": dict(self.productive) if self.has_productive else None,
            "missing_columns": [c for c in OPTIONAL_COLUMNS if c not in self.columns],
        }


# ------------------------------------------------------------------ reading

def gene_of(call: Optional[str]) -> tuple[Optional[str], bool]:
    """(gene of the first allele in an AIRR call, whether the call names
    more than one gene). `IGHV3-23*01,IGHV3-23D*01` -> (`IGHV3-23`, True).

    Some tools write calls as `Homsap IGHV3-23*01 F`: the word that holds
    the allele's `*` is taken then.
    """
    if not call:
        return None, False
    genes = []
    for part in call.split(","):
        words = part.split()
        if not words:
            continue
        word = next((w for w in words if "*" in w), words[0])
        gene = word.split("*", 1)[0]
        if gene and gene not in genes:
            genes.append(gene)
    if not genes:
        return None, False
    return genes[0], len(genes) > 1


# Tables written compressed by name (.bz2, .xz, .zst) read back too.
_OTHER_COMPRESSION = ((b"BZh", "bz2"), (b"\xfd7zXZ\x00", "xz"), (b"\x28\xb5\x2f\xfd", "zst"))


def _compression(head: bytes) -> Optional[str]:
    return next((fmt for magic, fmt in _OTHER_COMPRESSION if head.startswith(magic)), None)


@contextlib.contextmanager
def _open_table(path: PathLike) -> Iterator[IO[bytes]]:
    """The table's bytes, gunzipped when they start with gzip's magic;
    `-` is standard input (its descriptor stays open)."""
    name = os.fspath(path)
    raw: io.BufferedReader
    try:
        if name == "-":
            raw = io.BufferedReader(io.FileIO(sys.stdin.fileno(), "rb", closefd=False))
        else:
            raw = open(name, "rb")
    except OSError as exc:
        raise InputError(f"{display_name(path)}: {exc.strerror or exc}") from None
    with raw:
        try:
            magic = raw.peek(2)[:2]
        except OSError as exc:
            raise InputError(f"{display_name(path)}: {exc.strerror or exc}") from None
        if magic == b"\x1f\x8b":
            with gzip.GzipFile(fileobj=raw) as unzipped:
                yield unzipped  # type: ignore[misc]
        elif _compression(raw.peek(6)[:6]):
            import xopen

            with xopen.xopen(raw, "rb", threads=0, format=_compression(raw.peek(6)[:6])) as unpacked:
                yield unpacked
        else:
            yield raw


def _decode(data: bytes, name: str, line: int) -> str:
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError:
        raise InputError(f"{name}: line {line}: not UTF-8 text") from None


class _Lines:
    """The table's lines cut down to `wanted` columns, for airr's reader.

    Lines are decoded one by one (not in blocks) so that an error names the
    right line; blank lines are skipped as csv readers do; a row whose field
    count differs from the header's is an error (a truncated or mangled
    table), not a row to guess at.
    """

    def __init__(self, handle: IO[bytes], name: str, header: list[str], wanted: Sequence[str]):
        self.handle = handle
        self.name = name
        self.width = len(header)
        self.index = [header.index(c) for c in wanted]
        self.wanted = list(wanted)
        self.line = 1

    def __iter__(self) -> Iterator[str]:
        yield "\t".join(self.wanted)
        index, width, name = self.index, self.width, self.name
        for data in self.handle:
            self.line += 1
            try:
                text = data.decode("utf-8")
            except UnicodeDecodeError:
                text = _decode(data, name, self.line)
            fields = text.rstrip("\r\n").split("\t")
            if len(fields) != width:
                if len(fields) == 1 and not fields[0].strip():
                    continue
                raise InputError(f"{name}: line {self.line}: {len(fields)} fields, "
                                 f"the header has {width}")
            yield "\t".join([fields[i] for i in index])


def _reader_class() -> type:
    from airr.io import RearrangementReader

    class ColumnReader(RearrangementReader):  # type: ignore[misc]
        """airr's reader with value validation on, minus its header check:
        the header it sees holds only the columns in use, and the whole
        header has been checked already."""

        def __iter__(self) -> Any:
            return self

    return ColumnReader


def _read_header(handle: IO[bytes], name: str) -> list[str]:
    try:
        data = handle.readline()
    except (OSError, EOFError) as exc:
        raise InputError(f"{name}: {getattr(exc, 'strerror', None) or exc}") from None
    try:
        first = data.decode("utf-8-sig")
    except UnicodeDecodeError:
        raise InputError(f"{name}: not an AIRR rearrangement table (not UTF-8 text)") from None
    if not first.strip():
        raise InputError(f"{name}: not an AIRR rearrangement table (empty first line)")
    header = [c.strip() for c in first.rstrip("\r\n").split("\t")]
    missing = [c for c in REQUIRED_COLUMNS if c not in header]
    if missing:
        from airr.schema import RearrangementSchema

        if not any(c in RearrangementSchema.properties for c in header):
            raise InputError(f"{name}: not an AIRR rearrangement table "
                             f"(its first line names no AIRR column)")
        raise InputError(f"{name}: lacks the required column{'s' if len(missing) > 1 else ''} "
                         f"{', '.join(missing)}")
    seen: set[str] = set()
    for c in header:
        if c and c in seen:
            raise InputError(f"{name}: column {c} appears twice in the header")
        seen.add(c)
    return header


class _GeneCounter:
    """Counts of genes from call strings, with a bounded cache and a cap on
    distinct names so that a table of unique names cannot grow it forever."""

    def __init__(self, counts: Counter[str]):
        self.counts = counts
        self.cache: dict[str, tuple[Optional[str], bool]] = {}

    def gene(self, call: Optional[str]) -> tuple[Optional[str], bool]:
        if not call:
            return None, False
        got = self.cache.get(call)
        if got is None:
            if len(self.cache) >= _CALL_CACHE_SIZE:
                self.cache.clear()
            got = gene_of(call)
            if got[0] is not None and got[0] not in self.counts \
                    and len(self.counts) >= MAX_DISTINCT_GENES:
                got = (OVERFLOW_GENE, got[1])
            self.cache[call] = got
        return got


def scan_table(path: PathLike) -> TableStats:
    """Read one AIRR rearrangement TSV (plain or gzip) once and count.

    Raises InputError naming the file (and the line, for a bad row) when the
    file cannot be read, is not an AIRR table, lacks a required column
    (`sequence_id`, `v_call`, `j_call`), has a row with the wrong number of
    fields or a value that does not parse as its AIRR type.
    """
    from airr.schema import ValidationError

    name = display_name(path)
    with _open_table(path) as handle:
        header = _read_header(handle, name)
        stats = TableStats(path=os.fspath(path), columns=header)
        wanted = ["v_call", "j_call"] + [c for c in OPTIONAL_COLUMNS if c in header]
        if "junction_aa" in header:
            stats.junction_source = "junction_aa"
        elif "junction" in header:
            stats.junction_source = "junction"
        lines = _Lines(handle, name, header, wanted)
        reader = _reader_class()(iter(lines), base=0, validate=True)
        try:
            _count(stats, reader)
        except InputError:
            raise
        except ValidationError as exc:
            raise InputError(f"{name}: line {lines.line}: {exc}") from None
        except ValueError as exc:
            raise InputError(f"{name}: line {lines.line}: {exc}") from None
        except (OSError, EOFError, gzip.BadGzipFile) as exc:
            raise InputError(f"{name}: line {lines.line}: "
                             f"{getattr(exc, 'strerror', None) or exc}") from None
    return stats


def _count(stats: TableStats, reader: Iterator[dict[str, Any]]) -> None:
    v_genes, j_genes = _GeneCounter(stats.v_genes), _GeneCounter(stats.j_genes)
    pairs = stats.vj_pairs
    lengths = stats.junction_aa_lengths
    bins = stats.identity_bins
    cats = stats.productive
    source = stats.junction_source
    has_productive, has_identity = stats.has_productive, stats.has_identity
    has_junction = "junction" in stats.columns
    rows = with_v = with_j = with_vj = v_amb = j_amb = 0
    id_fraction = id_percent = id_bad = 0
    for row in reader:
        rows += 1
        v, va = v_genes.gene(row["v_call"])
        j, ja = j_genes.gene(row["j_call"])
        if v is not None:
            with_v += 1
            v_amb += va
            stats.v_genes[v] += 1
        if j is not None:
            with_j += 1
            j_amb += ja
            stats.j_genes[j] += 1
        if v is not None and j is not None:
            with_vj += 1
            if (v, j) in pairs or len(pairs) < MAX_DISTINCT_GENES:
                pairs[v, j] += 1
            else:
                pairs[OVERFLOW_GENE, OVERFLOW_GENE] += 1
        junction_nt = row["junction"] if has_junction else None
        if source == "junction_aa":
            aa = row["junction_aa"]
            if aa:
                lengths[len(aa)] += 1
        elif source == "junction" and junction_nt and len(junction_nt) % 3 == 0:
            lengths[len(junction_nt) // 3] += 1
        if has_identity:
            x = row["v_identity"]
            if x is not None and not math.isnan(x):
                if 0.0 <= x <= 1.0:
                    x *= 100.0
                    id_fraction += 1
                elif 1.0 < x <= 100.0:
                    id_percent += 1
                else:
                    id_bad += 1
                    x = -1.0
                if x >= 0.0:
                    bins[min(IDENTITY_BINS - 1, int(x * 10.0 + 1e-6))] += 1
        if has_productive:
            p = row["productive"]
            if p:
                cats["productive"] += 1
            else:
                if has_junction:
                    present = bool(junction_nt)
                elif source == "junction_aa":
                    present = bool(row["junction_aa"])
                else:
                    present = True
                if not present:
                    cats["no junction"] += 1
                elif p is False:
                    cats["non-productive"] += 1
                else:
                    cats["not stated"] += 1
    stats.rows, stats.with_v, stats.with_j, stats.with_vj = rows, with_v, with_j, with_vj
    stats.v_ambiguous, stats.j_ambiguous = v_amb, j_amb
    stats.identity_fraction_values, stats.identity_percent_values = id_fraction, id_percent
    stats.identity_out_of_range = id_bad


# ------------------------------------------------------------------ plots

_RC: dict[Any, Any] = {
    "svg.fonttype": "none",           # text stays text: smaller, selectable
    "text.parse_math": False,         # a "$" in a gene name is not TeX
    "svg.hashsalt": "obel-report",    # the same counts give the same page
    "font.family": "sans-serif",
    "font.sans-serif": ["DejaVu Sans", "Helvetica", "Arial", "sans-serif"],
    "font.size": 9,
    "axes.spines.top": False,
    "axes.spines.right": False,
    "axes.titlesize": 10,
}
_BAR = "#3d5a80"
_SVG_START = re.compile(r"<svg\b")
_SVG_ID = re.compile(r'(\bid="|url\(#|xlink:href="#|href="#)([^")]+)')


# Longest gene name a plot's axis shows in full; the number tables beside
# the plots always give the whole name.
MAX_LABEL = 32


def _label(name: str) -> str:
    return name if len(name) <= MAX_LABEL else name[:MAX_LABEL - 1] + "\u2026"


def _svg(fig: Any, prefix: str) -> str:
    """The figure as an inline <svg> element, its ids made unique in the page."""
    buf = io.StringIO()
    with warnings.catch_warnings():
        # Layout that cannot fit (a narrow page, a table of odd names) still
        # draws; a warning would only reach the user's terminal, not the page.
        warnings.filterwarnings("ignore", message="constrained_layout not applied")
        warnings.filterwarnings("ignore", message=".*layout.*", module="matplotlib")
        fig.savefig(buf, format="svg", metadata={"Date": None, "Creator": None})
    text = buf.getvalue()
    text = text[_SVG_START.search(text).start():]  # type: ignore[union-attr]
    return _SVG_ID.sub(lambda m: f"{m.group(1)}{prefix}-{m.group(2)}", text)


def _figure(width: float, height: float) -> Any:
    from matplotlib.figure import Figure

    return Figure(figsize=(width, height), layout="constrained")


def _pct(n: int, total: int) -> float:
    return 100.0 * n / total if total else 0.0


def _top_genes(tables: Sequence[TableStats], attr: str, limit: int = TOP_GENES) -> list[str]:
    """Genes ranked by their share summed over the tables, so a large table
    does not decide the order alone."""
    share: dict[str, float] = {}
    for t in tables:
        counts: Counter[str] = getattr(t, attr)
        total = sum(counts.values())
        for gene, n in counts.items():
            share[gene] = share.get(gene, 0.0) + (n / total if total else 0.0)
    ranked = sorted(share.items(), key=lambda kv: (-kv[1], kv[0]))
    return [g for g, _ in ranked[:limit]]


def _usage_values(counts: Counter[str], genes: Sequence[str]) -> tuple[list[float], float]:
    total = sum(counts.values())
    values = [_pct(counts.get(g, 0), total) for g in genes]
    other = _pct(total - sum(counts.get(g, 0) for g in genes), total)
    return values, other


def _usage_plot(counts: Counter[str], genes: Sequence[str], xmax: float, label: str, prefix: str) -> str:
    values, other = _usage_values(counts, genes)
    names = list(genes)
    if other > 0 or len(genes) == TOP_GENES:
        names.append(OTHER)
        values.append(other)
    fig = _figure(5.2, 0.6 + 0.17 * max(len(names), 3))
    ax = fig.add_subplot()
    y = range(len(names))
    colours = [_BAR] * len(genes) + ["#a0a7b4"] * (len(names) - len(genes))
    ax.barh(list(y), values, color=colours, height=0.75)
    ax.set_yticks(list(y), [_label(n) for n in names], fontsize=7.5)
    ax.invert_yaxis()
    ax.set_xlim(0, xmax * 1.08 if xmax > 0 else 1)
    ax.set_xlabel(f"% of rows with a {label} call")
    ax.tick_params(axis="y", length=0)
    ax.grid(axis="x", color="#e5e5e5", linewidth=0.6)
    ax.set_axisbelow(True)
    return _svg(fig, prefix)


def _heatmap_plot(t: TableStats, v_genes: Sequence[str], j_genes: Sequence[str], prefix: str) -> str:
    import numpy as np

    v_index = {g: i for i, g in enumerate(v_genes)}
    j_index = {g: i for i, g in enumerate(j_genes)}
    grid = np.zeros((len(v_genes) + 1, len(j_genes) + 1))
    for (v, j), n in t.vj_pairs.items():
        grid[v_index.get(v, len(v_genes)), j_index.get(j, len(j_genes))] += n
    total = grid.sum()
    if total:
        grid *= 100.0 / total
    rows = list(v_genes) + [OTHER]
    cols = list(j_genes) + [OTHER]
    # An "other" row or column with nothing in it only takes room.
    if not grid[-1].any():
        grid, rows = grid[:-1], rows[:-1]
    if not grid[:, -1].any():
        grid, cols = grid[:, :-1], cols[:-1]
    fig = _figure(5.2, 1.0 + 0.17 * max(len(rows), 3))
    ax = fig.add_subplot()
    masked = np.ma.masked_where(grid == 0, grid)
    # Vector cells (not a raster image): crisp at any zoom.
    im = ax.pcolormesh(masked, cmap=_colormap(), vmin=0, vmax=max(grid.max(), 1e-9),
                       edgecolors="white", linewidth=0.3)
    ax.set_facecolor("#f4f4f4")
    ax.set_xlim(0, len(cols))
    ax.set_ylim(len(rows), 0)
    ax.set_yticks([i + 0.5 for i in range(len(rows))], [_label(r) for r in rows], fontsize=7.5)
    ax.set_xticks([i + 0.5 for i in range(len(cols))], [_label(c) for c in cols], fontsize=7.5,
                  rotation=60, ha="right",
                  rotation_mode="anchor")
    ax.tick_params(length=0)
    for side in ("left", "bottom"):
        ax.spines[side].set_visible(False)
    bar = fig.colorbar(im, ax=ax, shrink=0.6, pad=0.02)
    bar.set_label("% of rows with V and J", fontsize=8)
    bar.ax.tick_params(labelsize=7)
    return _svg(fig, prefix)


def _colormap() -> Any:
    from matplotlib import colormaps

    return colormaps["YlGnBu"]


def _length_range(tables: Sequence[TableStats]) -> tuple[int, int]:
    pooled: Counter[int] = Counter()
    for t in tables:
        pooled.update(t.junction_aa_lengths)
    total = sum(pooled.values())
    if not total:
        return 0, 0
    lo_cut, hi_cut = 0.001 * total, 0.999 * total
    seen = 0
    lo = hi = None
    for length in sorted(pooled):
        seen += pooled[length]
        if lo is None and seen > lo_cut:
            lo = length
        if hi is None and seen >= hi_cut:
            hi = length
    assert lo is not None and hi is not None
    return lo, hi


def _length_plot(t: TableStats, lo: int, hi: int, prefix: str) -> str:
    total = sum(t.junction_aa_lengths.values())
    xs = list(range(lo, hi + 1))
    ys = [0.0] * len(xs)
    for length, n in t.junction_aa_lengths.items():
        ys[min(max(length, lo), hi) - lo] += _pct(n, total)
    fig = _figure(5.2, 2.6)
    ax = fig.add_subplot()
    ax.bar(xs, ys, width=0.85, color=_BAR)
    ax.set_xlabel("junction length (amino acids, conserved C and W/F included)")
    ax.set_ylabel("% of rows with a junction")
    ax.set_xlim(lo - 0.8, hi + 0.8)
    ax.grid(axis="y", color="#e5e5e5", linewidth=0.6)
    ax.set_axisbelow(True)
    ticks = [x for x in xs if x % 5 == 0] or xs
    ax.set_xticks(ticks)
    if any(length < lo for length in t.junction_aa_lengths):
        ax.annotate(f"≤{lo}", (lo, ys[0]), textcoords="offset points", xytext=(0, 3),
                    ha="center", fontsize=7)
    if any(length > hi for length in t.junction_aa_lengths):
        ax.annotate(f"≥{hi}", (hi, ys[-1]), textcoords="offset points", xytext=(0, 3),
                    ha="center", fontsize=7)
    return _svg(fig, prefix)


def _identity_floor(tables: Sequence[TableStats]) -> int:
    """Lowest whole percent worth showing: the 0.1 percentile, pooled."""
    pooled = [0] * IDENTITY_BINS
    for t in tables:
        for i, n in enumerate(t.identity_bins):
            pooled[i] += n
    total = sum(pooled)
    if not total:
        return 80
    seen = 0
    for i, n in enumerate(pooled):
        seen += n
        if seen > 0.001 * total:
            return max(0, min(95, (i // 10) - 1))
    return 80


def _identity_plot(t: TableStats, floor: int, prefix: str) -> str:
    total = t.identity_rows
    span = 100 - floor
    step = 5 if span <= 12 else 10 if span <= 30 else 20 if span <= 60 else 50   # permille per bar
    edges = list(range(floor * 10, 1000, step))
    ys = [0.0] * len(edges)
    below = 0
    for i, n in enumerate(t.identity_bins[:1000]):
        if i < floor * 10:
            below += n
            continue
        ys[min((i - floor * 10) // step, len(ys) - 1)] += _pct(n, total)
    if ys:
        ys[0] += _pct(below, total)
    unmutated = _pct(t.identity_bins[1000], total)
    fig = _figure(5.2, 2.6)
    ax = fig.add_subplot()
    ax.bar([e / 10 for e in edges], ys, width=step / 10, align="edge", color=_BAR,
           edgecolor="white", linewidth=0.4, label="mutated")
    ax.bar([100.0], [unmutated], width=step / 10, align="edge", color="#ee9b00",
           edgecolor="white", linewidth=0.4, label="100 % (germline)")
    ax.set_xlim(floor, 100.0 + step / 10 * 1.5)
    ax.set_xlabel("V identity (%)")
    ax.set_ylabel("% of rows with a V identity")
    ax.grid(axis="y", color="#e5e5e5", linewidth=0.6)
    ax.set_axisbelow(True)
    ax.legend(frameon=False, fontsize=7.5, loc="upper left")
    return _svg(fig, prefix)


def _productive_plot(t: TableStats, prefix: str) -> str:
    total = sum(t.productive.values())
    fig = _figure(5.2, 1.25)
    ax = fig.add_subplot()
    left = 0.0
    for cat, colour in zip(PRODUCTIVE_CATEGORIES, _CATEGORY_COLOURS):
        share = _pct(t.productive[cat], total)
        if cat == "not stated" and not t.productive[cat]:
            continue
        ax.barh([0], [share], left=left, color=colour, height=0.6, label=cat)
        if share >= 6:
            ax.text(left + share / 2, 0, f"{share:.1f} %", ha="center", va="center",
                    color="white", fontsize=8, fontweight="bold")
        left += share
    ax.set_xlim(0, 100)
    ax.set_yticks([])
    ax.set_xlabel("% of rows")
    ax.spines["left"].set_visible(False)
    ax.legend(ncols=4, frameon=False, fontsize=7.5, loc="lower center",
              bbox_to_anchor=(0.5, 1.0))
    return _svg(fig, prefix)


# ------------------------------------------------------------------ page

_CSS = """
:root { --ink: #1f2933; --muted: #616e7c; --line: #e4e7eb; --card: #ffffff; --bg: #f5f7fa; }
* { box-sizing: border-box; }
body { margin: 0; font: 14px/1.45 system-ui, -apple-system, "Segoe UI", "DejaVu Sans", sans-serif;
       color: var(--ink); background: var(--bg); }
header { padding: 18px 28px 8px; }
header h1 { margin: 0 0 4px; font-size: 22px; }
header p { margin: 0; color: var(--muted); }
main { padding: 8px 20px 28px; }
.panels { display: grid; gap: 16px; }
.panels.single { grid-template-columns: repeat(auto-fill, minmax(520px, 1fr)); align-items: start; }
.panels.single #counts { grid-column: 1 / -1; }
.panel { background: var(--card); border: 1px solid var(--line); border-radius: 8px;
         padding: 12px 14px; min-width: 0; }
.panel h2 { margin: 0 0 8px; font-size: 16px; }
.cols { display: grid; gap: 14px; grid-template-columns: repeat(var(--n), minmax(360px, 1fr)); }
.cell { min-width: 0; }
.cell h3 { margin: 0 0 6px; font-size: 13px; color: var(--muted); font-weight: 600;
           overflow-wrap: anywhere; }
.cell svg { display: block; max-width: 100%; height: auto; }
.note { color: var(--muted); font-size: 12.5px; margin: 6px 0 0; }
.missing { color: #9b2c2c; }
.count-blocks { display: flex; flex-wrap: wrap; gap: 10px 40px; }
table.counts { border-collapse: collapse; min-width: 330px; }
table.counts th.head { font-weight: 600; color: var(--muted); }
table.counts th.share { font-weight: 400; color: var(--muted); font-size: 12px; text-align: right; }
table.counts td, table.counts th { padding: 3px 8px; border-bottom: 1px solid var(--line);
                                   text-align: right; font-variant-numeric: tabular-nums; }
table.counts th { text-align: left; font-weight: 500; }
details { margin-top: 6px; font-size: 12.5px; }
details table { border-collapse: collapse; }
details td, details th { padding: 1px 8px; text-align: right; font-variant-numeric: tabular-nums; }
details th { text-align: left; font-weight: 500; }
footer { color: var(--muted); font-size: 12px; padding: 0 28px 24px; }
"""


def _e(text: object) -> str:
    return html.escape(str(text), quote=True)


def _fmt_count(n: Optional[int], of: Optional[int] = None) -> str:
    if n is None:
        return "<td>—</td><td></td>"
    share = f"{100.0 * n / of:.1f} %" if of else ""
    return f"<td data-count>{n:,}</td><td>{share}</td>"


def _count_rows(rows: Sequence[tuple[str, str, Optional[int], Optional[int]]]) -> str:
    return "".join(f'<tr data-key="{key}"><th>{_e(label)}</th>{_fmt_count(n, of)}</tr>'
                   for key, label, n, of in rows)


def _counts_cell(t: TableStats, run: Optional[Mapping[str, int]]) -> str:
    blocks = []
    if run is not None:
        reads = run.get("reads")
        blocks.append(("annotation run", "% of reads in", [
            ("reads", "reads in", reads, None),
            ("passed", "passed the prefilter", run.get("passed"), reads),
            ("annotated", "annotated (V and J)", run.get("annotated"), reads),
            ("run_productive", "productive", run.get("productive"), reads),
        ]))
    prod = t.productive["productive"] if t.has_productive else None
    blocks.append(("table", "% of rows", [
        ("rows", "rows", t.rows, None),
        ("with_v", "with a V call", t.with_v, t.rows),
        ("with_j", "with a J call", t.with_j, t.rows),
        ("with_vj", "with V and J calls", t.with_vj, t.rows),
        ("productive", "productive", prod, t.rows),
    ]))
    out = '<div class="count-blocks">' + "".join(
        f'<table class="counts" data-block="{_e(name)}"><tr><th class="head">{_e(name)}</th>'
        f'<th></th><th class="share">{_e(share)}</th></tr>{_count_rows(rows)}</table>'
        for name, share, rows in blocks) + "</div>"
    if run is None:
        out += ('<p class="note">Counted from the table alone; reads in and reads that passed '
                'the prefilter are shown when the page comes from '
                '<code>obel annotate --report</code>.</p>')
    if not t.has_productive:
        out += '<p class="note missing">No <code>productive</code> column.</p>'
    return out


def _missing(column: str, what: str) -> str:
    return (f'<p class="note missing">No <code>{_e(column)}</code> column: '
            f'the {_e(what)} panel is left out for this table.</p>')


def _number_table(head: Sequence[str], rows: Sequence[Sequence[object]]) -> str:
    th = "".join(f"<th>{_e(h)}</th>" for h in head)
    body = "".join("<tr>" + "".join(
        f"<th>{_e(c)}</th>" if i == 0 else f"<td>{_e(c)}</td>" for i, c in enumerate(r)) + "</tr>"
        for r in rows)
    return f"<details><summary>numbers</summary><table><tr>{th}</tr>{body}</table></details>"


def _usage_numbers(counts: Counter[str], genes: Sequence[str]) -> str:
    total = sum(counts.values())
    listed = [(g, counts.get(g, 0)) for g in genes]
    rest = total - sum(n for _, n in listed)
    rows = [(g, f"{n:,}", f"{_pct(n, total):.2f}") for g, n in listed]
    if rest:
        rows.append((OTHER, f"{rest:,}", f"{_pct(rest, total):.2f}"))
    return _number_table(("gene", "rows", "%"), rows)


def render_page(tables: Sequence[TableStats], title: str,
                run_counts: Sequence[Optional[Mapping[str, int]]]) -> str:
    """The whole HTML page for tables already scanned."""
    from matplotlib import rc_context

    from . import __version__

    n = len(tables)
    names = [os.path.basename(t.path) or t.path for t in tables]
    v_top = _top_genes(tables, "v_genes")
    j_top = _top_genes(tables, "j_genes")
    v_max = max((max(_usage_values(t.v_genes, v_top)[0] + [0.0]) for t in tables), default=0.0)
    j_max = max((max(_usage_values(t.j_genes, j_top)[0] + [0.0]) for t in tables), default=0.0)
    lo, hi = _length_range(tables)
    floor = _identity_floor([t for t in tables if t.has_identity])

    panels: list[tuple[str, str, list[str], str]] = []  # key, heading, cells, note

    def cells(render: Any) -> list[str]:
        return [render(i, t) for i, t in enumerate(tables)]

    def figure(key: str, i: int, svg: str, extra: str = "") -> str:
        return f'<figure data-panel="{key}" data-table="{i}">{svg}</figure>{extra}'

    with rc_context(_RC):
        panels.append(("counts", "Counts", cells(
            lambda i, t: _counts_cell(t, run_counts[i])), ""))

        def usage(key: str, attr: str, genes: list[str], xmax: float, label: str) -> Any:
            def one(i: int, t: TableStats) -> str:
                counts = getattr(t, attr)
                if not counts:
                    return f'<p class="note">No row has a {label} call.</p>'
                svg = _usage_plot(counts, genes, xmax, label, f"{key}{i}")
                return figure(key, i, svg, _usage_numbers(counts, genes))
            return one

        first_call_note = ("Each row counts for the gene of the first allele in its call; "
                           "calls that list several alleles are not split.")
        panels.append(("v_usage", "V gene usage", cells(
            usage("v_usage", "v_genes", v_top, v_max, "V")), first_call_note))
        panels.append(("j_usage", "J gene usage", cells(
            usage("j_usage", "j_genes", j_top, j_max, "J")), first_call_note))

        def heatmap(i: int, t: TableStats) -> str:
            if not t.vj_pairs:
                return '<p class="note">No row has both a V and a J call.</p>'
            return figure("vj_pairs", i, _heatmap_plot(t, v_top, j_top, f"vj{i}"))
        panels.append(("vj_pairs", "V-J pairing", cells(heatmap),
                       f"Top {TOP_GENES} V genes and J genes as above; empty cells are pale grey."))

        def lengths(i: int, t: TableStats) -> str:
            if t.junction_source is None:
                return _missing("junction_aa", "junction length")
            total = sum(t.junction_aa_lengths.values())
            if not total:
                return '<p class="note">No row has a junction.</p>'
            extra = ""
            if t.junction_source == "junction":
                extra = ('<p class="note">No <code>junction_aa</code> column: lengths are '
                         'those of in-frame <code>junction</code> nucleotides / 3.</p>')
            numbers = _number_table(("length (aa)", "rows"), [
                (k, f"{v:,}") for k, v in sorted(t.junction_aa_lengths.items())])
            return figure("junction_length", i, _length_plot(t, lo, hi, f"jl{i}"),
                          f'<p class="note">{total:,} rows with a junction.</p>' + extra + numbers)
        panels.append(("junction_length", "Junction length", cells(lengths), ""))

        def identity(i: int, t: TableStats) -> str:
            if not t.has_identity:
                return _missing("v_identity", "V identity")
            total = t.identity_rows
            if not total:
                return '<p class="note">No row has a V identity.</p>'
            median = _bin_quantile(t.identity_bins, 0.5)
            notes = [f"{total:,} rows; median {median:.1f} %; "
                     f"{_pct(t.identity_bins[-1], total):.1f} % unmutated (100 %)."]
            if t.identity_percent_values and t.identity_fraction_values:
                notes.append(f"{t.identity_fraction_values:,} values read as fractions (0-1) and "
                             f"{t.identity_percent_values:,} as percentages.")
            elif t.identity_percent_values:
                notes.append("Values read as percentages (0-100).")
            if t.identity_out_of_range:
                notes.append(f"{t.identity_out_of_range:,} values outside 0-100 are not counted.")
            text = "".join(f'<p class="note">{_e(s)}</p>' for s in notes)
            return figure("v_identity", i, _identity_plot(t, floor, f"vi{i}"), text)
        panels.append(("v_identity", "V identity", cells(identity), ""))

        def productive(i: int, t: TableStats) -> str:
            if not t.has_productive:
                return _missing("productive", "productive fraction")
            total = sum(t.productive.values())
            if not total:
                return '<p class="note">The table has no rows.</p>'
            numbers = _number_table(("", "rows", "%"), [
                (c, f"{t.productive[c]:,}", f"{_pct(t.productive[c], total):.2f}")
                for c in PRODUCTIVE_CATEGORIES if c != "not stated" or t.productive[c]])
            return figure("productive", i, _productive_plot(t, f"pr{i}"), numbers)
        panels.append(("productive", "Productive, non-productive, no junction", cells(productive),
                       "No junction: the row has no junction (nor is marked productive). "
                       "Not stated: a junction but an empty productive field."))

    # Tall panels pair up, then short ones: the two-column flow of a single
    # table's page leaves no holes.
    order = ("counts", "v_usage", "vj_pairs", "j_usage", "productive", "junction_length",
             "v_identity")
    panels.sort(key=lambda p: order.index(p[0]))
    data = json.dumps({"tables": [t.as_dict() for t in tables],
                       "run_counts": [None if r is None else dict(r) for r in run_counts],
                       "version": __version__}, separators=(",", ":"))
    # No "<" at all inside the script element: neither "</script>" nor
    # "<!--" from a gene or file name can end or bend it.
    data = data.replace("<", "\\u003c")
    out = [
        "<!DOCTYPE html>",
        '<html lang="en"><head><meta charset="utf-8">',
        '<meta name="viewport" content="width=device-width, initial-scale=1">',
        f"<title>{_e(title)}</title>",
        f"<style>{_CSS}</style></head><body>",
        f"<header><h1>{_e(title)}</h1><p>{n} table{'s' if n > 1 else ''}: "
        f"{_e(', '.join(names))}</p></header>",
        f'<main><div class="panels{" single" if n == 1 else ""}" style="--n: {n}">',
    ]
    for key, heading, cell_list, note in panels:
        out.append(f'<section class="panel" id="{key}"><h2>{_e(heading)}</h2><div class="cols">')
        for name, body in zip(names, cell_list):
            head = f"<h3>{_e(name)}</h3>" if n > 1 else ""
            out.append(f'<div class="cell">{head}{body}</div>')
        out.append("</div>")
        if note:
            out.append(f'<p class="note">{_e(note)}</p>')
        out.append("</section>")
    out += [
        "</div></main>",
        f"<footer>obel {_e(__version__)} · every number on this page is also in the "
        "JSON block <code>#obel-report-data</code> of its source</footer>",
        f'<script type="application/json" id="obel-report-data">{data}</script>',
        "</body></html>",
        "",
    ]
    return "\n".join(out)


def _bin_quantile(bins: Sequence[int], q: float) -> float:
    total = sum(bins)
    seen = 0
    for i, n in enumerate(bins):
        seen += n
        if seen >= q * total:
            return i / 10.0
    return 100.0


# ------------------------------------------------------------------ clone tables

CLONE_COLUMNS: tuple[str, ...] = ("clone_id", "clone_count")
TOP_CLONES = 20


@dataclass
class CloneStats:
    """Clone sizes of one clone table and its largest clones."""

    path: str
    sizes: list[int] = field(default_factory=list)   # clone_count per row, in file order
    top: list[dict[str, str]] = field(default_factory=list)

    @property
    def reads(self) -> int:
        return sum(self.sizes)


def diversity(sizes: Sequence[int]) -> dict[str, float]:
    """Shannon entropy (natural log), Simpson index (sum of squared
    fractions, the chance that two reads share a clone) and clonality
    (1 - Shannon / ln clones; 0 for an even repertoire, 1 for one clone)."""
    total = sum(sizes)
    fractions = [n / total for n in sizes if n > 0] if total > 0 else []
    shannon = -sum(p * math.log(p) for p in fractions)
    simpson = sum(p * p for p in fractions)
    if len(fractions) > 1:
        clonality = 1.0 - shannon / math.log(len(fractions))
    else:
        clonality = 1.0 if fractions else 0.0
    return {"clones": float(len(fractions)), "shannon": shannon, "simpson": simpson,
            "clonality": clonality}


def _columns(handle: IO[bytes], name: str) -> list[str]:
    return _decode(handle.readline(), name, 1).lstrip("\ufeff").rstrip("\r\n").split("\t")


def is_clone_table(path: PathLike) -> bool:
    if os.fspath(path) == "-":
        return False          # standard input is read once, as a rearrangement table
    try:
        with _open_table(path) as handle:
            header = _columns(handle, display_name(path))
    except Exception:
        return False          # scan_table names what is wrong with the file
    return all(c in header for c in CLONE_COLUMNS)


def scan_clone_table(path: PathLike) -> CloneStats:
    """Clone sizes (the clone_count column) and the largest clones' rows."""
    name = display_name(path)
    stats = CloneStats(name)
    heap: list[tuple[int, int, list[str]]] = []
    with _open_table(path) as handle:
        header = _columns(handle, name)
        for c in CLONE_COLUMNS:
            if c not in header:
                raise InputError(f"{name}: no {c} column: not a clone table")
        at = header.index("clone_count")
        for number, raw in enumerate(handle, start=2):
            line = _decode(raw, name, number).rstrip("\r\n")
            if not line:
                continue
            cells = line.split("\t")
            try:
                size = int(cells[at])
            except (IndexError, ValueError):
                raise InputError(f"{name}: line {number}: clone_count is not a whole number") from None
            stats.sizes.append(size)
            # A bounded heap: the largest clones whatever the table's order.
            entry = (size, -number, cells)
            if len(heap) < TOP_CLONES:
                heapq.heappush(heap, entry)
            elif entry > heap[0]:
                heapq.heapreplace(heap, entry)
    stats.top = [dict(zip(header, cells)) for _, _, cells in sorted(heap, reverse=True)]
    return stats


def _rank_abundance_plot(stats: CloneStats, prefix: str) -> str:
    fig = _figure(5.0, 3.2)
    ax = fig.subplots()
    sizes = sorted((n for n in stats.sizes if n > 0), reverse=True)
    if sizes:
        ax.loglog(range(1, len(sizes) + 1), sizes, color=_BAR, marker=".", linestyle="-")
    ax.set_xlabel("clone rank")
    ax.set_ylabel("reads")
    return _svg(fig, prefix)


def render_clone_page(tables: Sequence[CloneStats], title: str) -> str:
    """A page of clone-size distributions, top clones and diversity."""
    from matplotlib import rc_context

    parts = [f"<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>{_e(title)}</title>",
             f"<style>{_CSS}</style></head><body><h1>{_e(title)}</h1>"]
    with rc_context(_RC):
        for i, t in enumerate(tables):
            d = diversity(t.sizes)
            parts.append(f"<h2>{_e(t.path)}</h2>")
            parts.append(_number_table(
                ["clones", "reads", "Shannon", "Simpson", "clonality"],
                [[f"{len(t.sizes):,}", f"{t.reads:,}", f"{d['shannon']:.3f}",
                  f"{d['simpson']:.4f}", f"{d['clonality']:.3f}"]]))
            parts.append(f'<figure data-panel="rank" data-table="{i}">'
                         f"{_rank_abundance_plot(t, f'rank{i}')}</figure>")
            head = ["clone_id", "clone_count", "clone_fraction", "v_call", "j_call", "c_call",
                    "junction_aa"]
            parts.append(_number_table(head, [[r.get(c, "") for c in head] for r in t.top]))
    parts.append("</body></html>\n")
    return "\n".join(parts)


def write_report(
    tables: Sequence[PathLike],
    output: PathLike,
    title: Optional[str] = None,
    run_counts: Optional[Sequence[Optional[Mapping[str, int]]]] = None,
) -> list[TableStats]:
    """Scan AIRR rearrangement tables and write the QC page to `output`.

    `run_counts`, one entry per table (or None), holds an annotation run's
    counts (`AnnotateSummary.counts()`: reads, passed, annotated, productive)
    for the page's header. Several tables are shown side by side as columns.
    The page appears under `output` only when every table was read.
    Returns the counters of each table, in order.
    """
    if isinstance(tables, (str, os.PathLike)):
        tables = [tables]
    if not tables:
        raise InputError("no tables given")
    check_paths([("table", t) for t in tables], [("output", output)])
    if run_counts is None:
        run_counts = [None] * len(tables)
    if len(run_counts) != len(tables):
        raise ValueError(f"run_counts has {len(run_counts)} entries for {len(tables)} tables")
    kinds = [is_clone_table(t) for t in tables]
    if any(kinds):
        if not all(kinds):
            raise InputError("give rearrangement tables or clone tables, not both")
        clone_stats = [scan_clone_table(t) for t in tables]
        page = render_clone_page(clone_stats, title or "obel report: " + ", ".join(
            os.path.basename(t.path) or t.path for t in clone_stats))
        with atomic_output(output, "w") as fh:
            fh.write(page)
        return []
    stats = [scan_table(t) for t in tables]
    if title is None:
        title = "obel report: " + ", ".join(os.path.basename(t.path) or t.path for t in stats)
    page = render_page(stats, title, list(run_counts))
    with atomic_output(output, "w") as fh:
        fh.write(page)
    return stats
