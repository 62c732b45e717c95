/*
 * Builds, copies, stamps and searches Python syntax trees for code that rewrites them. Template
 * text is parsed once and kept as an untouched tree; callers get a separate copy each time, with
 * its nodes placed on a given line if they ask for one. Copying has a fast path that duplicates
 * instance dictionaries directly and a general path for node classes a program has altered. The
 * table of node classes, the cache of positioned classes and the template table are process-wide
 * state, all holding Python objects. init_rewrite must have succeeded before the class table is
 * usable, and kinds() sees to that itself.
 */
#include "fast/utils/ast_utils_rewrite.hpp"

#include "qn/ast_tree.hpp"
#include "qn/compat/instance_dict.hpp"
#include "qn/compat/type_version.hpp"
#include "qn/exceptions.hpp"
#include "qn/module.hpp"
#include "qn/names.hpp"
#include "qn/ownership.hpp"

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quillon::fast::utils::ast_utils {

namespace {

namespace tree = qn::ast_tree;

Kinds g_kinds{};
bool g_ready = false;

// Whether nodes of a class carry positions, per class (held: the classes of
// `ast` live as long as the interpreter).
std::unordered_map<PyTypeObject *, bool> g_positioned;

// The answer comes from the class's `_attributes` and is cached on first sight, so a later change
// to that tuple goes unnoticed. A class without the attribute counts as having no positions.
bool has_positions(PyObject *node) {
    PyTypeObject *type = Py_TYPE(node);
    auto it = g_positioned.find(type);
    if (it != g_positioned.end()) return it->second;
    nb::object attrs = nb::getattr(nb::handle(reinterpret_cast<PyObject *>(type)), "_attributes", nb::tuple());
    int has = PySequence_Contains(attrs.ptr(), qn::name<"lineno">().ptr());
    if (has < 0) throw nb::python_error();
    // The reference pins the class. If it were freed, another class created at the same address
    // would be given the old answer.
    Py_INCREF(type);
    g_positioned.emplace(type, has == 1);
    return has == 1;
}

void set_long(PyObject *node, nb::handle name, nb::handle value) { tree::set_field(nb::handle(node), name, value); }

// The positions of one node set to `line` (its fields are left alone).
void stamp_own(PyObject *node, nb::handle line) {
    // Contexts and operators, such as Load or Add, have no positions and must not be given any.
    if (!has_positions(node)) return;
    set_long(node, qn::name<"lineno">(), line);
    set_long(node, qn::name<"end_lineno">(), line);
    nb::object col = tree::field_or_empty(nb::handle(node), qn::name<"col_offset">());
    nb::object end = tree::field_or_empty(nb::handle(node), qn::name<"end_col_offset">());
    if (col.is_valid() && end.is_valid() && PyLong_Check(col.ptr()) && PyLong_Check(end.ptr()) &&
        PyLong_AsLong(end.ptr()) < PyLong_AsLong(col.ptr()))
        set_long(node, qn::name<"end_col_offset">(), col);
}

// Calls fn with each node held in a field of `node` (lists included).
template <class F> void each_child(PyObject *node, F &&fn) {
    for (nb::handle name : tree::node_fields(nb::handle(node))) {
        // This reference keeps a list alive while fn works on its items, even if fn replaces the
        // field.
        nb::object value = tree::field_or_empty(nb::handle(node), name);
        if (!value.is_valid()) continue;
        if (PyList_Check(value.ptr())) {
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value.ptr()); ++i) {
                PyObject *item = PyList_GET_ITEM(value.ptr(), i); // borrowed
                // Lists also hold values that are not nodes, such as the names of a Global or the
                // None key that stands for `**x` in a Dict.
                if (tree::is_node(item)) fn(item);
            }
        } else if (tree::is_node(value.ptr())) {
            fn(value.ptr());
        }
    }
}

// Sets the node first and then everything below it. The recursion is as deep as the tree, hence
// the guard.
void stamp(PyObject *node, nb::handle line) {
    tree::RecursionGuard guard(" while setting line numbers");
    stamp_own(node, line);
    each_child(node, [&](PyObject *child) { stamp(child, line); });
}

