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
#include "common/kept_text.h"
#include "common/py_instance.h"
#include "common/py_texts.h"
#include "common/py_unlocked.h"
#include "common/worker_split.h"
#include "placement/placement.h"
#include "prefilter/count_hits.h"
#include "prefilter/prefilter_index.h"
#include "rows/rows.h"
#include "search/call_rows.h"
#include "search/first_pass.h"
#include "search/gapped.h"
#include "search/gapped_trace.h"
#include "search/hard_hits.h"
#include "search/parasail_trace.h"
#include "search/trace_calls.h"
#include "vorn/map_batch.h"
#include "vorn/py_hits.h"
#include "vorn/segment_index.h"

namespace py = pybind11;
namespace se = obel::search;
namespace rw = obel::rows;
namespace ov = obel::vorn;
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

// What Python gets of read i's call: None (not handled), False (no row),
// (rc, V alleles, diagonal, score) for a V to trace, else the call's
// (rc, oriented, v, d, j, c, junction_start, junction_end).
py::object call_item(const se::FirstPass& fp, const py::sequence& reads, const std::vector<std::string_view>& views,
                     const se::ChunkCalls& calls, Py_ssize_t i, std::string& flipped) {
    const se::GermlineSet& g = fp.germline();
    const se::ReadCall& c = calls.reads[static_cast<size_t>(i)];
    if (c.outcome == se::Outcome::kNotHandled) return py::none();
    if (c.outcome == se::Outcome::kNoRow) return py::bool_(false);
    if (c.outcome == se::Outcome::kNeedsTrace) {
        py::list alleles(c.n_v);
        for (uint32_t k = 0; k < c.n_v; ++k)
            PyList_SET_ITEM(alleles.ptr(), k, py::int_(calls.alignments[c.first + k].allele).release().ptr());
        return py::make_tuple(py::bool_(c.rc), alleles, c.trace_diag, calls.alignments[c.first].score);
    }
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
    return py::make_tuple(py::bool_(c.rc), oriented_str, v, d, j, cc, c.junction_start, c.junction_end);
}

py::list calls_list(const se::FirstPass& fp, const py::sequence& reads, const std::vector<std::string_view>& views,
                    const se::ChunkCalls& calls) {
    const Py_ssize_t n = static_cast<Py_ssize_t>(views.size());
    py::list out(n);
    std::string flipped;
    for (Py_ssize_t i = 0; i < n; ++i)
        PyList_SET_ITEM(out.ptr(), i, call_item(fp, reads, views, calls, i, flipped).release().ptr());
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

struct RowsText;

// What the row builders take of each read: its name and sequence as they
// are only from a plain str, and the sequence only in ASCII; anything else
// is left to the caller's own builder (plain = false). `reads` are the
// reads as searched; `held` keeps what is viewed.
std::vector<se::RowRead> row_reads(const py::sequence& names, const py::sequence& given,
                                   const std::vector<obel::ByteView>& reads, std::vector<py::object>& held) {
    const Py_ssize_t n = static_cast<Py_ssize_t>(reads.size());
    if (obel::sequence_size(names.ptr()) != n || obel::sequence_size(given.ptr()) != n)
        throw py::value_error("one name and one given sequence per read");
    held.reserve(held.size() + 2 * reads.size());
    std::vector<se::RowRead> rows(reads.size());
    for (Py_ssize_t i = 0; i < n; ++i) {
        se::RowRead& rr = rows[static_cast<size_t>(i)];
        const obel::ByteView& r = reads[static_cast<size_t>(i)];
        rr.read = std::string_view(r.data, r.size);
        held.push_back(obel::sequence_item(names.ptr(), i));
        held.push_back(obel::sequence_item(given.ptr(), i));
        PyObject* nm = held[held.size() - 2].ptr();
        PyObject* g = held.back().ptr();
        rr.plain = PyUnicode_CheckExact(nm) && PyUnicode_CheckExact(g) && PyUnicode_IS_ASCII(g);
        if (!rr.plain) continue;
        Py_ssize_t len = 0;
        const char* p = PyUnicode_AsUTF8AndSize(nm, &len);
        if (!p) {
            // A lone surrogate: the caller's builder names it.
            if (!PyErr_ExceptionMatches(PyExc_UnicodeError)) throw py::error_already_set();
            PyErr_Clear();
            rr.plain = false;
            continue;
        }
        rr.name = std::string_view(p, static_cast<size_t>(len));
        p = PyUnicode_AsUTF8AndSize(g, &len);
        if (!p) throw py::error_already_set();
        rr.given = std::string_view(p, static_cast<size_t>(len));
    }
    return rows;
}

// Per read: its row's text where `results` say one was written into `out`
// (the rows with V and J calls and the productive ones counted), else
// what call_item gives. `out` is this thread's kept buffer: done with
// before any Python code may run.
py::list row_items(const se::FirstPass& fp, const py::sequence& reads, const std::vector<std::string_view>& views,
                   const se::ChunkCalls& calls, std::string& out, const std::vector<size_t>& ends,
                   const std::vector<rw::RowResult>& results, long long& called, long long& productive) {
    const Py_ssize_t n = static_cast<Py_ssize_t>(views.size());
    py::list items(n);
    size_t from = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        const rw::RowResult& r = results[static_cast<size_t>(i)];
        py::object item = py::none();
        if (r.written) {
            item = py::str(out.data() + from, ends[static_cast<size_t>(i)] - from);
            called += r.called;
            productive += r.productive;
        }
        from = ends[static_cast<size_t>(i)];
        PyList_SET_ITEM(items.ptr(), i, item.release().ptr());
    }
    obel::release_if_large(out);
    // The calls of the reads without a row here: reading `reads` may run
    // Python code, so only once the scratch text is done with.
    std::string flipped;
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!results[static_cast<size_t>(i)].written)
            PyList_SetItem(items.ptr(), i, call_item(fp, reads, views, calls, i, flipped).release().ptr());
    return items;
}

