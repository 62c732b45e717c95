// The blocks of a module's own body: `if`, `try`, `with`, `match` and loops.
//
// The symbol builder does not descend into them, so the definitions they
// hold have no symbols and the comparison of children never sees an edit
// there. A fresh run of the new text would run the block again, which a
// reload must not do (`if __name__ == "__main__": main()` would start the
// program a second time). So:
//
// - a function defined in a block (not in a loop) whose block is otherwise
//   unchanged gets Update and Move changes as a module-level function does,
//   over symbols made for the comparison (not listed in the module's
//   children): the function kinds give it its new code in place;
// - any other edit of a block, a new block and a removed one give a
//   NotReloaded change, which the engine turns into a line for the user.
//
// Imports in blocks have symbols of their own (the import collector looks
// into blocks): they are left to those.
//
// The other statements of a module's or class's body that define no symbol
// (a call, `del`, an attribute store, an `assert`) run again when they are
// new or changed, as an Exec in their container, in file order; an unchanged
// one does not. One that was removed, and any edit of a block of a class
// body, gives a NotReloaded change.
#include "module_names.hpp"
#include "tarvine/code_model/change_detection.hpp"
#include "tarvine/code_model/symbol_model.hpp"
#include "tarvine/code_model/syntax_nodes.hpp"

#include "qn/ast_tree.hpp"
#include "qn/exceptions.hpp"
#include "qn/module.hpp"
#include "qn/names.hpp"
#include "qn/values.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace quillon::tarvine::code_model::change_detection {

namespace sm = symbol_model;

