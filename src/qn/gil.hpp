// Locks that never deadlock against the GIL.
//
// Rule: never wait on a C++ lock while holding the GIL, and never call into
// Python while holding a C++ lock. `LockedNoGil` waits with the GIL released
// and takes it back only after the lock is held; the body must not touch
// Python objects. Use it for short C++-only critical sections.
// Python locks are held through PyLockGuard, never by hand-written
// acquire()/release() pairs.
#pragma once

#include "qn/names.hpp"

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

// Holds a Python lock (threading.Lock/RLock, a logging handler's lock) for
// the life of the scope: acquire() on entry, release() on every road out.
// The lock's own acquire releases the GIL while it waits. A None lock (a
// handler whose createLock never ran) is no lock at all.
class PyLockGuard {
public:
    explicit PyLockGuard(nb::handle lock) {
        if (!lock.is_valid() || lock.is_none()) return;
        PyObject *r = PyObject_CallMethodNoArgs(lock.ptr(), name<"acquire">().ptr()); // new reference
        if (!r) throw nb::python_error();
        Py_DECREF(r);
        lock_ = nb::borrow(lock);
    }
    ~PyLockGuard() { release(); }
    // Releases early; the destructor then does nothing.
    void release() {
        if (!lock_.is_valid()) return;
        nb::object lock = std::move(lock_);
        PyObject *r = PyObject_CallMethodNoArgs(lock.ptr(), name<"release">().ptr()); // new reference
        if (r) Py_DECREF(r);
        else PyErr_WriteUnraisable(lock.ptr());
    }
    PyLockGuard(const PyLockGuard &) = delete;
    PyLockGuard &operator=(const PyLockGuard &) = delete;

private:
    nb::object lock_;
};

} // namespace qn
