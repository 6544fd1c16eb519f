"""AIRR TSV rows from Python records: field rendering, the exact-dict and
general lookup paths, errors that must propagate, and object lifetimes."""

import collections
import math
import os
import subprocess
import sys

import pytest

from obel import _markup
from obel._markup import format_rows


class Boom(Exception):
    pass


class RaisingStr:
    def __str__(self):
        raise Boom("str() failed")


class BadHash:
    def __hash__(self):
        raise Boom("hash failed")


class BadEq:
    def __hash__(self):
        return hash("a")

    def __eq__(self, other):
        raise Boom("eq failed")


class RaisingRecord:
    def __getitem__(self, key):
        raise Boom("lookup failed")


class Counter0(dict):
    def __missing__(self, key):
        return 0


class Text(str):
    def __str__(self):
        return "sub:" + str.__str__(self)


@pytest.mark.parametrize(
    "records, columns, rows",
    [
        ([], ["a"], ""),
        ([], [], ""),
        ([], "abc", ""),
        ([{"a": 1}], [], "\n"),
        ([{}, None, 3], (), "\n\n\n"),
        ([{"a": "x", "b": None}], ["a", "b", "c"], "x\t\t\n"),
        ([("x", 1)], [0, 1, 2], "x\t1\t\n"),               # index 2 out of range: empty
        ([["x", 1]], [-1, 0], "1\tx\n"),
        ([None], ["a", "b", "c"], "\t\t\n"),
        ([42], ["a"], "\n"),
        ([{"a": "x\ty"}, {"a": "z"}], ["a", "a"], "x\ty\tx\ty\nz\tz\n"),   # no escaping
        ([{"a": "l1\nl2"}], ["a"], "l1\nl2\n"),
        ([{"a": "é\u2603\U0001f600"}], ["a"], "é\u2603\U0001f600\n"),
        ([{"a": ""}], ["a", "a"], "\t\n"),
        ([{1: "one", (1, 2): "pair"}], [1, (1, 2), 1.0], "one\tpair\tone\n"),
        ([{"a": 1}], [["unhashable"], "a"], "\t1\n"),    # TypeError from hashing: empty
        ([{"a": 1}], [BadHash(), "a"], "\t1\n"),
        ([{"a": 1}], [BadEq(), "a"], "\t1\n"),
        ([RaisingRecord()], ["a", "b"], "\t\n"),
        ([Counter0(a=5)], ["a", "b"], "5\t0\n"),          # dict subclass: general lookup
        ([collections.OrderedDict(a="x")], ["a", "b"], "x\t\n"),
        (["abc"], [2, 0, 5], "c\ta\t\n"),
        ([{"a": Text("t")}], ["a"], "sub:t\n"),           # str subclass goes through str()
    ],
)
def test_rows(records, columns, rows):
    assert format_rows(records, columns) == rows


def test_value_rendering():
    rec = {"t": True, "f": 1.5, "s": 1e-05, "b": False, "big": 10**20, "nan": math.nan, "inf": -math.inf,
           "l": [1, "a"], "neg": -3, "z": 0}
    assert format_rows([rec], list(rec)) == "True\t1.5\t1e-05\tFalse\t" + "1" + "0" * 20 + "\tnan\t-inf\t[1, 'a']\t-3\t0\n"


def test_tab_in_value_adds_a_field_when_read_back():
    text = format_rows([{"a": "1", "b": "2"}, {"a": "x\ty", "b": "2"}], ["a", "b"])
    assert [len(line.split("\t")) for line in text.splitlines()] == [2, 3]


def test_many_rows_outgrow_the_reservation():
    recs = [{"seq": "ACGT" * 50, "n": i} for i in range(2000)]
    text = format_rows(recs, ["seq", "n"])
    assert text == "".join(f"{'ACGT' * 50}\t{i}\n" for i in range(2000))


class ClaimsHuge:
    """A sequence whose claimed length is far beyond what it holds."""

    def __init__(self, items):
        self.items = items

    def __len__(self):
        return sys.maxsize

    def __getitem__(self, i):
        return self.items[i]            # IndexError past the real items


def test_huge_claimed_length_does_not_force_a_huge_allocation():
    with pytest.raises(IndexError):
        format_rows(ClaimsHuge([{"a": 1}] * 3), ["a"])
    with pytest.raises(IndexError):
        format_rows([{"a": 1}], ClaimsHuge(["a"]))


def test_errors_propagate_unchanged():
    err = Boom("mine")

    class Raises:
        def __str__(self):
            raise err

    with pytest.raises(Boom) as info:
        format_rows([{"a": 1}, {"a": Raises()}], ["a"])
    assert info.value is err


class ShrinksRecords:
    """A value whose str() empties the records list during the call."""

    def __init__(self, records):
        self.records = records

    def __str__(self):
        del self.records[1:]
        return "v"


class NoLen:
    def __getitem__(self, i):
        return {}


class BreaksAt:
    def __init__(self, n, bad):
        self.n, self.bad = n, bad

    def __len__(self):
        return self.n

    def __getitem__(self, i):
        if i == self.bad:
            raise Boom("item")
        return {"a": i}


