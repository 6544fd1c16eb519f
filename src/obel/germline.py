"""Germline sets: V, D, J and C alleles loaded from FASTA, and their indexes.

Two kinds of file are read, told apart per record by the header:

- IMGT reference FASTA: ``>X60503|IGHV1-18*02|Homo_sapiens|F|V-REGION|...``,
  the allele name in the second field, sequences lower case with ``.`` gaps
  at the IMGT positions;
- plain FASTA (OGRDB, custom sets): ``>NAME [anything]``, any case.

A `Germline` holds names and sequences only, so it pickles small; the
prefilter and mapper indexes are built on first use and cached per process,
keyed by the content, so a set unpickled many times in one worker process
is indexed once.
"""

from __future__ import annotations

import dataclasses
import hashlib
import os
import re
import threading
from dataclasses import dataclass, field
from pathlib import Path
from typing import TYPE_CHECKING, Iterable, Optional, Sequence, Union

import dnaio

from .errors import GermlineError

if TYPE_CHECKING:
    from ._vorn import SegmentMapper

PathLike = Union[str, "os.PathLike[str]"]

SEGMENT_TYPES = ("V", "D", "J", "C")

# IUPAC letters are kept (the core treats them as k-mer breaks, exactly as it
# treats N); '.' and '-' are alignment gaps and are dropped.
_NUCLEOTIDES = frozenset("ACGTUNRYKMSWBDHV")
_GAPS = frozenset(".-")
# The same letters as one scan each (a set of every sequence's letters
# costs more than the rest of loading a germline set): the sets name the
# first bad letter when a scan fails.
_ALL_NUCLEOTIDES = re.compile("[" + "".join(sorted(_NUCLEOTIDES)) + "]*")
_ALL_NUCLEOTIDES_OR_GAPS = re.compile("[" + re.escape("".join(sorted(_NUCLEOTIDES | _GAPS))) + "]*")

# IMGT numbers the conserved cysteine of every V as codon 104: gapped
# positions 310-312 (1-based).
IMGT_CYS_START = 309

# The conserved J-motif: Trp (IGH) or Phe (IGK, IGL, TR) followed by
# Gly-X-Gly; the junction ends with the Trp/Phe codon.
_J_MOTIF = re.compile(r"(?=(TGG|TT[CT])GG[ACGT][ACGT]{3}GG[ACGT])")

_LOCI = ("IGH", "IGK", "IGL", "TRA", "TRB", "TRG", "TRD")

# The mapper packs an allele's number and a position in it into 16 bits each.
MAX_ALLELES = 65535
MAX_ALLELE_LENGTH = 65535

# A name is written into table fields (v_call, ...): nothing that splits a
# row or opens a quoted field.
_NAME_BREAKERS = frozenset('\t\n\r"')


@dataclass(frozen=True, slots=True)
class Allele:
    """One germline allele: its name and upper-case ungapped sequence.

    `anchor` is the 0-based position in `sequence` of the conserved codon
    that bounds the junction: the first base of the V cysteine codon, or
    the first base of the J tryptophan/phenylalanine codon; -1 when it
    could not be found (pseudogenes, partial alleles, D and C).
    `frame` is the reading frame (0, 1, 2) of `sequence` at its start.
    `gapped` is the IMGT-gapped form (upper case, `.` gaps) of a V allele
    read from a gapped FASTA, empty otherwise: the table numbers the V and
    its regions by it.
    """

    name: str
    sequence: str
    anchor: int = -1
    frame: int = 0
    gapped: str = ""

    def __post_init__(self) -> None:
        # The file loader's rules, for alleles built directly: case and U
        # are normalised, anything else that is not a nucleotide is refused.
        if not isinstance(self.name, str):
            raise TypeError(f"Allele name must be a str, not {type(self.name).__name__}")
        if not isinstance(self.sequence, str):
            raise TypeError(f"Allele {self.name!r}: sequence must be a str, "
                            f"not {type(self.sequence).__name__}")
        problem = _name_problem(self.name) or _sequence_problem(self.sequence)
        if problem:
            raise GermlineError(f"Allele {self.name!r}: {problem}")
        sequence = self.sequence.upper().replace("U", "T")
        if sequence != self.sequence:
            object.__setattr__(self, "sequence", sequence)
        if not isinstance(self.gapped, str):
            raise TypeError(f"Allele {self.name!r}: gapped must be a str, "
                            f"not {type(self.gapped).__name__}")
        gapped = self.gapped.upper().replace("U", "T").replace("-", ".")
        if gapped and gapped.replace(".", "") != sequence:
            raise GermlineError(f"Allele {self.name!r}: the gapped form is not the sequence "
                                f"with gaps")
        if gapped != self.gapped:
            object.__setattr__(self, "gapped", gapped)
        for attr, low, high in (("anchor", -1, len(sequence) - 3), ("frame", 0, 2)):
            value = getattr(self, attr)
            if not isinstance(value, int) or isinstance(value, bool):
                raise TypeError(f"Allele {self.name!r}: {attr} must be an int, "
                                f"not {type(value).__name__}")
            if not low <= value <= high:
                raise GermlineError(f"Allele {self.name!r}: {attr} {value} is outside "
                                    f"{low}..{high}")

    @property
    def locus(self) -> str:
        head = self.name[:3].upper()
        return head if head in _LOCI else ""