// Where a second look's calls end without Python: the V traces it hands
// back followed here (trace_calls.h), then the rows of the reads decided,
// written without the lock. `vj_only`: only calls with V and J calls get
// rows (the caller goes on with the others), and no read an empty one.
// Per read as row_items gives it, except that a call completed from a
// traced V that got no row goes back as it was handed in, for the caller
// to trace itself.
py::list settle_rows(const se::FirstPass& fp, const rw::RowTable& t, const se::ParasailTrace* tracer,
                     const py::sequence& reads, const std::vector<std::string_view>& views,
                     const std::vector<se::RowRead>& rows, const std::vector<se::MapperHit>& hits,
                     se::ChunkCalls& calls, bool vj_only, int32_t threads, long long& called,
                     long long& productive) {
    std::string& out = obel::kept_text<RowsText>();
    std::vector<size_t> ends;
    std::vector<rw::RowResult> results;
    std::vector<se::TracedAlignment> traced;
    const std::vector<se::ReadCall> before = calls.reads;
    obel::run_unlocked([&] {
        const se::TraceFn trace = [tracer](std::string_view read, std::string_view germ) {
            return tracer ? tracer->trace_v(read, germ, se::kGapOpen, se::kGapExtend)
                          : se::gapped_trace(read, germ, se::kGapOpen, se::kGapExtend);
        };
        se::finish_traces(fp, views.data(), views.size(), hits.data(), hits.size(), trace, threads, calls, traced);
        std::vector<char> held_back(views.size(), 0);
        if (vj_only)
            for (size_t i = 0; i < views.size(); ++i) {
                se::ReadCall& c = calls.reads[i];
                if (c.outcome == se::Outcome::kRow && (c.n_v == 0 || c.n_j == 0)) {
                    held_back[i] = 1;
                    c.outcome = se::Outcome::kNotHandled;
                }
            }
        size_t bytes = 0;
        for (size_t i = 0; i < views.size(); ++i)
            if (calls.reads[i].outcome == se::Outcome::kRow) bytes += 8 * views[i].size() + rows[i].name.size() + 1024;
        out.reserve(bytes);
        se::write_call_rows(fp.germline(), t, rows.data(), rows.size(), calls, fp.thresholds().write_all && !vj_only,
                            out, ends, results, &traced);
        for (size_t i = 0; i < views.size(); ++i)
            if (!results[i].written && (held_back[i] || calls.reads[i].traced >= 0)) calls.reads[i] = before[i];
    });
    return row_items(fp, reads, views, calls, out, ends, results, called, productive);
}