// Unlike stamp, this overwrites the columns as well, so that all four values agree.
void unplace(PyObject *node, nb::handle unset) {
    tree::RecursionGuard guard(" while setting line numbers");
    if (has_positions(node))
        for (nb::handle name : {qn::name<"lineno">(), qn::name<"end_lineno">(), qn::name<"col_offset">(),
                                qn::name<"end_col_offset">()})
            set_long(node, name, unset);
    each_child(node, [&](PyObject *child) { unplace(child, unset); });
}

// A copy of a node or a list of nodes; with a `line` (not null), every node
// of the copy given that line as stamp() gives it.
nb::object copy_value(nb::handle value, PyObject *line);

// Copies a node by one of two routes: a plain node gets a copy of its whole dictionary, others are
// rebuilt field by field. Either way the line is stamped last, over the positions that came from
// the original.
nb::object copy_node(nb::handle node, PyObject *line) {
    tree::RecursionGuard guard(" while copying a syntax tree");
    nb::object copy = tree::new_node_like(node);
    nb::tuple fields = tree::node_fields(node);
    nb::object attrs = nb::getattr(node, qn::name<"_attributes">(), nb::tuple());
    // A parser's node holding just its fields and positions: its dict copied
    // at once, the fields' lists and nodes replaced by copies.
    if (PyObject *dict = tree::plain_fields_dict(node, fields, attrs)) {
        // `source` keeps the original's dictionary alive through the loop, since copying a child
        // may run a program's own code.
        nb::object source = nb::borrow(dict), fresh = nb::steal(PyDict_Copy(dict));
        if (!fresh.is_valid()) throw nb::python_error();
        Py_ssize_t pos = 0;
        PyObject *key, *value; // borrowed
        // Just the first fields.size() entries are looked at, which counts on the fields being
        // stored ahead of the positions. For a Name that is `id` and `ctx`; its line and column
        // entries were already carried over by PyDict_Copy. Writes go to `fresh`, so the
        // dictionary being walked is not disturbed.
        for (size_t i = 0; i < fields.size() && PyDict_Next(dict, &pos, &key, &value); ++i) {
            if (!PyList_Check(value) && !tree::is_node(value)) continue;
            nb::object name = nb::borrow(key), held = nb::borrow(value);
            if (PyDict_SetItem(fresh.ptr(), name.ptr(), copy_value(held, line).ptr()) < 0) throw nb::python_error();
        }
        if (PyObject_GenericSetDict(copy.ptr(), fresh.ptr(), nullptr) < 0) throw nb::python_error();
        if (line) stamp_own(copy.ptr(), nb::handle(line));
        return copy;
    }
    for (nb::handle name : fields) {
        nb::object value = tree::field_or_empty(node, name);
        // A field the original lacks stays absent on the copy.
        if (value.is_valid()) set_long(copy.ptr(), name, copy_value(value, line));
    }
    for (nb::handle name : attrs) {
        nb::object value = tree::field_or_empty(node, name);
        if (value.is_valid()) set_long(copy.ptr(), name, value);
    }
    // This has to follow the loop above, which would otherwise put the original line back. The
    // copied columns are what stamp_own compares.
    if (line) stamp_own(copy.ptr(), nb::handle(line));
    return copy;
}

nb::object copy_value(nb::handle value, PyObject *line) {
    if (PyList_Check(value.ptr())) {
        nb::list out;
        // A strong reference per item: a node class of a program's own may
        // run code as it is made.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value.ptr()); ++i) {
            nb::object item = nb::borrow(PyList_GET_ITEM(value.ptr(), i));
            if (PyList_Append(out.ptr(), copy_value(item, line).ptr()) < 0) throw nb::python_error();
        }
        return out;
    }
    if (tree::is_node(value.ptr())) return copy_node(value, line);
    // Anything else, such as a string, number or None, is shared with the original.
    return nb::borrow(value);
}