def _name_problem(name: str) -> str:
    if not name.strip():
        return "empty name"
    bad = _NAME_BREAKERS.intersection(name)
    if bad:
        return f"{min(bad)!r} in the name, which a table field cannot carry"
    return ""


def _sequence_problem(sequence: str) -> str:
    """What makes an ungapped sequence unusable as an allele ('' if nothing)."""
    if not sequence:
        return "empty sequence"
    bad = set() if _ALL_NUCLEOTIDES.fullmatch(sequence.upper()) else set(sequence.upper()) - _NUCLEOTIDES
    if bad:
        ch = min(bad)
        where = sequence.upper().index(ch) + 1
        hint = " (give the ungapped sequence)" if ch in _GAPS else ""
        return f"{ch!r} at position {where} is not a nucleotide letter{hint}"
    if len(sequence) > MAX_ALLELE_LENGTH:
        return (f"{len(sequence):,} nt, more than the {MAX_ALLELE_LENGTH:,} an allele can have "
                f"(a genomic locus rather than a germline allele?)")
    return ""


def _header_name(header: str) -> str:
    if "|" in header:
        fields = header.split("|")
        return fields[1].strip() if len(fields) > 1 else ""
    parts = header.split(maxsplit=1)
    return parts[0] if parts else ""


def _v_anchor(sequence: str, gapped: str | None) -> tuple[int, int]:
    """(cysteine position, frame) of a V allele."""
    if gapped is not None and len(gapped) >= IMGT_CYS_START + 3:
        codon = gapped[IMGT_CYS_START:IMGT_CYS_START + 3]
        if not (_GAPS & set(codon)):
            before = gapped[:IMGT_CYS_START]
            pos = IMGT_CYS_START - sum(before.count(gap) for gap in _GAPS)
            # IMGT gaps come in whole codons, so the ungapped frame follows
            # the cysteine's.
            return pos, pos % 3
    # Ungapped: the cysteine is the last TGT/TGC in the V's coding frame
    # within its last 36 bases (the V ends a few codons after it).
    from . import _markup

    frame = _markup.detect_coding_frame(sequence)
    lo = max(frame, len(sequence) - 36)
    lo += (frame - lo) % 3
    best = -1
    for pos in range(lo, len(sequence) - 2, 3):
        if sequence[pos:pos + 3] in ("TGT", "TGC"):
            best = pos
    if best >= 0:
        return best, best % 3
    return -1, frame


def _j_anchor(sequence: str) -> tuple[int, int]:
    """(Trp/Phe position, frame) of a J allele."""
    m = _J_MOTIF.search(sequence)
    if m is None:
        from . import _markup

        return -1, _markup.detect_coding_frame(sequence)
    return m.start(), m.start() % 3


