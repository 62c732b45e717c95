// quillon.fast.fork_hook: keeps the runtime working in forked processes. The
// wrapper put in place of os.fork has the Core's debugger bridge and IDE
// client set themselves up again, in the parent and in the child alike.
#pragma once

#include <nanobind/nanobind.h>

namespace quillon::fast::fork_hook {

namespace nb = nanobind;

// What os.fork is after installation.
struct ForkedFork {
    nb::object core;
    nb::object original_fork;

    // The replaced fork's process id (0 in the child), after both
    // reinitialisations.
    nb::object operator()() const;
};

// Wraps the current os.fork (a second call wraps the first wrapper).
void install_fork_hook(nb::handle core);

} // namespace quillon::fast::fork_hook