// The mapper, the first pass and the rows of the reads it decides, in one
// stretch without the lock: no hit becomes a tuple unless Python's search
// needs it. Per read: its row's text, or what `run` gives where the row is
// not written here (a read not decided, one with no row, one the row kernel
// leaves to the caller's own builder); the counts of the rows written with
// V and J calls and of productive ones; and the mapper's hits, as its own
// `map` gives them, of the reads left undecided.
py::tuple map_rows(Pass pass, obel::Initialised<ov::SegmentIndex> mapper, const py::sequence& reads,
                   const py::sequence& names, const py::sequence& given, obel::Initialised<rw::RowTable> table,
                   int32_t max_tied, int32_t min_score, int32_t max_indel, int32_t threads) {
    const se::FirstPass& fp = *pass;
    const ov::SegmentIndex& index = *mapper;
    const rw::RowTable& t = *table;
    const Py_ssize_t n = obel::sequence_size(reads.ptr());
    if (obel::sequence_size(names.ptr()) != n || obel::sequence_size(given.ptr()) != n)
        throw py::value_error("one name and one given sequence per read");
    const obel::HeldTexts texts = ov::collect_reads(reads.ptr(), n, index);
    std::vector<py::object> held;
    const std::vector<se::RowRead> rows = row_reads(names, given, texts.views(), held);
    std::vector<std::string_view> views;
    views.reserve(texts.size());
    for (const obel::ByteView& v : texts.views()) views.emplace_back(v.data, v.size);
    ov::MapParams params;
    params.max_tied = max_tied;
    params.min_score = min_score;
    params.max_indel = max_indel;

    std::vector<std::vector<ov::MappedHit>> blocks;
    se::ChunkCalls calls;
    // Kept from call to call on this thread; nothing below runs Python code
    // while it is in use.
    std::string& out = obel::kept_text<RowsText>();
    std::vector<size_t> ends;
    std::vector<rw::RowResult> results;
    obel::run_unlocked([&] {
        blocks = ov::map_batch(index, texts.views().data(), texts.size(), params, threads);
        std::vector<se::MapperHit> hits;
        for (const auto& block : blocks)
            for (const ov::MappedHit& m : block) hits.push_back(se::mapper_hit(m));
        calls = fp.run(views.data(), views.size(), hits.data(), hits.size(), threads);
        size_t bytes = 0;
        for (size_t i = 0; i < views.size(); ++i)
            if (calls.reads[i].outcome == se::Outcome::kRow) bytes += 8 * views[i].size() + rows[i].name.size() + 1024;
        out.reserve(bytes);
        se::write_call_rows(fp.germline(), t, rows.data(), rows.size(), calls, fp.thresholds().write_all, out, ends,
                            results);
    });

    long long called = 0, productive = 0;
    py::list items = row_items(fp, reads, views, calls, out, ends, results, called, productive);
    // A read left with a certain verdict: 1 (weak) or 2 (to the second look
    // for gaps), which is all the caller's own first pass would decide.
    for (size_t i = 0; i < calls.reads.size(); ++i) {
        const se::ReadCall& c = calls.reads[i];
        if (c.outcome == se::Outcome::kNotHandled && c.verdict != se::Verdict::kUnknown)
            PyList_SetItem(items.ptr(), static_cast<Py_ssize_t>(i),
                           py::int_(static_cast<int>(c.verdict)).release().ptr());
    }
    size_t wanted = 0;
    for (const auto& block : blocks)
        for (const ov::MappedHit& m : block) wanted += calls.reads[m.query].outcome == se::Outcome::kNotHandled;
    py::list hit_list(wanted);
    ov::IntCache ints(wanted);
    size_t at = 0;
    for (const auto& block : blocks)
        for (const ov::MappedHit& m : block)
            if (calls.reads[m.query].outcome == se::Outcome::kNotHandled)
                PyList_SET_ITEM(hit_list.ptr(), at++, ov::hit_tuple(m, ints));
    return py::make_tuple(std::move(items), called, productive, std::move(hit_list));
}

py::object hit_object(const se::MapperHit& h) {
    return py::make_tuple(h.query, h.target, h.score, h.qstart, h.qend, h.tstart, h.rc, h.split);
}

py::list hit_objects(const std::vector<se::MapperHit>& hits) {
    py::list out(hits.size());
    for (size_t k = 0; k < hits.size(); ++k) PyList_SET_ITEM(out.ptr(), k, hit_object(hits[k]).release().ptr());
    return out;
}

// Positions in these hits count bytes; Python's, characters: the two agree
// on ASCII reads only, and only those are taken here.
bool ascii_view(const obel::ByteView& v) { return obel::ascii_only(std::string_view(v.data, v.size)); }