def read_alleles(path: PathLike, segment: str = "") -> list[Allele]:
    """Every record of one germline FASTA file (plain or gzip), validated.

    Raises GermlineError naming the file and the record (its number and
    name) for an empty record, a byte that is not a nucleotide letter or a
    name given twice in the file; a file that is not FASTA names the line.
    """
    path = os.fspath(path)
    alleles: list[Allele] = []
    seen: dict[str, int] = {}
    number = 0
    try:
        with dnaio.open(path, fileformat="fasta") as reader:
            for number, record in enumerate(reader, start=1):
                name = _header_name(record.name)
                where = f"{path}: record {number} ({name or record.name!r})"
                if not name:
                    raise GermlineError(f"{where}: no allele name in the header")
                if _name_problem(name):
                    raise GermlineError(f"{where}: {_name_problem(name)}")
                if name in seen:
                    raise GermlineError(
                        f"{where}: duplicate allele name {name!r} (also record {seen[name]})")
                seen[name] = number
                raw = record.sequence.upper()
                bad = set() if _ALL_NUCLEOTIDES_OR_GAPS.fullmatch(raw) else set(raw) - _NUCLEOTIDES - _GAPS
                if bad:
                    ch = min(bad)
                    raise GermlineError(
                        f"{where}: {ch!r} at position {raw.index(ch) + 1} is not a nucleotide letter")
                gapped = raw.replace("U", "T")
                sequence = gapped.replace(".", "").replace("-", "")
                problem = _sequence_problem(sequence)
                if problem:
                    raise GermlineError(f"{where}: {problem}")
                imgt = ""
                if segment == "V":
                    anchor, frame = _v_anchor(sequence, gapped if "." in gapped else None)
                    imgt = gapped.replace("-", ".") if "." in gapped else ""
                elif segment == "J":
                    anchor, frame = _j_anchor(sequence)
                else:
                    anchor, frame = -1, 0
                alleles.append(Allele(name, sequence, anchor, frame, imgt))
    except GermlineError:
        raise
    except dnaio.exceptions.FileFormatError as exc:
        raise GermlineError(f"{path}: record {number + 1}: {exc}") from None
    except UnicodeDecodeError:
        raise GermlineError(f"{path}: record {number + 1}: not a text FASTA file") from None
    except OSError as exc:
        raise GermlineError(f"{path}: {exc.strerror or exc}") from None
    if not alleles:
        raise GermlineError(f"{path}: no FASTA records")
    if any(a.gapped for a in alleles):
        # A gapped file numbers all its alleles by IMGT, also those that
        # happen to need no gap.
        alleles = [a if a.gapped else dataclasses.replace(a, gapped=a.sequence) for a in alleles]
    return alleles


@dataclass(frozen=True)
class IndexParams:
    """How the per-process indexes are built and queried."""

    k: int = 16                 # prefilter and V/J mapper
    min_hits: int = 1           # prefilter k-mers a read needs
    # Second look, for reads the first pass leaves weak, short or without a
    # V or J: heavily mutated receptor reads keep few exact 16-mers but
    # still several 12-mers (a 25 %-mutated base run keeps one in thirty).
    rescue_k: int = 12
    # Reads the first prefilter dropped are kept when one allele diagonal
    # holds this many spaced-seed matches (`seed_mask`: weight 11 over 18
    # bases); a read mutated at one base in four or five still shows two,
    # a random read almost never does on one diagonal.
    rescue_min_hits: int = 2
    seed_mask: str = "111010010100110111"