namespace {

namespace sn = syntax_nodes;

PyObject *dict_get_or_null(nb::handle d, nb::handle k) { // borrowed or null
    PyObject *v = PyDict_GetItemWithError(d.ptr(), k.ptr());
    if (!v && PyErr_Occurred()) throw nb::python_error();
    return v;
}

bool same_value(nb::handle a, nb::handle b) {
    if (a.is(b)) return true;
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

nb::object call(PyObject *cls, std::initializer_list<nb::handle> args) {
    nb::list list;
    for (nb::handle a : args) list.append(a);
    PyObject *r = PyObject_CallObject(cls, nb::tuple(list).ptr()); // new reference
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// The statement classes looked at, from the interpreter's ast module.
struct Blocks {
    nb::object if_, try_, try_star, with, async_with, match, for_, async_for, while_, handler, match_case;
    nb::object import, import_from, function_def, async_function_def;
    nb::object class_def, pass, expr, constant, name, store, aug_assign;
};

const Blocks &blocks() {
    static Blocks *b = [] {
        nb::module_ ast = qn::kept_module("ast");
        auto get = [&](const char *name) { return nb::getattr(ast, name, nb::none()); };
        return new Blocks{get("If"),         get("Try"),         get("TryStar"),     get("With"),
                          get("AsyncWith"),  get("Match"),       get("For"),         get("AsyncFor"),
                          get("While"),      get("ExceptHandler"), get("match_case"), get("Import"),
                          get("ImportFrom"), get("FunctionDef"), get("AsyncFunctionDef"), get("ClassDef"),
                          get("Pass"),       get("Expr"),        get("Constant"),    get("Name"),
                          get("Store"),      get("AugAssign")};
    }();
    return *b;
}

bool is_type(nb::handle node, nb::handle cls) {
    return !cls.is_none() && Py_TYPE(node.ptr()) == reinterpret_cast<PyTypeObject *>(cls.ptr());
}

bool is_def(nb::handle node) {
    return is_type(node, blocks().function_def) || is_type(node, blocks().async_function_def);
}

bool is_loop(nb::handle node) {
    const Blocks &b = blocks();
    return is_type(node, b.for_) || is_type(node, b.async_for) || is_type(node, b.while_);
}

// A block whose body runs at most once: its definitions are reloaded.
bool is_once_block(nb::handle node) {
    const Blocks &b = blocks();
    return is_type(node, b.if_) || is_type(node, b.try_) || is_type(node, b.try_star) || is_type(node, b.with) ||
           is_type(node, b.async_with) || is_type(node, b.match);
}

bool is_block(nb::handle node) { return is_once_block(node) || is_loop(node); }

bool is_import(nb::handle node) { return is_type(node, blocks().import) || is_type(node, blocks().import_from); }

// The word the user wrote: "if", "try", "with", "match", "for" or "while".
const char *block_word(nb::handle node) {
    const Blocks &b = blocks();
    if (is_type(node, b.if_)) return "if";
    if (is_type(node, b.try_) || is_type(node, b.try_star)) return "try";
    if (is_type(node, b.with) || is_type(node, b.async_with)) return "with";
    if (is_type(node, b.match)) return "match";
    if (is_type(node, b.while_)) return "while";
    return "for";
}

std::string noun(nb::handle node) { return is_loop(node) ? "loop" : "block"; }

bool is_ast_node(nb::handle v) { return sn::is(v, sn::types().ast); }

// The fields that hold statements (or handlers and cases) run in order.
bool statement_field(nb::handle name) {
    for (const char *f : {"body", "orelse", "finalbody", "handlers", "cases"})
        if (same_value(name, nb::str(f))) return true;
    return false;
}

nb::list without_imports(nb::handle items) {
    nb::list out;
    for (nb::handle item : items)
        if (!is_import(item)) out.append(item);
    return out;
}

using DefPairs = std::vector<std::pair<nb::object, nb::object>>;

bool equal_field(nb::handle a, nb::handle b) {
    if (a.is_none() || b.is_none() || !(is_ast_node(a) || PyList_Check(a.ptr())))
        return same_value(a, b);
    return qn::ast_tree::ast_equal(a, b);
}

// Whether two blocks are the same once the bodies of the functions they
// define are set aside; the function pairs are added to `defs`, in order.
// A loop, a class and any other statement must be equal as a whole.
bool same_shape(nb::handle a, nb::handle b, DefPairs &defs) {
    if (Py_TYPE(a.ptr()) != Py_TYPE(b.ptr())) return false;
    if (is_def(a)) {
        if (!same_value(nb::getattr(a, qn::name<"name">()), nb::getattr(b, qn::name<"name">()))) return false;
        defs.emplace_back(nb::borrow(a), nb::borrow(b));
        return true;
    }
    bool nested = is_once_block(a) || is_type(a, blocks().handler) || is_type(a, blocks().match_case);
    if (!nested) return qn::ast_tree::ast_equal(a, b);
    qn::ast_tree::RecursionGuard guard(" while comparing module-level blocks");
    nb::object fields = nb::getattr(nb::handle(reinterpret_cast<PyObject *>(Py_TYPE(a.ptr()))), "_fields", nb::tuple());
    for (nb::handle field : fields) {
        nb::object va = nb::getattr(a, field, nb::none()), vb = nb::getattr(b, field, nb::none());
        if (statement_field(field) && PyList_Check(va.ptr()) && PyList_Check(vb.ptr())) {
            nb::list la = without_imports(va), lb = without_imports(vb);
            if (nb::len(la) != nb::len(lb)) return false;
            for (size_t i = 0; i < nb::len(la); ++i)
                if (!same_shape(la[i], lb[i], defs)) return false;
        } else if (!equal_field(va, vb)) {
            return false;
        }
    }
    return true;
}

long node_line(nb::handle node) {
    long r = PyLong_AsLong(nb::getattr(node, qn::name<"lineno">()).ptr());
    if (r == -1 && PyErr_Occurred()) throw nb::python_error();
    return r;
}

// A symbol for the definition `node` below `parent` of `module` (its lines
// and its comment options as the symbol builder would give them), with its
// nested definitions as children. Its parent does not list it.
nb::object definition_symbol(nb::handle node, nb::handle parent, nb::handle module, nb::handle function_kind) {
    nb::object info_type = nb::getattr(function_kind, qn::name<"node_info_type">());
    nb::object lines = sm::lines_of(module);
    nb::object info = info_type(node, nb::arg("lines") = lines);
    nb::object options = qn::call_method(nb::getattr(module, qn::name<"node_options">()), qn::name<"lookup">(), node);
    if (PyAnySet_Check(options.ptr()) && PySet_GET_SIZE(options.ptr()) > 0)
        qn::call_method(nb::getattr(info, qn::name<"options">()), qn::name<"update">(), options);
    nb::object key = sm::classes().SymbolKey(nb::getattr(node, qn::name<"name">()));
    nb::object symbol = function_kind(nb::arg("raw_node_info") = info, nb::arg("parent") = parent, nb::arg("key") = key);
    qn::ast_tree::RecursionGuard guard(" while making symbols of module-level blocks");
    for (nb::handle statement : nb::getattr(node, qn::name<"body">()))
        if (is_def(statement))
            qn::call_method(symbol, qn::name<"add_child">(), definition_symbol(statement, symbol, module, function_kind));
    return symbol;
}

std::string changed_reason(nb::handle b, bool outside_functions) {
    return "the `" + std::string(block_word(b)) + "` " + noun(b) +
           (outside_functions ? " changed outside the bodies of the functions it defines" : " changed") +
           "; the module's own code runs only when the module is imported, so restart the program to run it";
}

std::string new_reason(nb::handle b) {
    return "the new `" + std::string(block_word(b)) + "` " + noun(b) +
           " is the module's own code, which runs only when the module is imported, so restart the program to run it";
}

std::string removed_reason(nb::handle a) {
    std::string what = is_block(a) ? "the `" + std::string(block_word(a)) + "` " + noun(a) : std::string("the statement");
    return what + " at these lines of the old text was removed; what it did when the module was imported stays until "
                  "the program restarts";
}

// A statement that does nothing when run again: `pass`, a docstring, `...`.
bool inert(nb::handle node) {
    const Blocks &b = blocks();
    if (is_type(node, b.pass)) return true;
    return is_type(node, b.expr) && is_type(nb::getattr(node, qn::name<"value">()), b.constant);
}

// The nodes of a container's symbols, later definitions of a name included.
std::vector<PyObject *> owned_nodes(nb::handle container) {
    std::vector<PyObject *> out;
    nb::object children = sm::children_of(container);
    if (!PyDict_Check(children.ptr())) return out; // not a container: it holds none
    for (nb::handle child : nb::borrow<nb::dict>(children).values()) {
        out.push_back(sm::symbol_node(child).ptr());
        for (nb::handle later : sm::ordered_children_of(child)) out.push_back(sm::symbol_node(later).ptr());
    }
    return out;
}

// The statements of `container`'s body that no symbol stands for, in order;
// at module level without the blocks, which compare_blocks sees to.
nb::list loose_statements(nb::handle container, bool module_level, nb::handle module) {
    std::vector<PyObject *> owned = owned_nodes(container);
    nb::list out;
    nb::object body = nb::getattr(sm::symbol_node(container), qn::name<"body">());
    const Blocks &b = blocks();
    for (nb::handle s : body) {
        if (is_def(s) || is_type(s, b.class_def) || is_import(s) || inert(s)) continue;
        if (module_level && is_block(s)) continue;
        if (std::find(owned.begin(), owned.end(), s.ptr()) != owned.end()) continue;
        if (qn::truthy(qn::call_method(module, qn::name<"is_no_reload_node">(), s))) continue;
        out.append(s);
    }
    return out;
}

// The names a block of a module's body binds (not inside the functions or
// classes it defines).
void stored_names(nb::handle node, nb::handle into) {
    const Blocks &b = blocks();
    qn::ast_tree::RecursionGuard guard(" while reading the names a block binds");
    if (is_type(node, b.name) && is_type(nb::getattr(node, qn::name<"ctx">()), b.store)) {
        if (PySet_Add(into.ptr(), nb::getattr(node, qn::name<"id">()).ptr()) < 0) throw nb::python_error();
        return;
    }
    if (is_def(node) || is_type(node, b.class_def)) {
        if (PySet_Add(into.ptr(), nb::getattr(node, qn::name<"name">()).ptr()) < 0) throw nb::python_error();
        return;
    }
    nb::object fields = nb::getattr(nb::handle(reinterpret_cast<PyObject *>(Py_TYPE(node.ptr()))), "_fields", nb::tuple());
    for (nb::handle field : fields) {
        nb::object value = nb::getattr(node, field, nb::none());
        if (PyList_Check(value.ptr())) {
            for (nb::handle item : value)
                if (is_ast_node(item)) stored_names(item, into);
        } else if (is_ast_node(value)) {
            stored_names(value, into);
        }
    }
}

// Pairs two runs of statements in order by a longest common run of their
// position-free keys: `same` for a pair whose keys agree, `edited` for a
// pair of one kind between two such (an edit of that statement), else
// `added` or `removed`, taking from the side the longest run allows.
template <typename Same, typename Edited, typename Added, typename Removed>
void pair_statements(nb::list olds, nb::list news, Same same, Edited edited, Added added, Removed removed) {
    size_t n = nb::len(olds), m = nb::len(news);
    std::vector<nb::object> old_keys, new_keys;
    for (nb::handle s : olds) old_keys.push_back(qn::ast_tree::node_key(s));
    for (nb::handle s : news) new_keys.push_back(qn::ast_tree::node_key(s));
    std::vector<std::vector<unsigned>> run(n + 1, std::vector<unsigned>(m + 1, 0));
    for (size_t i = n; i-- > 0;)
        for (size_t j = m; j-- > 0;)
            run[i][j] = same_value(old_keys[i], new_keys[j]) ? run[i + 1][j + 1] + 1
                                                             : std::max(run[i + 1][j], run[i][j + 1]);
    size_t i = 0, j = 0;
    while (i < n || j < m) {
        if (i < n && j < m && same_value(old_keys[i], new_keys[j])) {
            nb::handle a = olds[i++];
            same(a, news[j++]);
        } else if (i < n && j < m && Py_TYPE(olds[i].ptr()) == Py_TYPE(news[j].ptr()) && run[i + 1][j + 1] == run[i][j]) {
            nb::handle a = olds[i++];
            edited(a, news[j++]);
        } else if (j < m && (i == n || run[i][j + 1] >= run[i + 1][j])) {
            added(news[j++]);
        } else {
            removed(olds[i++]);
        }
    }
}

} // namespace

void Detector::compare_statements(nb::handle symbol, nb::handle new_symbol) {
    const Blocks &b = blocks();
    bool module_level = qn::is_instance(symbol, types_.module) && qn::is_instance(new_symbol, types_.module);
    nb::object old_node = sm::symbol_node(symbol);
    nb::object new_node = sm::symbol_node(new_symbol);
    if (!module_level && !(is_type(old_node, b.class_def) && is_type(new_node, b.class_def))) return;
    nb::list olds = loose_statements(symbol, module_level, symbol_);
    nb::list news = loose_statements(new_symbol, module_level, new_symbol_);

    auto not_reloaded = [&](nb::handle node, const std::string &reason) {
        record(node, call(classes().not_reloaded, {symbol, node, nb::str(reason.c_str())}));
    };
    // A new or changed statement runs in the old container; a block of a
    // class body does not run again.
    auto run_again = [&](nb::handle node, bool is_new) {
        if (is_block(node)) return not_reloaded(node, is_new ? new_reason(node) : changed_reason(node, false));
        record(node, call(classes().exec, {symbol, node}));
    };
    pair_statements(
        olds, news, [](nb::handle, nb::handle) {}, [&](nb::handle, nb::handle b) { run_again(b, false); },
        [&](nb::handle b) { run_again(b, true); }, [&](nb::handle a) { not_reloaded(a, removed_reason(a)); });
    // `X += 1` below a definition of X that this save changed: the update
    // gives X its first value again, so the statement runs after it.
    nb::dict children = nb::borrow<nb::dict>(nb::getattr(new_symbol, qn::name<"children">()));
    for (nb::handle statement : news) {
        if (!is_type(statement, b.aug_assign) || dict_get_or_null(changes_, statement)) continue;
        nb::object target = nb::getattr(statement, qn::name<"target">());
        if (!is_type(target, b.name)) continue;
        for (nb::handle child : children.values()) {
            if (!same_value(nb::getattr(child, qn::name<"name">()), nb::getattr(target, qn::name<"id">()))) continue;
            nb::object node = sm::symbol_node(child);
            if (is_def(node) || is_type(node, b.class_def) || node_line(node) >= node_line(statement)) continue;
            PyObject *change = dict_get_or_null(changes_, node);
            if (change && qn::is_instance(change, classes().update)) record(statement, call(classes().exec, {symbol, statement}));
        }
    }
    if (!module_level) return;

    // A value whose definition changed and that an unchanged block further
    // down binds again: a fresh run ends with what the block binds, which the
    // program holds already, so the edit is not applied and the user is told.
    // (Functions and classes are updated in place: holders of the first
    // definition see its edit.)
    nb::dict new_children = nb::borrow<nb::dict>(nb::getattr(new_symbol, qn::name<"children">()));
    for (nb::handle block : nb::getattr(new_node, qn::name<"body">())) {
        if (!is_block(block) || dict_get_or_null(changes_, block)) continue;
        nb::object names = nb::steal(PySet_New(nullptr));
        if (!names.is_valid()) throw nb::python_error();
        stored_names(block, names);
        for (nb::handle child : new_children.values()) {
            nb::object node = sm::symbol_node(child);
            if (is_def(node) || is_type(node, b.class_def) || node_line(node) >= node_line(block)) continue;
            if (PySet_Contains(names.ptr(), nb::getattr(child, qn::name<"name">()).ptr()) != 1) continue;
            PyObject *change = dict_get_or_null(changes_, node);
            if (!change || Py_TYPE(change) != reinterpret_cast<PyTypeObject *>(classes().update)) continue;
            nb::object old_child = nb::getattr(nb::handle(change), qn::name<"symbol">());
            record(node, call(classes().not_reloaded,
                              {old_child, node,
                               nb::str(("the `" + std::string(block_word(block)) + "` " + noun(block) +
                                        " further down binds this name again, and the module's own code runs only "
                                        "when the module is imported, so the program keeps what the block bound; "
                                        "restart the program to run this edit")
                                           .c_str())}));
        }
    }
}

void Detector::compare_blocks(nb::handle symbol, nb::handle new_symbol) {
    nb::list olds, news;
    for (nb::handle s : nb::getattr(sm::symbol_node(symbol), qn::name<"body">()))
        if (is_block(s)) olds.append(s);
    for (nb::handle s : nb::getattr(sm::symbol_node(new_symbol), qn::name<"body">()))
        if (is_block(s)) news.append(s);
    if (nb::len(olds) == 0 && nb::len(news) == 0) return;

    // The blocks that did not change (but may have moved) are paired by a
    // longest common run of their position-free keys; those between two
    // such pairs are paired in order while their kinds agree.

    auto not_reloaded = [&](nb::handle node, const std::string &reason) {
        record(node, call(classes().not_reloaded, {symbol, node, nb::str(reason.c_str())}));
    };
    auto pair = [&](nb::handle a, nb::handle b) {
        DefPairs defs;
        if (!same_shape(a, b, defs)) {
            not_reloaded(b, changed_reason(b, !is_loop(b)));
            return;
        }
        for (auto &[da, db] : defs) {
            bool moved = node_line(da) != node_line(db);
            bool changed = !qn::ast_tree::ast_equal(da, db);
            if (!moved && !changed) continue;
            nb::object sa = definition_symbol(da, symbol, symbol, types_.function);
            nb::object sb = definition_symbol(db, new_symbol, new_symbol, types_.function);
            if (qn::truthy(qn::call_method(sb, qn::name<"is_no_reload">()))) continue;
            if (moved) record(db, call(classes().move, {sa, sb}));
            if (!changed) continue;
            compare(sa, sb);
            record(db, call(classes().update, {sa, sb, db}));
        }
    };
    pair_statements(
        olds, news, pair, pair, [&](nb::handle b) { not_reloaded(b, new_reason(b)); },
        [&](nb::handle a) { not_reloaded(a, removed_reason(a)); });
}

} // namespace quillon::tarvine::code_model::change_detection