@pytest.mark.parametrize(
    "make, exc",
    [
        (lambda: ([{"a": RaisingStr()}], ["a"]), Boom),
        (lambda: ([{"a": "x"}, {"a": RaisingStr()}], ["a"]), Boom),
        (lambda: ([("ok", RaisingStr())], [0, 1]), Boom),
        (lambda: ([{"a": "AC\ud800"}], ["a"]), UnicodeEncodeError),          # lone surrogate, exact str
        (lambda: ([{"a": Text("\udfff")}], ["a"]), UnicodeEncodeError),      # ... and through str()
        (lambda: (NoLen(), ["a"]), TypeError),                               # length cannot be taken
        (lambda: ([{}], NoLen()), TypeError),
        (lambda: (BreaksAt(3, 1), ["a"]), Boom),                             # record fetch fails
        (lambda: ([{}], BreaksAt(3, 2)), Boom),                              # key fetch fails
    ],
)
def test_errors(make, exc):
    with pytest.raises(exc):
        format_rows(*make())


def test_records_shrinking_during_the_call_raise_index_error():
    records = [{"a": "x"}, {"a": "y"}, {"a": "z"}]
    records[0]["a"] = ShrinksRecords(records)
    with pytest.raises(IndexError):
        format_rows(records, ["a"])


def test_columns_mutated_during_the_call_do_not_change_the_keys():
    columns = ["a", "b"]

    class Clears:
        def __str__(self):
            columns.clear()
            return "v"

    assert format_rows([{"a": Clears(), "b": 1}, {"a": 2, "b": 3}], columns) == "v\t1\n2\t3\n"


def test_no_reference_leaks():
    value, key, text = object(), "k", "text-value"
    rec = {key: value, "t": text, "n": None}
    tup = (value, text)
    columns = [key, "t", "n", "missing"]
    objects = [value, key, text, rec, tup, columns]
    before = [sys.getrefcount(o) for o in objects]
    for _ in range(200):
        format_rows([rec, tup, RaisingRecord(), None], columns)
        format_rows([tup], [0, 1, 5])
        with pytest.raises(Boom):
            format_rows([rec, {key: RaisingStr()}], columns)
    assert [sys.getrefcount(o) for o in objects] == before


# str() of a bound method looks up its function's name, which here runs Python
# code that drops the record's only reference to the method; the method's repr
# then goes on to print its __self__. Unless the value is held while str()
# runs, __self__ is freed first, and being a 40 MB tuple its memory is
# unmapped, so the repr crashes at once instead of reading stale memory.
DROPS_VALUE = r"""
import types
from obel import _markup

class Name:
    def __call__(self):
        pass

    def __getattr__(self, name):
        if name == "__qualname__":
            rec.clear()
            return "f"
        raise AttributeError(name)

class Big(tuple):
    def __repr__(self):
        return "Big"

value = types.MethodType(Name(), Big((None,) * 5_000_000))
rec = {"v": value}
del value
out = _markup.format_rows([rec], ["v"])
assert out == "<bound method f of Big>\n", out[:200]
print("ok")
"""


def test_value_dropped_by_its_own_str_stays_alive():
    pkg = os.path.dirname(os.path.dirname(_markup.__file__))
    env = dict(os.environ, PYTHONPATH=pkg)
    proc = subprocess.run([sys.executable, "-c", DROPS_VALUE], env=env, capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.strip() == "ok"


def lookup_failure(path, exc):
    """Records and columns of which some lookup raises `exc` on the given
    path, and the rows that an ordinary, swallowed failure gives."""

    class RaisingItem:
        def __getitem__(self, key):
            raise exc

    class RaisingMissing(dict):
        def __missing__(self, key):
            raise exc

    class RaisingHash:
        def __hash__(self):
            raise exc

    class RaisingEq:
        def __hash__(self):
            return hash("a")

        def __eq__(self, other):
            raise exc

    ok = {"a": "x", "b": "y"}
    return {
        "getitem": ([ok, RaisingItem()], ["a", "b"], "x\ty\n\t\n"),
        "dict subclass": ([ok, RaisingMissing(a=1)], ["a", "b"], "x\ty\n1\t\n"),
        "exact dict, hash": ([ok, {"a": 1, "b": 2}], ["a", RaisingHash()], "x\t\n1\t\n"),
        "exact dict, eq": ([ok, {"a": 1}], ["b", RaisingEq()], "y\t\n\t\n"),
    }[path]


LOOKUP_PATHS = ["getitem", "dict subclass", "exact dict, hash", "exact dict, eq"]


@pytest.mark.parametrize("path", LOOKUP_PATHS)
@pytest.mark.parametrize("make", [KeyboardInterrupt, lambda: SystemExit(3), MemoryError, GeneratorExit,
                                  type("Subclassed", (MemoryError,), {})],
                         ids=["KeyboardInterrupt", "SystemExit", "MemoryError", "GeneratorExit",
                              "MemoryError-subclass"])
def test_interrupts_and_exhausted_memory_in_a_lookup_propagate(path, make):
    exc = make()
    records, columns, _ = lookup_failure(path, exc)
    with pytest.raises(BaseException) as info:
        format_rows(records, columns)
    assert info.value is exc


@pytest.mark.parametrize("path", LOOKUP_PATHS)
@pytest.mark.parametrize("make", [KeyError, IndexError, TypeError, ValueError, RecursionError, Boom])
def test_ordinary_lookup_failures_are_empty_fields(path, make):
    records, columns, rows = lookup_failure(path, make())
    assert format_rows(records, columns) == rows