// A chunk's reads screened before any mapping, in one stretch without the
// lock: upper case, the k-mer prefilter, then for the reads it drops the
// spaced seeds, and for those that show them their seed hits, kept where
// one scores dropped_min_score. Returns (passed, seeded): the indexes of the
// reads the prefilter keeps, and (index, seed hits as seed_hits gives them)
// of the dropped reads their seeds keep; None where a read is not ASCII
// (the caller screens that chunk itself: upper case is not a byte map there).
py::object screen(Pass pass, obel::Initialised<obel::prefilter::PrefilterIndex> prefilter, const py::sequence& reads,
                  int32_t min_hits, int32_t min_seeds, int32_t max_v_per_strand, int32_t dropped_min_score,
                  int32_t threads) {
    const se::FirstPass& fp = *pass;
    const obel::prefilter::PrefilterIndex& index = *prefilter;
    const Py_ssize_t n = obel::sequence_size(reads.ptr());
    const obel::HeldTexts texts = obel::collect_texts(reads.ptr(), n);
    std::vector<uint8_t> kept;
    std::vector<std::vector<se::MapperHit>> seeded;
    std::vector<size_t> seeded_at;
    bool ascii = true;
    obel::run_unlocked([&] {
        for (const obel::ByteView& v : texts.views())
            if (!ascii_view(v)) {
                ascii = false;
                return;
            }
        size_t total = 0;
        for (const obel::ByteView& v : texts.views()) total += v.size;
        std::string upper(total, '\0');
        std::vector<obel::ByteView> views;
        views.reserve(texts.size());
        size_t at = 0;
        for (const obel::ByteView& v : texts.views()) {
            se::upper_ascii(v.data, upper.data() + at, v.size);
            views.push_back(obel::ByteView{upper.data() + at, v.size});
            at += v.size;
        }
        kept = obel::prefilter::mark_batch(index, views.data(), views.size(), min_hits, threads);
        std::vector<size_t> dropped;
        for (size_t i = 0; i < kept.size(); ++i)
            if (!kept[i]) dropped.push_back(i);
        const size_t blocks = obel::worker_count(dropped.size(), threads);
        std::vector<std::vector<std::pair<size_t, std::vector<se::MapperHit>>>> found(blocks);
        obel::run_split(dropped.size(), threads, [&](size_t block, size_t lo, size_t hi) {
            std::vector<uint64_t> buffer;
            for (size_t k = lo; k < hi; ++k) {
                const obel::ByteView& v = views[dropped[k]];
                const std::string_view read(v.data, v.size);
                if (!fp.seeds().passes(read, min_seeds, buffer)) continue;
                std::vector<se::MapperHit> hits = se::seed_hits(fp, read, min_seeds, max_v_per_strand);
                for (const se::MapperHit& h : hits)
                    if (h.score >= dropped_min_score) {
                        found[block].emplace_back(dropped[k], std::move(hits));
                        break;
                    }
            }
        });
        for (auto& block : found)
            for (auto& [i, hits] : block) {
                seeded_at.push_back(i);
                seeded.push_back(std::move(hits));
            }
    });
    if (!ascii) return py::none();
    py::list passed;
    for (size_t i = 0; i < kept.size(); ++i)
        if (kept[i]) passed.append(py::int_(i));
    py::list kept_seeded(static_cast<Py_ssize_t>(seeded.size()));
    for (size_t k = 0; k < seeded.size(); ++k)
        PyList_SET_ITEM(kept_seeded.ptr(), static_cast<Py_ssize_t>(k),
                        py::make_tuple(seeded_at[k], hit_objects(seeded[k])).release().ptr());
    return py::make_tuple(std::move(passed), std::move(kept_seeded));
}

py::list seed_hit_lists(Pass pass, const py::sequence& reads, int32_t min_seeds, int32_t max_v_per_strand) {
    const se::FirstPass& fp = *pass;
    const Py_ssize_t n = obel::sequence_size(reads.ptr());
    const obel::HeldTexts texts = obel::collect_texts(reads.ptr(), n);
    std::vector<std::vector<se::MapperHit>> found(static_cast<size_t>(n));
    std::vector<char> taken(static_cast<size_t>(n));
    obel::run_unlocked([&] {
        for (size_t i = 0; i < found.size(); ++i) {
            const obel::ByteView& v = texts.views()[i];
            taken[i] = ascii_view(v);
            if (taken[i]) found[i] = se::seed_hits(fp, std::string_view(v.data, v.size), min_seeds, max_v_per_strand);
        }
    });
    py::list out(n);
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object item = taken[static_cast<size_t>(i)] ? py::object(hit_objects(found[static_cast<size_t>(i)]))
                                                        : py::object(py::none());
        PyList_SET_ITEM(out.ptr(), i, item.release().ptr());
    }
    return out;
}

