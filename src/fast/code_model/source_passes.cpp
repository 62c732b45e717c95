#include "fast/code_model/source_passes.hpp"

#include "fast/utils/ast_utils_rewrite.hpp"
#include "qn/ast_tree.hpp"
#include "qn/context.hpp"
#include "qn/compat/instance_dict.hpp"
#include "qn/compat/type_call.hpp"
#include "qn/exceptions.hpp"
#include "module_names.hpp"
#include "tarvine/builtin_hooks.hpp"
#include "qn/module.hpp"
#include "qn/names.hpp"
#include "qn/values.hpp"
#include "seams.hpp"

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quillon::fast::code_model::source {

namespace {

using namespace quillon::fast::utils::ast_utils;
using qn::name;

// ---- shared walk -----------------------------------------------------------

// Calls `on` for every statement of type `kind` reachable from `root`
// through statement lists (module, class and function bodies, blocks of
// compound statements), without descending into the statements it hands
// over; `on` may return a replacement, stored in place.
template <typename On>
void walk_statements(nb::handle node, PyObject *kind, PyObject *also, On &&on) {
    rewrite_statements(node, [&](nb::handle statement) -> nb::object {
        if (is_a(statement, kind) || (also && is_a(statement, also))) return on(statement);
        walk_statements(statement, kind, also, on);
        return nb::borrow(statement);
    });
}

template <typename On>
void walk_from(nb::handle root, PyObject *kind, PyObject *also, On &&on) {
    if (is_a(root, kind) || (also && is_a(root, also))) on(root);
    else walk_statements(root, kind, also, on);
}

bool is_docstring(nb::handle statement) {
    if (!is_a(statement, kinds().Expr)) return false;
    nb::object value = field(statement, name<"value">());
    return is_a(value, kinds().Constant) && PyUnicode_Check(field(value, name<"value">()).ptr());
}

std::string hook_text(const char *name) {
    return seams::hook_name(name);
}

// ---- super-call pass ---------------------------------------------------------

// Field names compared by identity: the parser's field names are the
// interned texts; another text is compared as text.
bool is_field(PyObject *field_name, PyObject *interned) {
    if (field_name == interned) return true;
    if (!PyUnicode_Check(field_name) || PyUnicode_CHECK_INTERNED(field_name)) return false;
    return PyUnicode_Compare(field_name, interned) == 0;
}

bool is_text(PyObject *value, const char *text) {
    return PyUnicode_Check(value) && PyUnicode_CompareWithASCIIString(value, text) == 0;
}

// One walk of a class body statement, for the two facts the pass needs:
// whether code the class body compiles names the class cell already (a
// function scope, a method, nested function, lambda or comprehension, whose
// nearest class is this one loads `super` or `__class__`: decorators,
// defaults, bases and a comprehension's first iterable run in the scope
// around them, and a nested class's body has its own cell), and whether a
// function calls locals(), vars() or dir() without arguments anywhere in
// it (their result would list the cell the pass adds).
struct ClassScan {
    enum Scope { kClass, kFunction, kOtherClass };
    bool want_locals = false;
    bool cell = false;
    bool locals = false;

    bool done() const { return cell && (locals || !want_locals); }

    void values(PyObject *value, Scope scope) {
        if (PyList_Check(value)) {
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value) && !done(); ++i) {
                PyObject *item = PyList_GET_ITEM(value, i); // borrowed; the tree is not changed meanwhile
                if (qn::ast_tree::is_node(item)) node(item, scope);
            }
        } else if (qn::ast_tree::is_node(value)) {
            node(value, scope);
        }
    }

    // Every field of `n` in `scope`, but `inner` (null: none) in
    // `inner_scope`. A node keeps its fields in its instance dict: read in
    // place, as the tree search does.
    void fields(PyObject *n, Scope scope, PyObject *inner, Scope inner_scope) {
        PyObject *dict = qn::compat::instance_dict(n); // borrowed
        if (!dict) return;
        PyObject *key, *value; // borrowed
        Py_ssize_t pos = 0;
        while (!done() && PyDict_Next(dict, &pos, &key, &value))
            if (PyList_Check(value) || qn::ast_tree::is_node(value))
                values(value, inner && is_field(key, inner) ? inner_scope : scope);
    }

    // What the walk tells apart, per node class (a class's bases do not
    // change what it is, so each class is sorted once).
    enum Sort : unsigned char { kOther, kName, kCall, kClassDef, kFunctionOrLambda, kComprehension };
    static Sort sort_of(PyObject *n) {
        static std::unordered_map<PyTypeObject *, Sort> *sorts = new std::unordered_map<PyTypeObject *, Sort>();
        PyTypeObject *type = Py_TYPE(n);
        auto found = sorts->find(type);
        if (found != sorts->end()) return found->second;
        const Kinds &k = kinds();
        nb::handle h(n);
        Sort sort = is_a(h, k.Name)                                  ? kName
                    : is_a(h, k.Call)                                ? kCall
                    : is_a(h, k.ClassDef)                            ? kClassDef
                    : is_function_def(h) || is_a(h, k.Lambda)        ? kFunctionOrLambda
                    : is_a(h, k.ListComp) || is_a(h, k.SetComp) || is_a(h, k.DictComp) || is_a(h, k.GeneratorExp)
                        ? kComprehension
                        : kOther;
        // Held by the map: a class sorted stays alive.
        Py_INCREF(type);
        sorts->emplace(type, sort);
        return sort;
    }

    void node(PyObject *n, Scope scope) {
        // A nested class's body is read only for calls of locals().
        if (scope == kOtherClass && !want_locals) return;
        qn::ast_tree::RecursionGuard guard(" while reading a class");
        nb::handle h(n);
        Sort sort = sort_of(n);
        if (sort == kName) {
            if (scope != kFunction || cell) return;
            nb::object id = field(h, name<"id">());
            if ((is_text(id.ptr(), "super") || is_text(id.ptr(), "__class__")) &&
                !is_a(field(h, name<"ctx">()), kinds().Store))
                cell = true;
            return;
        }
        if (sort == kCall && want_locals && !locals) locals = calls_own_locals(h);
        Scope inner = scope == kOtherClass ? kOtherClass : kFunction;
        if (sort == kClassDef) return fields(n, scope, name<"body">().ptr(), kOtherClass);
        if (sort == kFunctionOrLambda) return fields(n, scope, name<"body">().ptr(), inner);
        if (sort == kComprehension) {
            // The first iterable runs in the scope around; the rest inside.
            nb::list generators = field_list(h, name<"generators">());
            for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(generators.size()) && !done(); ++i) {
                PyObject *g = generators[i].ptr();
                if (i > 0 || !qn::ast_tree::is_node(g)) values(g, inner);
                else fields(g, inner, name<"iter">().ptr(), scope);
            }
            for (nb::handle part : {name<"elt">(), name<"key">(), name<"value">()}) {
                if (done()) break;
                nb::object value = qn::ast_tree::field_or_empty(h, part);
                if (value.is_valid()) values(value.ptr(), inner);
            }
            return;
        }
        fields(n, scope, nullptr, scope);
    }

    static bool calls_own_locals(nb::handle call) {
        if (PyObject_Length(field(call, name<"args">()).ptr()) != 0 ||
            PyObject_Length(field(call, name<"keywords">()).ptr()) != 0)
            return false;
        nb::object fn = field(call, name<"func">());
        if (!is_a(fn, kinds().Name)) return false;
        nb::object id = field(fn, name<"id">());
        return is_text(id.ptr(), "locals") || is_text(id.ptr(), "vars") || is_text(id.ptr(), "dir");
    }
};

