// quillon.tarvine.patcher: serialises reloads per file and rolls back. No
// engine module is registered for any file yet, so a reload executes nothing.
#include "tarvine/core/links.hpp"

#include "qn/module.hpp"
#include "qn/pyattr.hpp"

namespace nb = nanobind;

namespace quillon::patcher {
struct Patcher {
    nb::object core;
    nb::object executed_actions = nb::list();
    nb::object queue = nb::list();
};
} // namespace quillon::patcher

using namespace quillon::patcher;

QUILLON_MODULE_INIT(tarvine, patcher) {
    qn::set_all(m, {"Patcher"});
    qn::mark_runtime(m);
    m.attr("logger") = quillon::core::links::module_logger(m);
    nb::class_<Patcher>(m, "Patcher", nb::dynamic_attr())
        .def("__init__", [](Patcher *self, nb::object core) {
            // nanobind hands over allocated but unconstructed memory, so the object is built in
            // place before anything uses it; the two lists come from their member initialisers.
            new (self) Patcher{std::move(core)};
            qn::attr_at_use("quillon.tarvine.patcher", "logger").attr("info")("Created Patcher");
        }, nb::arg("core").none())
        .def_rw("core", &Patcher::core)
        .def_rw("executed_actions", &Patcher::executed_actions)
        .def_rw("queue", &Patcher::queue)
        .def("reload", [](Patcher &p, nb::handle) {
            // A new list rather than a cleared one, so a list returned by an earlier reload keeps
            // its contents.
            p.executed_actions = nb::list();
            return p.executed_actions;
        }, nb::arg("path").none())
        .def("rollback", [](Patcher &p) {
            // Walks a copy, so an action that changes executed_actions cannot shift the indexes.
            // The latest action is undone first: for [a, b, c] the calls go c, b, a, and an
            // exception stops those still to come.
            nb::list done = nb::steal<nb::list>(PySequence_List(p.executed_actions.ptr()));
            if (!done.is_valid()) throw nb::python_error();
            for (Py_ssize_t i = nb::len(done) - 1; i >= 0; --i) done[i].attr("rollback")();
        });
}
