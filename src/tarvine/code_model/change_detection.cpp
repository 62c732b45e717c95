#include "tarvine/code_model/change_detection.hpp"
#include "module_names.hpp"
#include "tarvine/code_model/symbol_model.hpp"
#include "tarvine/code_model/syntax_nodes.hpp"

#include "qn/exceptions.hpp"
#include "qn/values.hpp"
#include "qn/names.hpp"
#include "qn/ast_tree.hpp"
#include "qn/record.hpp"
#include "tarvine/log_manager.hpp"
#include "tarvine/sanitizing.hpp"

#include <algorithm>
#include <vector>

namespace quillon::tarvine::code_model::change_detection {

namespace {

using qn::is_instance;
using qn::equal;

namespace lm = quillon::tarvine::log_manager;

template <qn::NameText T>
nb::object get(nb::handle obj) {
    PyObject *v = PyObject_GetAttr(obj.ptr(), qn::name<T>().ptr()); // new reference
    if (!v) throw nb::python_error();
    return nb::steal(v);
}

namespace sn = syntax_nodes;
namespace sm = symbol_model;

nb::object node_attr(nb::handle node, nb::handle name) { return sn::attr(node, name); }

using qn::truthy;

void dict_set(nb::handle d, nb::handle k, nb::handle v) {
    if (PyDict_SetItem(d.ptr(), k.ptr(), v.ptr()) < 0) throw nb::python_error();
}

PyObject *dict_get(nb::handle d, nb::handle k) { // borrowed or null
    PyObject *v = PyDict_GetItemWithError(d.ptr(), k.ptr());
    if (!v && PyErr_Occurred()) throw nb::python_error();
    return v;
}

// A symbol's record and node as the symbol model keeps them (the views
// `node_info` and `node` read these fields).
nb::object info_of(nb::handle symbol) { return sm::node_info_of(symbol); }
nb::object node_of(nb::handle symbol) { return sm::symbol_node(symbol); }
// A container's children; for another symbol, the attribute's error.
nb::object children_of(nb::handle symbol) {
    nb::object children = sm::children_of(symbol);
    return children.is_none() ? get<"children">(symbol) : children;
}

qn::record::Override<bool(nb::handle)> g_is_no_reload("is_no_reload");
qn::record::Override<bool(nb::handle, nb::handle)> g_eq("__eq__");

// The lines a parsed node spans, from its first decorator to its end line,
// as indexes into the file's lines; false when it has no such positions.
bool node_span(PyObject *node, Py_ssize_t lines, Py_ssize_t &lo, Py_ssize_t &hi) {
    if (!qn::ast_tree::is_parser_node(node)) return false;
    auto line = [](PyObject *n, PyObject *name, long &out) {
        nb::object v = sn::attr(n, name);
        if (!v.is_valid() || !PyLong_CheckExact(v.ptr())) return false;
        out = PyLong_AsLong(v.ptr());
        if (out == -1 && PyErr_Occurred()) throw nb::python_error();
        return out > 0;
    };
    long first = 0, end = 0;
    if (!line(node, qn::name<"lineno">().ptr(), first) || !line(node, qn::name<"end_lineno">().ptr(), end)) return false;
    nb::object decorators = sn::attr(node, qn::name<"decorator_list">().ptr());
    if (decorators.is_valid()) {
        if (!PyList_CheckExact(decorators.ptr())) return false;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(decorators.ptr()); ++i) {
            long at = 0;
            if (!line(PyList_GET_ITEM(decorators.ptr(), i), qn::name<"lineno">().ptr(), at)) return false;
            first = std::min(first, at);
        }
    }
    if (end < first || end > lines) return false;
    lo = first - 1, hi = end;
    return true;
}

// Whether two symbols' nodes span lines of the same text: a node is made
// of its lines' tokens alone, so such nodes are equal apart from their
// positions, which is what the symbols' comparison looks at.
bool same_node_lines(nb::handle a, nb::handle b) {
    nb::object ia = info_of(a), ib = info_of(b);
    nb::object la = get<"lines">(ia), lb = get<"lines">(ib);
    if (!PyList_CheckExact(la.ptr()) || !PyList_CheckExact(lb.ptr())) return false;
    nb::object na = node_of(a), nb_ = node_of(b);
    Py_ssize_t a0, a1, b0, b1;
    if (!node_span(na.ptr(), PyList_GET_SIZE(la.ptr()), a0, a1) || !node_span(nb_.ptr(), PyList_GET_SIZE(lb.ptr()), b0, b1) ||
        a1 - a0 != b1 - b0)
        return false;
    for (Py_ssize_t i = 0; i < a1 - a0; ++i) {
        PyObject *x = PyList_GET_ITEM(la.ptr(), a0 + i), *y = PyList_GET_ITEM(lb.ptr(), b0 + i);
        if (x == y) continue;
        if (!PyUnicode_CheckExact(x) || !PyUnicode_CheckExact(y)) return false;
        int r = PyUnicode_Compare(x, y);
        if (r == -1 && PyErr_Occurred()) throw nb::python_error();
        if (r != 0) return false;
    }
    return true;
}

// a == b of two symbols: the symbol model's own comparison while their
// class keeps it.
bool symbols_equal(nb::handle a, nb::handle b) {
    if (a.is(b)) return true;
    if (Py_TYPE(a.ptr()) == Py_TYPE(b.ptr()))
        if (auto *direct = g_eq.direct(a)) {
            // The same lines parse to the same statement: a definition that
            // only moved (a line added above it) is not walked node by node.
            if (same_node_lines(a, b) &&
                equal(symbol_model::tracing_of(a), symbol_model::tracing_of(b)))
                return true;
            return direct(a, b);
        }
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

bool no_reload(nb::handle symbol) {
    if (auto *direct = g_is_no_reload.direct(symbol)) return direct(symbol);
    return truthy(qn::call_method(symbol, g_is_no_reload.name()));
}

bool is_function_def(nb::handle node) {
    return sn::is(node, sn::types().function_def) || sn::is(node, sn::types().async_function_def);
}

bool is_node(nb::handle v) {
    return sn::is(v, sn::types().ast);
}

// Calls `f(child)` for each child node, as ast.NodeVisitor.generic_visit
// reaches them: fields in order, list items in order, non-nodes skipped.
template <typename F>
void each_child(nb::handle node, F &&f) {
    // A node without _fields (or with no tuple there) has no children.
    nb::tuple fields;
    try {
        fields = qn::ast_tree::node_fields(node);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_AttributeError) && !e.matches(PyExc_TypeError)) throw;
        return;
    }
    for (nb::handle field : fields) {
        nb::object value = qn::ast_tree::field_or_empty(node, field);
        if (!value.is_valid()) continue;
        if (PyList_Check(value.ptr())) {
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value.ptr()); ++i) {
                nb::object item = nb::borrow(PyList_GET_ITEM(value.ptr(), i)); // borrowed, then owned
                if (is_node(item)) f(item);
            }
        } else if (is_node(value)) {
            f(value);
        }
    }
}

