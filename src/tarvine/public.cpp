// quillon.tarvine.public: the records of objects and actions that a reload
// hands to user hooks. Every kind is a standard dataclass (repr=False) made
// from the table below, so user code gets the usual equality, match
// arguments and constructors; the two reprs are the runtime's own.
#include "qn/module.hpp"
#include "qn/values.hpp"
#include "qn/pyattr.hpp"
#include "qn/pyclass.hpp"

#include <initializer_list>

namespace {

namespace nb = nanobind;

const char *const kModule = "quillon.tarvine.public";

struct Kind {
    const char *name;
    std::initializer_list<const char *> bases;
};

// In definition order: object kinds, then action kinds. Object, Module and
// Action get their fields and methods below; the others have empty bodies.
const Kind kKinds[] = {
    {"Object", {}},
    {"Variable", {"Object"}},
    {"All", {"Object"}},
    {"Dictionary", {"Object"}},
    {"Import", {"Object"}},
    {"Iterable", {"Object"}},
    {"IterableItem", {"Object"}},
    {"List", {"Iterable"}},
    {"Tuple", {"Iterable"}},
    {"Function", {"Object"}},
    {"DecoratedFunctionObject", {"Function"}},
    {"CachedFunction", {"Function"}},
    {"MockedFunction", {"Object"}},
    {"DecoratedFunction", {"Function"}},
    {"Lambda", {"Function"}},
    {"Container", {"Object"}},
    {"Class", {"Container"}},
    {"DataClass", {"Class"}},
    {"Method", {"Function"}},
    {"LambdaMethod", {"Method", "Function"}},
    {"PropertyMethod", {"Method"}},
    {"PropertyGet", {"PropertyMethod"}},
    {"PropertyDel", {"PropertyMethod"}},
    {"PropertySet", {"PropertyMethod"}},
    {"Property", {"Method"}},
    {"ClassMethod", {"Method"}},
    {"StaticMethod", {"Method"}},
    {"CachedStaticMethod", {"Method"}},
    {"CachedClassMethod", {"Method"}},
    {"DecoratedStaticMethod", {"Method"}},
    {"DecoratedMethodObject", {"Method"}},
    {"Enum", {"Class"}},
    {"EnumAttr", {"Object"}},
    {"Dynamic", {"Object"}},
    {"Reference", {"Object"}},
    {"Module", {"Object"}},
    {"Imported", {"Object"}},
    {"Action", {}},
    {"Add", {"Action"}},
    {"Update", {"Action"}},
    {"Delete", {"Action"}},
    {"DeepUpdate", {"Action"}},
    {"UpdateFrame", {"Action"}},
};

nb::str formatted(nb::handle value) { return qn::format_text(value); }

nb::str join(std::initializer_list<nb::handle> pieces) {
    nb::list parts;
    for (nb::handle p : pieces) parts.append(p);
    return nb::steal<nb::str>(PyUnicode_Join(nb::str("").ptr(), parts.ptr()));
}

nb::object class_name(nb::handle obj) { return nb::getattr(nb::getattr(obj, "__class__"), "__name__"); }

// A copy of a generated dataclass method for another class: same code,
// globals, closure and annotations, its own qualified name.
nb::object clone_method(nb::handle fn, nb::handle cls) {
    nb::str qualname(nb::str("{}.{}").format(nb::getattr(cls, "__qualname__"), nb::getattr(fn, "__name__")));
    PyObject *f = fn.ptr();
    nb::object made = nb::steal(PyFunction_NewWithQualName(PyFunction_GetCode(f), PyFunction_GetGlobals(f),
                                                          qualname.ptr()));
    if (!made.is_valid()) throw nb::python_error();
    PyObject *copy = made.ptr();
    PyObject *annotations = PyFunction_GetAnnotations(f);
    nb::object annotations_copy = annotations ? nb::steal(PyDict_Copy(annotations)) : nb::none();
    if (PyFunction_SetDefaults(copy, PyFunction_GetDefaults(f) ? PyFunction_GetDefaults(f) : Py_None) < 0 ||
        PyFunction_SetKwDefaults(copy, PyFunction_GetKwDefaults(f) ? PyFunction_GetKwDefaults(f) : Py_None) < 0 ||
        PyFunction_SetClosure(copy, PyFunction_GetClosure(f) ? PyFunction_GetClosure(f) : Py_None) < 0 ||
        PyFunction_SetAnnotations(copy, annotations_copy.ptr()) < 0)
        throw nb::python_error();
    return made;
}

// What dataclass(repr=False) makes of a kind with an empty body: the fields,
// parameters, __init__, __eq__ and match arguments of its first base, and a
// docstring with its own name. Running the decorator would compile the same
// two methods from source again for each of the forty kinds, which is most of
// the cost of importing this module.
void as_empty_dataclass(nb::handle cls, nb::handle base) {
    nb::object params = nb::getattr(base, "__dataclass_params__");
    nb::handle params_type = (PyObject *)Py_TYPE(params.ptr());
    nb::object own_params = params_type.attr("__new__")(params_type);
    for (nb::handle slot : params_type.attr("__slots__")) nb::setattr(own_params, slot, nb::getattr(params, slot));
    nb::setattr(cls, "__dataclass_params__", own_params);
    nb::object fields = nb::steal(PyDict_Copy(nb::getattr(base, "__dataclass_fields__").ptr()));
    if (!fields.is_valid()) throw nb::python_error();
    nb::setattr(cls, "__dataclass_fields__", fields);
    // Every kind has both methods in its own namespace, so the base's are
    // plain functions here.
    nb::setattr(cls, "__init__", clone_method(nb::getattr(base, "__init__"), cls));
    nb::setattr(cls, "__eq__", clone_method(nb::getattr(base, "__eq__"), cls));
    nb::setattr(cls, "__hash__", nb::none());
    // The docstring is the class name and its constructor's signature, which
    // an empty body shares with its base.
    nb::str base_doc = nb::borrow<nb::str>(nb::getattr(base, "__doc__"));
    Py_ssize_t skip = PyUnicode_GetLength(nb::getattr(base, "__name__").ptr());
    nb::object rest = nb::steal(PyUnicode_Substring(base_doc.ptr(), skip, PyUnicode_GetLength(base_doc.ptr())));
    if (!rest.is_valid()) throw nb::python_error();
    nb::setattr(cls, "__doc__", nb::str(nb::getattr(cls, "__name__")) + nb::str(rest));
    nb::setattr(cls, "__match_args__", nb::getattr(base, "__match_args__"));
}

// "app.cart.Cart.total: Orm.Method"
nb::str object_repr(nb::handle self) {
    nb::object ns = nb::getattr(self, "namespace");
    int has_ns = PyObject_IsTrue(ns.ptr());
    if (has_ns < 0) throw nb::python_error();
    nb::str prefix = has_ns ? join({formatted(ns), nb::str(".")}) : nb::str("");
    return join({formatted(nb::getattr(self, "fullname")), nb::str(": "), prefix, formatted(class_name(self))});
}

// "Update OrmMethod: app.cart.Cart.total" (no dot between namespace and kind)
nb::str action_repr(nb::handle self) {
    nb::object obj = nb::getattr(self, "obj");
    return join({formatted(nb::getattr(self, "name")), nb::str(" "), formatted(nb::getattr(obj, "namespace")),
                 formatted(class_name(obj)), nb::str(": "), formatted(nb::getattr(obj, "fullname"))});
}

} // namespace