// The second look of the reads the first pass could not decide, with the
// second mapper and the seeds run here (hard_hits.h). Per read (result,
// rescue hits): the result as second_look gives it, and the read's rescue
// hits where Python goes on with it (a result of None or a V to trace);
// (None, None) for a read left whole to Python (not ASCII). Given a
// `table`, the rows of the reads settled are written here (settle_rows)
// and their results are the rows' text; the counts of those with V and J
// calls and of productive ones follow the list.
py::tuple hard_calls(const se::FirstPass& fp, const ov::SegmentIndex& index, const py::sequence& reads,
                     const py::handle& first_hits, const py::sequence& seeded, int32_t rescue_min_score,
                     int32_t max_indel, int32_t seeds_unless_v_score, int32_t min_seeds, int32_t max_v_per_strand,
                     int32_t threads, const py::sequence* names, const py::sequence* given, const rw::RowTable* table,
                     const se::ParasailTrace* tracer) {
    const Py_ssize_t n = obel::sequence_size(reads.ptr());
    if (obel::sequence_size(seeded.ptr()) != n) throw py::value_error("one seeded list or None per read");
    if (table && (obel::sequence_size(names->ptr()) != n || obel::sequence_size(given->ptr()) != n))
        throw py::value_error("one name and one given sequence per read");
    const obel::HeldTexts texts = ov::collect_reads(reads.ptr(), n, index);
    const std::vector<se::MapperHit> first = convert_hit_lists(first_hits, n);
    std::vector<std::vector<se::MapperHit>> seeded_hits(static_cast<size_t>(n));
    std::vector<const std::vector<se::MapperHit>*> seeded_of(static_cast<size_t>(n), nullptr);
    for (Py_ssize_t i = 0; i < n; ++i) {
        const py::object list = obel::sequence_item(seeded.ptr(), i);
        if (list.is_none()) continue;
        seeded_hits[static_cast<size_t>(i)] = convert_hits(list);
        seeded_of[static_cast<size_t>(i)] = &seeded_hits[static_cast<size_t>(i)];
    }
    // The reads taken here, and where each stands among them.
    std::vector<std::string_view> views;
    std::vector<obel::ByteView> taken_views;
    std::vector<size_t> place(static_cast<size_t>(n), SIZE_MAX);
    for (Py_ssize_t i = 0; i < n; ++i) {
        const obel::ByteView& v = texts.views()[static_cast<size_t>(i)];
        if (!ascii_view(v)) continue;
        place[static_cast<size_t>(i)] = views.size();
        views.emplace_back(v.data, v.size);
        taken_views.push_back(v);
    }
    std::vector<const std::vector<se::MapperHit>*> seeded_taken;
    for (size_t i = 0; i < place.size(); ++i)
        if (place[i] != SIZE_MAX) seeded_taken.push_back(seeded_of[i]);
    // call_item reads the taken reads by their place: sequences of them.
    py::list taken_reads(static_cast<Py_ssize_t>(views.size()));
    py::list taken_names(table ? static_cast<Py_ssize_t>(views.size()) : 0);
    py::list taken_given(table ? static_cast<Py_ssize_t>(views.size()) : 0);
    for (Py_ssize_t i = 0; i < n; ++i) {
        const size_t r = place[static_cast<size_t>(i)];
        if (r == SIZE_MAX) continue;
        const Py_ssize_t at = static_cast<Py_ssize_t>(r);
        PyList_SET_ITEM(taken_reads.ptr(), at, obel::sequence_item(reads.ptr(), i).release().ptr());
        if (!table) continue;
        PyList_SET_ITEM(taken_names.ptr(), at, obel::sequence_item(names->ptr(), i).release().ptr());
        PyList_SET_ITEM(taken_given.ptr(), at, obel::sequence_item(given->ptr(), i).release().ptr());
    }
    std::vector<py::object> held;
    std::vector<se::RowRead> rows;
    if (table) rows = row_reads(taken_names, taken_given, taken_views, held);
    se::HardParams params;
    params.rescue_min_score = rescue_min_score;
    params.max_indel = max_indel;
    params.seeds_unless_v_score = seeds_unless_v_score;
    params.min_seeds = min_seeds;
    params.max_v_per_strand = max_v_per_strand;

    std::vector<std::vector<se::MapperHit>> rescue;
    std::vector<se::MapperHit> grouped;
    se::ChunkCalls calls;
    obel::run_unlocked([&] {
        se::rescue_hits(fp, index, views.data(), views.size(), seeded_taken.data(), params, threads, rescue);
        // The second look sees both mappers' hits and the seeds', grouped by
        // read and the first mapper's first, each hit's query its read's
        // place (`first` comes grouped by read, in read order).
        std::vector<se::MapperHit> all;
        for (const se::MapperHit& h : first)
            if (place[static_cast<size_t>(h.query)] != SIZE_MAX) {
                all.push_back(h);
                all.back().query = static_cast<int32_t>(place[static_cast<size_t>(h.query)]);
            }
        grouped.reserve(all.size());
        size_t at = 0;
        for (size_t r = 0; r < views.size(); ++r) {
            for (; at < all.size() && static_cast<size_t>(all[at].query) == r; ++at) grouped.push_back(all[at]);
            for (se::MapperHit h : rescue[r]) {
                h.query = static_cast<int32_t>(r);
                grouped.push_back(h);
            }
        }
        calls = fp.second_look(views.data(), views.size(), grouped.data(), grouped.size(), threads, table != nullptr);
    });

    py::list results;
    long long called = 0, productive = 0;
    if (table) {
        results = settle_rows(fp, *table, tracer, taken_reads, views, rows, grouped, calls, false, threads, called,
                              productive);
    } else {
        results = calls_list(fp, taken_reads, views, calls);
    }
    py::list out(n);
    for (Py_ssize_t i = 0; i < n; ++i) {
        const size_t r = place[static_cast<size_t>(i)];
        py::object item;
        if (r == SIZE_MAX) {
            item = py::make_tuple(py::none(), py::none());
        } else {
            const se::Outcome o = calls.reads[r].outcome;
            py::object hits = py::none();
            if (o == se::Outcome::kNotHandled || o == se::Outcome::kNeedsTrace) {
                // The second mapper's hits name their read by its place in
                // `reads`, as its own map call on these reads would.
                for (se::MapperHit& h : rescue[r])
                    if (h.query >= 0) h.query = static_cast<int32_t>(i);
                hits = hit_objects(rescue[r]);
            }
            item = py::make_tuple(results[static_cast<Py_ssize_t>(r)], std::move(hits));
        }
        PyList_SET_ITEM(out.ptr(), i, item.release().ptr());
    }
    return py::make_tuple(std::move(out), called, productive);
}

