// obel._search: argument conversion, the lock release around a chunk's
// search and the building of its result list. The search itself is
// first_pass.cpp, plain C++.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/bases.h"
#include "common/py_instance.h"
#include "common/py_texts.h"
#include "common/py_unlocked.h"
#include "search/first_pass.h"
#include "search/gapped.h"
#include "search/gapped_trace.h"

namespace py = pybind11;
namespace se = obel::search;
using Pass = obel::Initialised<se::FirstPass>;

namespace {

py::object steal(PyObject* o) {
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

// A str of ASCII bytes: the kernel hands back only reads it checked and
// alleles the constructor checked.
py::object ascii_text(const char* p, size_t n) {
    py::object s = steal(PyUnicode_New(static_cast<Py_ssize_t>(n), 127));
    if (n) std::memcpy(PyUnicode_1BYTE_DATA(s.ptr()), p, n);
    return s;
}

int32_t hit_field(PyObject* item, size_t hit, int field) {
    const long long v = PyLong_AsLongLong(item);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (v < INT32_MIN || v > INT32_MAX)
        throw py::value_error("hit " + std::to_string(hit) + ": field " + std::to_string(field) +
                              " does not fit 32 bits");
    return static_cast<int32_t>(v);
}

std::vector<se::MapperHit> convert_hits(const py::handle& hits) {
    const Py_ssize_t n = obel::sequence_size(hits.ptr());
    std::vector<se::MapperHit> out;
    out.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        const py::object item = obel::sequence_item(hits.ptr(), i);
        const py::object fast = steal(PySequence_Fast(item.ptr(), "a hit must be a sequence of 8 ints"));
        if (PySequence_Fast_GET_SIZE(fast.ptr()) != 8)
            throw py::value_error("hit " + std::to_string(i) + " does not hold 8 fields");
        PyObject** f = PySequence_Fast_ITEMS(fast.ptr());
        int32_t v[8];
        for (int k = 0; k < 8; ++k) v[k] = hit_field(f[k], static_cast<size_t>(i), k);
        if (v[6] != 0 && v[6] != 1) throw py::value_error("hit " + std::to_string(i) + ": strand must be 0 or 1");
        out.push_back(se::MapperHit{v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7] != 0 ? 1 : 0});
    }
    return out;
}

// (allele, score, qaln, taln, q1, t1, q2, t2, identity): the arguments of
// the package's SegmentAlignment, rows cut from the oriented read and the
// allele.
py::object alignment_tuple(const se::Alignment& a, std::string_view oriented, const std::string& germ) {
    py::object qaln, taln;
    if (a.named_only) {
        qaln = ascii_text("", 0);
        taln = qaln;
    } else {
        qaln = ascii_text(oriented.data() + a.q1 - 1, static_cast<size_t>(a.q2 - a.q1 + 1));
        taln = ascii_text(germ.data() + a.t1 - 1, static_cast<size_t>(a.t2 - a.t1 + 1));
    }
    return py::make_tuple(a.allele, a.score, qaln, taln, a.q1, a.t1, a.q2, a.t2, a.identity);
}

py::list alignment_list(const se::ChunkCalls& calls, uint32_t from, uint32_t n, std::string_view oriented,
                        const std::vector<std::string>& alleles) {
    py::list out(n);
    for (uint32_t k = 0; k < n; ++k) {
        const se::Alignment& a = calls.alignments[from + k];
        PyList_SET_ITEM(out.ptr(), k, alignment_tuple(a, oriented, alleles[static_cast<size_t>(a.allele)]).release().ptr());
    }
    return out;
}

// Each read's hits as one list of hits per read (their query fields are not
// read: the list's place names the read).
std::vector<se::MapperHit> convert_hit_lists(const py::handle& lists, Py_ssize_t n_reads) {
    const Py_ssize_t n = obel::sequence_size(lists.ptr());
    if (n != n_reads) throw py::value_error("one list of hits per read");
    std::vector<se::MapperHit> out;
    for (Py_ssize_t r = 0; r < n; ++r) {
        const py::object list = obel::sequence_item(lists.ptr(), r);
        for (se::MapperHit h : convert_hits(list)) {
            h.query = static_cast<int32_t>(r);
            out.push_back(h);
        }
    }
    return out;
}

