// Python face of quillon.tarvine.code_model.options.
#include "tarvine/code_model/options.hpp"

#include "qn/errors.hpp"
#include "qn/module.hpp"
#include "qn/record.hpp"

namespace {

namespace nb = nanobind;
namespace rec = qn::record;
namespace opt = quillon::tarvine::code_model::options;
using opt::Kind;

const char *const kModule = "quillon.tarvine.code_model.options";

nb::object int_type() { return nb::borrow(reinterpret_cast<PyObject *>(&PyLong_Type)); }
nb::object str_type() { return nb::borrow(reinterpret_cast<PyObject *>(&PyUnicode_Type)); }
nb::object list_type() { return nb::borrow(reinterpret_cast<PyObject *>(&PyList_Type)); }
nb::object set_type() { return nb::borrow(reinterpret_cast<PyObject *>(&PySet_Type)); }
nb::object dict_type() { return nb::borrow(reinterpret_cast<PyObject *>(&PyDict_Type)); }

// Set at init and kept for the life of the process (the module holds them too).
PyObject *g_collector_class = nullptr;
PyObject *g_scope_class = nullptr;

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
Py_hash_t option_hash(nb::handle self) {
    Py_hash_t h = PyObject_Hash(nb::getattr(self, "name").ptr());
    if (h == -1) throw nb::python_error();
    return h;
}
bool option_matches(nb::handle cls, nb::handle text) {
    nb::object name = nb::getattr(cls, "name");
    if (!PyUnicode_Check(name.ptr()) || !PyUnicode_Check(text.ptr())) return false;
    return PyUnicode_Tailmatch(text.ptr(), name.ptr(), 0, PY_SSIZE_T_MAX, -1) == 1;
}

std::vector<rec::Member> option_members() {
    return {rec::method("__eq__", &option_eq), rec::method("__hash__", &option_hash),
            {"matches", nb::steal(PyClassMethod_New(
                            nb::cpp_function(&option_matches, nb::name("matches")).ptr()))}};
}

rec::ClassDef option_kind(Kind kind, const char *cls_name, nb::object callback) {
    std::vector<rec::Member> members = option_members();
    members.push_back(rec::attribute("name", nb::str(opt::kind_name(kind))));
    members.push_back(rec::attribute("callback", callback));
    return {.name = cls_name,
            .bases = {"Option"},
            .fields = {{"line", int_type}, {"option_text", str_type, nb::str(opt::kind_name(kind))}},
            .members = std::move(members),
            .eq = false,
            .hash = rec::Hash::Inherit};
}

// ---- the parser ---------------------------------------------------------

nb::object parse_option(nb::handle, nb::handle val, nb::handle line) {
    return opt::parse_option(val, as_line(line));
}
nb::object parse_line(nb::handle, nb::handle lines, nb::handle start_line) {
    return opt::parse_line(lines, as_line(start_line));
}

// ---- the store ------------------------------------------------------------

nb::object by_node(nb::handle self) { return nb::getattr(self, "by_node"); }
nb::object store_key(nb::handle, nb::handle node) { return opt::option_key(node); }
void store_add(nb::handle self, nb::handle node, nb::handle option) {
    opt::store_update(by_node(self), node, nb::make_tuple(option));
}
void store_update(nb::handle self, nb::handle node, nb::handle options) {
    opt::store_update(by_node(self), node, options);
}
nb::object store_lookup(nb::handle self, nb::handle node) { return opt::store_lookup(by_node(self), node); }

// ---- the collector ------------------------------------------------------------

nb::object errors_of(nb::handle self) { return nb::getattr(self, "option_errors"); }

void append_error(nb::handle self, nb::handle error) {
    nb::object errors = errors_of(self);
    for (nb::handle e : errors)
        if (e.equal(error)) return; // a line's error counts once
    nb::borrow<nb::list>(errors).append(error);
}

bool is_option_error(nb::python_error &e) { return e.matches(opt::classes().option_error); }

void collector_post_init(nb::handle self) { nb::setattr(self, "lines", opt::parser_lines(nb::getattr(self, "lines"))); }

// The C++ walk stands for the Python methods unless a subclass replaced one.
bool native_walk(nb::handle self) {
    nb::handle type(reinterpret_cast<PyObject *>(Py_TYPE(self.ptr())));
    nb::handle ours(g_collector_class);
    if (type.is(ours)) return true;
    for (const char *name : {"visit", "generic_visit", "visit_with_options", "visit_Expr", "visit_FunctionDef",
                             "visit_AsyncFunctionDef", "line_options", "options"})
        if (!nb::getattr(type, name).is(nb::getattr(ours, name))) return false;
    return true;
}

nb::object launch(nb::handle self, nb::handle tree) {
    nb::object stack = nb::getattr(self, "group_stack");
    if (native_walk(self)) {
        opt::Collector walk(nb::borrow<nb::list>(nb::getattr(self, "lines")),
                            nb::borrow<nb::dict>(by_node(nb::getattr(self, "node_options"))),
                            nb::borrow<nb::list>(errors_of(self)));
        for (nb::object &g : walk.launch(tree)) stack.attr("append")(g);
    } else {
        self.attr("visit")(tree);
    }
    opt::report_unclosed(stack, errors_of(self));
    return nb::borrow(self);
}

nb::object line_options(nb::handle self, nb::handle node) {
    nb::object lineno = nb::getattr(node, "lineno", nb::none());
    if (!PyLong_Check(lineno.ptr())) return nb::set();
    long line = as_line(lineno);
    if (line <= 0) return nb::set();
    try {
        return opt::parse_line(nb::getattr(self, "lines"), line);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_IndexError)) throw;
        return nb::set();
    }
}

