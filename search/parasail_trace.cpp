#include "search/parasail_trace.h"

#include <dlfcn.h>

#include <climits>
#include <cstring>
#include <new>
#include <stdexcept>
#include <vector>

namespace obel::search {

namespace {

// The library's CIGAR, as its header lays it out: each operation a 32-bit
// word, length << 4 | code, the code an index into its table of letters.
struct Cigar {
    uint32_t* seq;
    int len;
    int beg_query;
    int beg_ref;
};

}  // namespace

struct ParasailTrace::Api {
    void* (*matrix_create)(const char*, int, int);
    void (*matrix_free)(void*);
    void* (*sw_trace)(const char*, int, const char*, int, int, int, const void*);
    int (*score)(const void*);
    void (*result_free)(void*);
    Cigar* (*get_cigar)(void*, const char*, int, const char*, int, const void*, int, const char*);
    void (*cigar_free)(Cigar*);
    char (*decode_op)(uint32_t);
    uint32_t (*decode_len)(uint32_t);
};

namespace {

template <class F>
void find(void* handle, const std::string& library, const char* name, F& out) {
    void* p = dlsym(handle, name);
    if (!p) throw std::runtime_error(library + ": no " + name);
    // An object pointer to a function pointer: copied, as a cast between
    // the two is only conditionally supported.
    static_assert(sizeof(F) == sizeof(p), "function and object pointers differ in size");
    std::memcpy(&out, &p, sizeof out);
}

}  // namespace

ParasailTrace::ParasailTrace(const std::string& library) {
    handle_ = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
        const char* why = dlerror();
        throw std::runtime_error(why ? why : library + ": cannot be opened");
    }
    api_ = new Api();
    try {
        find(handle_, library, "parasail_matrix_create", api_->matrix_create);
        find(handle_, library, "parasail_matrix_free", api_->matrix_free);
        find(handle_, library, "parasail_sw_trace_striped_16", api_->sw_trace);
        find(handle_, library, "parasail_result_get_score", api_->score);
        find(handle_, library, "parasail_result_free", api_->result_free);
        find(handle_, library, "parasail_result_get_cigar_extra", api_->get_cigar);
        find(handle_, library, "parasail_cigar_free", api_->cigar_free);
        find(handle_, library, "parasail_cigar_decode_op", api_->decode_op);
        find(handle_, library, "parasail_cigar_decode_len", api_->decode_len);
        matrix_ = api_->matrix_create("ACGTN", 2, -3);
        if (!matrix_) throw std::runtime_error(library + ": no substitution matrix");
        // The library picks its vector kernel on the first call: made here,
        // once, before any thread can race to it.
        (void)trace("ACGT", "ACGT", 10, 2);
    } catch (...) {
        if (matrix_) api_->matrix_free(matrix_);
        delete api_;
        dlclose(handle_);
        throw;
    }
}

ParasailTrace::~ParasailTrace() {
    api_->matrix_free(matrix_);
    delete api_;
    // The library stays loaded: a kernel it chose may be referenced by its
    // own static state, and unloading saves nothing worth the risk.
}

std::optional<TracedAlignment> ParasailTrace::trace(std::string_view read, std::string_view germ, int gap_open,
                                                    int gap_extend) const {
    if (read.size() > INT_MAX || germ.size() > INT_MAX) throw std::length_error("too long for the aligner");
    // parasail refuses empty texts (no result at all); nothing aligns there.
    if (read.empty() || germ.empty()) return std::nullopt;
    const int lr = static_cast<int>(read.size());
    const int lg = static_cast<int>(germ.size());
    void* result = api_->sw_trace(read.data(), lr, germ.data(), lg, gap_open, gap_extend, matrix_);
    if (!result) throw std::bad_alloc();
    Cigar* cigar = api_->get_cigar(result, read.data(), lr, germ.data(), lg, matrix_, 0, nullptr);
    if (!cigar) {
        api_->result_free(result);
        throw std::bad_alloc();
    }
    TracedAlignment out;
    out.score = api_->score(result);
    // Runs as (op, length), '=' and 'X' both an aligned column. A local
    // alignment never starts or ends with a gap: runs of either sequence's
    // skipped end written as indels only move the start, or are dropped.
    std::vector<std::pair<char, int64_t>> runs;
    runs.reserve(static_cast<size_t>(cigar->len > 0 ? cigar->len : 0));
    for (int k = 0; k < cigar->len; ++k) {
        const char op = api_->decode_op(cigar->seq[k]);
        runs.emplace_back(op == '=' || op == 'X' ? 'M' : op, static_cast<int64_t>(api_->decode_len(cigar->seq[k])));
    }
    int64_t qi = cigar->beg_query, ti = cigar->beg_ref;
    api_->cigar_free(cigar);
    api_->result_free(result);
    size_t first = 0, last = runs.size();
    for (; first < last && (runs[first].first == 'I' || runs[first].first == 'D'); ++first)
        (runs[first].first == 'I' ? qi : ti) += runs[first].second;
    while (last > first && (runs[last - 1].first == 'I' || runs[last - 1].first == 'D')) --last;
    out.q1 = static_cast<int32_t>(qi + 1);
    out.t1 = static_cast<int32_t>(ti + 1);
    for (size_t k = first; k < last; ++k) {
        const auto [op, n] = runs[k];
        if (op == 'M') {
            out.qaln.append(read.substr(static_cast<size_t>(qi), static_cast<size_t>(n)));
            out.taln.append(germ.substr(static_cast<size_t>(ti), static_cast<size_t>(n)));
            qi += n;
            ti += n;
        } else if (op == 'I') {
            out.qaln.append(read.substr(static_cast<size_t>(qi), static_cast<size_t>(n)));
            out.taln.append(static_cast<size_t>(n), '-');
            qi += n;
        } else if (op == 'D') {
            out.qaln.append(static_cast<size_t>(n), '-');
            out.taln.append(germ.substr(static_cast<size_t>(ti), static_cast<size_t>(n)));
            ti += n;
        }
    }
    if (qi == int64_t{out.q1} - 1) return std::nullopt;
    out.q2 = static_cast<int32_t>(qi);
    out.t2 = static_cast<int32_t>(ti);
    return out;
}

std::optional<TracedAlignment> ParasailTrace::trace_v(std::string_view read, std::string_view germ, int gap_open,
                                                      int gap_extend) const {
    std::optional<TracedAlignment> ours = gapped_trace(read, germ, gap_open, gap_extend);
    if (ours) return ours;
    return trace(read, germ, gap_open, gap_extend);
}

}  // namespace obel::search
