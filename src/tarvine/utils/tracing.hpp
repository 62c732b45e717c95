// quillon.tarvine.utils.tracing: runs runtime code with the thread's trace
// function removed (through pydevd, when it is there).
#pragma once

#include <nanobind/nanobind.h>

namespace quillon::tarvine::utils::tracing {

namespace nb = nanobind;

// Installs `trace_function` through pydevd's TracingFunctionHolder, if any.
void set_original_tracing(nb::handle trace_function);

// Scope of a suspension, for C++ callers: restores on every road out.
class Suspended {
public:
    Suspended();
    ~Suspended() noexcept(false);
    Suspended(const Suspended &) = delete;
    Suspended &operator=(const Suspended &) = delete;

private:
    nb::object saved_;
    Py_tracefunc saved_func_;
    int uncaught_;
};

// A new single-use context manager object (`with tracing_suspended(): ...`).
nb::object tracing_suspended();

// One `with tracing_suspended():` block.
struct Suspension {
    nb::object saved;
    Py_tracefunc saved_func = nullptr;
    bool open = false;
    void enter();
    bool exit();
};

// The holder used when pydevd was not in the process.
struct NoTracingHolder {};

// Keeps the module (its TracingFunctionHolder is read at use: tests replace
// it) and the no-op holder; called by the face.
void init(nb::handle module, nb::handle fallback);

} // namespace quillon::tarvine::utils::tracing
