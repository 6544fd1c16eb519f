"""obel: annotation of immune-receptor (V(D)J) reads.

The compiled core lives in three private extension modules:

- ``obel._vorn``: ``SegmentMapper``, best V and J hits per read by exact seeds;
- ``obel._prefilter``: ``Prefilter``, an exact two-strand k-mer read prefilter;
- ``obel._markup``: alignment markup kernels, nucleotide helpers and AIRR rows.
"""

__version__ = "0.6.0"
