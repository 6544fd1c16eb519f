"""What the annotation of one read decides, before it becomes a table row.

`annotate` finds the alignments (mapper hits, tie-breaking, gapped
alignment, D placement, the junction's anchors); `airr_fields` turns a
`ReadAlignment` into the AIRR row (alignment strings, regions,
translations, flags). Keeping the two apart lets each change without the
other: the row's conventions live in one place, the search in another.
"""

from __future__ import annotations

from dataclasses import dataclass, field


@dataclass
class SegmentAlignment:
    """A read-to-germline alignment: rows and 1-based starts on both.

    `qaln` and `taln` are the aligned rows ('-' for gaps) of the oriented
    read and the allele's ungapped sequence; `q1..q2` and `t1..t2` the
    inclusive 1-based positions they cover.
    """

    allele: int          # index into its segment list
    score: int
    qaln: str
    taln: str
    q1: int              # first read position (1-based, oriented read)
    t1: int              # first germline position
    q2: int
    t2: int
    identity: float = 0.0
    gapped: bool = False


@dataclass
class ReadAlignment:
    """One read's calls and alignments, on the oriented read (V before J).

    Each segment list holds the tied best alignments, the one used for the
    row first; the others only add their names to the call. Junction
    positions are 1-based on `oriented`: the first base of the V's
    cysteine codon and the last base of the J's Trp/Phe codon, or -1 when
    the junction is not known.
    """

    name: str
    sequence: str                 # the read as given (its strand, its case)
    oriented: str                 # upper case, reverse-complemented when rev_comp
    rev_comp: bool
    v: list[SegmentAlignment] = field(default_factory=list)
    d: list[SegmentAlignment] = field(default_factory=list)
    j: list[SegmentAlignment] = field(default_factory=list)
    c: list[SegmentAlignment] = field(default_factory=list)
    junction_start: int = -1
    junction_end: int = -1