py::list calls_list(const se::FirstPass& fp, const py::sequence& reads, const std::vector<std::string_view>& views,
                    const se::ChunkCalls& calls) {
    const Py_ssize_t n = static_cast<Py_ssize_t>(views.size());
    const se::GermlineSet& g = fp.germline();
    py::list out(n);
    std::string flipped;
    for (Py_ssize_t i = 0; i < n; ++i) {
        const se::ReadCall& c = calls.reads[static_cast<size_t>(i)];
        py::object item;
        if (c.outcome == se::Outcome::kNotHandled) {
            item = py::none();
        } else if (c.outcome == se::Outcome::kNoRow) {
            item = py::bool_(false);
        } else if (c.outcome == se::Outcome::kNeedsTrace) {
            py::list alleles(c.n_v);
            for (uint32_t k = 0; k < c.n_v; ++k)
                PyList_SET_ITEM(alleles.ptr(), k, py::int_(calls.alignments[c.first + k].allele).release().ptr());
            item = py::make_tuple(py::bool_(c.rc), alleles, c.trace_diag, calls.alignments[c.first].score);
        } else {
            const std::string_view given = views[static_cast<size_t>(i)];
            std::string_view oriented = given;
            py::object oriented_str;
            if (c.rc) {
                flipped.resize(given.size());
                obel::reverse_complement(given.data(), given.size(), flipped.data());
                oriented = flipped;
                oriented_str = ascii_text(flipped.data(), flipped.size());
            } else {
                oriented_str = obel::sequence_item(reads.ptr(), i);
            }
            uint32_t at = c.first;
            py::list v = alignment_list(calls, at, c.n_v, oriented, g.v);
            at += c.n_v;
            py::list d = alignment_list(calls, at, c.n_d, oriented, g.d);
            at += c.n_d;
            py::list j = alignment_list(calls, at, c.n_j, oriented, g.j);
            at += c.n_j;
            py::list cc = alignment_list(calls, at, c.n_c, oriented, g.c);
            item = py::make_tuple(py::bool_(c.rc), oriented_str, v, d, j, cc, c.junction_start, c.junction_end);
        }
        PyList_SET_ITEM(out.ptr(), i, item.release().ptr());
    }
    return out;
}

py::list run_pass(Pass pass, const py::sequence& reads, const py::handle& hits, int32_t threads, bool second) {
    const se::FirstPass& fp = *pass;
    const Py_ssize_t n = obel::sequence_size(reads.ptr());
    const obel::HeldTexts texts = obel::collect_texts(reads.ptr(), n);
    std::vector<std::string_view> views;
    views.reserve(texts.size());
    for (const obel::ByteView& v : texts.views()) views.emplace_back(v.data, v.size);
    const std::vector<se::MapperHit> converted = second ? convert_hit_lists(hits, n) : convert_hits(hits);

    se::ChunkCalls calls;
    obel::run_unlocked([&] {
        calls = second ? fp.second_look(views.data(), views.size(), converted.data(), converted.size(), threads)
                       : fp.run(views.data(), views.size(), converted.data(), converted.size(), threads);
    });
    return calls_list(fp, reads, views, calls);
}

