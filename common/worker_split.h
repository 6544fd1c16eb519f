// Static split of a batch over threads started for one call.
// Contract: run_split never returns or throws while a thread it started still
// runs; an exception thrown by a worker, or a thread that cannot be started,
// surfaces on the calling thread only after every started thread is joined.
#pragma once

#include <cstddef>
#include <exception>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace obel {

// T = threads if above 0, else 1, then at most n.
inline size_t worker_count(size_t n, long long threads) {
    size_t t = threads > 0 ? static_cast<size_t>(threads) : 1;
    return t < n ? t : n;
}

struct StartThread {
    template <class Fn>
    std::thread operator()(Fn&& fn) const { return std::thread(std::forward<Fn>(fn)); }
};

// Calls work(block, lo, hi) over contiguous blocks of [0, n), numbered from 0
// in order, so a caller keeping one output per block indexes it by `block`
// (blocks <= worker_count(n, threads)). With one worker the calling thread
// does the work itself; otherwise it only starts the threads and waits for
// them in start order. `start` makes each thread; tests pass
// one that fails to show that started threads are still joined.
template <class Work, class Start = StartThread>
void run_split(size_t n, long long threads, Work&& work, Start&& start = Start{}) {
    const size_t t = worker_count(n, threads);
    if (t == 0) return;
    if (t == 1) {
        work(size_t{0}, size_t{0}, n);
        return;
    }
    const size_t chunk = (n + t - 1) / t;
    std::vector<std::exception_ptr> errors(t);
    std::vector<std::thread> pool;
    std::exception_ptr start_error;
    try {
        pool.reserve(t);
        for (size_t j = 0; j < t; ++j) {
            const size_t lo = j * chunk;
            if (lo >= n) break;                    // fewer blocks than threads: start no more
            const size_t hi = lo + chunk < n ? lo + chunk : n;
            pool.push_back(start([&work, &errors, j, lo, hi] {
                try {
                    work(j, lo, hi);
                } catch (...) {
                    errors[j] = std::current_exception();  // never let an exception leave a thread
                }
            }));
        }
    } catch (const std::system_error& e) {
        start_error = std::make_exception_ptr(std::runtime_error(
            std::string("could not start a worker thread: ") + e.what()));
    } catch (...) {
        start_error = std::current_exception();    // bad_alloc while reserving
    }
    for (auto& th : pool) th.join();
    if (start_error) std::rethrow_exception(start_error);
    for (auto& e : errors)
        if (e) std::rethrow_exception(e);
}

}  // namespace obel