// Runs `f` on a node and everything below it, pre-order, with an explicit
// stack (the parser builds trees deeper than the recursion limit).
// `f(node)` answers whether to descend into the node's children.
template <typename F>
void walk(nb::handle root, F &&f) {
    std::vector<nb::object> stack{nb::borrow(root)};
    std::vector<nb::object> children;
    while (!stack.empty()) {
        nb::object node = std::move(stack.back());
        stack.pop_back();
        if (!f(node)) continue;
        children.clear();
        each_child(node, [&](nb::handle c) { children.push_back(nb::borrow(c)); });
        for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(std::move(*it));
    }
}

long line_of(nb::handle node) {
    nb::object v = get<"lineno">(node);
    long r = PyLong_AsLong(v.ptr());
    if (r == -1 && PyErr_Occurred()) throw nb::python_error();
    return r;
}

// Inserts every entry of `from`, in order, into `into`.
nb::dict ordered_map(nb::handle children) {
    nb::dict out;
    nb::dict copy = nb::borrow<nb::dict>(nb::steal(PyDict_Copy(children.ptr())));
    if (!copy.is_valid()) throw nb::python_error();
    for (auto [key, child] : copy) dict_set(out, normalize_key(key), child);
    return out;
}

nb::object make(PyObject *cls, std::initializer_list<nb::handle> args) {
    nb::list list;
    for (nb::handle a : args) list.append(a);
    PyObject *r = PyObject_CallObject(cls, nb::tuple(list).ptr()); // new reference
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

} // namespace