bool reads_own_locals(nb::handle function) {
    ClassScan scan;
    scan.want_locals = true;
    scan.cell = true; // not asked
    scan.node(function.ptr(), ClassScan::kClass);
    return scan.locals;
}

// The never-run statement, `if False:` over `super()`, without positions:
// parsed once, each method given a copy of its own (the passes after this
// one may change what they are given).
nb::object never_run_super() {
    // Never run, and no line of its own: the compiler leaves no trace of it
    // besides the cell (a line of its own would show as a line event).
    static PyObject *prototype = [] {
        nb::object statement = parse_statement("if False:\n    super()\n");
        stamp_no_location(statement);
        return statement.release().ptr(); // kept for the life of the process
    }();
    return copy_plain(prototype);
}

// A node and everything beneath it without a position: the compiler gives
// its code the line of the code before it, so it makes no line of its own.
void unplaced(nb::handle tree) { stamp_no_location(tree); }

// The class statement calls the class-cell keeper as its metaclass, around
// the one it names (if any): the keeper calls the real metaclass and then
// fills the cell the added statements made, which a metaclass that builds
// its class from a namespace of its own never fills.
void keep_class_cell(nb::handle class_def) {
    nb::list keywords = field_list(class_def, name<"keywords">());
    for (nb::handle keyword : keywords) {
        nb::object arg = field(keyword, "arg");
        if (arg.is_none() || nb::cast<std::string>(arg) != "metaclass") continue;
        nb::object call = parse_expression(std::string(kClassCellHook) + "(None)\n");
        unplaced(call);
        nb::list args;
        args.append(field(keyword, "value"));
        nb::setattr(call, "args", args);
        nb::setattr(keyword, "value", call);
        return;
    }
    nb::object keyword =
        field_list(parse_statement(std::string("class C(metaclass=") + kClassCellHook + "()): pass\n"), "keywords")[0];
    unplaced(keyword);
    keywords.append(keyword);
    nb::setattr(class_def, "keywords", keywords);
}