QUILLON_MODULE_INIT(tarvine, public_kinds) {
    qn::mark_runtime(m);
    nb::module_ typing = qn::import("typing");
    nb::module_ dataclasses = qn::import("dataclasses");
    nb::object any = typing.attr("Any"), optional = typing.attr("Optional");
    nb::object field = dataclasses.attr("field");
    nb::object path = qn::attr_at_use("pathlib", "Path");
    m.attr("Path") = path;
    m.attr("Any") = any;
    m.attr("Optional") = optional;
    m.attr("field") = field;
    m.attr("TYPE_CHECKING") = nb::bool_(false);
    nb::object decorate = dataclasses.attr("dataclass")(nb::arg("repr") = false);
    m.attr("dataclass") = decorate;

    nb::object optional_module = optional[nb::str("Module")];
    nb::object str_type = qn::attr_at_use("builtins", "str");
    for (const Kind &kind : kKinds) {
        nb::list bases;
        for (const char *b : kind.bases) bases.append(m.attr(b));
        qn::ClassBuilder cls(kind.name, nb::tuple(bases), kModule);
        std::string_view name = kind.name;
        nb::dict annotations;
        if (name == "Object") {
            annotations["py_obj"] = any;
            annotations["module"] = optional_module;
            annotations["name"] = str_type;
            annotations["fullname"] = str_type;
            annotations["namespace"] = str_type;
            cls.method("__repr__", [](nb::handle self) { return object_repr(self); });
        } else if (name == "Module") {
            // Redeclared: keeps its place among the fields, but is set by no
            // one (a module record has no module).
            annotations["module"] = optional_module;
            annotations["path"] = path;
            cls.attr("module", field(nb::arg("init") = false, nb::arg("default") = nb::none()));
        } else if (name == "Action") {
            annotations["obj"] = m.attr("Object");
            cls.property("name", [](nb::handle self) { return class_name(self); });
            cls.method("__repr__", [](nb::handle self) { return action_repr(self); });
        }
        cls.attr("__annotations__", annotations);
        nb::object made = cls.build();
        bool own_body = name == "Object" || name == "Module" || name == "Action";
        if (own_body) made = decorate(made);
        else as_empty_dataclass(made, bases[0]);
        nb::setattr(m, kind.name, made);
    }

    qn::set_all(m, {"Object", "Variable", "All", "Dictionary", "Import", "Imported", "Iterable", "List",
                    "Tuple", "Function", "Lambda", "Container", "Class", "DataClass", "Method",
                    "LambdaMethod", "PropertyMethod", "PropertyGet", "PropertyDel", "PropertySet",
                    "Property", "ClassMethod", "StaticMethod", "Enum", "EnumAttr", "Dynamic", "Reference",
                    "Module", "Action", "Add", "Update", "Delete", "DeepUpdate", "UpdateFrame"});
}