py::object hard_look(Pass pass, obel::Initialised<ov::SegmentIndex> rescue_mapper, const py::sequence& reads,
                     const py::handle& first_hits, const py::sequence& seeded, int32_t rescue_min_score,
                     int32_t max_indel, int32_t seeds_unless_v_score, int32_t min_seeds, int32_t max_v_per_strand,
                     int32_t threads) {
    return hard_calls(*pass, *rescue_mapper, reads, first_hits, seeded, rescue_min_score, max_indel,
                      seeds_unless_v_score, min_seeds, max_v_per_strand, threads, nullptr, nullptr, nullptr,
                      nullptr)[0];
}

py::tuple hard_rows(Pass pass, obel::Initialised<ov::SegmentIndex> rescue_mapper, const py::sequence& reads,
                    const py::handle& first_hits, const py::sequence& seeded, const py::sequence& names,
                    const py::sequence& given, obel::Initialised<rw::RowTable> table,
                    std::optional<obel::Initialised<se::ParasailTrace>> tracer, int32_t rescue_min_score,
                    int32_t max_indel, int32_t seeds_unless_v_score, int32_t min_seeds, int32_t max_v_per_strand,
                    int32_t threads) {
    return hard_calls(*pass, *rescue_mapper, reads, first_hits, seeded, rescue_min_score, max_indel,
                      seeds_unless_v_score, min_seeds, max_v_per_strand, threads, &names, &given, &*table,
                      tracer ? &**tracer : nullptr);
}

// second_look, with the V traces it hands back followed and the rows of the
// reads it settles with V and J calls written here (settle_rows, vj_only).
py::tuple look_rows(Pass pass, const py::sequence& reads, const py::handle& hits, const py::sequence& names,
                    const py::sequence& given, obel::Initialised<rw::RowTable> table,
                    std::optional<obel::Initialised<se::ParasailTrace>> tracer, int32_t threads) {
    const se::FirstPass& fp = *pass;
    const Py_ssize_t n = obel::sequence_size(reads.ptr());
    const obel::HeldTexts texts = obel::collect_texts(reads.ptr(), n);
    std::vector<py::object> held;
    const std::vector<se::RowRead> rows = row_reads(names, given, texts.views(), held);
    std::vector<std::string_view> views;
    views.reserve(texts.size());
    for (const obel::ByteView& v : texts.views()) views.emplace_back(v.data, v.size);
    const std::vector<se::MapperHit> converted = convert_hit_lists(hits, n);
    se::ChunkCalls calls;
    obel::run_unlocked([&] { calls = fp.second_look(views.data(), views.size(), converted.data(), converted.size(),
                                                    threads, true); });
    long long called = 0, productive = 0;
    py::list items = settle_rows(fp, *table, tracer ? &**tracer : nullptr, reads, views, rows, converted, calls, true,
                                 threads, called, productive);
    return py::make_tuple(std::move(items), called, productive);
}

// The bytes of a str the caller found all ASCII: its characters, one byte
// each (what parasail's package would pass, as Latin-1, is then the same).
std::string_view ascii_data(const py::str& text) {
    return std::string_view(reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(text.ptr())),
                            static_cast<size_t>(PyUnicode_GET_LENGTH(text.ptr())));
}

bool all_ascii(const py::str& read, const py::str& germ) {
    return PyUnicode_IS_ASCII(read.ptr()) && PyUnicode_IS_ASCII(germ.ptr());
}

void check_gap_costs(int32_t gap_open, int32_t gap_extend) {
    if (gap_open < 0 || gap_extend < 0 || gap_open > 1000 || gap_extend > 1000)
        throw py::value_error("gap costs must be between 0 and 1000");
}

py::object traced_tuple(const se::TracedAlignment& a) {
    return py::make_tuple(a.score, ascii_text(a.qaln.data(), a.qaln.size()), ascii_text(a.taln.data(), a.taln.size()),
                          a.q1, a.t1, a.q2, a.t2);
}