const char *kind_text(ChangeKind kind) {
    switch (kind) {
    case ChangeKind::Update: return "Update";
    case ChangeKind::HardUpdate: return "HardUpdate";
    case ChangeKind::Exec: return "Exec";
    case ChangeKind::Add: return "Add";
    case ChangeKind::Move: return "Move";
    case ChangeKind::Delete: return "Delete";
    case ChangeKind::NotReloaded: return "NotReloaded";
    }
    return "";
}

Classes &classes() {
    static Classes c; // plain pointers, filled at init
    return c;
}

namespace {
nb::str formatted(PyObject *text) { // new reference
    if (!text) throw nb::python_error();
    return nb::steal<nb::str>(text);
}
} // namespace

nb::str node_range(nb::handle node) {
    nb::object line = node_attr(node, qn::name<"lineno">());
    if (!line.is_valid()) return nb::str("");
    nb::object end = node_attr(node, qn::name<"end_lineno">());
    // ast's classes answer None for a position the node does not have.
    if (end.is_valid() && !end.is_none() && !equal(end, line))
        return formatted(PyUnicode_FromFormat("[%S-%S]", line.ptr(), end.ptr()));
    return formatted(PyUnicode_FromFormat("[%S]", line.ptr()));
}

nb::str node_label(nb::handle node) {
    nb::object name = nb::getattr(nb::handle(reinterpret_cast<PyObject *>(Py_TYPE(node.ptr()))), qn::name<"__name__">());
    nb::str range = node_range(node);
    return formatted(PyUnicode_FromFormat("%S%U", name.ptr(), range.ptr()));
}

nb::object normalize_key(nb::handle key) {
    if (PyUnicode_Check(key.ptr()) || !is_node(key)) return nb::borrow(key);
    // The structural key ignores positions and never changes the node: a copy
    // is needed only to leave out a "stale" mark without touching the tree.
    if (!node_attr(key, qn::name<"stale">()).is_valid()) return qn::ast_tree::node_key(key);
    nb::object copy = nb::module_::import_("copy").attr("deepcopy")(key);
    if (PyObject_DelAttr(copy.ptr(), qn::name<"stale">().ptr()) < 0) throw nb::python_error();
    return qn::ast_tree::node_key(copy);
}

nb::object describe_symbol(nb::handle symbol, bool sanitized) {
    nb::object name = get<"full_name">(symbol);
    if (!sanitized) return name;
    return tarvine::sanitizing::full_name_of(name);
}

nb::str describe(ChangeKind kind, nb::handle change, bool sanitized) {
    nb::str kind_name(kind_text(kind));
    ChangeKernel &k = change_kernel(change);
    nb::object symbol = k.symbol;
    switch (kind) {
    case ChangeKind::Update:
    case ChangeKind::HardUpdate:
    case ChangeKind::Exec:
        return formatted(PyUnicode_FromFormat("%U %S: %U", kind_name.ptr(), describe_symbol(symbol, sanitized).ptr(),
                                              node_label(k.node).ptr()));
    case ChangeKind::Add: {
        nb::list names;
        for (nb::handle s : k.symbols) names.append(describe_symbol(s, sanitized));
        nb::object joined = nb::steal(PyUnicode_Join(nb::str(", ").ptr(), names.ptr()));
        if (!joined.is_valid()) throw nb::python_error();
        return nb::str("{} ({})->{}: {}").format(kind_name, joined, describe_symbol(symbol, sanitized),
                                                  node_label(k.node));
    }
    case ChangeKind::Move:
    case ChangeKind::Delete: {
        // The trace text names the user's module, classes and keys: what is
        // logged towards usage reporting goes through the sanitiser too.
        nb::object text = nb::str(symbol);
        if (sanitized) text = tarvine::sanitizing::full_name_of(text);
        return formatted(PyUnicode_FromFormat("%U %S: ", kind_name.ptr(), text.ptr()));
    }
    case ChangeKind::NotReloaded:
        // The reason names no user names: it is logged as it is.
        return nb::str("{} {}: {} ({})").format(kind_name, describe_symbol(symbol, sanitized),
                                                 node_label(k.node), k.reason);
    }
    return nb::str("");
}