// `options(...)`: the scope that puts options in force for one node.
nb::object scope_enter(nb::handle self) {
    nb::object active = nb::getattr(self, "active");
    nb::list added;
    for (nb::handle o : nb::getattr(self, "options")) {
        int present = PySet_Contains(active.ptr(), o.ptr());
        if (present < 0) throw nb::python_error();
        if (present) continue;
        if (PySet_Add(active.ptr(), o.ptr()) < 0) throw nb::python_error();
        added.append(o);
    }
    nb::setattr(self, "added", added);
    return active;
}
bool scope_exit(nb::handle self, nb::handle, nb::handle, nb::handle) {
    nb::object active = nb::getattr(self, "active");
    for (nb::handle o : nb::getattr(self, "added"))
        if (PySet_Discard(active.ptr(), o.ptr()) < 0) throw nb::python_error();
    return false;
}
nb::object options_scope(nb::handle self, nb::handle options) {
    return nb::handle(g_scope_class)(nb::getattr(self, "active"), options);
}

void visit_with_options(nb::handle self, nb::handle node) {
    nb::object own;
    try {
        own = self.attr("line_options")(node);
    } catch (nb::python_error &e) {
        if (!is_option_error(e)) throw;
        // The line's options are void and reported; the walk goes on.
        append_error(self, qn::take_exception(e));
        own = nb::set();
    }
    nb::object in_force = nb::set();
    for (nb::handle o : own) PySet_Add(in_force.ptr(), o.ptr());
    for (nb::handle group : nb::getattr(self, "group_stack"))
        for (nb::handle o : group)
            if (PySet_Add(in_force.ptr(), o.ptr()) < 0) throw nb::python_error();
    nb::object scope = self.attr("options")(in_force);
    nb::object active = scope.attr("__enter__")();
    bool ok = false;
    try {
        if (nb::len(active) != 0) nb::getattr(self, "node_options").attr("update")(node, active);
        nb::object visit = self.attr("visit");
        nb::module_ ast = nb::module_::import_("ast");
        nb::object ast_base = ast.attr("AST");
        for (nb::handle field : nb::getattr(nb::handle(reinterpret_cast<PyObject *>(Py_TYPE(node.ptr()))), "_fields", nb::tuple())) {
            nb::object value = nb::getattr(node, field, nb::none());
            if (PyList_Check(value.ptr())) {
                for (nb::handle item : nb::list(value))
                    if (PyObject_IsInstance(item.ptr(), ast_base.ptr()) == 1) visit(item);
            } else if (PyObject_IsInstance(value.ptr(), ast_base.ptr()) == 1) {
                visit(value);
            }
        }
        ok = true;
    } catch (nb::python_error &e) {
        nb::object exc = qn::take_exception(e);
        scope.attr("__exit__")(nb::none(), nb::none(), nb::none());
        qn::rethrow(exc);
    }
    if (ok) scope.attr("__exit__")(nb::none(), nb::none(), nb::none());
}

