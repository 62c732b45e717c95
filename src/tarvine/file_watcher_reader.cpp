// The inotify reader's wait for the system's events. The observer's events
// cross several of its threads (the reader, its dispatcher, the emitter, the
// observer's own) before the producer sees them, and beside a busy program
// thread each crossing waits a whole switch interval for the GIL. The reader
// is the first to learn of an event, while it still runs without the GIL:
// when what it read names a file the rules may take, it lowers the interval
// there, so that its own wait for the GIL and the crossings after it are
// short, until the events have gone by. Writes of other files (a program's
// logs and data beside its code) leave the program's interval alone.
#include "tarvine/file_watcher.hpp"

#include "qn/compat/switch_interval.hpp"
#include "qn/exceptions.hpp"
#include "qn/gil.hpp"
#include "qn/values.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace quillon::tarvine::file_watcher {

namespace {

// How long the interval stays low after the last read of such a file: the
// events are past the observer's crossings in a millisecond or two, and the
// queue then holds its own lease. An event the rules drop gives it back
// after this.
constexpr std::chrono::milliseconds kLinger{50};

nb::handle g_reader_base; // watchdog's InotifyFD

ReaderKernel &reader_kernel(nb::handle reader) {
    if (ReaderKernel *k = rec::kernel<ReaderKernel>(reader)) return *k;
    qn::raise(PyExc_TypeError, "not an inotify reader");
}

int fd_of(nb::handle reader, const char *name) { return nb::cast<int>(nb::getattr(reader, name)); }

bool contains(const char *name, size_t n, const std::string &part) {
    return std::string_view(name, n).find(part) != std::string_view::npos;
}

using clock = std::chrono::steady_clock;

struct Wait {
    int error = 0;
    bool stop = false;
    std::string data;
};

// The wait and the read, without the GIL: until the descriptor has events
// (read them), the reader is told to stop, or `timeout` ms (< 0: none) pass.
Wait wait_and_read(ReaderKernel &k, int fd, int kill, long long timeout, size_t size) {
    Wait out;
    pollfd fds[2] = {{fd, POLLIN, 0}, {kill, POLLIN, 0}};
    clock::time_point deadline = clock::now() + std::chrono::milliseconds(timeout < 0 ? 0 : timeout);
    for (;;) {
        clock::time_point now = clock::now();
        long long wait = timeout < 0 ? -1
                                     : std::max<long long>(
                                           0, std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count());
        if (k.held.load()) {
            long long left = std::chrono::ceil<std::chrono::milliseconds>(k.woke + kLinger - now).count();
            if (left <= 0) k.give_back();
            else wait = wait < 0 ? left : std::min(wait, left);
        }
        fds[0].revents = fds[1].revents = 0;
        int r = ::poll(fds, 2, static_cast<int>(std::min<long long>(wait, 1 << 30)));
        if (r < 0) {
            if (errno == EINTR) continue;
            out.error = errno;
            return out;
        }
        if (fds[0].revents) {
            out.data.resize(size);
            ssize_t got;
            do got = ::read(fd, out.data.data(), size);
            while (got < 0 && errno == EINTR);
            if (got < 0) {
                out.error = errno;
                out.data.clear();
                return out;
            }
            out.data.resize(static_cast<size_t>(got));
            if (k.names_a_kept_file(out.data)) {
                // Before this thread asks for the GIL.
                k.take();
                k.woke = clock::now();
            }
            return out;
        }
        if (r > 0) {
            out.stop = true;
            return out;
        }
        if (timeout >= 0 && clock::now() >= deadline) return out;
        // Only the linger ended: it is given back above.
    }
}

} // namespace

bool ReaderKernel::names_a_kept_file(const std::string &buffer) const {
    for (size_t at = 0; at + sizeof(inotify_event) <= buffer.size();) {
        const auto *e = reinterpret_cast<const inotify_event *>(buffer.data() + at);
        size_t next = at + sizeof(inotify_event) + e->len;
        if (next > buffer.size()) break;
        if (e->len && !(e->mask & IN_ISDIR)) {
            const char *name = e->name;
            size_t n = ::strnlen(name, e->len);
            for (const std::string &suffix : suffixes)
                if (contains(name, n, suffix)) return true;
            if (names.count(std::string(name, n))) return true;
        }
        at = next;
    }
    return false;
}

void ReaderKernel::take() {
    if (!held.exchange(true)) qn::compat::hold_urgent_switching();
}

void ReaderKernel::give_back() {
    if (held.exchange(false)) qn::compat::release_urgent_switching();
}

void set_reader_base(nb::handle base) { g_reader_base = base; }

void reader_init(nb::handle self, nb::handle suffixes, nb::handle names) {
    g_reader_base.attr("__init__")(self);
    ReaderKernel &k = reader_kernel(self);
    k.suffixes.clear();
    k.names.clear();
    for (nb::handle s : suffixes) k.suffixes.push_back(nb::cast<std::string>(nb::str(s)));
    for (nb::handle n : names) k.names.insert(nb::cast<std::string>(nb::str(n)));
}

// As the base's read: the events the descriptor holds, at most `size`
// bytes, waiting at most `timeout_ms` (None: until there are some); b"" once
// the reader is closed or told to stop.
nb::object reader_read(nb::handle self, size_t size, nb::handle timeout_ms) {
    ReaderKernel &k = reader_kernel(self);
    nb::object lock = nb::getattr(self, "_lock");
    long long timeout = timeout_ms.is_none() ? -1 : nb::cast<long long>(timeout_ms);
    {
        qn::PyLockGuard held(lock);
        if (qn::truthy(nb::getattr(self, "_closed"))) return nb::bytes("", 0);
        nb::setattr(self, "_is_reading", nb::handle(Py_True));
    }
    int fd = fd_of(self, "_inotify_fd"), kill = fd_of(self, "_kill_r");
    Wait got;
    {
        nb::gil_scoped_release nogil;
        got = wait_and_read(k, fd, kill, timeout, size);
    }
    {
        qn::PyLockGuard held(lock);
        nb::setattr(self, "_is_reading", nb::handle(Py_False));
        if (qn::truthy(nb::getattr(self, "_closed"))) {
            self.attr("_close_resources")();
            return nb::bytes("", 0);
        }
    }
    if (got.error == EBADF) return nb::bytes("", 0);
    if (got.error) {
        errno = got.error;
        PyErr_SetFromErrno(PyExc_OSError);
        throw nb::python_error();
    }
    return nb::bytes(got.data.data(), got.data.size());
}

void reader_run(nb::handle self) {
    ReaderKernel &k = reader_kernel(self);
    try {
        g_reader_base.attr("run")(self);
    } catch (...) {
        k.give_back();
        throw;
    }
    k.give_back();
}

} // namespace quillon::tarvine::file_watcher