nb::object describe_change(nb::handle change, bool sanitized) {
    Classes &c = classes();
    auto *type = reinterpret_cast<PyObject *>(Py_TYPE(change.ptr()));
    const std::pair<PyObject *, ChangeKind> kinds[] = {
        {c.update, ChangeKind::Update}, {c.hard_update, ChangeKind::HardUpdate}, {c.exec, ChangeKind::Exec},
        {c.add, ChangeKind::Add},       {c.move, ChangeKind::Move},              {c.del, ChangeKind::Delete},
        {c.not_reloaded, ChangeKind::NotReloaded}};
    for (auto &[cls, kind] : kinds)
        if (type == cls) return describe(kind, change, sanitized);
    return change.attr("describe")(nb::arg("sanitized") = sanitized); // a subclass of ours
}

bool is_a(nb::handle change, ChangeKind kind) {
    ChangeKernel *k = qn::record::kernel<ChangeKernel>(change);
    if (!k || !k->kind) return false;
    return *k->kind == kind || (kind == ChangeKind::Update && *k->kind == ChangeKind::HardUpdate);
}

std::optional<ChangeKind> kind_of(nb::handle change) {
    ChangeKernel *k = qn::record::kernel<ChangeKernel>(change);
    return k ? k->kind : std::nullopt;
}

nb::object make_detector(nb::handle symbol, nb::handle new_symbol) {
    // The face makes the class when the module is first imported.
    if (!classes().detector) nb::module_::import_(modules::tarvine_code_model_change_detection);
    return nb::borrow(classes().detector)(nb::arg("symbol") = symbol, nb::arg("new_symbol") = new_symbol);
}

namespace {
SymbolTypes *g_symbol_types = nullptr; // the symbol model keeps the classes alive
}

void init() {
    if (g_symbol_types) return;
    nb::module_ model = nb::module_::import_(modules::tarvine_code_model_symbol_model);
    g_symbol_types = new SymbolTypes{model.attr("Container"), model.attr("Function"), model.attr("Module"),
                                   model.attr("Lambda")};
}

const SymbolTypes &symbol_types() { return *g_symbol_types; }

Detector::Detector(nb::handle self)
    : Detector(self, detector_kernel(self)) {}

Detector::Detector(nb::handle self, DetectorKernel &k)
    : self_(self), symbol_(k.symbol), new_symbol_(k.new_symbol), changes_(nb::borrow<nb::dict>(k.changes)),
      node_symbols_(nb::borrow<nb::dict>(k.mapped_symbols)), node_parents_(nb::borrow<nb::dict>(k.mapped_parents)),
      types_(symbol_types()) {}

void Detector::ensure_maps() {
    // A tree's map of symbols holds at least its module's node once made.
    if (PyDict_GET_SIZE(node_symbols_.ptr()) > 0) return;
    map_node_symbols(new_symbol_);
    if (PyDict_GET_SIZE(node_parents_.ptr()) == 0) map_node_parents();
}

nb::dict Detector::node_symbols() {
    ensure_maps();
    return node_symbols_;
}

nb::dict Detector::node_parents() {
    ensure_maps();
    return node_parents_;
}

void Detector::log(const char *message, nb::handle fields) {
    nb::object logger = detector_kernel(self_).instance_logger;
    if (nb::isinstance<lm::ModuleLogger>(logger)) {
        nb::inst_ptr<lm::ModuleLogger>(logger)->info(nb::str(message), {.fields = fields});
        return;
    }
    nb::object info = logger.attr("info");
    if (fields.is_valid())
        info(message, fields);
    else
        info(message);
}

void Detector::map_node_symbols(nb::handle root) {
    // Each symbol before its children, depth first: an inner symbol's walk
    // overwrites the entries its container's walk made.
    std::vector<nb::object> symbols{nb::borrow(root)};
    while (!symbols.empty()) {
        nb::object symbol = std::move(symbols.back());
        symbols.pop_back();
        walk(node_of(symbol), [&](nb::handle node) {
            dict_set(node_symbols_, node, symbol);
            if (!is_function_def(node)) return true;
            // A definition: its parameters and decorators, not its body.
            auto mark = [&](nb::handle n) {
                dict_set(node_symbols_, n, symbol);
                return true;
            };
            walk(get<"args">(node), mark);
            for (nb::handle d : get<"decorator_list">(node)) walk(d, mark);
            return false;
        });
        if (is_instance(symbol, types_.container)) {
            nb::object children = children_of(symbol);
            std::vector<nb::object> kids;
            for (nb::handle child : nb::borrow<nb::dict>(children).values()) kids.push_back(nb::borrow(child));
            for (auto it = kids.rbegin(); it != kids.rend(); ++it) symbols.push_back(std::move(*it));
        }
    }
}