// Depth-first search that tests the node itself before its children and stops at the first match.
// `pred` must not change the tree: the walk uses borrowed references and PyDict_Next, which needs
// the dictionary to keep its keys.
bool search(nb::handle node, const std::function<bool(nb::handle)> &pred) {
    tree::RecursionGuard guard(" while searching a syntax tree");
    if (pred(node)) return true;
    // A node keeps its fields in its instance dict: read in place, no
    // attribute look-up per field.
    PyObject *dict = qn::compat::instance_dict(node.ptr()); // borrowed
    if (!dict) return false;
    PyObject *key, *value; // borrowed
    Py_ssize_t pos = 0;
    // The walk covers the whole dictionary and not just `_fields`, so a node stored under an extra
    // attribute is searched as well.
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (PyList_Check(value)) {
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value); ++i) {
                nb::handle item(PyList_GET_ITEM(value, i));
                if (tree::is_node(item.ptr()) && search(item, pred)) return true;
            }
        } else if (tree::is_node(value) && search(nb::handle(value), pred)) {
            return true;
        }
    }
    return false;
}

} // namespace

void init_rewrite() {
    if (g_ready) return;
    tree::init();
    nb::module_ ast = qn::import("ast");
    auto k = [&](const char *name) { return nb::getattr(ast, name).ptr(); }; // borrowed: `ast` keeps them
    // The values are positional, so their order must match the members of Kinds exactly. A name
    // that `ast` lacks raises AttributeError; TryStar, for one, needs Python 3.11.
    g_kinds = Kinds{k("Module"), k("ClassDef"), k("FunctionDef"), k("AsyncFunctionDef"), k("For"), k("AsyncFor"),
                    k("While"), k("If"), k("With"), k("AsyncWith"), k("Try"), k("TryStar"), k("Match"), k("Assign"),
                    k("AugAssign"), k("AnnAssign"), k("Expr"), k("Constant"), k("Name"), k("Attribute"),
                    k("Subscript"), k("Starred"), k("Tuple"), k("List"), k("Call"), k("Break"), k("Lambda"),
                    k("Await"), k("Yield"), k("YieldFrom"), k("NamedExpr"), k("Global"), k("Nonlocal"),
                    k("Store"), k("stmt"), k("ExceptHandler"), k("match_case"), k("withitem"), k("ListComp"),
                    k("SetComp"), k("DictComp"), k("GeneratorExp")};
    // Set last, so that a failure above leaves the table to be filled by the next call.
    g_ready = true;
}

const Kinds &kinds() {
    if (!g_ready) init_rewrite();
    return g_kinds;
}

nb::object field(nb::handle node, const char *name) { return nb::getattr(node, name); }

// A missing or None field gives a new list that is not attached to the node, so appending to it
// leaves the tree as it was. Otherwise the result is the node's own list, and edits to it change
// the tree.
nb::list field_list(nb::handle node, const char *name) {
    nb::object value = nb::getattr(node, name, nb::none());
    if (value.is_none()) return nb::list();
    return nb::borrow<nb::list>(value);
}

nb::object field(nb::handle node, nb::handle name) {
    nb::object value = tree::field_or_empty(node, name);
    return value.is_valid() ? value : nb::getattr(node, name); // the look-up's own error
}

nb::list field_list(nb::handle node, nb::handle name) {
    nb::object value = tree::field_or_empty(node, name);
    if (!value.is_valid() || value.is_none()) return nb::list();
    return nb::borrow<nb::list>(value);
}

nb::list parse_statements(const std::string &text) {
    // PyCF_ONLY_AST asks for the tree instead of a code object, and the minor version lets
    // templates use the full grammar of the Python this was built against.
    PyCompilerFlags flags{PyCF_ONLY_AST, PY_MINOR_VERSION};
    nb::object module = nb::steal(Py_CompileStringExFlags(text.c_str(), "<template>", Py_file_input, &flags, -1));
    if (!module.is_valid()) throw nb::python_error();
    return nb::borrow<nb::list>(module.attr("body"));
}