void generic_visit(nb::handle self, nb::handle node) { self.attr("visit_with_options")(node); }
void visit_function(nb::handle self, nb::handle node) { self.attr("visit_with_options")(node); }
void visit_async_function(nb::handle self, nb::handle node) { self.attr("visit_FunctionDef")(node); }

void visit_expr(nb::handle self, nb::handle node) {
    int kind = opt::group_call_kind(node);
    nb::object stack = nb::getattr(self, "group_stack");
    long line = 0;
    if (kind != 0) line = as_line(nb::getattr(node, "lineno", nb::int_(0)));
    if (kind > 0) {
        nb::object text = opt::group_text(node);
        nb::object group;
        try {
            group = opt::parse_group(text, line);
        } catch (nb::python_error &e) {
            if (!is_option_error(e)) throw;
            append_error(self, qn::take_exception(e));
            group = nb::set(); // keeps the markers paired
        }
        stack.attr("append")(group);
    } else if (kind < 0) {
        if (nb::len(stack) == 0)
            append_error(self, nb::handle(opt::classes().unopened_error)(line));
        else
            stack.attr("pop")();
    }
    self.attr("generic_visit")(node);
}

// ---- the group builtins -----------------------------------------------------

PyObject *group_noop(PyObject *, PyObject *const *, Py_ssize_t) { Py_RETURN_NONE; }
PyMethodDef g_start_def{opt::kGroupStartName, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&group_noop)),
                        METH_FASTCALL, "Marks where an option group starts; does nothing."};
PyMethodDef g_end_def{opt::kGroupEndName, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&group_noop)),
                      METH_FASTCALL, "Marks where an option group ends; does nothing."};

nb::object make_builtin(PyMethodDef *def) {
    PyObject *fn = PyCFunction_NewEx(def, nullptr, nb::str(kModule).ptr()); // new reference
    if (!fn) throw nb::python_error();
    return nb::steal(fn);
}

} // namespace

