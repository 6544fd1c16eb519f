// Runtime k to compile-time K: each k-mer scan is instantiated once per k so
// that its masks and shifts are constants in the loop run for every byte.
//
// The two indexes take different ranges. The prefilter takes k up to 32: a
// code fills one 64-bit word (kmer_mask special-cases the full word). The
// mapper stops at 31, the range its interface has always stated ("k must be
// between 12 and 31"); its kernels would run at 32, but widening the range
// would change the error callers see. Both start at 12, the bases of the
// prefix bitmap.
#pragma once

#include <utility>

namespace obel {

namespace detail {
template <int Lo, class Fn, int... Is>
decltype(auto) with_k_seq(int k, Fn&& fn, std::integer_sequence<int, Is...>) {
    using R = decltype(fn(std::integral_constant<int, Lo>{}));
    using Call = R (*)(Fn&);
    // One entry per K: an indexed call, not a chain of compares.
    static constexpr Call kTable[] = {
        [](Fn& f) -> R { return f(std::integral_constant<int, Lo + Is>{}); }...};
    return kTable[k - Lo](fn);
}
}  // namespace detail

// Calls fn(std::integral_constant<int, K>{}) with K == k and returns its
// result. k must lie in [Lo, Hi]: callers check it when the index is built.
template <int Lo, int Hi, class Fn>
decltype(auto) with_k(int k, Fn&& fn) {
    static_assert(Lo <= Hi);
    return detail::with_k_seq<Lo>(k, fn, std::make_integer_sequence<int, Hi - Lo + 1>{});
}

}  // namespace obel