// Keywords spread from a mapping may name a metaclass of their own.
bool spreads_keywords(nb::handle class_def) {
    for (nb::handle keyword : field_list(class_def, name<"keywords">()))
        if (field(keyword, "arg").is_none()) return true;
    return false;
}

// A class statement with no bases and no keywords: its metaclass is type.
bool type_makes_it(nb::handle class_def) {
    return PyObject_Length(field(class_def, name<"bases">()).ptr()) == 0 &&
           PyObject_Length(field(class_def, name<"keywords">()).ptr()) == 0;
}

} // namespace

bool SuperFixer::first_time(nb::handle node) {
        if (fixed.count(node.ptr())) return false;
        fixed.insert(node.ptr());
        held.push_back(nb::borrow(node));
        return true;
}

bool SuperFixer::fix_method(nb::handle function) {
        if (!first_time(function) || reads_own_locals(function)) return false;
        add_statement(function);
        return true;
}

void SuperFixer::add_statement(nb::handle function) {
        nb::list body = field_list(function, name<"body">());
        nb::object docstring;
        if (body.size() > 0 && is_docstring(body[0])) {
            docstring = body[0];
            if (PySequence_DelItem(body.ptr(), 0) < 0) throw nb::python_error();
        }
        nb::object statement = never_run_super();
        if (PyList_Insert(body.ptr(), 0, statement.ptr()) < 0) throw nb::python_error();
        if (docstring.is_valid() && PyList_Insert(body.ptr(), 0, docstring.ptr()) < 0) throw nb::python_error();
}

nb::object SuperFixer::visit_class(nb::handle class_def) {
        if (fixed.count(class_def.ptr())) return nb::borrow(class_def);
        first_time(class_def);
        // One walk of the body: whether the class has the cell of its own,
        // and which methods read their own locals. A class with the cell of
        // its own keeps python3's class creation, also where its metaclass
        // fails it; only a cell the pass adds is seen to.
        nb::list body = field_list(class_def, name<"body">());
        std::vector<std::pair<nb::handle, bool>> methods; // function, reads its locals
        ClassScan scan;
        for (nb::handle statement : body) {
            scan.want_locals = is_function_def(statement);
            scan.locals = false;
            if (scan.want_locals || !scan.cell) scan.node(statement.ptr(), ClassScan::kClass);
            if (scan.want_locals) methods.emplace_back(statement, scan.locals);
        }
        bool own_cell = scan.cell;
        if (!own_cell && spreads_keywords(class_def)) return nb::borrow(class_def);
        bool added = false;
        for (auto &[function, reads_locals] : methods) {
            if (!first_time(function) || reads_locals) continue;
            add_statement(function);
            added = true;
        }
        // Without bases or keywords the class is type's, which fills the
        // cell itself: the keeper would only add a call per class statement.
        if (added && !own_cell && !type_makes_it(class_def)) keep_class_cell(class_def);
        return nb::borrow(class_def);
}