py::list after_trace(Pass pass, const py::sequence& reads, const py::handle& hits, const py::sequence& traced,
                     int32_t threads) {
    const se::FirstPass& fp = *pass;
    const Py_ssize_t n = obel::sequence_size(reads.ptr());
    const obel::HeldTexts texts = obel::collect_texts(reads.ptr(), n);
    std::vector<std::string_view> views;
    views.reserve(texts.size());
    for (const obel::ByteView& v : texts.views()) views.emplace_back(v.data, v.size);
    const std::vector<se::MapperHit> converted = convert_hit_lists(hits, n);
    if (obel::sequence_size(traced.ptr()) != n) throw py::value_error("one traced V per read");
    // The rows are viewed in place: held here while the lock is released.
    obel::HeldTexts rows(static_cast<size_t>(2 * n));
    std::vector<se::TracedV> vs;
    vs.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        const py::object item = obel::sequence_item(traced.ptr(), i);
        const py::object fast = steal(PySequence_Fast(item.ptr(), "a traced V must be a sequence of 8 fields"));
        if (PySequence_Fast_GET_SIZE(fast.ptr()) != 8)
            throw py::value_error("traced V " + std::to_string(i) + " does not hold 8 fields");
        PyObject** f = PySequence_Fast_ITEMS(fast.ptr());
        int32_t v[6];
        for (int k = 0; k < 6; ++k) v[k] = hit_field(f[k], static_cast<size_t>(i), k);
        for (int k = 6; k < 8; ++k) {
            if (!PyUnicode_Check(f[k])) throw py::type_error("a traced V's rows must be str");
            rows.add(py::reinterpret_borrow<py::object>(f[k]));
        }
        const obel::ByteView& q = rows.views()[static_cast<size_t>(2 * i)];
        const obel::ByteView& t = rows.views()[static_cast<size_t>(2 * i + 1)];
        vs.push_back(se::TracedV{v[0] != 0 ? 1 : 0, v[1], v[2], v[3], v[4], v[5], std::string_view(q.data, q.size),
                                 std::string_view(t.data, t.size)});
    }
    se::ChunkCalls calls;
    obel::run_unlocked([&] {
        calls = fp.after_trace(views.data(), views.size(), converted.data(), converted.size(), vs.data(), threads);
    });
    return calls_list(fp, reads, views, calls);
}

py::list run(Pass pass, const py::sequence& reads, const py::handle& hits, int32_t threads) {
    return run_pass(pass, reads, hits, threads, false);
}

py::list second_look(Pass pass, const py::sequence& reads, const py::handle& hits, int32_t threads) {
    return run_pass(pass, reads, hits, threads, true);
}

se::FirstPass make_pass(std::vector<std::string> v, std::vector<int32_t> v_anchor, std::vector<std::string> j,
                        std::vector<int32_t> j_anchor, std::vector<std::string> c, std::vector<std::string> d,
                        int32_t min_v_score, int32_t min_j_score, int32_t min_c_score, int32_t max_tied,
                        int32_t min_d_score, int32_t min_j_rescue_score, bool write_all,
                        std::string_view seed_mask) {
    se::GermlineSet g{std::move(v), std::move(j), std::move(c), std::move(d), std::move(v_anchor),
                      std::move(j_anchor)};
    return se::FirstPass(std::move(g),
                         se::Thresholds{min_v_score, min_j_score, min_c_score, max_tied, min_d_score,
                                        min_j_rescue_score, write_all},
                         seed_mask);
}

// -1 when either text is not ASCII (positions here count bytes, the
// caller's characters) or too long for the kernel's 16-bit lanes.
int32_t gapped_score(const py::str& read, const py::str& germ, int32_t gap_open, int32_t gap_extend) {
    if (gap_open < 0 || gap_extend < 0 || gap_open > 1000 || gap_extend > 1000)
        throw py::value_error("gap costs must be between 0 and 1000");
    if (!PyUnicode_IS_ASCII(read.ptr()) || !PyUnicode_IS_ASCII(germ.ptr())) return -1;
    const std::string_view r(reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(read.ptr())),
                             static_cast<size_t>(PyUnicode_GET_LENGTH(read.ptr())));
    const std::string_view g(reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(germ.ptr())),
                             static_cast<size_t>(PyUnicode_GET_LENGTH(germ.ptr())));
    return se::gapped_score(r, g, gap_open, gap_extend);
}

