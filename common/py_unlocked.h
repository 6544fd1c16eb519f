// Binding side: runs a batch's work with the interpreter lock released and
// takes the lock back in a way that survives interpreter finalisation.
//
// Up to Python 3.13, a thread that takes the lock back while the interpreter
// finalises (a daemon thread still in a batch when the main thread exits) is
// ended with pthread_exit. Its forced unwind would run the caller's
// destructors, dropping Python references without the lock, and terminate
// the process at the first noexcept frame it meets -- the destructor of a
// scoped lock release is one. Such a thread is parked instead, as 3.14 does
// itself: the process is about to end, and nothing it could still do is safe.
#pragma once

#include <pybind11/pybind11.h>

#include <unistd.h>

#include <exception>

namespace obel {

[[noreturn]] inline void park_thread() {
    for (;;) pause();  // a signal handler that returns lands back here
}

inline bool interpreter_finalising() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

// Takes the lock back, or parks the thread for good when the interpreter
// finalises. Not a destructor, so that the forced unwind can be caught here.
inline void relock(PyThreadState* state) {
    if (interpreter_finalising()) park_thread();
    try {
        PyEval_RestoreThread(state);
    } catch (...) {
        // The one unwind that can leave this C function: pthread_exit's, when
        // finalisation began while this thread waited for the lock. (Caught
        // as ..., since it has no object to bind a reference to.) A rethrow
        // would carry it on through the caller, and leaving the handler any
        // other way terminates the process.
        park_thread();
    }
}

// Calls work() without the interpreter lock; the lock is held again when this
// returns or rethrows work's exception. work must not touch Python objects.
template <class Work>
void run_unlocked(Work&& work) {
    PyThreadState* state = PyEval_SaveThread();
    std::exception_ptr error;
    try {
        work();
    } catch (...) {
        error = std::current_exception();
    }
    relock(state);
    if (error) std::rethrow_exception(error);
}

}  // namespace obel