void SuperFixer::visit(nb::handle tree) {
        walk_from(tree, kinds().ClassDef, nullptr, [this](nb::handle c) { return visit_class(c); });
}

void apply_super_fixer(nb::handle tree) { SuperFixer().visit(tree); }

// ---- class-cell keeper ---------------------------------------------------------

nb::object ClassCellKeeper::metaclass(nb::handle bases) {
    if (meta.is_valid()) return meta;
    // As the class statement chooses: the metaclass given, else the first
    // base's class (type without bases); a class is then narrowed to the
    // most derived one among the bases' metaclasses.
    nb::object chosen = given;
    if (!chosen.is_valid())
        chosen = PyTuple_GET_SIZE(bases.ptr()) > 0
                     ? nb::borrow(reinterpret_cast<PyObject *>(Py_TYPE(PyTuple_GET_ITEM(bases.ptr(), 0))))
                     : nb::borrow(reinterpret_cast<PyObject *>(&PyType_Type));
    if (PyType_Check(chosen.ptr())) {
        PyTypeObject *derived = qn::compat::derived_metaclass(reinterpret_cast<PyTypeObject *>(chosen.ptr()),
                                                              bases.ptr()); // borrowed
        if (!derived) throw nb::python_error();
        chosen = nb::borrow(reinterpret_cast<PyObject *>(derived));
    }
    meta = chosen;
    return meta;
}

nb::object ClassCellKeeper::prepare(nb::handle name, nb::handle bases, nb::kwargs kwargs) {
    if (!PyTuple_Check(bases.ptr())) qn::raise<qn::TypeError>("bases must be a tuple");
    nb::object chosen = metaclass(bases);
    // type's own __prepare__ makes an empty dict: the common case, called
    // once per class statement, without the look-up and the call.
    if (chosen.ptr() == reinterpret_cast<PyObject *>(&PyType_Type) && nb::len(kwargs) == 0) {
        PyObject *ns = PyDict_New(); // new reference
        if (!ns) throw nb::python_error();
        return nb::steal(ns);
    }
    nb::object prepare_fn = nb::getattr(chosen, "__prepare__", nb::none());
    if (prepare_fn.is_none()) return nb::dict();
    nb::object ns = prepare_fn(name, bases, **kwargs);
    if (!PyMapping_Check(ns.ptr()))
        qn::raise<qn::TypeError>("{}.__prepare__() must return a mapping, not {}",
                                 PyType_Check(chosen.ptr()) ? nb::str(reinterpret_cast<PyTypeObject *>(chosen.ptr())->tp_name)
                                                            : nb::str("<metaclass>"),
                                 nb::str(Py_TYPE(ns.ptr())->tp_name));
    return ns;
}

