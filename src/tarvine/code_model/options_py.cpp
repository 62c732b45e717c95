// Python face of quillon.tarvine.code_model.options.
#include "tarvine/code_model/options.hpp"

#include "module_names.hpp"
#include "qn/exceptions.hpp"
#include "qn/module.hpp"
#include "qn/record.hpp"
#include "tarvine/code_model/syntax_nodes.hpp"
#include "tarvine/public.hpp"
#include "seams.hpp"

namespace {

namespace nb = nanobind;
namespace rec = qn::record;
namespace opt = quillon::tarvine::code_model::options;
using opt::Kind;

// Also given to make_builtin as the module of the two group functions, so they report this module
// as their home although they are published in builtins.
const char *const kOptionsModule = quillon::modules::tarvine_code_model_options;



// -1 is both a valid result and the error signal of PyLong_AsLong, so the error indicator tells
// them apart. A real -1 passes through, leaving the range check to the parser; a non-integer or a
// number too large for a C long becomes the pending Python exception.
long as_line(nb::handle line) {
    long v = PyLong_AsLong(line.ptr());
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    return v;
}

// ---- options ------------------------------------------------------------

bool option_eq(nb::handle self, nb::handle other) {
    if (!PyObject_IsInstance(other.ptr(), opt::classes().option)) return false;
    return nb::getattr(self, "name").equal(nb::getattr(other, "name"));
}
// Must hash exactly what option_eq compares. Mixing in the line would let equal options land in
// different buckets, and sets would then hold the same kind twice.
Py_hash_t option_hash(nb::handle self) {
    Py_hash_t h = PyObject_Hash(nb::getattr(self, "name").ptr());
    if (h == -1) throw nb::python_error();
    return h;
}
// Prefix test, not equality: direction -1 makes PyUnicode_Tailmatch compare at the start, so with
// a name of "no_reload" the text "no_reload now" matches. It is case-sensitive. A text that is not
// a str answers false, and so does the base Option, whose name is NotImplemented.
bool option_matches(nb::handle cls, nb::handle text) {
    nb::object name = nb::getattr(cls, "name");
    if (!PyUnicode_Check(name.ptr()) || !PyUnicode_Check(text.ptr())) return false;
    return PyUnicode_Tailmatch(text.ptr(), name.ptr(), 0, PY_SSIZE_T_MAX, -1) == 1;
}

// Shared by Option and its three kinds, so all four compare and hash by the same rule. The result
// is a fresh vector that each caller extends with its own class attributes.
std::vector<rec::Member> option_members() {
    return {rec::method("__eq__", &option_eq), rec::method("__hash__", &option_hash),
            rec::classmethod("matches", &option_matches)};
}

// Builds the row for one kind. The kind's name serves twice: as the class attribute that equality,
// hashing and matching read, and as the default of option_text, so a record can be made from a
// line alone.
rec::ClassDef option_kind(Kind kind, const char *cls_name, nb::object callback) {
    std::vector<rec::Member> members = option_members();
    members.push_back(rec::attribute("name", nb::str(opt::kind_name(kind))));
    members.push_back(rec::attribute("callback", callback));
    // eq stays off because a field-by-field comparison would count the line, and options of one
    // kind from different lines would stop being equal.
    return {.name = cls_name,
            .bases = {"Option"},
            .fields = {{"line", rec::int_type}, {"option_text", rec::str_type, nb::str(opt::kind_name(kind))}},
            .members = std::move(members),
            .eq = false,
            .hash = rec::Hash::Inherit};
}

// ---- the parser ---------------------------------------------------------

nb::object parse_option(nb::handle, nb::handle val, nb::handle line) {
    // The class argument is dropped, so a subclass of OptionParser gets the same parsing. The line
    // is converted first, which means a bad line number raises before the text is looked at.
    return opt::parse_option(val, as_line(line));
}
nb::object parse_line(nb::handle, nb::handle lines, nb::handle start_line) {
    return opt::parse_line(lines, as_line(start_line));
}

// ---- the store ------------------------------------------------------------

nb::object by_node(nb::handle self) { return rec::get(self, qn::name<"by_node">()); }
nb::object store_key(nb::handle, nb::handle node) { return opt::option_key(node); }
// Wraps the single option in a one-element tuple so that add and update share one storing path.
void store_add(nb::handle self, nb::handle node, nb::handle option) {
    opt::store_update(by_node(self), node, nb::make_tuple(option));
}
void store_update(nb::handle self, nb::handle node, nb::handle options) {
    opt::store_update(by_node(self), node, options);
}
nb::object store_lookup(nb::handle self, nb::handle node) { return opt::store_lookup(by_node(self), node); }

// ---- the collector ------------------------------------------------------------

nb::object launch(nb::handle self, nb::handle tree) { return opt::collector_launch(self, tree); }
nb::object line_options(nb::handle self, nb::handle node) { return opt::collector_line_options(self, node); }
nb::object scope_enter(nb::handle self) { return opt::scope_enter(self); }
// The exception details are ignored, but the returned bool still matters: a true value from
// __exit__ makes Python swallow an exception raised in the with block.
bool scope_exit(nb::handle self, nb::handle, nb::handle, nb::handle) { return opt::scope_exit(self); }
nb::object options_scope(nb::handle self, nb::handle options) { return opt::options_scope(self, options); }
void visit_with_options(nb::handle self, nb::handle node) { opt::visit_with_options(self, node); }
// NodeVisitor sends a node here when the class has no visit method for its type, so those nodes
// also pass through option handling instead of the plain child walk.
void generic_visit(nb::handle self, nb::handle node) { self.attr("visit_with_options")(node); }
void visit_function(nb::handle self, nb::handle node) { self.attr("visit_with_options")(node); }
// Goes by way of visit_FunctionDef rather than straight to visit_with_options, so a subclass that
// overrides only visit_FunctionDef covers async functions too.
void visit_async_function(nb::handle self, nb::handle node) { self.attr("visit_FunctionDef")(node); }
void visit_expr(nb::handle self, nb::handle node) { opt::visit_expr(self, node); }
void collector_post_init(nb::handle self) { opt::collector_post_init(self); }

// ---- the group builtins -----------------------------------------------------

PyObject *group_noop(PyObject *, PyObject *const *, Py_ssize_t) { Py_RETURN_NONE; }
// The docs open with the signature that inspect reads (programs walk builtins).
PyMethodDef g_start_def{opt::kGroupStartName, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&group_noop)),
                        METH_FASTCALL,
                        "__vd_option_group_start__(*args)\n--\n\n"
                        "Marks where an option group starts; does nothing."};