// None where the kernel declines (text that is not ASCII included), else
// (score, qaln, taln, q1, t1, q2, t2). The two strs are this call's
// arguments, so they outlive the unlocked traceback that views them; an
// ASCII str's bytes never move.
py::object gapped_trace(const py::str& read, const py::str& germ, int32_t gap_open, int32_t gap_extend) {
    if (gap_open < 0 || gap_extend < 0 || gap_open > 1000 || gap_extend > 1000)
        throw py::value_error("gap costs must be between 0 and 1000");
    if (!PyUnicode_IS_ASCII(read.ptr()) || !PyUnicode_IS_ASCII(germ.ptr())) return py::none();
    const std::string_view r(reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(read.ptr())),
                             static_cast<size_t>(PyUnicode_GET_LENGTH(read.ptr())));
    const std::string_view g(reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(germ.ptr())),
                             static_cast<size_t>(PyUnicode_GET_LENGTH(germ.ptr())));
    std::optional<se::TracedAlignment> a;
    obel::run_unlocked([&] { a = se::gapped_trace(r, g, gap_open, gap_extend); });
    if (!a) return py::none();
    return py::make_tuple(a->score, ascii_text(a->qaln.data(), a->qaln.size()),
                          ascii_text(a->taln.data(), a->taln.size()), a->q1, a->t1, a->q2, a->t2);
}

}  // namespace

PYBIND11_MODULE(_search, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "obel: the first pass of the per-read search, for a chunk of reads at a time";
    py::class_<se::FirstPass> cls(m, "FirstPass",
                              "One germline set and one run's thresholds, prepared for the first pass.");
    cls.def(py::init(&make_pass), py::arg("v"), py::arg("v_anchors"), py::arg("j"), py::arg("j_anchors"),
             py::arg("c"), py::arg("d"), py::arg("min_v_score"), py::arg("min_j_score"), py::arg("min_c_score"),
             py::arg("max_tied"), py::arg("min_d_score"), py::arg("min_j_rescue_score"), py::arg("write_all"),
             py::arg("seed_mask"),
             "Allele sequences (upper case ASCII) in the mapper's order (V, J, C) and D; the V Cys and J "
             "Trp/Phe anchors (0-based, -1 unknown); the spaced seed that finds J diagonals after a V.")
        .def("run", &run, py::arg("reads"), py::arg("hits"), py::arg("threads") = 1,
             "For each read (upper case, as mapped), None when its first pass does not stand on its own, False "
             "when it gets no row, else (rc, oriented, v, d, j, c, junction_start, junction_end) with each "
             "segment a list of (allele, score, qaln, taln, q1, t1, q2, t2, identity), the call's alignment "
             "first. `hits` are the mapper's (query, target, score, qstart, qend, tstart, rc, split).");
    cls.def("second_look", &second_look, py::arg("reads"), py::arg("hits"), py::arg("threads") = 1,
            "The second look for reads the first pass left: `hits` one list per read (both mappers' and the "
            "spaced seeds' hits, query fields ignored). Results as run's, but (rc, alleles, diag, score) where a "
            "gapped V alignment wins (the V alleles tied at that score, the first to be traced on that diagonal), "
            "and None where the read has no V or the search would break a tie by set order.");
    cls.def("after_trace", &after_trace, py::arg("reads"), py::arg("hits"), py::arg("traced"),
            py::arg("threads") = 1,
            "What follows a V traced with gaps, one per read: `traced` (rc, allele, q1, t1, q2, t2, qaln, taln), "
            "`hits` as second_look's. Results as run's, the V among them only its coordinates; None where the "
            "read is left to the caller.");
    m.def("gapped_score", &gapped_score, py::arg("read"), py::arg("germ"), py::arg("gap_open"),
          py::arg("gap_extend"),
          "Best local alignment score (+2/-3 among A, C, G, T, N; 0 against any other character; a gap of k "
          "columns costs gap_open + (k - 1) * gap_extend); -1 for text that is not ASCII or too long.");
    m.def("gapped_trace", &gapped_trace, py::arg("read"), py::arg("germ"), py::arg("gap_open"),
          py::arg("gap_extend"),
          "The best local alignment under gapped_score's scoring as (score, qaln, taln, q1, t1, q2, t2), "
          "1-based closed coordinates, '-' in the rows' gaps; only where that alignment is the one optimum "
          "(one cell holds the best score and its traceback meets no tie), so that any exact traceback would "
          "give the same. None otherwise, and for text that is not ASCII, too long, or gap costs outside "
          "1 <= gap_extend <= gap_open.");
}