class Indexes:
    """The compiled indexes of one germline set (per process, read-only)."""

    def __init__(self, germline: Germline, params: IndexParams) -> None:
        from ._placement import PlaceIndex, SeedIndex
        from ._prefilter import Prefilter
        from ._vorn import SegmentMapper

        v = [a.sequence for a in germline.v]
        j = [a.sequence for a in germline.j]
        c = [a.sequence for a in germline.c]
        self.params = params
        # The spaced-seed index is built without the interpreter lock, the
        # others hold it: the first is built on a thread of its own beside
        # them, and a run starts that much sooner.
        built: list[SeedIndex] = []
        failed: list[BaseException] = []
        started = threading.Event()

        def build_seeds() -> None:
            started.set()
            try:
                built.append(SeedIndex(v + j, params.seed_mask))
            except BaseException as exc:  # raised again on the calling thread
                failed.append(exc)

        seeder = threading.Thread(target=build_seeds, name="obel-seed-index", daemon=True)
        seeder.start()
        try:
            started.wait()
            self.prefilter = Prefilter(v + j, k=params.k)
            self.mapper = SegmentMapper(v + j + c, [0] * len(v) + [1] * len(j) + [2] * len(c), k=params.k)
            # D placement and the J rescue place the same alleles on every read.
            self.d_place = PlaceIndex([a.sequence for a in germline.d])
            self.j_place = PlaceIndex(j)
        finally:
            seeder.join()
        if failed:
            raise failed[0]
        self.seeds = built[0]
        self._rescue_targets = v + j
        self._rescue: Optional[SegmentMapper] = None
        self._rescue_lock = threading.Lock()

    @property
    def rescue_mapper(self) -> SegmentMapper:
        """The second-pass mapper, built when a run first has a read for it.

        A run whose reads all settle in the first pass never needs it, and
        with several threads its build (which holds the interpreter lock)
        overlaps the others' mapping instead of keeping them all waiting
        at the start. One group per allele: it reports every allele's best
        diagonal, not only the tied best, so the second look can rank
        alleles by their whole overlap with the read.
        """
        mapper = self._rescue
        if mapper is None:
            from ._vorn import SegmentMapper

            with self._rescue_lock:
                mapper = self._rescue
                if mapper is None:
                    targets = self._rescue_targets
                    mapper = self._rescue = SegmentMapper(targets, list(range(len(targets))),
                                                          k=self.params.rescue_k)
        return mapper


_INDEX_CACHE: dict[tuple[str, IndexParams], Indexes] = {}
_INDEX_LOCK = threading.Lock()


