import os
import subprocess
import sys
import textwrap

import pytest

from obel import _markup as mk

I32_MAX = 2**31 - 1
I32_MIN = -(2**31)


def merge(reads, contig):
    """reads: (qaln, taln, qstart, tstart, offset) tuples."""
    q, t, qs, ts, off = (list(x) for x in zip(*reads))
    return mk.merge_alignment(q, t, qs, ts, off, contig)


@pytest.mark.parametrize(
    "reads, contig, expected",
    [
        # Read 1 keeps scaffold 5 and 6; read 2 adds a deletion at 7 and an
        # insertion before 10; every query residue comes from the contig.
        (
            [("ACGTAC", "ACGTAC", 1, 1, 2), ("AC-GTTAA", "ACAGT-AA", 1, 5, 5)],
            "GGACGTACGTAA",
            ("ACGTAC-CGTAA", "ACGTACAGT-AA", 3, 12, 1, 11),
        ),
        ([("AGGC", "A--C", 1, 1, 0)], "ATTC", ("ATTC", "A--C", 1, 4, 1, 2)),
        # An insertion before a deletion column is lost.
        ([("AGG-C", "A--TC", 1, 1, 0)], "ATTC", ("A-C", "ATC", 1, 4, 1, 3)),
        # The first inserted residue maps to contig position 0 and is dropped.
        ([("GGAC", "--AC", 1, 1, -1)], "ATTC", ("ATT", "-AC", 2, 3, 1, 2)),
        # Scaffold 2 and 3 keep the first read's scaffold bytes.
        ([("ACG", "ACG", 1, 1, 0), ("CGT", "CTT", 1, 2, 1)], "ACGT", ("ACGT", "ACGT", 1, 4, 1, 4)),
        # A later read passes over owned columns without any offset check.
        ([("ACG", "ACG", 1, 1, 0), ("CG", "CG", 1, 2, 100)], "ACG", ("ACG", "ACG", 1, 3, 1, 3)),
        # No scaffold residue: an empty span, nothing assembled.
        ([("ACG", "---", 1, 7, 0)], "ACGT", ("", "", -1, -1, 7, 6)),
        # Such a read still widens the span, here covered by another read.
        ([("ACG", "---", 1, 2, 0), ("CGT", "CGT", 1, 2, 1)], "ACGT", ("CGT", "CGT", 2, 4, 2, 4)),
        # An insertion before a column an earlier read owns is lost, and a
        # gap over a gap keeps a pending insertion.
        (
            [("ACG", "ACG", 1, 1, 0), ("TTC-G", "-TC-G", 1, 1, 0)],
            "ACGT",
            ("ACG", "ACG", 1, 3, 1, 3),
        ),
        ([("AT-G", "A--G", 1, 1, 0)], "ATG", ("ATG", "A-G", 1, 3, 1, 2)),
        # The scaffold row counts in full even where the query row stops early.
        ([("AC", "ACGT", 1, 1, 0), ("GT", "GT", 1, 3, 2)], "ACGT", ("ACGT", "ACGT", 1, 4, 1, 4)),
    ],
)
def test_merge_alignment(reads, contig, expected):
    assert merge(reads, contig) == expected


def test_nul_byte_in_contig_is_an_owned_residue():
    # Read 1 owns scaffold 2 with a NUL contig residue; read 2 must neither
    # see a gap there nor take the column over with its own scaffold byte.
    got = merge([("ACG", "ACG", 1, 1, 0), ("CGT", "TGT", 1, 2, 1)], "A\x00CT")
    assert got == ("A\x00CT", "ACGT", 1, 4, 1, 4)


def test_positions_beyond_32_bits():
    # qstart + 1 and tstart + 2 pass 2^31 - 1.
    got = merge([("ACG", "ACG", I32_MAX, I32_MAX - 1, I32_MIN + 2)], "ACG")
    assert got == ("ACG", "ACG", 1, 3, I32_MAX - 1, I32_MAX + 1)


@pytest.mark.parametrize(
    "reads, contig, message",
    [
        ([("ACG", "ACG", 1, 1, 0), ("ACG", "ACG", 1, 5, 0)], "ACGT", "uncovered scaffold column (coverage gap)"),
        ([("ACG", "ACG", 1, 1, 11)], "GGACGTACGTAA", "read offset outside contig"),
        # The walk comes before assembly: the offset error wins over a gap.
        ([("ACG", "ACG", 1, 1, 0), ("ACG", "ACG", 1, 9, 5)], "ACGT", "read offset outside contig"),
        # A scaffold row longer than the query row leaves its tail uncovered.
        ([("AC", "ACGT", 1, 1, 0)], "ACGT", "uncovered scaffold column (coverage gap)"),
    ],
)
def test_merge_alignment_errors(reads, contig, message):
    with pytest.raises(ValueError, match=f"^merge_alignment: {message}$".replace("(", r"\(").replace(")", r"\)")):
        merge(reads, contig)


@pytest.mark.parametrize(
    "args, name",
    [
        (([], ["A"], [1], [1], [1], "A"), None),  # no reads wins over any other check
        ((["A", "A"], ["A"], [1, 1], [1, 1], [0, 0], "A"), "talns"),
        ((["A", "A"], ["A", "A"], [1], [1], [0], "A"), "qstarts"),
        ((["A", "A"], ["A", "A"], [1, 1], [1], [0], "A"), "tstarts"),
        ((["A", "A"], ["A", "A"], [1, 1], [1, 1], [0], "A"), "offsets"),
    ],
)
def test_merge_alignment_list_lengths(args, name):
    message = "merge_alignment: no reads" if name is None else f"merge_alignment: {name} has fewer entries than qalns"
    with pytest.raises(ValueError, match=f"^{message}$"):
        mk.merge_alignment(*args)


def test_surplus_list_entries_are_ignored():
    got = mk.merge_alignment(
        qalns=("ACG",), talns=["ACG", "T"], qstarts=[1, 9], tstarts=range(1, 5), offsets=[0, 99], contig=b"ACG"
    )
    assert got == ("ACG", "ACG", 1, 3, 1, 3)


@pytest.mark.skipif(bool(os.environ.get("OBEL_SANITIZED")), reason="sanitizers abort on failed allocations")
def test_unallocatable_span_is_memory_error():
    # Two reads 2^32 scaffold columns apart, under a 1 GiB address-space cap;
    # the module must still work afterwards.
    code = textwrap.dedent(
        """
        import resource
        from obel import _markup as mk
        resource.setrlimit(resource.RLIMIT_AS, (1 << 30, resource.getrlimit(resource.RLIMIT_AS)[1]))
        try:
            mk.merge_alignment(["A", "A"], ["A", "A"], [1, 1], [-2**31, 2**31 - 1], [0, 0], "A")
        except MemoryError:
            print("MemoryError")
        print(mk.merge_alignment(["AC"], ["AC"], [1], [1], [0], "AC"))
        """
    )
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    assert run.stdout.split("\n")[:2] == ["MemoryError", "('AC', 'AC', 1, 2, 1, 2)"]
