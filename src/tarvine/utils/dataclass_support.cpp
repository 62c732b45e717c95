/*
 * Replaces the helper that dataclasses uses to build __setattr__ and __delattr__ for frozen
 * classes. patch_frozen_setattr looks up what the generated code needs and captures it in a
 * factory, which it then installs in the dataclasses module. The factory runs later, with a class,
 * its fields and a globals dict, and returns the two new functions.
 */
#include "tarvine/utils/dataclass_support.hpp"

#include "qn/compat/library_internals.hpp"
#include "qn/exceptions.hpp"
#include "qn/module.hpp"

namespace quillon::tarvine::utils::dataclass_support {

namespace {

// Returns an owned reference. The AttributeError of a missing name is cleared and raised again as
// the ImportError a failed from-import would give.
nb::object take(nb::handle module, const char *name) {
    PyObject *v = PyObject_GetAttrString(module.ptr(), name);
    if (!v) {
        PyErr_Clear();
        nb::str msg = nb::str("cannot import name '{}' from 'dataclasses'").format(nb::str(name));
        qn::raise<qn::ImportError>(msg.c_str());
    }
    return nb::steal(v);
}

nb::list lines(nb::handle a, nb::handle b, nb::handle c) {
    nb::list out;
    out.append(a);
    out.append(b);
    out.append(c);
    return out;
}

} // namespace

void patch_frozen_setattr() {
    nb::module_ dataclasses = qn::import("dataclasses");
    // Both lookups come before the install, so a failure in either leaves dataclasses unchanged.
    nb::object frozen_error = take(dataclasses, "FrozenInstanceError");
    nb::object create_fn = qn::compat::dataclasses_create_fn(dataclasses);
    if (!create_fn.is_valid()) qn::raise<qn::ImportError>("cannot import name '_create_fn' from 'dataclasses'");
    nb::object factory = nb::cpp_function(
        [frozen_error, create_fn](nb::handle cls, nb::handle fields, nb::handle globals) {
            nb::dict locals;
            // The generated source refers to cls and FrozenInstanceError by name, so these keys
            // must match its text.
            locals["cls"] = cls;
            locals["FrozenInstanceError"] = frozen_error;
            // Without fields the test reads "name in ()", which is never true, and only the exact
            // type check can refuse.
            nb::str names("()");
            if (PyObject_IsTrue(fields.ptr())) {
                nb::list reprs;
                for (nb::handle f : fields) reprs.append(nb::repr(f.attr("name")));
                // The comma after the last name keeps a single field a tuple: x gives ('x',).
                // Without it, in would search for a substring of 'x'.
                names = nb::str("({},)").format(nb::str(",").attr("join")(reprs));
            }
            // An instance of cls itself refuses every name; an instance of a subclass refuses only
            // the fields listed here and passes other names on to super().
            nb::str condition = nb::str("if type(self) is cls or name in {}:").format(names);
            nb::object setattr_fn = create_fn(
                "__setattr__", nb::make_tuple("self", "name", "value"),
                lines(
                    condition, nb::str(" raise FrozenInstanceError(f\"cannot assign to field {name!r}\")"),
                    nb::str("super(cls, self).__setattr__(name, value)")),
                nb::arg("locals").none() = locals, nb::arg("globals").none() = globals);
            nb::object delattr_fn = create_fn(
                "__delattr__", nb::make_tuple("self", "name"),
                lines(
                    condition, nb::str(" raise FrozenInstanceError(f\"cannot delete field {name!r}\")"),
                    nb::str("super(cls, self).__delattr__(name)")),
                nb::arg("locals").none() = locals, nb::arg("globals").none() = globals);
            return nb::make_tuple(setattr_fn, delattr_fn);
        },
        nb::name("frozen_get_del_attr"));
    qn::compat::set_dataclasses_frozen_factory(dataclasses, factory);
}

} // namespace quillon::tarvine::utils::dataclass_support
