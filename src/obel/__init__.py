"""obel: annotation of immune-receptor (V(D)J) sequencing reads.

Public API:

- `Germline`: a V/D/J/C germline set loaded from IMGT or plain FASTA;
- `annotate` / `annotate_file`: reads to AIRR rearrangements;
- `assemble` / `assemble_file`: RNA-seq reads to receptor contigs (AIRR
  rows) and clonotypes;
- `extract`: the reads (or pairs) of FASTA/FASTQ files that share a k-mer
  with a target set, to FASTA/FASTQ files;
- `InputError`, `GermlineError`: what bad input raises.

The compiled core lives in private extension modules (``obel._vorn``,
``obel._prefilter``, ``obel._markup``).
"""

try:
    # Written into the package when it is built.
    from ._version import __version__  # type: ignore[import-not-found,unused-ignore]
except ImportError:  # imported from a source tree, not built
    __version__ = "0+unknown"

from .errors import GermlineError, InputError, ObelError
from .germline import Allele, Germline

# The function shadows its module's name on the package on purpose: the
# submodule is imported first, so `obel.annotate` ends up the function.
from .annotate import AnnotateOptions, AnnotateSummary, annotate_file
from .annotate import annotate_reads as annotate
from .assemble import AssembleOptions, AssembleSummary, Assembly, assemble_file
from .assemble import assemble_reads as assemble
from .extract import ExtractSummary, TargetSet
from .extract import extract

__all__ = [
    "Allele",
    "AnnotateOptions",
    "AnnotateSummary",
    "AssembleOptions",
    "AssembleSummary",
    "Assembly",
    "Germline",
    "GermlineError",
    "InputError",
    "ExtractSummary",
    "ObelError",
    "TargetSet",
    "__version__",
    "annotate",
    "annotate_file",
    "assemble",
    "assemble_file",
    "extract",
]

