// quillon.tarvine.mementos: Memento and AsyncMemento.
#include "tarvine/mementos.hpp"

#include "tarvine/log_manager.hpp"

#include "qn/module.hpp"
#include "qn/record.hpp"

namespace nb = nanobind;
namespace rec = qn::record;
using namespace quillon::tarvine;

namespace quillon::tarvine::mementos {
// The header does not declare this function, so the declaration has to be kept equal to the
// definition in mementos.cpp by hand. A change of the parameters on one side only shows up at link
// time.
void bind_awaitable(nb::handle module);
}

QUILLON_MODULE_INIT(tarvine, mementos) {
    qn::set_all(m, {"Memento", "AsyncMemento"});
    qn::mark_runtime(m);
    nb::object logger = log_manager::create(nb::str(nb::getattr(m, "__name__")).c_str());
    // The module takes a reference of its own here, and the local object still releases its own.
    if (PyModule_AddObjectRef(m.ptr(), "logger", logger.ptr()) < 0) throw nb::python_error();
    // Has to come before any AsyncMemento method runs, since each of them casts an Awaitable to
    // Python.
    mementos::bind_awaitable(m);
    // Memento's methods log during the call and return None. AsyncMemento's methods return the
    // awaitable instead, so calling one without awaiting it logs nothing.
    std::vector<rec::ClassDef> rows = {
        {.name = "Memento",
         .fields = {{"name", rec::str_type}},
         .members = {rec::method("__repr__", [](nb::handle) { return nb::str("Memento"); }),
                     rec::method("create_memento", [](nb::handle self) { mementos::log_step(self, "Creating memento for"); }),
                     rec::method("restore", [](nb::handle self) { mementos::log_step(self, "Restoring memento for"); }),
                     rec::method("clean_up", [](nb::handle self) { mementos::log_step(self, "Cleaning up memento for"); })},
         .post_init = [](nb::handle) {},
         .repr = false},
        {.name = "AsyncMemento",
         .fields = {{"name", rec::str_type}},
         .members = {rec::method("__repr__", [](nb::handle) { return nb::str("AsyncMemento"); }),
                     rec::method("create_memento",
                                 [](nb::handle self) { return mementos::logged_awaitable(self, "Creating async memento for"); }),
                     rec::method("restore",
                                 [](nb::handle self) { return mementos::logged_awaitable(self, "Restoring async memento for"); }),
                     rec::method("clean_up", [](nb::handle self) {
                         return mementos::logged_awaitable(self, "Cleaning up async memento for");
                     })},
         .post_init = [](nb::handle) {},
         .repr = false},
    };
    rec::build(m, rows);
}
