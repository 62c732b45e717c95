// quillon.tarvine.patcher: serialises reloads per file and rolls back. No
// engine module is registered for any file yet, so a reload executes nothing.
#pragma once

#include "tarvine/services.hpp"

namespace quillon::tarvine::patcher {

namespace nb = nanobind;

struct Patcher {
    nb::object core;
    nb::object executed_actions = nb::list();
    nb::object queue = nb::list();

    // The actions executed for `path` (none yet), recorded for rollback.
    nb::object reload(nb::handle) {
        executed_actions = nb::list();
        return executed_actions;
    }
    // Undoes the recorded actions, last first.
    void rollback() {
        nb::list done = nb::steal<nb::list>(PySequence_List(executed_actions.ptr()));
        if (!done.is_valid()) throw nb::python_error();
        for (Py_ssize_t i = nb::len(done) - 1; i >= 0; --i) done[i].attr("rollback")();
    }
};

} // namespace quillon::tarvine::patcher

QUILLON_SERVICE_MEMBERS(quillon::tarvine::patcher::Patcher) = {
    {"core", &patcher::Patcher::core, Init::positional},
    {"executed_actions", &patcher::Patcher::executed_actions},
    {"queue", &patcher::Patcher::queue},
};