void Detector::map_node_parents() {
    struct Item {
        nb::object node, parent;
    };
    std::vector<Item> stack{{node_of(new_symbol_), nb::object()}};
    std::vector<nb::object> children;
    while (!stack.empty()) {
        Item item = std::move(stack.back());
        stack.pop_back();
        if (is_function_def(item.node)) continue;
        if (item.parent.is_valid()) dict_set(node_parents_, item.node, item.parent);
        children.clear();
        each_child(item.node, [&](nb::handle c) { children.push_back(nb::borrow(c)); });
        for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back({std::move(*it), item.node});
    }
}

void Detector::record(nb::handle node, nb::handle change) { dict_set(changes_, node, change); }

// A statement binding several names (`a, b = [1], [2]`, a star import) is
// one node for all of them: each name's change is kept, the later ones
// under a copy of the node, which sorts and reads as the node does.
void Detector::record_for(nb::handle old_child, nb::handle node, nb::handle change) {
    PyObject *present = dict_get(changes_, node);
    if (!present || is_instance(present, classes().add) || change_kernel(present).symbol.is(old_child)) {
        record(node, change);
        return;
    }
    for (Other &o : others_)
        if (o.node.is(node) && o.symbol.is(old_child)) {
            record(o.key, change);
            return;
        }
    nb::object key = nb::module_::import_("copy").attr("copy")(node);
    others_.push_back({nb::borrow(node), nb::borrow(old_child), key});
    record(key, change);
}

// An Add runs its whole statement, which binds every name of it.
void Detector::drop_others(nb::handle node) {
    for (auto it = others_.begin(); it != others_.end();) {
        if (!it->node.is(node)) {
            ++it;
            continue;
        }
        if (dict_get(changes_, it->key) && PyDict_DelItem(changes_.ptr(), it->key.ptr()) < 0) throw nb::python_error();
        it = others_.erase(it);
    }
}

void Detector::compare(nb::handle symbol, nb::handle new_symbol) {
    if (Py_EnterRecursiveCall(" while comparing symbol trees")) throw nb::python_error();
    struct Leave {
        ~Leave() { Py_LeaveRecursiveCall(); }
    } leave;
    Classes &c = classes();
    nb::dict old_map = ordered_map(children_of(symbol));
    nb::dict new_map = ordered_map(children_of(new_symbol));

    // Children in both trees.
    nb::list old_keys = nb::borrow<nb::list>(nb::steal(PyDict_Keys(old_map.ptr())));
    for (nb::handle key : old_keys) {
        PyObject *found = dict_get(new_map, key);
        if (!found) continue;
        nb::object new_child = nb::borrow(found);
        nb::object old_child = nb::borrow(dict_get(old_map, key));
        if (PyDict_DelItem(new_map.ptr(), key.ptr()) < 0 || PyDict_DelItem(old_map.ptr(), key.ptr()) < 0)
            throw nb::python_error();
        if (no_reload(new_child)) continue;
        nb::object new_node = node_of(new_child);
        if (line_of(new_node) != line_of(node_of(old_child)))
            record_for(old_child, new_node, make(c.move, {old_child, new_child}));
        if (Py_TYPE(old_child.ptr()) != Py_TYPE(new_child.ptr())) {
            record_for(old_child, new_node, make(c.hard_update, {old_child, new_child, new_node}));
            continue;
        }
        if (is_instance(old_child, types_.container) && is_instance(new_child, types_.container))
            compare(old_child, new_child);
        if (!unchanged(old_child, new_child) && !later_definitions_run(symbol, old_child, new_child))
            record_for(old_child, new_node, make(c.update, {old_child, new_child, new_node}));
    }

    // New children.
    nb::list new_keys = nb::borrow<nb::list>(nb::steal(PyDict_Keys(new_map.ptr())));
    for (nb::handle key : new_keys) {
        nb::object new_child = nb::borrow(dict_get(new_map, key));
        if (PyDict_DelItem(new_map.ptr(), key.ptr()) < 0) throw nb::python_error();
        if (no_reload(new_child)) continue;
        nb::object node = node_of(new_child);
        PyObject *present = dict_get(changes_, node);
        if (present && is_instance(present, c.add)) {
            nb::borrow<nb::list>(change_kernel(present).symbols).append(new_child);
            continue;
        }
        nb::list symbols;
        symbols.append(new_child);
        record(node, make(c.add, {symbol, node, new_symbol, symbols}));
        drop_others(node);
    }

    // Removed children, keyed by their node in the old tree.
    for (nb::handle old_child : old_map.values()) {
        if (no_reload(old_child)) continue;
        record_for(old_child, node_of(old_child), make(c.del, {old_child, symbol}));
    }

    // The module's own blocks, which hold no children of their own.
    if (is_instance(symbol, types_.module) && is_instance(new_symbol, types_.module)) compare_blocks(symbol, new_symbol);
    compare_statements(symbol, new_symbol);
}

