/*
 * Builds Python classes at run time through the interpreter's own factories; exceptions and enums
 * are also bound into the module given. That module's `__name__` is passed on so that those
 * classes report where they live.
 */
#include "qn/pyclass.hpp"
#include "qn/module.hpp"

namespace qn {

nb::object make_exception(nb::handle into, const char *name, nb::handle base, const char *doc) {
    nb::str module = nb::borrow<nb::str>(nb::getattr(into, "__name__"));
    // The C API splits this at the last dot: `a.b.Err` gives `__module__` `a.b` and `__name__`
    // `Err`.
    std::string full = std::string(module.c_str()) + "." + name;
    PyObject *exc = PyErr_NewExceptionWithDoc(full.c_str(), doc, base.ptr(), nullptr);
    if (!exc) throw nb::python_error();
    nb::object cls = nb::steal(exc);
    nb::setattr(into, name, cls);
    return cls;
}

nb::object make_enum(nb::handle into, const char *name,
                     std::initializer_list<std::pair<const char *, nb::object>> members,
                     nb::handle mixin, const char *enum_kind) {
    nb::list items;
    for (auto &[key, value] : members) items.append(nb::make_tuple(nb::str(key), value));
    nb::object factory = import("enum").attr(enum_kind);
    nb::object module = nb::getattr(into, "__name__");
    // `type` is left out without a mixin, since a null handle cannot be passed as an argument.
    nb::object cls = mixin ? factory(nb::str(name), items, nb::arg("module") = module,
                                     nb::arg("type") = mixin)
                           : factory(nb::str(name), items, nb::arg("module") = module);
    nb::setattr(into, name, cls);
    return cls;
}

void format_as_value(nb::handle enum_cls) {
    nb::object fn = nb::cpp_function([](nb::handle self, nb::handle spec) {
        // Formatting goes to the raw value, so its own type reads the spec: value `ab` with `>4`
        // gives two spaces and `ab`.
        PyObject *r = PyObject_Format(nb::getattr(self, "_value_").ptr(), spec.ptr());
        if (!r) throw nb::python_error();
        return nb::steal(r);
    }, nb::is_method(), nb::name("__format__"), nb::arg("format_spec"));
    nb::setattr(enum_cls, "__format__", fn);
}

nb::object c_type(PyType_Spec &spec, nb::handle bases) {
    PyObject *type = bases.is_valid() ? PyType_FromSpecWithBases(&spec, bases.ptr()) : PyType_FromSpec(&spec);
    if (!type) throw nb::python_error();
    return nb::steal(type);
}

} // namespace qn
