/*
 * Writes the INFO line for a memento's step, at once through log_step or put off in an Awaitable.
 * logged_awaitable makes that wrapper, and bind_awaitable has to register its Python type first,
 * because nb::cast cannot convert a type it does not know.
 */
#include "tarvine/mementos.hpp"

#include "tarvine/log_manager.hpp"
#include "tarvine/sanitizing.hpp"

#include "qn/values.hpp"

#include <string>

namespace quillon::tarvine::mementos {

namespace {

const log_manager::ModuleLogger &logger() { return log_manager::module_logger("quillon.tarvine.mementos"); }

// `await` on it: the first step logs and ends with None.
struct Awaitable {
    nb::object memento;
    // Not owned: the text must outlive the awaitable, as a string literal does.
    const char *prefix;
    // Set before the logging, so that a step that raises is not logged again. After close() it
    // keeps a later step silent.
    bool done = false;
};

nb::handle g_awaitable_type;

} // namespace

void log_step(nb::handle memento, const char *prefix) {
    nb::object name = sanitizing::full_name_of(memento.attr("name"));
    logger().info(std::string(prefix) + " \"" + qn::str_utf8(name) + "\"");
}

void bind_awaitable(nb::handle module) {
    nb::class_<Awaitable> cls(module, "_LoggedStep");
    cls.def("__await__", [](nb::handle self) { return nb::borrow(self); })
        .def("__iter__", [](nb::handle self) { return nb::borrow(self); })
        .def("__next__", [](Awaitable &a) {
            if (!a.done) {
                a.done = true;
                log_step(a.memento, a.prefix);
            }
            // StopIteration without a value ends the await with None.
            PyErr_SetNone(PyExc_StopIteration);
            throw nb::python_error();
        })
        .def("send", [](Awaitable &a, nb::handle) {
            if (!a.done) {
                a.done = true;
                log_step(a.memento, a.prefix);
            }
            PyErr_SetNone(PyExc_StopIteration);
            throw nb::python_error();
        }, nb::arg("value").none())
        .def("close", [](Awaitable &a) { a.done = true; });
    g_awaitable_type = cls;
}

nb::object logged_awaitable(nb::handle memento, const char *prefix) {
    return nb::cast(Awaitable{nb::borrow(memento), prefix});
}

} // namespace quillon::tarvine::mementos