// The fast copy, meant for trees that Template::note has found plain. It allocates nodes without
// calling their constructors, so no Python code runs and borrowed references are enough. It must
// not be used on a user's tree, whose classes may carry behaviour of their own.
nb::object copy_plain(PyObject *value, PyObject *line) {
    if (PyList_CheckExact(value)) {
        Py_ssize_t n = PyList_GET_SIZE(value);
        nb::object out = nb::steal(PyList_New(n));
        if (!out.is_valid()) throw nb::python_error();
        // PyList_SET_ITEM takes over the reference, hence release(). If a copy throws midway, the
        // unfilled slots are null, which the list's destructor accepts.
        for (Py_ssize_t i = 0; i < n; ++i)
            PyList_SET_ITEM(out.ptr(), i, copy_plain(PyList_GET_ITEM(value, i), line).release().ptr());
        return out;
    }
    if (!tree::is_node(value)) return nb::borrow(value);
    PyTypeObject *type = Py_TYPE(value);
    nb::object copy = nb::steal(type->tp_alloc(type, 0));
    if (!copy.is_valid()) throw nb::python_error();
    PyObject *dict = qn::compat::instance_dict(value); // borrowed
    // A node without a dictionary, such as a shared context, has no fields to copy.
    if (!dict) return copy;
    nb::object fresh = nb::steal(PyDict_Copy(dict));
    if (!fresh.is_valid()) throw nb::python_error();
    Py_ssize_t pos = 0;
    PyObject *key, *item; // borrowed; the template is ours, nothing runs meanwhile
    // Replaces nested lists and nodes in `fresh`, which until then shares them with the template.
    // Skipping this would let a caller's edit reach the cached tree.
    while (PyDict_Next(dict, &pos, &key, &item))
        if (PyList_CheckExact(item) || tree::is_node(item))
            if (PyDict_SetItem(fresh.ptr(), key, copy_plain(item, line).ptr()) < 0) throw nb::python_error();
    if (PyObject_GenericSetDict(copy.ptr(), fresh.ptr(), nullptr) < 0) throw nb::python_error();
    if (line) stamp_own(copy.ptr(), nb::handle(line));
    return copy;
}

namespace {

// One cached statement. `pristine` is never handed out, only copies of it, and `classes` decides
// which kind of copy is still valid.
struct Template {
    nb::object pristine;
    // The class of each node with its version tag then; empty when some
    // node is not plain.
    std::vector<std::pair<PyTypeObject *, unsigned int>> classes;

    // Whether every node of `value` is plain, its class noted.
    bool note(nb::handle value) {
        if (PyList_CheckExact(value.ptr())) {
            for (nb::handle item : nb::borrow<nb::list>(value))
                if (!note(item)) return false;
            return true;
        }
        // Strings, numbers and None pass. A subclass of list also gets this far and fails, because
        // copy_plain duplicates exact lists only.
        if (!tree::is_node(value.ptr())) return !PyList_Check(value.ptr());
        PyTypeObject *type = Py_TYPE(value.ptr());
        nb::object attrs = nb::getattr(value, qn::name<"_attributes">(), nb::tuple());
        nb::tuple fields = tree::node_fields(value);
        unsigned int version = qn::compat::type_version(type);
        // Without a version tag a later change to the class could not be noticed, so the fast copy
        // is ruled out.
        if (version == 0) return false;
        PyObject *dict = qn::compat::instance_dict(value.ptr()); // borrowed
        if (!dict) {
            // A node with nothing to copy (a context): copy_node allocates it bare.
            auto *base = reinterpret_cast<PyTypeObject *>(tree::ast_type());
            // Accepted only if bare allocation gives the same thing as construction: the stock
            // tp_new and tp_init, no fields and no positions.
            if (!tree::is_parser_node(value.ptr()) || type->tp_new != base->tp_new || type->tp_init != base->tp_init ||
                fields.size() != 0 || !PyTuple_Check(attrs.ptr()) || PyTuple_GET_SIZE(attrs.ptr()) != 0)
                return false;
            classes.emplace_back(type, version);
            return true;
        }
        if (!tree::plain_fields_dict(value, fields, attrs)) return false;
        classes.emplace_back(type, version);
        Py_ssize_t pos = 0;
        PyObject *key, *item; // borrowed
        while (PyDict_Next(dict, &pos, &key, &item))
            if (!note(nb::handle(item))) return false;
        return true;
    }