@dataclass(frozen=True, eq=False)
class Germline:
    """A germline set: V, J and optionally D and C alleles.

    Build it from files with `Germline.from_files`, or directly from
    `Allele` lists; V and J alleles built without an anchor (-1) get the one
    the file loader would find. Allele names must be unique across the
    whole set, since calls name alleles. A set is immutable: its indexes
    are cached by its content.
    """

    v: tuple[Allele, ...]
    j: tuple[Allele, ...]
    d: tuple[Allele, ...] = ()
    c: tuple[Allele, ...] = ()
    _digest: str = field(default="", init=False, repr=False)

    def __post_init__(self) -> None:
        groups = {}
        for kind, alleles in zip(SEGMENT_TYPES, (self.v, self.d, self.j, self.c)):
            if isinstance(alleles, (str, bytes, Allele)):
                raise TypeError(f"{kind} alleles must be a sequence of obel.Allele, "
                                f"not one {type(alleles).__name__}")
            alleles = tuple(alleles)
            for a in alleles:
                if not isinstance(a, Allele):
                    raise TypeError(f"{kind} alleles must be obel.Allele, not {type(a).__name__}")
            if kind in ("V", "J"):
                alleles = tuple(_anchored(a, kind) for a in alleles)
            groups[kind] = alleles
            object.__setattr__(self, kind.lower(), alleles)
        if not self.v:
            raise GermlineError("germline set: no V alleles")
        if not self.j:
            raise GermlineError("germline set: no J alleles")
        mapped = len(self.v) + len(self.j) + len(self.c)
        if mapped > MAX_ALLELES:
            raise GermlineError(f"germline set: {mapped:,} V, J and C alleles, more than the "
                                f"{MAX_ALLELES:,} one set can hold")
        seen: set[str] = set()
        h = hashlib.sha256()
        for kind, alleles in groups.items():
            for a in alleles:
                if a.name in seen:
                    raise GermlineError(f"germline set: allele {a.name!r} given twice")
                seen.add(a.name)
                h.update(f"{kind}\t{a.name}\t{a.sequence}\t{a.anchor}\t{a.frame}\t{a.gapped}\n".encode())
        object.__setattr__(self, "_digest", h.hexdigest())

    @classmethod
    def from_files(
        cls,
        v: PathLike | Sequence[PathLike],
        j: PathLike | Sequence[PathLike],
        d: PathLike | Sequence[PathLike] | None = None,
        c: PathLike | Sequence[PathLike] | None = None,
    ) -> Germline:
        """Load a set from FASTA files (one or several per segment type)."""
        loaded: dict[str, list[Allele]] = {}
        origin: dict[str, str] = {}
        for kind, paths in (("V", v), ("D", d), ("J", j), ("C", c)):
            loaded[kind] = []
            for p in _as_paths(paths):
                alleles = read_alleles(p, kind)
                for a in alleles:
                    other = origin.get(a.name)
                    if other is not None:
                        raise GermlineError(f"{os.fspath(p)}: allele {a.name!r} given twice (also in {other})")
                    origin[a.name] = os.fspath(p)
                loaded[kind].extend(alleles)
        return cls(tuple(loaded["V"]), tuple(loaded["J"]), tuple(loaded["D"]), tuple(loaded["C"]))

    @property
    def digest(self) -> str:
        """A content hash: equal sets have equal digests."""
        return self._digest

    def check_seedable(self, k: int) -> None:
        """Refuse a set that no read could be seeded against: V or J alleles
        all shorter than the k-mer length."""
        for kind, alleles in (("V", self.v), ("J", self.j)):
            if all(len(a.sequence) < k for a in alleles):
                raise GermlineError(f"germline set: every {kind} allele is shorter than k = {k}, "
                                    f"so no read can be seeded against them")

    def indexes(self, params: IndexParams | None = None) -> Indexes:
        """The compiled indexes, built once per process and set of parameters."""
        key = (self._digest, params or IndexParams())
        found = _INDEX_CACHE.get(key)
        if found is None:
            with _INDEX_LOCK:
                found = _INDEX_CACHE.get(key)
                if found is None:
                    found = Indexes(self, key[1])
                    _INDEX_CACHE[key] = found
        return found

    def __getstate__(self) -> dict[str, object]:
        def pack(alleles: tuple[Allele, ...]) -> list[tuple[str, str, int, int, str]]:
            return [(a.name, a.sequence, a.anchor, a.frame, a.gapped) for a in alleles]

        return {"v": pack(self.v), "j": pack(self.j), "d": pack(self.d), "c": pack(self.c),
                "digest": self._digest}

    def __setstate__(self, state: dict[str, object]) -> None:
        for kind in ("v", "j", "d", "c"):
            rows = state[kind]
            assert isinstance(rows, list)
            object.__setattr__(self, kind, tuple(Allele(*row) for row in rows))
        digest = state["digest"]
        assert isinstance(digest, str)
        object.__setattr__(self, "_digest", digest)

    def __len__(self) -> int:
        return len(self.v) + len(self.d) + len(self.j) + len(self.c)

    def __repr__(self) -> str:
        return (f"Germline({len(self.v)} V, {len(self.d)} D, {len(self.j)} J, "
                f"{len(self.c)} C)")


def _anchored(allele: Allele, kind: str) -> Allele:
    """The allele with the anchor the loader would find, when it has none."""
    if allele.anchor >= 0:
        return allele
    if kind == "V":
        anchor, frame = _v_anchor(allele.sequence, allele.gapped if "." in allele.gapped else None)
    else:
        anchor, frame = _j_anchor(allele.sequence)
    if (anchor, frame) == (allele.anchor, allele.frame):
        return allele
    return dataclasses.replace(allele, anchor=anchor, frame=frame)


def _as_paths(paths: PathLike | Sequence[PathLike] | None) -> list[PathLike]:
    if paths is None:
        return []
    if isinstance(paths, (str, os.PathLike)):
        return [paths]
    return list(paths)


def read_targets(paths: Iterable[PathLike]) -> list[Allele]:
    """Every record of several FASTA files, for k-mer target sets.

    Names must be unique within a file (as for germline sets); the same
    name in two files is allowed, since targets are never called by name.
    """
    out: list[Allele] = []
    for p in paths:
        out.extend(read_alleles(p))
    return out
