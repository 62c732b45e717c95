// quillon.tarvine.utils.thread: the runtime's own threads.
#pragma once

#include <nanobind/nanobind.h>

namespace quillon::tarvine::utils::thread {

namespace nb = nanobind;

// "<consts.product_name>-<name>", the product name read now.
nb::str thread_name(nb::handle name);
// The RuntimeThread class (a threading.Thread subclass).
nb::handle runtime_thread_class();
// isinstance(thread, RuntimeThread).
bool is_runtime_thread(nb::handle thread);

} // namespace quillon::tarvine::utils::thread

// The older spelling, for callers not moved to quillon::tarvine yet.
namespace quillon {
namespace utils = tarvine::utils;
}
