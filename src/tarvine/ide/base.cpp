/*
 * Reads the messages of the IDE link from C++ and writes them as JSON. The overridable operations
 * share one helper that picks the registered C++ function or a Python method call, so
 * message_to_wire sees a subclass's body whichever language wrote it. A message becomes a wire
 * dict first, then JSON text, and encode_line adds the newline that ends it.
 */
#include "tarvine/ide/base.hpp"

#include "module_names.hpp"

#include "qn/exceptions.hpp"
#include "qn/module.hpp"
#include "qn/names.hpp"
#include "qn/ownership.hpp"
#include "qn/values.hpp"

namespace quillon::tarvine::ide::base {

namespace {

qn::ModuleState<Classes> g_classes(modules::tarvine_ide_base);

rec::Override<Operation> g_body("message_body");
rec::Override<Operation> g_log_fields("log_fields");
rec::Override<Operation> g_to_wire("to_wire");

nb::object call(rec::Override<Operation> &op, nb::handle message) {
    // A null pointer here means that the message's class overrides the operation in Python, so the
    // method is called by name instead.
    if (auto *direct = op.direct(message)) return direct(message);
    PyObject *r = PyObject_CallMethodNoArgs(message.ptr(), op.name()); // new reference
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// json.dumps(wire, default=str): its defaults are the wire's rules already
// (", "/": " separators, ASCII only, NaN tokens, int keys as text).
nb::handle dumps() {
    // The function is looked up once, so replacing json.dumps later has no effect here.
    static nb::handle fn = qn::immortal(qn::kept_module("json").attr("dumps"));
    return fn;
}

} // namespace

const Classes &classes() { return g_classes.get(); }
void install_classes(nb::handle module, Classes c) { g_classes.install(module, std::make_unique<Classes>(std::move(c))); }

nb::object message_body(nb::handle message) { return call(g_body, message); }
nb::object log_fields(nb::handle message) { return call(g_log_fields, message); }
nb::object to_wire(nb::handle message) { return call(g_to_wire, message); }

nb::object type_id(nb::handle message) { return nb::getattr(message, qn::name<"type_id">()); }

bool announce(nb::handle message) {
    // A message without the attribute counts as one to announce.
    nb::object flag = nb::getattr(message, qn::name<"announce">(), nb::handle(Py_True));
    return qn::truthy(flag);
}

nb::object encode(nb::handle wire) {
    return dumps()(wire, nb::arg("default") = nb::handle(reinterpret_cast<PyObject *>(&PyUnicode_Type)));
}

nb::bytes encode_line(nb::handle wire) {
    nb::object text = encode(wire);
    Py_ssize_t size = 0;
    const char *utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size); // ASCII: ensure_ascii is on
    if (!utf8) throw nb::python_error();
    std::string line(utf8, static_cast<size_t>(size));
    line.push_back('\n');
    return nb::bytes(line.data(), line.size());
}

nb::object payload_message_body(nb::handle) { qn::raise<qn::NotImplementedError>(""); }

nb::object empty_map(nb::handle) { return nb::dict(); }

nb::object message_to_wire(nb::handle self) {
    nb::dict wire;
    wire["ID"] = type_id(self);
    nb::object body = message_body(self);
    // The body is merged after "ID" is set, so a body with an "ID" key of its own replaces the
    // type id.
    if (PyDict_Update(wire.ptr(), body.ptr()) < 0) throw nb::python_error();
    return wire;
}

} // namespace quillon::tarvine::ide::base