py::object parasail_trace(obel::Initialised<se::ParasailTrace> tracer, const py::str& read, const py::str& germ,
                          int32_t gap_open, int32_t gap_extend) {
    if (!PyUnicode_IS_ASCII(read.ptr())) throw py::value_error("read must be ASCII");
    if (!PyUnicode_IS_ASCII(germ.ptr())) throw py::value_error("germ must be ASCII");
    const std::string_view r = ascii_data(read), g = ascii_data(germ);
    std::optional<se::TracedAlignment> found;
    // `read` and `germ` are the caller's arguments, alive for the call.
    obel::run_unlocked([&] { found = tracer->trace_v(r, g, gap_open, gap_extend); });
    if (!found) return py::none();
    return traced_tuple(*found);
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
                        std::string_view seed_mask,
                        std::optional<obel::Initialised<obel::placement::SeedIndex>> seeds) {
    se::GermlineSet g{std::move(v), std::move(j), std::move(c), std::move(d), std::move(v_anchor),
                      std::move(j_anchor)};
    const se::Thresholds t{min_v_score, min_j_score, min_c_score, max_tied, min_d_score, min_j_rescue_score,
                           write_all};
    if (!seeds) return se::FirstPass(std::move(g), t, seed_mask);
    // Borrowed: the binding keeps the index's Python object alive as long
    // as this one.
    return se::FirstPass(std::move(g), t, **seeds);
}

// -1 when either text is not ASCII (positions here count bytes, the
// caller's characters) or too long for the kernel's 16-bit lanes.
int32_t gapped_score(const py::str& read, const py::str& germ, int32_t gap_open, int32_t gap_extend) {
    check_gap_costs(gap_open, gap_extend);
    if (!all_ascii(read, germ)) return -1;
    const std::string_view r = ascii_data(read), g = ascii_data(germ);
    return se::gapped_score(r, g, gap_open, gap_extend);
}

// None where the kernel declines (text that is not ASCII included), else
// (score, qaln, taln, q1, t1, q2, t2). The two strs are this call's
// arguments, so they outlive the unlocked traceback that views them; an
// ASCII str's bytes never move.
py::object gapped_trace(const py::str& read, const py::str& germ, int32_t gap_open, int32_t gap_extend) {
    check_gap_costs(gap_open, gap_extend);
    if (!all_ascii(read, germ)) return py::none();
    const std::string_view r = ascii_data(read), g = ascii_data(germ);
    std::optional<se::TracedAlignment> a;
    obel::run_unlocked([&] { a = se::gapped_trace(r, g, gap_open, gap_extend); });
    if (!a) return py::none();
    return traced_tuple(*a);
}

}  // namespace

