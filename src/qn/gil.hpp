// Locks that never deadlock against the GIL.
//
// Rule: never wait on a C++ lock while holding the GIL, and never call into
// Python while holding a C++ lock. `LockedNoGil` waits with the GIL released
// and takes it back only after the lock is held; the body must not touch
// Python objects. Use it for short C++-only critical sections.
#pragma once

#include <nanobind/nanobind.h>
#include <mutex>
#include <utility>

namespace qn {

namespace nb = nanobind;

template <typename Mutex = std::mutex>
class LockedNoGil {
public:
    explicit LockedNoGil(Mutex &m) : lock_(m, std::defer_lock) {
        if (lock_.try_lock()) return;
        nb::gil_scoped_release nogil;
        lock_.lock();
    }
    void unlock() { lock_.unlock(); }

private:
    std::unique_lock<Mutex> lock_;
};

// Runs `body` (C++ only, no Python) under `m`; returns its result.
template <typename Mutex, typename F>
auto with_lock(Mutex &m, F &&body) {
    LockedNoGil<Mutex> guard(m);
    return std::forward<F>(body)();
}

} // namespace qn