nb::object ClassCellKeeper::make(nb::handle name, nb::handle bases, nb::handle ns, nb::kwargs kwargs) {
    if (!PyTuple_Check(bases.ptr())) qn::raise<qn::TypeError>("bases must be a tuple");
    // Read before the metaclass runs: it may take the entry out.
    nb::object found = nb::steal(PyObject_GetItem(ns.ptr(), qn::name<"__classcell__">().ptr())); // new reference
    if (!found.is_valid()) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw nb::python_error();
        PyErr_Clear();
    } else if (PyCell_Check(found.ptr())) {
        cell = found;
    }
    nb::object cls;
    if (nb::len(kwargs) == 0) {
        PyObject *args[] = {name.ptr(), bases.ptr(), ns.ptr()};
        cls = nb::steal(PyObject_Vectorcall(metaclass(bases).ptr(), args, 3, nullptr)); // new reference
        if (!cls.is_valid()) throw nb::python_error();
    } else {
        cls = metaclass(bases)(name, bases, ns, **kwargs);
    }
    if (cell.is_valid() && PyType_Check(cls.ptr())) {
        if (PyCell_GET(cell.ptr()) != cls.ptr() && PyCell_Set(cell.ptr(), cls.ptr()) < 0) throw nb::python_error();
        // A metaclass that copies the namespace onto a class of its own
        // copies the cell too: the class keeps none of the runtime's.
        PyObject *copied = PyDict_GetItemWithError(reinterpret_cast<PyTypeObject *>(cls.ptr())->tp_dict,
                                                   qn::name<"__classcell__">().ptr()); // borrowed
        if (copied == cell.ptr()) {
            if (PyObject_DelAttr(cls.ptr(), qn::name<"__classcell__">().ptr()) < 0) throw nb::python_error();
        } else if (!copied && PyErr_Occurred()) {
            throw nb::python_error();
        }
    }
    return cls;
}

// ---- object-tracker pass -----------------------------------------------------

namespace {

bool takes_only_instance(nb::handle function) {
    nb::object args = field(function, name<"args">());
    return PyObject_Length(field(args, name<"args">()).ptr()) <= 1 && field(args, name<"vararg">()).is_none() &&
           field(args, name<"kwarg">()).is_none() && PyObject_Length(field(args, name<"defaults">()).ptr()) == 0 &&
           PyObject_Length(field(args, name<"kwonlyargs">()).ptr()) == 0;
}

} // namespace

namespace {

// Appends `statement` where `body` ends by running off its end. A trailing
// if statement has such an end in each branch: a copy goes into each (an
// else branch is made for it), so that code after the if does not join the
// branches, whose ends then keep the lines python3 gives them.
void append_at_ends(nb::list body, nb::handle statement) {
    if (body.size() > 0 && is_a(body[body.size() - 1], kinds().If)) {
        nb::handle last = body[body.size() - 1];
        append_at_ends(field_list(last, "body"), copy_tree(statement));
        nb::list orelse = field_list(last, "orelse");
        if (orelse.size() == 0) {
            orelse = nb::list();
            nb::setattr(last, "orelse", orelse);
        }
        append_at_ends(orelse, statement);
        return;
    }
    body.append(statement);
}

} // namespace

void add_tracker(nb::handle function, const std::string &hook) {
    nb::object attr = seams::instances_attr();
    nb::list params = field_list(field(function, "args"), "args");
    if (params.size() == 0) return;
    std::string self = nb::cast<std::string>(field(params[0], "arg"));
    // A call of the C++ registrar: recording costs little per instance, binds
    // no name in the initialiser, holds no instance alive and lets
    // KeyboardInterrupt and SystemExit through.
    std::string text = "try:\n    " + hook + "(" + self + ", " + str_literal(nb::cast<std::string>(nb::str(attr))) +
                       ")\nexcept Exception:\n    pass\n";
    // No line of its own: the block runs on the line of the initialiser's
    // last statement, so a tracer sees the initialiser's lines alone.
    nb::object statement = parse_statement(text);
    stamp_no_location(statement);
    append_at_ends(field_list(function, "body"), statement);
}

namespace {

// add_tracker under the runtime's defensive guard: a failure is logged and
// the next initialiser is processed (re-raised in debug and test modes).
void add_tracker_guarded(nb::handle function, const std::string &hook) {
    qn::with_context(seams::defensive_guard(), [&] { add_tracker(function, hook); });
}

} // namespace

// A builtins name of its own rather than an attribute of `__vd__`: the
// attribute's method lookup is not specialised by the interpreter and would
// cost more than the recording itself.
std::string tracker_hook_text() { return kTrackObjectHook; }

