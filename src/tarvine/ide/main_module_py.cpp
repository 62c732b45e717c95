/*
 * Exposes IdeClient to Python as a module with a logger, the host helper and the client class.
 * Loading the module installs the tables before the class is bound, and a creation callback
 * completes each client's state. Most methods bind directly; those that need the Python object as
 * well as the C++ one go through lambdas that pass `self` on.
 */
#include "tarvine/ide/main_module.hpp"

#include "module_names.hpp"
#include "tarvine/log_manager.hpp"

#include "qn/library_calls.hpp"
#include "qn/module.hpp"

#include <nanobind/stl/string.h>

namespace nb = nanobind;

namespace quillon::tarvine::ide::main_module {
// Declared here and not in main_module.hpp, so a signature changed at the definition shows up only
// at link time.
void install_tables(nb::handle module);
void on_created(IdeClient &client);
}

QUILLON_MODULE_INIT(tarvine, ide_main_module) {
    using namespace quillon::tarvine;
    using ide::main_module::IdeClient;
    qn::set_all(m, {"IdeClient"});
    qn::mark_runtime(m);
    nb::object logger = log_manager::create(quillon::modules::tarvine_ide_main_module);
    // Takes a reference of its own, so the local `logger` may go out of scope.
    if (PyModule_AddObjectRef(m.ptr(), "logger", logger.ptr()) < 0) throw nb::python_error();
    ide::main_module::install_tables(m);
    m.def("connect_host", &ide::main_module::host, nb::arg("docker"), nb::arg("linux"));
    auto cls = services::bind_module<IdeClient>(m, "IdeClient", [](nb::handle, IdeClient &c) {
        // Unlike `sock` and `thread`, these two have no default in the struct and no Init in the
        // member table: unset, they would be null handles, not None. Both are filled before
        // on_created sees the client.
        c.mutex = qn::lib::make_lock();
        c.active_files = nb::steal(PySet_New(nullptr));
        ide::main_module::on_created(c);
    });
    cls.def_prop_ro("is_connected", &IdeClient::is_connected)
        .def("run", [](nb::handle self) { nb::inst_ptr<IdeClient>(self)->run(self); })
        .def("run_loop", [](nb::handle self) { nb::inst_ptr<IdeClient>(self)->run_loop(self); })
        .def("launch", [](nb::handle self) { nb::inst_ptr<IdeClient>(self)->launch(self); })
        .def("send_event", &IdeClient::send_event, nb::arg("event").none())
        .def("send_message", &IdeClient::send_message, nb::arg("message"), nb::arg("payload"))
        .def("wait_connected", &IdeClient::wait_connected)
        .def("close", &IdeClient::close)
        .def("check_plugin_version", &IdeClient::check_plugin_version)
        .def("handle_command", [](nb::handle self, nb::handle line) {
            IdeClient *c = nb::inst_ptr<IdeClient>(self);
            // A call from Python takes a ticket like any line read: on a new client the first gets
            // 0, the next 1.
            c->handle_command(self, line, c->gate.ticket());
        }, nb::arg("line"))
        .def("parse_command", [](nb::handle self, nb::handle payload) {
            return nb::inst_ptr<IdeClient>(self)->parse_command(self, payload);
        }, nb::arg("payload"))
        .def("is_active_file", &IdeClient::is_active_file, nb::arg("file"))
        .def("set_active_files", &IdeClient::set_active_files, nb::arg("files"), nb::arg("add_breakpoint") = true)
        .def("add_active_file", &IdeClient::add_active_file, nb::arg("file"))
        .def("reinitialize", &IdeClient::reinitialize)
        .def("__hash__", [](nb::handle self) {
            // Hashes the class name, so all instances of one class share a hash.
            return PyObject_Hash(nb::getattr(nb::handle(reinterpret_cast<PyObject *>(Py_TYPE(self.ptr()))), "__name__").ptr());
        })
        .def_prop_ro_static("command_types", [](nb::handle) { return ide::main_module::command_types(); })
        .def_prop_ro_static("event_types", [](nb::handle) { return ide::main_module::event_types(); });
}
