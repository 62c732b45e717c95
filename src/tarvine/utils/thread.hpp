// quillon.tarvine.utils.thread: the runtime's own threads.
#pragma once

#include <nanobind/nanobind.h>

namespace quillon::tarvine::utils::thread {

namespace nb = nanobind;

// "<consts.product_name>-<name>", the product name read now.
nb::str thread_name(nb::handle name);
// The RuntimeThread class (a threading.Thread subclass); its module is made
// on first need.
nb::handle runtime_thread_class();
// isinstance(thread, RuntimeThread).
bool is_runtime_thread(nb::handle thread);

// Keeps threading.Thread's __init__ and makes the guarded thread body;
// called by the face before it builds the classes.
void init(nb::handle thread_class);
void set_runtime_thread_class(nb::handle cls);
// RuntimeThread.__init__: the target runs under the error guard, in a
// daemon thread named by thread_name.
void runtime_thread_init(nb::handle self, nb::args args, nb::kwargs kwargs);
// RuntimeThread.start: the thread starts with the process's asynchronous
// signals blocked, which stay the program's threads' to take.
void runtime_thread_start(nb::handle self);

// Waits up to 10 x 0.01 s for pydevd to name the thread; without pydevd in
// the process nobody will, so the wait would only cost time.
bool wait_for_pydevd_id(nb::handle thread);
// The thread's __pydevd_id__ once pydevd named it, else its ident.
nb::object pydevd_id_of(nb::handle thread);

} // namespace quillon::tarvine::utils::thread

// The older spelling, for callers not moved to quillon::tarvine yet.
namespace quillon {
namespace utils = tarvine::utils;
}