void apply_object_tracker(nb::handle tree) {
    std::string hook;
    walk_from(tree, kinds().ClassDef, nullptr, [&](nb::handle class_def) {
        for (nb::handle statement : field_list(class_def, name<"body">())) {
            if (!is_a(statement, kinds().FunctionDef)) continue;
            std::string own = nb::cast<std::string>(field(statement, name<"name">()));
            if ((own != "__init__" && own != "__post_init__") || !takes_only_instance(statement)) continue;
            if (hook.empty()) hook = tracker_hook_text();
            add_tracker_guarded(statement, hook);
        }
        return nb::borrow(class_def);
    });
}

// ---- handled-exceptions pass -------------------------------------------------

namespace {

// Expressions that cannot move into a lambda unchanged.
bool needs_own_scope(nb::handle expr) {
    const Kinds &k = kinds();
    return any_node(expr, [&](nb::handle n) {
        return is_a(n, k.Await) || is_a(n, k.Yield) || is_a(n, k.YieldFrom) || is_a(n, k.NamedExpr);
    });
}

// Scopes of their own inside an expression: in a class body their names
// would not be read as the class body reads them.
bool holds_scopes(nb::handle expr) {
    const Kinds &k = kinds();
    return any_node(expr, [&](nb::handle n) {
        return is_a(n, k.Lambda) || is_a(n, k.ListComp) || is_a(n, k.SetComp) || is_a(n, k.DictComp) ||
               is_a(n, k.GeneratorExp);
    });
}

// A name as the compiler spells it inside the class `owner` (private names).
std::string mangled(const std::string &owner, const std::string &id) {
    if (id.size() < 2 || id.compare(0, 2, "__") != 0) return id;
    if (id.size() >= 4 && id.compare(id.size() - 2, 2, "__") == 0) return id;
    if (id.find('.') != std::string::npos) return id;
    size_t skip = owner.find_first_not_of('_');
    if (skip == std::string::npos) return id;
    return "_" + owner.substr(skip) + id;
}

constexpr const char *kClassNamespace = "__vd_ns__";

// A class body's names are read from the class namespace first, then as
// the enclosing scopes and the module give them; a lambda in the class
// body skips the namespace. Each name read becomes a look-up in the
// namespace the lambda takes as its default, falling back to the name.
nb::object read_as_class_body(nb::handle expr, const std::string &owner) {
    if (is_a(expr, kinds().Name)) {
        std::string id = nb::cast<std::string>(field(expr, name<"id">()));
        std::string key = str_literal(mangled(owner, id));
        return parse_expression("(" + std::string(kClassNamespace) + "[" + key + "] if " + key + " in " +
                               kClassNamespace + " else " + id + ")\n");
    }
    for (nb::handle f : qn::ast_tree::node_fields(expr)) {
        nb::object value = qn::ast_tree::field_or_empty(expr, f);
        if (!value.is_valid()) continue;
        if (PyList_Check(value.ptr())) {
            nb::list items = nb::borrow<nb::list>(value);
            for (size_t i = 0; i < items.size(); ++i)
                if (qn::ast_tree::is_node(items[i].ptr())) items[i] = read_as_class_body(items[i], owner);
        } else if (qn::ast_tree::is_node(value.ptr())) {
            nb::setattr(expr, f, read_as_class_body(value, owner));
        }
    }
    return nb::borrow(expr);
}

} // namespace

HandledExceptions::HandledExceptions() : hook(hook_text("__vd__track_exceptions__")) {}