PYBIND11_MODULE(_search, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "obel: the first pass of the per-read search, for a chunk of reads at a time";
    // map_rows takes the mapper module's SegmentMapper and the row
    // module's RowTable, FirstPass the placement module's SeedIndex, screen
    // the prefilter module's Prefilter: their types are registered there,
    // and must be before a signature names them.
    py::module_::import("obel._rows");
    py::module_::import("obel._vorn");
    py::module_::import("obel._placement");
    py::module_::import("obel._prefilter");
    // Registered first: FirstPass's methods take one.
    py::class_<se::ParasailTrace>(m, "ParasailTrace",
                                  "parasail's striped local alignment with traceback (16-bit lanes, +2/-3 over "
                                  "ACGTN, case folded), through the C interface of its library.")
        .def(py::init<const std::string&>(), py::arg("library"),
             "Open parasail's shared library at this path; RuntimeError naming what failed.")
        .def("trace", &parasail_trace, py::arg("read"), py::arg("germ"), py::arg("gap_open"), py::arg("gap_extend"),
             "(score, qaln, taln, q1, t1, q2, t2) of the best local alignment of germ to read, as "
             "parasail.sw_trace_striped_16 and its CIGAR give it (rows with '-' for gaps, skipped ends written "
             "as indels taken off, 1-based closed positions), or None when no read base is aligned: "
             "gapped_trace's where it traces, parasail's library's for the pairs it declines. Both texts must be ASCII.");
    py::class_<se::FirstPass> cls(m, "FirstPass",
                              "One germline set and one run's thresholds, prepared for the first pass.");
    cls.def(py::init(&make_pass), py::arg("v"), py::arg("v_anchors"), py::arg("j"), py::arg("j_anchors"),
             py::arg("c"), py::arg("d"), py::arg("min_v_score"), py::arg("min_j_score"), py::arg("min_c_score"),
             py::arg("max_tied"), py::arg("min_d_score"), py::arg("min_j_rescue_score"), py::arg("write_all"),
             py::arg("seed_mask"), py::arg("seeds") = py::none(), py::keep_alive<1, 16>(),
             "Allele sequences (upper case ASCII) in the mapper's order (V, J, C) and D; the V Cys and J "
             "Trp/Phe anchors (0-based, -1 unknown); the spaced seed that finds J diagonals after a V. "
             "`seeds`: an obel._placement.SeedIndex over v then j with seed_mask, used instead of building "
             "the same again (kept alive with this object), or None.")
        .def("run", &run, py::arg("reads"), py::arg("hits"), py::arg("threads") = 1,
             "For each read (upper case, as mapped), None when its first pass does not stand on its own, False "
             "when it gets no row, else (rc, oriented, v, d, j, c, junction_start, junction_end) with each "
             "segment a list of (allele, score, qaln, taln, q1, t1, q2, t2, identity), the call's alignment "
             "first. `hits` are the mapper's (query, target, score, qstart, qend, tstart, rc, split).");
    cls.def("map_rows", &map_rows, py::arg("mapper"), py::arg("reads"), py::arg("names"), py::arg("given"),
            py::arg("table"), py::arg("max_tied"), py::arg("min_score"), py::arg("max_indel"),
            py::arg("threads") = 1,
            "mapper.map(reads, max_tied, min_score, threads, max_indel), then run, with the rows of the reads "
            "it decides written in the same call: `names` the rows' read names, `given` the reads as given "
            "(case kept), `table` an obel._rows.RowTable of this germline set. Returns (results, called, "
            "productive, hits): per read its row's text where it was written here, else what run gives (with "
            "write_all, a read with no calls gets its empty row here), except that a read run leaves "
            "undecided with a certain verdict of the interpreted first pass gets it as an int: 1 weak, 2 "
            "needs gaps; the counts of the rows written here with V and J calls and of productive ones; and "
            "the mapper's hits of the reads run left undecided (None, 1 or 2), as mapper.map gives them.");
    cls.def("screen", &screen, py::arg("prefilter"), py::arg("reads"), py::arg("min_hits"), py::arg("min_seeds"),
            py::arg("max_v_per_strand"), py::arg("dropped_min_score"), py::arg("threads") = 1,
            "A chunk's reads (as given) screened before mapping: upper-cased, prefilter.mask(min_hits), and for the "
            "reads it drops this set's spaced seeds (min_seeds on one diagonal), then seed_hits(min_seeds, "
            "max_v_per_strand) for those they keep. Returns (passed, seeded): the indexes of the reads the "
            "prefilter keeps, and (index, seed hits) of the dropped reads with a seed hit scoring "
            "dropped_min_score; None when a read is not ASCII.");
    cls.def("seed_hits", &seed_hit_lists, py::arg("reads"), py::arg("min_seeds"), py::arg("max_v_per_strand"),
            "Per read, its spaced-seed diagonals as mapper hits (query -1; target V then J; each diagonal scored "
            "by its best ungapped segment, at most max_v_per_strand V alleles a strand, most score first), or "
            "None for a read that is not ASCII.");
    cls.def("hard_look", &hard_look, py::arg("rescue_mapper"), py::arg("reads"), py::arg("first_hits"),
            py::arg("seeded"), py::arg("rescue_min_score"), py::arg("max_indel"), py::arg("seeds_unless_v_score"),
            py::arg("min_seeds"), py::arg("max_v_per_strand"), py::arg("threads") = 1,
            "second_look for reads the first pass could not decide, with their rescue hits found here: "
            "rescue_mapper.map(reads, max_tied=1, min_score=rescue_min_score, max_indel=max_indel), then "
            "`seeded` (a read's seed hits, or None), or else seed_hits where no V hit scores "
            "seeds_unless_v_score. `first_hits`: the first mapper's hits, one list per read. Per read "
            "(result, rescue hits): the result as second_look's, the hits where the result is None or a V to "
            "trace; (None, None) for a read that is not ASCII.");
    cls.def("hard_rows", &hard_rows, py::arg("rescue_mapper"), py::arg("reads"), py::arg("first_hits"),
            py::arg("seeded"), py::arg("names"), py::arg("given"), py::arg("table"), py::arg("tracer"),
            py::arg("rescue_min_score"), py::arg("max_indel"), py::arg("seeds_unless_v_score"), py::arg("min_seeds"),
            py::arg("max_v_per_strand"), py::arg("threads") = 1,
            "hard_look, with the V traces the second look hands back followed here (`tracer`: a ParasailTrace "
            "for the traces gapped_trace declines, or None to leave those to the caller) and the rows of the "
            "reads it settles written here: `names` the rows' read names, `given` the reads as given, `table` "
            "an obel._rows.RowTable of this germline set. Returns (per read (result, rescue hits), called, "
            "productive): a result is the row's text where one was written here, else as hard_look's; the "
            "counts are those of the rows written here with V and J calls and of productive ones.");
    cls.def("look_rows", &look_rows, py::arg("reads"), py::arg("hits"), py::arg("names"), py::arg("given"),
            py::arg("table"), py::arg("tracer"), py::arg("threads") = 1,
            "second_look, with the V traces it hands back followed here (as hard_rows) and the rows of the "
            "reads it settles with V and J calls written here. Returns (results, called, productive): per read "
            "its row's text where one was written here, else what second_look gives; the counts as hard_rows'.");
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
          "1-based closed coordinates, '-' in the rows' gaps: where several alignments score alike, the one "
          "parasail.sw_trace_striped_16 and its CIGAR give (skipped ends written as indels taken off), so "
          "that it equals parasail's wherever it is not None. None where nothing scores above 0, for text "
          "that is not ASCII or too long, or gap costs outside 1 <= gap_extend <= gap_open.");
}
