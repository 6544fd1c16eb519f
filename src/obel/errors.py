"""The one exception family the public layer raises for bad input.

Commands turn these into a single line on standard error and a non-zero
exit; the API lets them propagate. Each message already names the file and
the record or line, so callers never have to add context.
"""

from __future__ import annotations


class ObelError(Exception):
    """Base of every error the public layer raises on purpose."""


class InputError(ObelError, ValueError):
    """A read file, germline file or table that cannot be used as given."""


class GermlineError(InputError):
    """A germline FASTA with a duplicate, empty or non-nucleotide record."""


class UsageError(InputError):
    """Arguments that cannot work together, found before any work starts:
    an output that would replace an input, a directory given as an output."""


class OutputError(ObelError, OSError):
    """An output that could not be written (disk full, file size limit)."""