// A lambda bound again further down (`f = lambda: 1` ... `f = lambda: 2`)
// whose edits are all in the later statements: those run again, in place
// of an update of the first one's code, which the name no longer holds.
bool Detector::later_definitions_run(nb::handle symbol, nb::handle old_child, nb::handle new_child) {
    if (!is_instance(old_child, types_.lambda) || !symbols_equal(old_child, new_child)) return false;
    nb::list a(sm::ordered_children_of(old_child)), b(sm::ordered_children_of(new_child));
    if (nb::len(a) != nb::len(b)) return false;
    for (size_t i = 0; i < nb::len(a); ++i)
        if (Py_TYPE(a[i].ptr()) != Py_TYPE(b[i].ptr())) return false;
    for (size_t i = 0; i < nb::len(a); ++i) {
        if (symbols_equal(a[i], b[i])) continue;
        nb::object node = node_of(b[i]);
        record(node, make(classes().exec, {symbol, node}));
    }
    return true;
}

bool Detector::same_definition(nb::handle a, nb::handle b) {
    if (Py_TYPE(a.ptr()) != Py_TYPE(b.ptr())) return false;
    if (is_instance(a, types_.function)) return symbol_model::same_content(info_of(a), info_of(b));
    return symbols_equal(a, b);
}

namespace {

// Whether the value that `a, b = x, y` gives to the symbol's own name is the
// same in both statements, the rest of which may differ.
bool same_own_element(nb::handle old_child, nb::handle new_child) {
    const sn::Types &t = sn::types();
    nb::object a = node_of(old_child), b = node_of(new_child);
    if (!sn::is(a, t.assign) || !sn::is(b, t.assign)) return false;
    nb::object ta = get<"targets">(a), tb = get<"targets">(b);
    if (nb::len(ta) != 1 || nb::len(tb) != 1) return false;
    nb::object target = nb::borrow<nb::list>(ta)[0], other = nb::borrow<nb::list>(tb)[0];
    nb::object va = get<"value">(a), vb = get<"value">(b);
    if (!sn::is(target, t.tuple) || !sn::is(va, t.tuple) || !sn::is(vb, t.tuple)) return false;
    if (!qn::ast_tree::ast_equal(target, other)) return false;
    nb::list names(get<"elts">(target)), left(get<"elts">(va)), right(get<"elts">(vb));
    if (nb::len(names) != nb::len(left) || nb::len(names) != nb::len(right)) return false;
    nb::object own = get<"name">(old_child);
    for (size_t i = 0; i < nb::len(names); ++i) {
        if (!sn::is(names[i], t.name)) return false; // a starred target shifts the pairs
        if (equal(get<"id">(names[i]), own)) return qn::ast_tree::ast_equal(left[i], right[i]);
    }
    return false;
}

} // namespace

bool Detector::unchanged(nb::handle old_child, nb::handle new_child) {
    bool functions = is_instance(old_child, types_.function) && is_instance(new_child, types_.function);
    if (functions) {
        if (!symbol_model::same_content(info_of(old_child), info_of(new_child))) return false;
    } else if (!symbols_equal(old_child, new_child) && !same_own_element(old_child, new_child)) {
        return false;
    }
    // Later definitions of the same name (`handler = wrap(handler)` after
    // `def handler`) sit in the first one's ordered children: an edit there
    // is an edit of the definition too.
    nb::object a = sm::ordered_children_of(old_child), b = sm::ordered_children_of(new_child);
    if (nb::len(a) != nb::len(b)) return false;
    nb::list la(a), lb(b);
    for (size_t i = 0; i < nb::len(la); ++i) {
        bool same = functions ? same_definition(la[i], lb[i]) : symbols_equal(la[i], lb[i]);
        if (!same) return false;
    }
    return true;
}

