// A number for each OS thread of the process, never given to another one:
// a thread's ident is handed to the next thread as soon as it ends, so
// per-thread tables keyed by it would pass one thread's state to the next.
#pragma once

#include <pythread.h>

#include <unordered_map>

namespace quillon::tarvine::instrumentation {

namespace detail {
// Under the GIL: the serial last seen for each ident.
inline std::unordered_map<unsigned long, unsigned long long> &serials_by_ident() {
    static auto *map = new std::unordered_map<unsigned long, unsigned long long>();
    return *map;
}
inline unsigned long long &next_serial() {
    static unsigned long long next = 1;
    return next;
}
} // namespace detail

// The calling thread's serial (the GIL held).
inline unsigned long long thread_serial() {
    thread_local unsigned long long mine = 0;
    if (!mine) {
        mine = detail::next_serial()++;
        detail::serials_by_ident()[PyThread_get_thread_ident()] = mine;
    }
    return mine;
}

// The serial of the thread now running under `ident`, 0 when it never asked
// for one.
inline unsigned long long serial_of_ident(unsigned long ident) {
    if (ident == PyThread_get_thread_ident()) return thread_serial();
    auto &map = detail::serials_by_ident();
    auto it = map.find(ident);
    return it == map.end() ? 0 : it->second;
}

} // namespace quillon::tarvine::instrumentation
