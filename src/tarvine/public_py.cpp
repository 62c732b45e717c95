/*
 * Builds the record classes that user hooks receive from the kKinds table. Object and Action are
 * made while the module initialises; the first read of another kind makes all the remaining ones
 * together and leaves them in the module's dict. public_kind_row turns a table entry into a class
 * definition, and rec::build makes the class from it. The two repr functions collect names from a
 * record and leave the wording to object_text and action_text.
 */
#include "tarvine/public.hpp"

#include "module_names.hpp"
#include "qn/module.hpp"
#include "qn/record.hpp"
#include "qn/values.hpp"
#include "seams.hpp"

#include <nanobind/stl/string.h>

#include <initializer_list>
#include <iterator>
#include <string_view>
#include <utility>
#include <vector>

namespace {

namespace nb = nanobind;
namespace rec = qn::record;
using namespace quillon::tarvine::public_kinds;

// One row of the table below, where each base stands above the kinds that name it. Keep that order
// when adding a kind.
struct Kind {
    const char *name;
    // Names, in the order the class lists its bases. The order matters for LambdaMethod: Method
    // derives from Function, so Python could not resolve the bases with Function first.
    std::initializer_list<const char *> bases;
};

// In definition order: object kinds, then action kinds. Object, Module and
// Action have fields and members of their own; the others have empty bodies.
constexpr Kind kKinds[] = {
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

// Takes the name from the record's own class, so a __repr__ inherited from Object still says
// "List" for a List record.
nb::object kind_name(nb::handle record) { return rec::get(rec::get(record, qn::name<"__class__">()), qn::name<"__name__">()); }

// A namespace that is None or empty counts as absent: it is not formatted, and the text gets
// neither prefix nor dot.
std::string object_repr(nb::handle self) {
    nb::object ns = rec::get(self, qn::name<"namespace">());
    bool has_ns = qn::truthy(ns);
    return object_text(qn::format_utf8(rec::get(self, qn::name<"fullname">())), has_ns, has_ns ? qn::format_utf8(ns) : std::string(),
                       qn::format_utf8(kind_name(self)));
}

// The namespace is that of the object acted on, not of the action. An empty one adds nothing: an
// Update of a Function with fullname app.f reads "Update Function: app.f".
std::string action_repr(nb::handle self) {
    nb::object obj = rec::get(self, qn::name<"obj">());
    return action_text(qn::format_utf8(kind_name(self)), qn::format_utf8(rec::get(obj, qn::name<"namespace">())), qn::format_utf8(kind_name(obj)),
                       qn::format_utf8(rec::get(obj, qn::name<"fullname">())));
}

nb::object typing_member(const char *name) { return qn::import("typing").attr(name); }
using qn::builtin;

// The globals the module keeps of what it imports, made on first read.
nb::object path_type() { return qn::kept_module("pathlib").attr("Path"); }
nb::object any_type() { return typing_member("Any"); }
nb::object optional_type() { return typing_member("Optional"); }
nb::object field_function() { return qn::import("dataclasses").attr("field"); }
// Called with keywords only, dataclass returns a decorator, so this module's `dataclass` global is
// used without parentheses and already has repr turned off.
nb::object record_decorator() { return qn::import("dataclasses").attr("dataclass")(nb::arg("repr") = false); }

// One kind's row. Object and Action, built with the module, are given to
// the others as classes: those are built on their first read.
rec::ClassDef public_kind_row(const Kind &kind, nb::handle object_cls, nb::handle action_cls) {
    std::string_view name = kind.name;
    rec::ClassDef row{.name = kind.name, .repr = false};
    for (const char *b : kind.bases) {
        std::string_view base = b;
        // Object and Action exist by the time a row names them, so the class itself goes in;
        // another base is passed by its name, as it may be part of the same build.
        if (base == "Object") row.bases.emplace_back(object_cls);
        else if (base == "Action") row.bases.emplace_back(action_cls);
        else row.bases.emplace_back(b);
    }
    // The string makes this a forward reference. Object has a field of this type and is built
    // before Module, which derives from it, so the class cannot be named here.
    rec::Type optional_module = []() -> nb::object { return typing_member("Optional")[nb::str("Module")]; };
    if (name == "Object") {
        row.fields = {{"py_obj", [] { return typing_member("Any"); }},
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
        // Needs the finished Object class, so Action's row can be made only after Object has been
        // built.
        row.fields = {{"obj", rec::Type(object_cls)}};
        // For an Update record `name` is "Update": it is computed from the class and is not a
        // field.
        row.members = {rec::property("name", [](nb::handle self) { return kind_name(self); }),
                       rec::method("__repr__", &action_repr)};
    }
    return row;
}

// Used both when the lazy table is filled and when the remaining rows are built, so that a kind is
// made on one of the two roads and not on both.
bool is_eager(const Kind &kind) {
    std::string_view name = kind.name;
    return name == "Object" || name == "Action";
}

// Every kind but Object and Action, at once, in definition order: a plain
// run reads only Action (the type of the hooks' arguments), and class
// creation is a good part of what start-up costs.
nb::object lazy_kind(const char *name) {
    nb::module_ m = quillon::seams::own_module(quillon::modules::tarvine_public);
    nb::dict ns = nb::borrow<nb::dict>(nb::getattr(m, "__dict__"));
    // The build below puts all its classes into this dict, so a later read of another kind ends
    // here. Building again would make second classes, and isinstance checks against the first ones
    // would fail.
    if (!ns.contains(name)) {
        nb::object object_cls = ns["Object"], action_cls = ns["Action"];
        std::vector<rec::ClassDef> rows;
        for (const Kind &kind : kKinds)
            if (!is_eager(kind)) rows.push_back(public_kind_row(kind, object_cls, action_cls));
        rec::build(m, rows);
    }
    return ns[name];
}

// The index is a template parameter so that each lambda knows its kind at compile time and needs
// no capture. The fold runs in index order, which keeps the table in the order of kKinds.
template <size_t... I>
std::vector<std::pair<const char *, qn::LazyGlobal>> lazy_kinds(std::index_sequence<I...>) {
    std::vector<std::pair<const char *, qn::LazyGlobal>> table;
    auto add = [&](const Kind &kind, qn::LazyGlobal make) {
        if (!is_eager(kind)) table.emplace_back(kind.name, make);
    };
    (add(kKinds[I], [] { return lazy_kind(kKinds[I].name); }), ...);
    return table;
}

} // namespace

QUILLON_MODULE_INIT(tarvine, public) {
    qn::mark_runtime(m);
    m.attr("TYPE_CHECKING") = nb::bool_(false);
    std::vector<std::pair<const char *, qn::LazyGlobal>> lazy =
        lazy_kinds(std::make_index_sequence<std::size(kKinds)>());
    lazy.insert(lazy.end(), {{"Path", &path_type}, {"Any", &any_type}, {"Optional", &optional_type},
                             {"field", &field_function}, {"dataclass", &record_decorator}});
    // Registers only the makers; no lazy kind is built and typing is not imported by this call.
    qn::lazy_globals(m, lazy);

    // Object first; the action kinds' field is typed by Object.
    const Kind *object_kind = nullptr, *action_kind = nullptr;
    // Both pointers are dereferenced below without a check, so the table must keep its Object and
    // Action rows.
    for (const Kind &kind : kKinds) {
        std::string_view name = kind.name;
        if (name == "Object") object_kind = &kind;
        if (name == "Action") action_kind = &kind;
    }
    // Empty handles are enough here: Object has no bases, and its branch of public_kind_row reads
    // neither class.
    nb::object object_cls = rec::build(m, {public_kind_row(*object_kind, nb::handle(), nb::handle())}).at("Object");
    // The action handle stays empty because this row is the one that defines Action, and it has no
    // bases.
    rec::build(m, {public_kind_row(*action_kind, object_cls, nb::handle())});

    // Kinds left out here, such as IterableItem or CachedFunction, can still be read as attributes
    // but do not come with a star import. A star import reads every listed name, so it also
    // triggers the build of the lazy kinds.
    qn::set_all(m, {"Object", "Variable", "All", "Dictionary", "Import", "Imported", "Iterable", "List",
                    "Tuple", "Function", "Lambda", "Container", "Class", "DataClass", "Method",
                    "LambdaMethod", "PropertyMethod", "PropertyGet", "PropertyDel", "PropertySet",
                    "Property", "ClassMethod", "StaticMethod", "Enum", "EnumAttr", "Dynamic", "Reference",
                    "Module", "Action", "Add", "Update", "Delete", "DeepUpdate", "UpdateFrame"});
}