QUILLON_MODULE_INIT(tarvine, options) {
    nb::module_ errors = qn::import("quillon.tarvine.code_model.option_errors");
    nb::module_ ast = qn::import("ast");
    nb::object deque = qn::import("collections").attr("deque");
    nb::object callable = qn::import("collections.abc").attr("Callable");
    nb::object action = qn::import("quillon.tarvine.public").attr("Action");
    nb::object list_of_actions = nb::steal(Py_GenericAlias(list_type().ptr(), action.ptr()));
    nb::object no_args = callable[nb::make_tuple(nb::list(), nb::none())];
    nb::list one_arg;
    one_arg.append(list_of_actions);
    nb::object with_actions = callable[nb::make_tuple(one_arg, nb::none())];

    std::vector<rec::ClassDef> rows;
    std::vector<rec::Member> base_members = option_members();
    base_members.push_back(rec::attribute("name", nb::handle(Py_NotImplemented)));
    rows.push_back({.name = "Option",
                    .fields = {{"line", int_type}, {"option_text", str_type}},
                    .members = std::move(base_members),
                    .eq = false,
                    .hash = rec::Hash::Inherit});
    rows.push_back(option_kind(Kind::NoReload, "NoReloadOption", nb::none()));
    rows.push_back(option_kind(Kind::BeforeReload, "BeforeReloadOption", no_args));
    rows.push_back(option_kind(Kind::AfterReload, "AfterReloadOption", with_actions));
    rows.push_back({.name = "OptionParser",
                    .members = {{"parse_option", nb::steal(PyClassMethod_New(nb::cpp_function(
                                     &parse_option, nb::name("parse_option"), nb::arg("cls"), nb::arg("val"),
                                     nb::arg("line")).ptr()))},
                                {"parse_line", nb::steal(PyClassMethod_New(nb::cpp_function(
                                     &parse_line, nb::name("parse_line"), nb::arg("cls"), nb::arg("lines"),
                                     nb::arg("start_line")).ptr()))}},
                    .init = false, .repr = false, .eq = false, .hash = rec::Hash::Inherit,
                    .dataclass = false});
    rows.push_back({.name = "NodeOptions",
                    .fields = {{.name = "by_node", .type = dict_type, .default_factory = dict_type(), .init = false}},
                    .members = {rec::method("option_key", &store_key, nb::arg("node")),
                                rec::method("add", &store_add, nb::arg("node"), nb::arg("option")),
                                rec::method("update", &store_update, nb::arg("node"), nb::arg("options")),
                                rec::method("lookup", &store_lookup, nb::arg("node"))}});
    rows.push_back({.name = "_OptionScope",
                    .fields = {{"active", set_type}, {"options", set_type},
                               {.name = "added", .type = list_type, .default_factory = list_type(), .init = false}},
                    .members = {rec::method("__enter__", &scope_enter),
                                rec::method("__exit__", &scope_exit, nb::arg("exc_type").none(), nb::arg("exc").none(),
                                            nb::arg("tb").none())},
                    .repr = false, .eq = false, .hash = rec::Hash::Inherit, .dataclass = false});
    auto built_early = rec::build(m, kModule, rows);
    rows.clear();
    nb::object node_options_cls = built_early["NodeOptions"];
    rows.push_back({.name = "OptionCollector",
                    .bases = {rec::Base(ast.attr("NodeVisitor"))},
                    .fields = {{"lines", list_type},
                               {.name = "node_options", .default_factory = node_options_cls, .init = false},
                               {.name = "option_errors", .type = list_type, .default_factory = list_type(), .init = false},
                               {.name = "active", .type = set_type, .default_factory = set_type(), .init = false},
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
    auto built = rec::build(m, kModule, rows);
    g_collector_class = built["OptionCollector"].ptr();
    g_scope_class = built_early["_OptionScope"].ptr();

    auto &c = opt::classes();
    c.option = built_early["Option"].ptr();
    c.kinds = {built_early["NoReloadOption"].ptr(), built_early["BeforeReloadOption"].ptr(),
               built_early["AfterReloadOption"].ptr()};
    c.node_options = node_options_cls.ptr();
    nb::list entries;
    for (const char *kind : {"NoReloadOption", "BeforeReloadOption", "AfterReloadOption"}) entries.append(built_early[kind]);
    nb::setattr(built_early["OptionParser"], "entries", entries);

    m.attr("GROUP_BEGIN_COMMENT") = nb::str(opt::kGroupBeginComment);
    m.attr("GROUP_END_COMMENT") = nb::str(opt::kGroupEndComment);
    m.attr("GROUP_START_NAME") = nb::str(opt::kGroupStartName);
    m.attr("GROUP_END_NAME") = nb::str(opt::kGroupEndName);
    m.def("rewrite_group_markers", &opt::rewrite_group_markers, nb::arg("data"));
    m.def("split_source_lines", &opt::split_source_lines, nb::arg("text"));
    nb::object start = make_builtin(&g_start_def);
    nb::object end = make_builtin(&g_end_def);
    m.attr("option_group_start") = start;
    m.attr("option_group_end") = end;
    nb::module_ builtins = qn::import("builtins");
    nb::setattr(builtins, opt::kGroupStartName, start);
    nb::setattr(builtins, opt::kGroupEndName, end);
    (void)errors;

    qn::set_all(m, {"Option", "NoReloadOption", "BeforeReloadOption", "AfterReloadOption", "OptionParser",
                    "OptionCollector", "rewrite_group_markers"});
    qn::mark_runtime(m);
}
