#include "tarvine/public.hpp"

#include "qn/module.hpp"
#include "qn/record.hpp"
#include "qn/values.hpp"

#include <nanobind/stl/string.h>

#include <initializer_list>

namespace {

namespace nb = nanobind;
namespace rec = qn::record;
using namespace quillon::tarvine::public_kinds;

struct Kind {
    const char *name;
    std::initializer_list<const char *> bases;
};

// In definition order: object kinds, then action kinds. Object, Module and
// Action have fields and members of their own; the others have empty bodies.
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

// Each piece as format(piece, "") gives it.
std::string text(nb::handle value) { return qn::format_text(value).c_str(); }

nb::object kind_name(nb::handle record) { return rec::get(rec::get(record, qn::name<"__class__">()), qn::name<"__name__">()); }

std::string object_repr(nb::handle self) {
    nb::object ns = rec::get(self, qn::name<"namespace">());
    bool has_ns = qn::truthy(ns);
    return object_text(text(rec::get(self, qn::name<"fullname">())), has_ns, has_ns ? text(ns) : std::string(),
                       text(kind_name(self)));
}

std::string action_repr(nb::handle self) {
    nb::object obj = rec::get(self, qn::name<"obj">());
    return action_text(text(kind_name(self)), text(rec::get(obj, qn::name<"namespace">())), text(kind_name(obj)),
                       text(rec::get(obj, qn::name<"fullname">())));
}

nb::object typing(const char *name) { return qn::import("typing").attr(name); }
using qn::builtin;

// The globals the module keeps of what it imports, made on first read.
nb::object path_type() { return qn::kept_module("pathlib").attr("Path"); }
nb::object any_type() { return typing("Any"); }
nb::object optional_type() { return typing("Optional"); }
nb::object field_function() { return qn::import("dataclasses").attr("field"); }
nb::object record_decorator() { return qn::import("dataclasses").attr("dataclass")(nb::arg("repr") = false); }

} // namespace

QUILLON_MODULE_INIT(tarvine, public_kinds) {
    qn::mark_runtime(m);
    m.attr("TYPE_CHECKING") = nb::bool_(false);
    qn::lazy_globals(m, {{"Path", &path_type}, {"Any", &any_type}, {"Optional", &optional_type},
                         {"field", &field_function}, {"dataclass", &record_decorator}});

    rec::Type optional_module = []() -> nb::object { return typing("Optional")[nb::str("Module")]; };
    // Object kinds first; the action kinds' field is typed by Object.
    std::vector<rec::ClassDef> objects, actions;
    nb::object object_cls;
    for (const Kind &kind : kKinds) {
        std::string_view name = kind.name;
        if (name == "Action") object_cls = rec::build(m, objects).at("Object");
        std::vector<rec::ClassDef> &rows = object_cls.is_valid() ? actions : objects;
        rec::ClassDef row{.name = kind.name, .repr = false};
        for (const char *b : kind.bases) row.bases.emplace_back(b);
        if (name == "Object") {
            row.fields = {{"py_obj", [] { return typing("Any"); }},
                          {"module", optional_module},
                          {"name", [] { return builtin("str"); }},
                          {"fullname", [] { return builtin("str"); }},
                          {"namespace", [] { return builtin("str"); }}};
            row.members = {rec::method("__repr__", &object_repr)};
        } else if (name == "Module") {
            // Redeclared: keeps its place among the fields, but is set by no
            // one (a module record has no module).
            row.fields = {{"module", optional_module, nb::none(), {}, false},
                          {"path", &path_type}};
        } else if (name == "Action") {
            row.fields = {{"obj", rec::Type(object_cls)}};
            row.members = {rec::property("name", [](nb::handle self) { return kind_name(self); }),
                           rec::method("__repr__", &action_repr)};
        }
        rows.push_back(std::move(row));
    }
    rec::build(m, actions);

    qn::set_all(m, {"Object", "Variable", "All", "Dictionary", "Import", "Imported", "Iterable", "List",
                    "Tuple", "Function", "Lambda", "Container", "Class", "DataClass", "Method",
                    "LambdaMethod", "PropertyMethod", "PropertyGet", "PropertyDel", "PropertySet",
                    "Property", "ClassMethod", "StaticMethod", "Enum", "EnumAttr", "Dynamic", "Reference",
                    "Module", "Action", "Add", "Update", "Delete", "DeepUpdate", "UpdateFrame"});
}