void Detector::node_change(nb::handle node) {
    ensure_maps();
    if (truthy(get<"is_no_reload_node">(new_symbol_)(node))) return;
    PyObject *owner_ptr = dict_get(node_symbols_, node);
    if (!owner_ptr) return;
    nb::object owner = nb::borrow(owner_ptr);
    Classes &c = classes();
    nb::object current = nb::borrow(node);
    nb::object change;
    while (true) {
        PyObject *parent_ptr = dict_get(node_parents_, current);
        if (!parent_ptr) return;
        nb::object parent = nb::borrow(parent_ptr);
        PyObject *parent_owner = dict_get(node_symbols_, parent);
        if (is_instance(owner, types_.container) && parent.is(node_of(owner)) &&
            sn::is(current, sn::types().stmt)) {
            nb::object old = sm::lookup(symbol_, sm::local_trace_of(owner));
            change = make(c.exec, {old, current});
            break;
        }
        if (!parent_owner || !equal(parent_owner, owner)) {
            nb::object old = sm::lookup(symbol_, sm::local_trace_of(owner));
            if (old.is_none()) qn::raise_object(nb::handle(PyExc_AssertionError));
            change = make(c.update, {old, owner, current});
            break;
        }
        current = std::move(parent);
    }
    nb::object key = change_kernel(change).node;
    if (dict_get(changes_, key)) return;
    record(key, change);
}

void Detector::postprocess() {
    bool logging = lm::instance().enabled(lm::INFO);
    // Deletes first (their lines are old-tree lines), then the rest by new
    // line; equal keys keep their order. Nodes without a line come first.
    struct Entry {
        int group;
        long line;
        size_t position;
        nb::object key, value;
        nb::object label, text; // the change as both summaries show it
    };
    std::vector<Entry> entries;
    size_t position = 0;
    for (auto [key, value] : changes_) {
        nb::object line = node_attr(key, qn::name<"lineno">());
        Entry e{0, 0, position++, nb::borrow(key), nb::borrow(value), nb::object(), nb::object()};
        if (line.is_valid()) {
            e.group = is_a(value, ChangeKind::Delete) ? 1 : 2;
            e.line = PyLong_AsLong(line.ptr());
            if (e.line == -1 && PyErr_Occurred()) throw nb::python_error();
        }
        entries.push_back(std::move(e));
    }
    // Both summaries show the same changes, in two orders: each change is
    // described once (a line added at the top moves every definition).
    auto summary = [&] {
        nb::dict out;
        for (Entry &e : entries) dict_set(out, e.label, e.text);
        return out;
    };
    if (logging) {
        for (Entry &e : entries) {
            e.label = node_label(e.key);
            e.text = describe_change(e.value, true);
        }
        log("Postprocessing changes", summary());
    }
    std::stable_sort(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) {
        return a.group != b.group ? a.group < b.group : a.line < b.line;
    });
    PyDict_Clear(changes_.ptr());
    for (Entry &e : entries) dict_set(changes_, e.key, e.value);
    if (logging) log("Processed changes", summary());
}

nb::dict Detector::changes_summary(nb::handle changes) {
    nb::dict summary;
    for (auto [node, change] : nb::borrow<nb::dict>(changes))
        dict_set(summary, node_label(node), describe_change(change, true));
    return summary;
}

nb::list Detector::collect() {
    log("Collecting changes");
    compare(symbol_, new_symbol_);
    postprocess();
    return nb::borrow<nb::list>(nb::steal(PyDict_Values(changes_.ptr())));
}

nb::list Detector::collect_for_nodes(nb::handle names) {
    for (nb::handle node : names) node_change(node);
    postprocess();
    return nb::borrow<nb::list>(nb::steal(PyDict_Values(changes_.ptr())));
}

void set_up(nb::handle self) {
    nb::object logger = nb::find(&lm::module_logger("CP"));
    detector_kernel(self).instance_logger = logger;
    Detector(self).log("Creating");
}

} // namespace quillon::tarvine::code_model::change_detection