// The with item: the hook called with a function that gives the types the
// handlers catch, evaluated only when the runtime asks (as the handlers
// themselves are evaluated only when an exception reaches them). In a class
// body (`owner` names the class) the function reads the class namespace.
nb::object HandledExceptions::build_track_item(nb::handle try_node, const std::string *owner) {
        nb::list types;
        for (nb::handle handler : field_list(try_node, "handlers")) {
            nb::object type = field(handler, "type");
            if (type.is_none()) {
                types.append(parse_expression("BaseException\n"));
                continue;
            }
            if (needs_own_scope(type) || (owner && holds_scopes(type))) continue;
            nb::object copy = copy_tree(type);
            if (owner) copy = read_as_class_body(copy, *owner);
            if (is_a(copy, kinds().Tuple)) {
                for (nb::handle element : field_list(copy, "elts")) types.append(element);
            } else {
                types.append(copy);
            }
        }
        std::string thunk = owner ? std::string("lambda ") + kClassNamespace + "=__vd__." +
                                        tarvine::builtin_hooks::kLocals + "(): ()"
                                  : std::string("lambda: ()");
        // except* handlers catch the matching parts of a group: the runtime
        // tests them as such.
        std::string star = is_a(try_node, kinds().TryStar) ? (types.size() ? ", star=True" : "star=True") : "";
        nb::object call = parse_expression(types.size() ? hook + "(" + thunk + star + ")\n" : hook + "(" + star + ")\n");
        if (types.size()) nb::setattr(field(field_list(call, "args")[0], "body"), "elts", types);
        nb::object item = nb::steal(PyObject_CallNoArgs(kinds().withitem));
        if (!item.is_valid()) throw nb::python_error();
        nb::setattr(item, "context_expr", call);
        nb::setattr(item, "optional_vars", nb::none());
        stamp_lines(item, nb::cast<long>(field(try_node, "lineno")));
        return item;
}

// The object tracker's own try statement: it catches only what its call
// could raise itself, so it is not a handler the runtime needs to know of,
// and wrapping it would cost every tracked object creation a context.
bool is_tracker_block(nb::handle try_node) {
    nb::list body = field_list(try_node, "body");
    if (body.size() != 1 || !is_a(body[0], kinds().Expr)) return false;
    nb::object call = field(body[0], "value");
    if (!is_a(call, kinds().Call) || !is_a(field(call, "func"), kinds().Name)) return false;
    return nb::cast<std::string>(field(field(call, "func"), "id")) == kTrackObjectHook;
}

// The hook's call sits on the try line, where the try statement makes the
// line's one event; the with statement itself has no line, so entering and
// leaving it adds no line a tracer sees.
nb::object HandledExceptions::visit_try(nb::handle try_node, const std::string *owner) {
    if (is_tracker_block(try_node)) return nb::borrow(try_node);
        nb::list body = field_list(try_node, "body");
        nb::object with = nb::steal(PyObject_CallNoArgs(kinds().With));
        if (!with.is_valid()) throw nb::python_error();
        nb::list items;
        items.append(build_track_item(try_node, owner));
        nb::setattr(with, "items", items);
        nb::setattr(with, "body", nb::list());
        nb::setattr(with, "type_comment", nb::none());
        stamp_no_location(with);
        stamp_lines(items[0], nb::cast<long>(field(try_node, "lineno")));
        nb::setattr(with, "body", body);
        nb::list wrapped;
        wrapped.append(with);
        nb::setattr(try_node, "body", wrapped);
        return nb::borrow(try_node);
}

void HandledExceptions::walk(nb::handle node, const std::string *owner) {
    const Kinds &k = kinds();
    rewrite_statements(node, [&](nb::handle statement) -> nb::object {
        if (is_a(statement, k.Try) || is_a(statement, k.TryStar)) return visit_try(statement, owner);
        if (is_a(statement, k.ClassDef)) {
            std::string own = nb::cast<std::string>(field(statement, name<"name">()));
            walk(statement, &own);
        } else {
            walk(statement, is_function_def(statement) ? nullptr : owner);
        }
        return nb::borrow(statement);
    });
}

void HandledExceptions::visit(nb::handle tree) {
    const Kinds &k = kinds();
    if (is_a(tree, k.Try) || is_a(tree, k.TryStar)) {
        visit_try(tree, nullptr);
        return;
    }
    std::string own;
    if (is_a(tree, k.ClassDef)) own = nb::cast<std::string>(field(tree, name<"name">()));
    walk(tree, is_a(tree, k.ClassDef) ? &own : nullptr);
}

void apply_handled_exceptions(nb::handle tree) { HandledExceptions().visit(tree); }

} // namespace quillon::fast::code_model::source