    // Compares each class's version tag with the one noted earlier. If a program has patched a
    // node class since, the tags differ and the copy takes the general route, which respects the
    // change. An empty list means the fast route was never allowed.
    nb::object copy(PyObject *line) const {
        bool same = !classes.empty();
        for (const auto &[type, version] : classes) same = same && qn::compat::type_version(type) == version;
        return same ? copy_plain(pristine.ptr(), line) : copy_value(pristine, line);
    }
};

// Text -> its template; never freed (it holds Python objects).
std::unordered_map<std::string, Template> *g_templates = nullptr;

// The template parsed from `text`, as a fresh copy (given `line` stamped,
// when not null).
nb::object template_copy(const std::string &text, PyObject *line) {
    // Templates repeat (one per method, try statement, loop): each text is
    // parsed once and handed out as fresh copies. Bounded, as texts that
    // carry keys or names differ.
    constexpr size_t kMaxTemplates = 512;
    if (!g_templates) g_templates = new std::unordered_map<std::string, Template>();
    auto found = g_templates->find(text);
    if (found != g_templates->end()) return found->second.copy(line);
    nb::list body = parse_statements(text);
    // Only the first statement of a text is used; whatever follows it is ignored.
    if (body.size() == 0) qn::raise<qn::AssertionError>("empty template");
    // The table is emptied as a whole when full: the 513th distinct text clears 512 entries and
    // leaves just its own. Trees already handed out are separate copies and are unaffected.
    if (g_templates->size() >= kMaxTemplates) g_templates->clear();
    // The copy is taken before the parsed tree is stamped and returned, so the cached one keeps
    // the parser's positions and stays out of the caller's reach.
    Template made{copy_tree(body[0]), {}};
    // A failed note() may have recorded some classes already; they are dropped because copy()
    // reads a non-empty list as permission for the fast route.
    if (!made.note(made.pristine)) made.classes.clear();
    g_templates->emplace(text, std::move(made));
    nb::object first = body[0];
    if (line) stamp(first.ptr(), nb::handle(line));
    return first;
}

} // namespace

// With no line given, the nodes keep their positions within the template text.
nb::object parse_statement(const std::string &text) { return template_copy(text, nullptr); }

// Suits any text whose statement has a `value`, normally a bare expression: `a + b` parses to an
// Expr and the BinOp inside it is returned. A statement such as `pass` has none and raises
// AttributeError.
nb::object parse_expression(const std::string &text) { return parse_statement(text).attr(qn::name<"value">()); }

nb::object parse_statement_at(const std::string &text, long line) {
    nb::object value = nb::int_(line);
    return template_copy(text, value.ptr());
}

void stamp_lines(nb::handle tree_, long line) {
    nb::object value = nb::int_(line);
    stamp(tree_.ptr(), value);
}

void stamp_no_location(nb::handle tree_) {
    // CPython uses -1 in all four positions for code that has no source location.
    nb::object unset = nb::int_(-1);
    unplace(tree_.ptr(), unset);
}

nb::object copy_tree(nb::handle node) { return copy_value(node, nullptr); }

bool any_node(nb::handle tree_, const std::function<bool(nb::handle)> &pred) { return search(tree_, pred); }

// Calls fn with the statement lists directly under a node, without going into nested statements.
// These are the node's own lists, so fn can edit the tree through them. For a Try the order is
// body, orelse, finalbody and then each handler's body, which is not source order. Empty lists are
// passed too, such as the orelse of an If without else.
void for_each_body(nb::handle node, const std::function<void(nb::handle list)> &fn) {
    auto list_field = [](nb::handle of, nb::handle name) {
        nb::object value = tree::field_or_empty(of, name);
        // The list check matters for Lambda and IfExp, whose `body` is a single expression.
        return value.is_valid() && PyList_Check(value.ptr()) ? value : nb::object();
    };
    for (nb::handle name : {qn::name<"body">(), qn::name<"orelse">(), qn::name<"finalbody">()})
        if (nb::object value = list_field(node, name); value.is_valid()) fn(value);
    for (nb::handle name : {qn::name<"handlers">(), qn::name<"cases">()}) {
        nb::object value = list_field(node, name);
        if (!value.is_valid()) continue;
        for (nb::handle part : nb::borrow<nb::list>(value))
            if (nb::object body = list_field(part, qn::name<"body">()); body.is_valid()) fn(body);
    }
}

std::string str_literal(const std::string &text) {
    // Python's repr picks the quotes and escapes, so a\b becomes 'a\\b' and a text with a single
    // quote comes out in double quotes. The explicit size keeps embedded null characters; the text
    // must be valid UTF-8.
    nb::object r = nb::repr(nb::str(text.c_str(), text.size()));
    return nb::cast<std::string>(r);
}

} // namespace quillon::fast::utils::ast_utils