// METH_FASTCALL must stay in step with the three-parameter signature of group_noop, since the
// casts hide any mismatch from the compiler. It accepts any number of positional arguments and no
// keywords.
PyMethodDef g_end_def{opt::kGroupEndName, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&group_noop)),
                      METH_FASTCALL,
                      "__vd_option_group_end__(*args)\n--\n\n"
                      "Marks where an option group ends; does nothing."};

// The function object keeps the pointer to def, not a copy, so def must have static storage, as
// both definitions above do.
nb::object make_builtin(PyMethodDef *def) {
    PyObject *fn = PyCFunction_NewEx(def, nullptr, nb::str(kOptionsModule).ptr()); // new reference
    if (!fn) throw nb::python_error();
    return nb::steal(fn);
}

} // namespace

// Order matters here: the helper modules come first, then two rounds of class building, then the
// shared class record, and last the module's names and the builtins that rewritten sources call.
QUILLON_MODULE_INIT(tarvine, code_model_options) {
    quillon::tarvine::code_model::syntax_nodes::init();
    // The option errors' classes, which the collector raises, are made first.
    nb::module_ errors = quillon::seams::own_module(quillon::modules::tarvine_code_model_option_errors);
    nb::module_ ast = qn::import("ast");
    nb::object deque = qn::kept_module("collections").attr("deque");
    nb::object callable = qn::import("collections.abc").attr("Callable");
    nb::object action = quillon::tarvine::public_kinds::public_class("Action");
    nb::object list_of_actions = nb::steal(Py_GenericAlias(rec::list_type().ptr(), action.ptr()));
    // Subscripting Callable takes a pair of argument list and result, so the empty list spells a
    // callback without parameters. The one-element list below spells one that takes a list of
    // actions.
    nb::object no_args = callable[nb::make_tuple(nb::list(), nb::none())];
    nb::list one_arg;
    one_arg.append(list_of_actions);
    nb::object with_actions = callable[nb::make_tuple(one_arg, nb::none())];

    std::vector<rec::ClassDef> rows;
    std::vector<rec::Member> base_members = option_members();
    // A placeholder that each kind replaces with its own string.
    base_members.push_back(rec::attribute("name", nb::handle(Py_NotImplemented)));
    rows.push_back({.name = "Option",
                    .fields = {{"line", rec::int_type}, {"option_text", rec::str_type}},
                    .members = std::move(base_members),
                    .eq = false,
                    .hash = rec::Hash::Inherit});
    rows.push_back(option_kind(Kind::NoReload, "NoReloadOption", nb::none()));
    rows.push_back(option_kind(Kind::BeforeReload, "BeforeReloadOption", no_args));
    rows.push_back(option_kind(Kind::AfterReload, "AfterReloadOption", with_actions));
    // Holds no state: both operations are class methods, hence no init and no dataclass treatment.
    // Its entries attribute is attached later, once the kind classes exist.
    rows.push_back({.name = "OptionParser",
                    .members = {rec::classmethod("parse_option", &parse_option, nb::arg("cls"), nb::arg("val"),
                                                 nb::arg("line")),
                                rec::classmethod("parse_line", &parse_line, nb::arg("cls"), nb::arg("lines"),
                                                 nb::arg("start_line"))},
                    .init = false, .repr = false, .eq = false, .hash = rec::Hash::Inherit,
                    .dataclass = false});
    rows.push_back({.name = "NodeOptions",
                    .fields = {rec::made("by_node", rec::dict_type)},
                    .members = {rec::method("option_key", &store_key, nb::arg("node")),
                                rec::method("add", &store_add, nb::arg("node"), nb::arg("option")),
                                rec::method("update", &store_update, nb::arg("node"), nb::arg("options")),
                                rec::method("lookup", &store_lookup, nb::arg("node"))}});
    // A with block that ends normally passes None for all three arguments of __exit__, so each one
    // has to admit None.
    rows.push_back({.name = "_OptionScope",
                    .fields = {{"active", rec::set_type}, {"options", rec::set_type},
                               rec::made("added", rec::list_type)},
                    .members = {rec::method("__enter__", &scope_enter),
                                rec::method("__exit__", &scope_exit, nb::arg("exc_type").none(), nb::arg("exc").none(),
                                            nb::arg("tb").none())},
                    .repr = false, .eq = false, .hash = rec::Hash::Inherit, .dataclass = false});
    // Built in a first round because OptionCollector uses the finished NodeOptions class as a
    // default factory.
    auto built_early = rec::build(m, rows);
    // Emptied so that the second build does not create the first round's classes again, which
    // would leave two different classes under one name.
    rows.clear();
    nb::object node_options_cls = built_early["NodeOptions"];
    // Callers pass only lines. The store and the group stack come from factories, so collectors
    // never share them.
    rows.push_back({.name = "OptionCollector",
                    .bases = {rec::Base(ast.attr("NodeVisitor"))},
                    .fields = {{"lines", rec::list_type},
                               {.name = "node_options", .default_factory = node_options_cls, .init = false},
                               rec::made("option_errors", rec::list_type),
                               rec::made("active", rec::set_type),
                               {.name = "group_stack", .default_factory = deque, .init = false}},
                    .members = {rec::method("launch", &launch, nb::arg("tree")),
                                rec::method("options", &options_scope, nb::arg("options")),
                                rec::method("line_options", &line_options, nb::arg("node")),
                                rec::method("visit_with_options", &visit_with_options, nb::arg("node")),
                                rec::method("generic_visit", &generic_visit, nb::arg("node")),
                                rec::method("visit_FunctionDef", &visit_function, nb::arg("node")),
                                rec::method("visit_AsyncFunctionDef", &visit_async_function, nb::arg("node")),
                                rec::method("visit_Expr", &visit_expr, nb::arg("node"))},
                    .post_init = &collector_post_init});
    auto built = rec::build(m, rows);
    opt::classes().collector = built["OptionCollector"].ptr();
    opt::classes().scope = built_early["_OptionScope"].ptr();

    auto &c = opt::classes();
    c.option = built_early["Option"].ptr();
    // Indexed by the numeric value of Kind, so the order must follow the enum: slot 0 is NoReload,
    // 1 BeforeReload, 2 AfterReload. Swapping two would label options with the wrong class without
    // any error.
    c.kinds = {built_early["NoReloadOption"].ptr(), built_early["BeforeReloadOption"].ptr(),
               built_early["AfterReloadOption"].ptr()};
    c.node_options = node_options_cls.ptr();
    nb::list entries;
    // Same order as kEntries, so Python code reading entries sees the kinds in the order in which
    // the parser tries them.
    for (const char *kind : {"NoReloadOption", "BeforeReloadOption", "AfterReloadOption"}) entries.append(built_early[kind]);
    nb::setattr(built_early["OptionParser"], "entries", entries);

    auto add = [&](const char *name, nb::handle value) {
        // PyModule_AddObjectRef takes its own reference, so the temporaries passed below can be
        // released as usual.
        if (PyModule_AddObjectRef(m.ptr(), name, value.ptr()) < 0) throw nb::python_error();
    };
    add("GROUP_BEGIN_COMMENT", nb::str(opt::kGroupBeginComment));
    add("GROUP_END_COMMENT", nb::str(opt::kGroupEndComment));
    add("GROUP_START_NAME", nb::str(opt::kGroupStartName));
    add("GROUP_END_NAME", nb::str(opt::kGroupEndName));
    m.def("rewrite_group_markers", &opt::rewrite_group_markers, nb::arg("data"));
    m.def("split_source_lines", &opt::split_source_lines, nb::arg("text"));
    nb::object start = make_builtin(&g_start_def);
    nb::object end = make_builtin(&g_end_def);
    add("option_group_start", start);
    add("option_group_end", end);
    nb::module_ builtins = qn::import("builtins");
    // A rewritten source calls these names without importing them; lookup falls through the
    // module's globals to builtins. Without this step the first marker call to run would raise
    // NameError. The objects are the same ones exposed as option_group_start and option_group_end.
    nb::setattr(builtins, opt::kGroupStartName, start);
    nb::setattr(builtins, opt::kGroupEndName, end);
    (void)errors;

    qn::set_all(m, {"Option", "NoReloadOption", "BeforeReloadOption", "AfterReloadOption", "OptionParser",
                    "OptionCollector", "rewrite_group_markers"});
    qn::mark_runtime(m);
}
