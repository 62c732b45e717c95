/*
 * Builds and reads a tree of symbols over parsed Python source: records hold a node, its lines and
 * its line range, symbols add a key, a parent and traces, and containers hold children by key.
 * Field access mostly tries an object's C++ kernel first and falls back to the Python attribute.
 * init() must fill the name table before fields are read, and the class table must be filled
 * before symbols are made or tested. A symbol's traces grow from its parent's, so parents come
 * first; add_child then files it, and lookup, sorting and walking work on the children dicts.
 */
#include "tarvine/code_model/symbol_model.hpp"

#include "module_names.hpp"
#include "qn/ast_tree.hpp"
#include "qn/compat/type_version.hpp"
#include "qn/exceptions.hpp"
#include "qn/values.hpp"
#include "qn/module.hpp"
#include "qn/record.hpp"
#include "seams.hpp"
#include "tarvine/cache.hpp"
#include "tarvine/code_model/options.hpp"
#include "tarvine/sanitizing.hpp"
#include "tarvine/source_cache.hpp"
#include "tarvine/utils/ast_utils.hpp"

#include <cstring>
#include <marshal.h>

#include <algorithm>
#include <string>

namespace quillon::tarvine::code_model::symbol_model {

namespace {

using qn::is_instance;

namespace tree = qn::ast_tree;
using qn::call_method;
using qn::record::get;
using qn::record::set;
using tarvine::sanitizing::full_name_of;
using tarvine::sanitizing::path_of;

// Interned attribute names, as long as the process.
struct Names {
    // init() fills these by position, so a new name must go at the same place in its list there.
    // All members have one type, so a swapped pair would compile and read the wrong attribute.
    PyObject *raw_node, *lines, *start_line, *end_line, *options, *raw_node_info, *key, *tracing, *local_trace,
        *parent, *ordered_children, *kind, *original_trace, *original_type, *children, *lineno, *end_lineno,
        *decorator_list, *name, *args, *vararg, *kwarg, *kwonlyargs, *arg, *kwonly_args, *content, *body, *path,
        *source_registry, *node_options, *data, *accessor_type, *compute_line_range, *compute_end_line,
        *local_name, *full_name, *from_cache, *sort_children, *extra_symbols, *exports_from_all;
};
Names N{};
PyObject *g_async_def = nullptr; // ast.AsyncFunctionDef
// One table for the whole process. Its entries start empty and are filled as the classes are made,
// so some readers test an entry before using it.
Classes g_classes;

PyObject *intern(const char *s) {
    PyObject *r = PyUnicode_InternFromString(s);
    if (!r) throw nb::python_error();
    return r;
}

// The attribute, or an empty object when it is missing (AttributeError
// swallowed, every other error raised).
nb::object get_or_empty(nb::handle obj, PyObject *name) {
    PyObject *v = PyObject_GetAttr(obj.ptr(), name); // new reference
    if (v) return nb::steal(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
    return nb::object();
}

using qn::truthy;

// Raises AssertionError without a message, as a bare Python assert does.
[[noreturn]] void assertion_failed() {
    PyErr_SetNone(PyExc_AssertionError);
    throw nb::python_error();
}

// A node record's syntax node: its kernel's, or the attribute (a record of
// another family).
nb::object node_of(nb::handle info) {
    if (NodeInfoKernel *k = node_info_kernel(info); k && k->raw_node.is_valid()) return k->raw_node;
    return get(info, N.raw_node);
}
// A symbol's field: its kernel member when set, else the attribute (which
// loads a stored tree's body, or raises AttributeError).
template <nb::object SymbolKernel::*M>
nb::object sym(nb::handle symbol, PyObject *name) {
    if (SymbolKernel *k = symbol_kernel(symbol); k && (k->*M).is_valid()) return k->*M;
    return get(symbol, name);
}
// Writes where sym reads: the kernel member if the symbol has a kernel, else the attribute.
template <nb::object SymbolKernel::*M>
void put(nb::handle symbol, PyObject *name, nb::handle value) {
    if (SymbolKernel *k = symbol_kernel(symbol)) {
        // Dropping the old value may run Python code that looks at this symbol again. Moved out
        // first, it goes away at the return, when the member is complete.
        nb::object old = std::move(k->*M); // released once the member holds the new value
        k->*M = nb::borrow(value);
        return;
    }
    set(symbol, name, value);
}
// Raises when there are no children to read, unlike children_of, which answers None.
nb::object children_field(nb::handle container) {
    if (ContainerKernel *k = container_kernel(container); k && k->children.is_valid()) return k->children;
    return get(container, N.children);
}
nb::object info_of(nb::handle symbol) { return sym<&SymbolKernel::raw_node_info>(symbol, N.raw_node_info); }

// The Python expression seq[start:], through the object's own item access, so it serves lists,
// strings and traces alike. A start past the end of a list or str gives an empty one.
nb::object slice_from(nb::handle seq, Py_ssize_t start) {
    nb::object start_obj = nb::int_(start);
    nb::object sl = nb::steal(PySlice_New(start_obj.ptr(), nullptr, nullptr));
    if (!sl.is_valid()) throw nb::python_error();
    PyObject *r = PyObject_GetItem(seq.ptr(), sl.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

Py_ssize_t length(nb::handle obj) {
    Py_ssize_t n = PyObject_Length(obj.ptr());
    if (n < 0) throw nb::python_error();
    return n;
}

nb::str joined(nb::handle parts, const char *sep = "") {
    PyObject *r = PyUnicode_Join(nb::str(sep).ptr(), parts.ptr());
    if (!r) throw nb::python_error();
    return nb::steal<nb::str>(r);
}

// str.strip, str.lstrip and str.rstrip of a str: white space (as str
// methods see it) or, given `chars`, those ASCII characters.
nb::object stripped(nb::handle text, bool left, bool right, const char *chars = nullptr) {
    if (!PyUnicode_Check(text.ptr())) qn::raise<qn::TypeError>("a str is needed, not {}", nb::type_name(text.type()));
    PyObject *t = text.ptr();
    int kind = PyUnicode_KIND(t);
    const void *data = PyUnicode_DATA(t);
    Py_ssize_t start = 0, stop = PyUnicode_GET_LENGTH(t);
    auto strips = [&](Py_UCS4 c) {
        if (!chars) return Py_UNICODE_ISSPACE(c) != 0;
        // strchr also finds the zero that ends `chars`, so without the last test a NUL character
        // in the text would be stripped too.
        return c < 128 && std::strchr(chars, static_cast<int>(c)) != nullptr && c != 0;
    };
    // Both loops stop where the ends meet, so a text of nothing but stripped characters gives an
    // empty str.
    if (left)
        while (start < stop && strips(PyUnicode_READ(kind, data, start))) ++start;
    if (right)
        while (stop > start && strips(PyUnicode_READ(kind, data, stop - 1))) --stop;
    PyObject *r = PyUnicode_Substring(t, start, stop); // new reference
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

nb::object rstripped(nb::handle text) { return stripped(text, false, true); }

// inspect.getblock over the lines from `start` (1-based) on: the number of
// lines of the first block there. Only used where a node has no end line.
nb::object getblock(nb::handle lines) { return qn::import("inspect").attr("getblock")(lines); }

Py_ssize_t block_length(nb::handle lines, Py_ssize_t start) {
    nb::object rest = slice_from(lines, start - 1);
    nb::object block = getblock(rest);
    return length(block);
}

nb::handle no_reload_option() {
    return options::loaded_classes().kinds[static_cast<int>(options::Kind::NoReload)];
}

bool any_instance(nb::handle options, nb::handle cls) {
    // With no class to test against, no option can match.
    if (!cls.is_valid()) return false;
    nb::object it = nb::steal(PyObject_GetIter(options.ptr()));
    if (!it.is_valid()) throw nb::python_error();
    while (PyObject *item = PyIter_Next(it.ptr())) {
        nb::object held = nb::steal(item);
        if (is_instance(held, cls)) return true;
    }
    // PyIter_Next returns null both at the end and on an error; only the error indicator tells
    // them apart.
    if (PyErr_Occurred()) throw nb::python_error();
    return false;
}

} // namespace

void init() {
    // N is assigned in one step, after every name was interned, so a set raw_node means that the
    // whole table is set. Later calls return here.
    if (N.raw_node) return;
    tree::init();
    N = {intern("raw_node"),        intern("lines"),       intern("start_line"),  intern("end_line"),
         intern("options"),         intern("raw_node_info"), intern("key"),       intern("tracing"),
         intern("local_trace"),     intern("parent"),      intern("ordered_children"), intern("kind"),
         intern("original_trace"),  intern("original_type"), intern("children"),  intern("lineno"),
         intern("end_lineno"),      intern("decorator_list"), intern("name"),     intern("args"),
         intern("vararg"),          intern("kwarg"),       intern("kwonlyargs"),  intern("arg"),
         intern("kwonly_args"),     intern("content"),     intern("body"),        intern("path"),
         intern("source_registry"), intern("node_options"), intern("data"),       intern("accessor_type"),
         intern("compute_line_range"), intern("compute_end_line"), intern("local_name"), intern("full_name"),
         intern("from_cache"), intern("sort_children"), intern("extra_symbols"), intern("exports_from_all")};
    // The reference is released on purpose: is_coroutine uses the type for as long as the process
    // runs.
    g_async_def = nb::object(qn::import("ast").attr("AsyncFunctionDef")).release().ptr();
    init_stored_trees();
}

Classes &classes() { return g_classes; }

// An empty Module entry is the sign that the table is not filled yet, so the model's module is
// asked for first. classes() hands out the table as it stands, possibly with empty entries.
Classes &loaded_classes() {
    if (!g_classes.Module.is_valid()) seams::own_module(modules::tarvine_code_model_symbol_model);
    return g_classes;
}

// ModuleInfo stands for the whole group of node classes: while it is empty they are made on
// demand.
Classes &node_classes() {
    if (!g_classes.ModuleInfo.is_valid()) make_node_classes();
    return g_classes;
}

namespace {
// Null until set_node_class_maker registers a function; make_node_classes calls through it.
void (*g_make_node_classes)() = nullptr;
} // namespace

void set_node_class_maker(void (*make)()) { g_make_node_classes = make; }

void make_node_classes() {
    // Set by the module's init, which runs before any tree is read or stored;
    // a kind of the engine that names these classes may come first.
    if (!g_make_node_classes) seams::own_module(modules::tarvine_code_model_symbol_model);
    // Still null after the module was asked for means that no maker was registered. Raising a
    // Python error here avoids a call through a null pointer.
    if (!g_make_node_classes) qn::raise<qn::RuntimeError>("the symbol model's module is not initialised");
    g_make_node_classes();
}

// ---- node information

namespace {
// The line-range steps of a record, called in C++ unless its class
// overrides them in Python.
qn::record::Override<void(nb::handle)> g_compute_line_range("compute_line_range");
qn::record::Override<void(nb::handle)> g_compute_end_line("compute_end_line");
} // namespace

// The range is left to the record class's own step, since kinds differ in where they start: a
// decorated definition begins at its decorator, a plain node at its own line.
void node_info_post_init(nb::handle self) {
    if (auto *direct = g_compute_line_range.direct(self)) return direct(self);
    call_method(self, N.compute_line_range);
}

void code_block_end_line(nb::handle self) {
    if (auto *direct = g_compute_end_line.direct(self)) return direct(self);
    call_method(self, N.compute_end_line);
}

namespace {
// Takes both ends from the node. An end line that is missing or None is worked out by
// last_line_of, so records of nodes made by hand get a range as well.
void line_range_of(nb::handle self, nb::handle node) {
    set(self, N.start_line, get(node, N.lineno));
    // A parsed node has its end line: the walk below it is for nodes made
    // by hand.
    nb::object end = get_or_empty(node, N.end_lineno);
    set(self, N.end_line, end.is_valid() && !end.is_none() ? end : utils::ast_utils::last_line_of(node));
}
} // namespace

void compute_line_range(nb::handle self) { line_range_of(self, node_of(self)); }

void definition_compute_line_range(nb::handle self) {
    nb::object node = node_of(self);
    nb::object decorators = get(node, N.decorator_list);
    if (length(decorators) > 0) {
        nb::object first = PyList_CheckExact(decorators.ptr()) ? nb::borrow(PyList_GET_ITEM(decorators.ptr(), 0))
                                                               : nb::object(decorators[0]);
        set(self, N.start_line, get(first, N.lineno));
        // This path sets only the start. The end comes from compute_end_line, which in its
        // fallback counts from start_line and so must run after this step.
        return;
    }
    line_range_of(self, node);
}

// Needs start_line to be set when the node has no end line. The block is then measured from the
// source: a start of 5 and a block of 3 lines give 5 + 3 - 1 = 7.
void compute_end_line(nb::handle self) {
    nb::object node = node_of(self);
    nb::object end_line = get_or_empty(node, N.end_lineno);
    // An end line of 0 counts as missing here, which line_range_of does not do.
    if (end_line.is_valid() && !end_line.is_none() && truthy(end_line)) {
        set(self, N.end_line, end_line);
        return;
    }
    Py_ssize_t start = nb::cast<Py_ssize_t>(get(self, N.start_line));
    set(self, N.end_line, nb::int_(start + block_length(get(self, N.lines), start) - 1));
}

// The record must already have its args and kwonly_args lists, since collect_args appends to them
// and does not create them.
void function_info_fields(nb::handle self) {
    collect_args(self);
    set(self, N.name, get(node_of(self), N.name));
}

// Fills args, kwonly_args and kwarg from the node's parameters. For `def f(a, *rest, b, **kw)`
// args becomes ["*rest", "a"], kwonly_args ["b"] and kwarg "kw": the starred name goes in ahead of
// the plain ones, and callers see that order. A second call on the same record would append the
// names again.
void collect_args(nb::handle self) {
    nb::object params = get(node_of(self), N.args);
    nb::object args = get(self, N.args);
    auto append = [](nb::handle list, nb::handle item) {
        // Lists and their subclasses are appended to directly, anything else through its own
        // append method; the comma expression then gives 0, as errors there are thrown.
        int r = PyList_Check(list.ptr()) ? PyList_Append(list.ptr(), item.ptr())
                                         : (nb::handle(list).attr("append")(item), 0);
        if (r < 0) throw nb::python_error();
    };
    // Each parameter's name, in order (the lists of a parsed node are lists).
    auto names_into = [&](nb::handle list, nb::handle params_list) {
        if (!PyList_CheckExact(params_list.ptr())) {
            for (nb::handle a : params_list) append(list, get(a, N.arg));
            return;
        }
        // Reading a parameter's name can run Python code that changes the list, so the size is
        // read anew on each turn and the item is held by an owned reference.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(params_list.ptr()); ++i) {
            nb::object a = nb::borrow(PyList_GET_ITEM(params_list.ptr(), i));
            append(list, get(a, N.arg));
        }
    };
    nb::object vararg = get(params, N.vararg);
    if (!vararg.is_none()) {
        nb::object star = nb::steal(PyUnicode_Concat(qn::name<"*">().ptr(), get(vararg, N.arg).ptr()));
        if (!star.is_valid()) throw nb::python_error();
        append(args, star);
    }
    names_into(args, get(params, N.args));
    nb::object kwonly = get(self, N.kwonly_args);
    names_into(kwonly, get(params, N.kwonlyargs));
    nb::object kwarg = get(params, N.kwarg);
    // Without a ** parameter the field keeps the value it had before.
    if (!kwarg.is_none()) set(self, N.kwarg, get(kwarg, N.arg));
}

// The order matters: compute_body cuts the body out of the content that compute_text stores.
void lambda_info_texts(nb::handle self) {
    compute_text(self);
    compute_body(self);
}

// Takes the whole source block that starts on the node's line, so the content of a lambda in an
// assignment includes the name and the equals sign before it. White space at the end is removed.
void compute_text(nb::handle self) {
    nb::object lines = get(self, N.lines);
    Py_ssize_t start = nb::cast<Py_ssize_t>(get(node_of(self), N.lineno));
    nb::object rest = slice_from(lines, start - 1);
    nb::object block = getblock(rest);
    set(self, N.content, rstripped(joined(block)));
}

void compute_body(nb::handle self) {
    // Removing every shortest run up to a colon leaves what follows the last.
    nb::object content = get(self, N.content);
    // These calls read the str directly and without a type check, so content must be a str, as
    // compute_text leaves it.
    Py_ssize_t n = PyUnicode_GET_LENGTH(content.ptr());
    // Searching backwards finds the last colon; -1 means there is none and -2 an error. For `f =
    // lambda x: x + 1` the body becomes `x + 1`, and a text without a colon is kept whole.
    Py_ssize_t colon = PyUnicode_FindChar(content.ptr(), ':', 0, n, -1);
    if (colon == -2) throw nb::python_error();
    nb::object rest = colon >= 0 ? slice_from(content, colon + 1) : content;
    set(self, N.body, stripped(rest, true, true));
}

// A module's record covers all its lines, whatever its node says. An empty file gets start 1 and
// end 0, which block_content turns into an empty text.
void module_info_post_init(nb::handle self) {
    set(self, N.start_line, nb::int_(1));
    set(self, N.end_line, nb::int_(length(get(self, N.lines))));
}

nb::object block_content(nb::handle self) {
    nb::object lines = get(self, N.lines);
    Py_ssize_t start = nb::cast<Py_ssize_t>(get(self, N.start_line));
    Py_ssize_t end = nb::cast<Py_ssize_t>(get(self, N.end_line));
    // A negative index would count from the end of the list: a start line of 0 would begin at the
    // last line. Both ends are therefore held at 0 or above.
    PyObject *part = PySequence_GetSlice(lines.ptr(), std::max<Py_ssize_t>(start - 1, 0), std::max<Py_ssize_t>(end, 0));
    if (!part) throw nb::python_error();
    return rstripped(joined(nb::steal(part)));
}

namespace {
qn::record::Override<nb::object(nb::handle)> g_content("content");

// The lines of a block record's content: [start - 1, end) of its lines, as
// the slice block_content takes.
bool block_lines(nb::handle info, PyObject *&lines, Py_ssize_t &lo, Py_ssize_t &hi) {
    // A class with a content of its own need not take it from the lines, so for it the short cut
    // is refused and same_content compares the texts.
    if (!g_content.direct(info)) return false;
    nb::object held = get(info, N.lines);
    if (!PyList_CheckExact(held.ptr())) return false;
    nb::object start = get(info, N.start_line), end = get(info, N.end_line);
    // Only exact ints and an exact list take the quick path; other types go through content, where
    // their own methods apply.
    if (!PyLong_CheckExact(start.ptr()) || !PyLong_CheckExact(end.ptr())) return false;
    lines = held.ptr(); // borrowed: the record holds it
    Py_ssize_t n = PyList_GET_SIZE(lines);
    // PyList_GET_ITEM checks no bounds, so both ends are held within the list here. The slice in
    // block_content cuts an end beyond the list in the same way.
    lo = std::min<Py_ssize_t>(std::max<Py_ssize_t>(PyLong_AsSsize_t(start.ptr()) - 1, 0), n);
    hi = std::min<Py_ssize_t>(std::max<Py_ssize_t>(PyLong_AsSsize_t(end.ptr()), 0), n);
    // One check serves both conversions: a number too large for Py_ssize_t leaves the error set.
    if (PyErr_Occurred()) throw nb::python_error();
    // A range that ends before it starts counts as empty, as a slice would have it.
    if (hi < lo) hi = lo;
    return true;
}
} // namespace

// Compares line by line first, which builds no text, and joins the contents only when that does
// not prove them equal. A failed first step is not yet a difference.
bool same_content(nb::handle a, nb::handle b) {
    PyObject *la, *lb;
    Py_ssize_t a0, a1, b0, b1;
    // Ranges of different length may still have one content: ["x = 1\n"] and ["x = 1\n", "\n"]
    // both give "x = 1". They go on to the texts below.
    if (block_lines(a, la, a0, a1) && block_lines(b, lb, b0, b1) && a1 - a0 == b1 - b0) {
        // Equal lines join to equal texts; lines that differ may still do
        // once trailing space is removed, which the texts tell.
        bool same = true;
        for (Py_ssize_t i = 0; same && i < a1 - a0; ++i) {
            PyObject *x = PyList_GET_ITEM(la, a0 + i), *y = PyList_GET_ITEM(lb, b0 + i);
            // Blocks cut from the same list share their line objects, which need no comparison.
            if (x == y) continue;
            int r = PyObject_RichCompareBool(x, y, Py_EQ);
            if (r < 0) throw nb::python_error();
            same = r == 1;
        }
        if (same) return true;
    }
    int r = PyObject_RichCompareBool(get(a, N.content).ptr(), get(b, N.content).ptr(), Py_EQ);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// The line ends are kept, but the content was stripped at its right end first, so the last line
// has no line break.
nb::object block_text_lines(nb::handle self) {
    nb::object content = block_content(self);
    if (!PyUnicode_Check(content.ptr())) qn::raise<qn::TypeError>("a str is needed, not {}", nb::type_name(content.type()));
    PyObject *r = PyUnicode_Splitlines(content.ptr(), 1); // new reference
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// A new list, so a caller can change it without touching the lines that the record and its symbols
// share.
nb::object module_lines_copy(nb::handle self) {
    PyObject *copy = PySequence_List(get(self, N.lines).ptr());
    if (!copy) throw nb::python_error();
    return nb::steal(copy);
}

// Unlike block_content this keeps white space at the end, so the text is exactly the joined lines.
nb::object module_content(nb::handle self) { return joined(module_lines_copy(self)); }

// Breaks only after "\n" and keeps it, so joining the lines gives the text back. "a\nb" becomes
// ["a\n", "b"], "a\n" becomes ["a\n"], and an empty text gives an empty list. str.splitlines would
// also break at characters such as a form feed, and line numbers would then drift from the
// parser's. The text must be a str.
nb::list split_lines(nb::handle text) {
    nb::list out;
    PyObject *t = text.ptr();
    Py_ssize_t n = PyUnicode_GET_LENGTH(t), start = 0;
    while (start < n) {
        Py_ssize_t nl = PyUnicode_FindChar(t, '\n', start, n, 1);
        if (nl == -2) throw nb::python_error();
        Py_ssize_t stop = nl < 0 ? n : nl + 1;
        nb::object line = nb::steal(PyUnicode_Substring(t, start, stop));
        if (!line.is_valid()) throw nb::python_error();
        out.append(line);
        start = stop;
    }
    return out;
}

// The text is looked up once, then both parsed and split, so the line numbers of the nodes fit the
// stored lines. The lookup stands outside the try block: its errors reach the caller, and only the
// listed parse errors become None.
nb::object module_info_create(nb::handle cls, nb::handle path) {
    nb::object text = source_cache::instance().lookup(path);
    nb::object parsed;
    try {
        parsed = utils::ast_utils::parse_source(text, nb::str(path), nb::str("exec"));
    } catch (nb::python_error &e) {
        // What does not parse (a NUL byte, an expression too deep for the
        // parser on 3.11) is no usable source, like a syntax error.
        if (e.matches(PyExc_SyntaxError) || e.matches(PyExc_ValueError) || e.matches(PyExc_RecursionError))
            return nb::none();
        throw;
    }
    return cls(nb::arg("raw_node") = parsed, nb::arg("lines") = split_lines(text));
}

nb::dict node_info_getstate(nb::handle self) {
    nb::dict state = qn::record::state_of(self);
    // The stored state carries no source lines. After loading, the records have an empty list
    // until container_source_lines gives them their lines back.
    state[nb::handle(N.lines)] = nb::list();
    return state;
}

// ---- symbols

nb::object module_of(nb::handle self) {
    // Climbs until a symbol has no parent, which may be the starting symbol itself. That top
    // symbol is taken to be the module without a check of its class.
    nb::object current = nb::borrow(self);
    for (;;) {
        nb::object parent = sym<&SymbolKernel::parent>(current, N.parent);
        if (parent.is_none()) return current;
        current = parent;
    }
}

// Derives the traces from the parent's, so the parent's must be complete. In a module pkg.mod, the
// function f gets the trace pkg.mod.f and the local trace f.
void symbol_post_init(nb::handle self) {
    nb::object parent = sym<&SymbolKernel::parent>(self, N.parent);
    // A symbol without a parent cannot build its traces. The module, which has none, is set up by
    // module_post_init instead.
    if (parent.is_none()) assertion_failed();
    nb::object key = sym<&SymbolKernel::key>(self, N.key);
    PyObject *t = PyNumber_Add(sym<&SymbolKernel::tracing>(parent, N.tracing).ptr(), key.ptr());
    if (!t) throw nb::python_error();
    nb::object tracing = nb::steal(t);
    put<&SymbolKernel::tracing>(self, N.tracing, tracing);
    // The trace inside the module: the parent's, one key longer (a module's
    // own local trace is empty).
    PyObject *local = PyNumber_Add(sym<&SymbolKernel::local_trace>(parent, N.local_trace).ptr(), key.ptr()); // new reference
    if (!local) throw nb::python_error();
    put<&SymbolKernel::local_trace>(self, N.local_trace, nb::steal(local));
    // Both originals start as the symbol's own values, so is_renamed answers false until one of
    // the traces is changed.
    put<&SymbolKernel::original_trace>(self, N.original_trace, tracing);
    put<&SymbolKernel::original_type>(self, N.original_type, nb::handle(reinterpret_cast<PyObject *>(Py_TYPE(self.ptr()))));
}

// Symbols are equal when their syntax trees and their full traces are; the same code under another
// name or in another module is a different symbol.
bool symbol_eq(nb::handle self, nb::handle other) {
    if (!is_instance(other, g_classes.Symbol)) return false;
    // A node is equal to itself: trees that share the nodes of statements
    // kept from an earlier parse compare those in one step.
    nb::object a = node_of(info_of(other)), b = node_of(info_of(self));
    // The short cut by identity holds only for real nodes; other objects go to ast_equal even when
    // they are the same object.
    if (!(a.is(b) && tree::is_node(a.ptr())) && !tree::ast_equal(a, b)) return false;
    int r = PyObject_RichCompareBool(sym<&SymbolKernel::tracing>(self, N.tracing).ptr(), sym<&SymbolKernel::tracing>(other, N.tracing).ptr(), Py_EQ);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// Uses the trace alone: equal symbols have equal traces and so equal hashes. The trace must not
// change while the symbol is in a set or is a dict key.
Py_hash_t symbol_hash(nb::handle self) {
    // A damaged stored tree can make a trace that holds its own symbol.
    tree::RecursionGuard guard(" while hashing a symbol");
    Py_hash_t h = PyObject_Hash(sym<&SymbolKernel::tracing>(self, N.tracing).ptr());
    // PyObject_Hash returns -1 only on an error, never as a hash.
    if (h == -1) throw nb::python_error();
    return h;
}

// Hashing the parent may in turn hash its own parent, so the depth grows with the nesting; the
// guard covers that recursion.
Py_hash_t dictionary_item_hash(nb::handle self) {
    tree::RecursionGuard guard(" while hashing a symbol");
    nb::object pair = nb::make_tuple(sym<&SymbolKernel::parent>(self, N.parent), sym<&SymbolKernel::key>(self, N.key));
    Py_hash_t h = PyObject_Hash(pair.ptr());
    if (h == -1) throw nb::python_error();
    return h;
}

nb::object symbol_repr(nb::handle self) {
    PyObject *r = PyObject_Repr(sym<&SymbolKernel::tracing>(self, N.tracing).ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

nb::object symbol_str(nb::handle self) {
    PyObject *r = PyObject_Str(sym<&SymbolKernel::tracing>(self, N.tracing).ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

nb::dict symbol_event_data(nb::handle self) {
    nb::dict d;
    d["fullname"] = full_name_of(full_name(self));
    return d;
}

bool is_renamed(nb::handle self) {
    int r = PyObject_RichCompareBool(sym<&SymbolKernel::original_trace>(self, N.original_trace).ptr(), sym<&SymbolKernel::tracing>(self, N.tracing).ptr(), Py_NE);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

void append_symbol(nb::handle self, nb::handle symbol) {
    if (PyList_Append(sym<&SymbolKernel::ordered_children>(self, N.ordered_children).ptr(), symbol.ptr()) < 0) throw nb::python_error();
}

nb::object original(nb::handle self) {
    if (!is_renamed(self)) return nb::borrow(self);
    nb::object registry = get(module_of(self), N.source_registry);
    nb::object original_trace = sym<&SymbolKernel::original_trace>(self, N.original_trace);
    nb::object found = registry.attr("find_module_for_trace")(original_trace);
    if (found.is_none()) return nb::borrow(self);
    nb::object rest = slice_from(original_trace, length(sym<&SymbolKernel::tracing>(found, N.tracing)));
    nb::object target = lookup(found, rest);
    return target.is_none() ? nb::borrow(self) : target;
}

// Makes a symbol for the node in another container while keeping where it came from, so original()
// can trace it back. It is given its parent, but add_child must still file it among the
// container's children.
nb::object create_symbol(nb::handle self, nb::handle node, nb::handle container, nb::handle symbol_class,
                         nb::handle name) {
    // The record takes the container's lines, not those of self, so its text is read from the
    // source the symbol now belongs to.
    nb::object info = g_classes.NodeInfo(node, get(info_of(container), N.lines));
    // A missing, None or empty name keeps the key of self.
    nb::object key = (name.is_valid() && !name.is_none() && truthy(name)) ? g_classes.SymbolKey(name)
                                                                           : sym<&SymbolKernel::key>(self, N.key);
    nb::object symbol = symbol_class(nb::arg("raw_node_info") = info, nb::arg("key") = key,
                                     nb::arg("parent") = container);
    // Must follow the construction: symbol_post_init sets both fields to the new symbol's own
    // trace and type, and these two lines put the earlier values in their place.
    put<&SymbolKernel::original_trace>(symbol, N.original_trace, sym<&SymbolKernel::original_trace>(self, N.original_trace));
    put<&SymbolKernel::original_type>(symbol, N.original_type, sym<&SymbolKernel::original_type>(self, N.original_type));
    return symbol;
}

namespace {
// Most symbols have no options: their empty set is told before any class
// is looked up.
bool no_options(nb::handle options) { return PyAnySet_Check(options.ptr()) && PySet_GET_SIZE(options.ptr()) == 0; }
} // namespace

bool is_no_reload(nb::handle self) {
    nb::object options = get(info_of(self), N.options);
    if (no_options(options)) return false;
    return any_instance(options, no_reload_option());
}

bool has_option(nb::handle self, nb::handle option_class) {
    nb::object options = get(info_of(self), N.options);
    if (no_options(options)) return false;
    return any_instance(options, option_class);
}

void symbol_source_lines(nb::handle self, nb::handle lines) {
    set(info_of(self), N.lines, lines);
    // The later definitions of a name sit here, not in their container's
    // children; their records read their text from the same lines.
    nb::object later = sym<&SymbolKernel::ordered_children>(self, N.ordered_children);
    // Most symbols have no later definitions and return before the guard is set up.
    if (!PyList_Check(later.ptr()) || PyList_GET_SIZE(later.ptr()) == 0) return;
    tree::RecursionGuard guard(" while restoring the lines of a symbol tree");
    for (nb::handle each : nb::borrow<nb::list>(later)) {
        // A container among them has children with records of their own, so it takes the longer
        // path, which calls back here for its own record.
        if (is_instance(each, g_classes.Container))
            container_source_lines(each, lines);
        else
            symbol_source_lines(each, lines);
    }
}

nb::object symbol_name(nb::handle self) {
    PyObject *r = PyObject_Str(sym<&SymbolKernel::key>(self, N.key).ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// Name and parent's full name are read as attributes, so a class that defines its own is
// respected. A class C in module a.b gives "a.b.C"; the module gives just its name.
nb::object full_name(nb::handle self) {
    nb::object parent = sym<&SymbolKernel::parent>(self, N.parent);
    nb::object name = get(self, N.name);
    if (parent.is_none()) return name;
    return nb::str("{}.{}").format(get(parent, N.full_name), name);
}

nb::object local_name(nb::handle self) {
    nb::object parent = sym<&SymbolKernel::parent>(self, N.parent);
    if (parent.is_none()) return nb::str("");
    nb::str text = nb::str("{}.{}").format(get(parent, N.local_name), get(self, N.name));
    // The module's part is empty, so a top-level C first reads ".C". Stripping the leading dot
    // leaves "C", and a method run below it then gives "C.run".
    return stripped(text, true, false, ".");
}

// ---- the fields, as C++ reads them

nb::object node_info_of(nb::handle symbol) { return info_of(symbol); }
nb::object info_node(nb::handle info) { return node_of(info); }
nb::object symbol_node(nb::handle symbol) { return node_of(info_of(symbol)); }
nb::object start_line_of(nb::handle symbol) { return info_start_line(info_of(symbol)); }
nb::object end_line_of(nb::handle symbol) { return info_end_line(info_of(symbol)); }
long start_line_number(nb::handle symbol) { return nb::cast<long>(start_line_of(symbol)); }
nb::object info_start_line(nb::handle info) {
    if (NodeInfoKernel *k = node_info_kernel(info); k && k->start_line.is_valid()) return k->start_line;
    return get(info, N.start_line);
}
nb::object info_end_line(nb::handle info) {
    if (NodeInfoKernel *k = node_info_kernel(info); k && k->end_line.is_valid()) return k->end_line;
    return get(info, N.end_line);
}
nb::object lines_of(nb::handle symbol) {
    nb::object info = info_of(symbol);
    if (NodeInfoKernel *k = node_info_kernel(info); k && k->lines.is_valid()) return k->lines;
    return get(info, N.lines);
}
nb::object decorators_of(nb::handle symbol) { return get(symbol_node(symbol), N.decorator_list); }
nb::object parent_of(nb::handle symbol) { return sym<&SymbolKernel::parent>(symbol, N.parent); }
nb::object key_of(nb::handle symbol) { return sym<&SymbolKernel::key>(symbol, N.key); }
nb::object tracing_of(nb::handle symbol) { return sym<&SymbolKernel::tracing>(symbol, N.tracing); }
nb::object local_trace_of(nb::handle symbol) { return sym<&SymbolKernel::local_trace>(symbol, N.local_trace); }
// For symbols that may not be containers: a missing children attribute gives None instead of an
// error.
nb::object children_of(nb::handle symbol) {
    if (ContainerKernel *k = container_kernel(symbol); k && k->children.is_valid()) return k->children;
    nb::object children = get_or_empty(symbol, N.children);
    return children.is_valid() ? children : nb::none();
}
nb::object ordered_children_of(nb::handle symbol) { return sym<&SymbolKernel::ordered_children>(symbol, N.ordered_children); }
nb::object name_of(nb::handle symbol) { return get(symbol, N.name); }
nb::object accessor_type_of(nb::handle symbol) { return get(symbol, N.accessor_type); }
nb::object kind_of(nb::handle symbol) { return get(symbol, N.kind); }
// A module symbol without the attribute counts as not having the flag set.
bool exports_from_all(nb::handle module_symbol) {
    nb::object flag = get_or_empty(module_symbol, N.exports_from_all);
    return flag.is_valid() && truthy(flag);
}
nb::object path_of_module(nb::handle module_symbol) { return get(module_symbol, N.path); }
// Takes None in place of a module and also answers None for a symbol without a path, so callers
// need one test only.
nb::object path_of_module_or_none(nb::handle module_symbol) {
    if (module_symbol.is_none()) return nb::none();
    nb::object path = get_or_empty(module_symbol, N.path);
    return path.is_valid() ? path : nb::none();
}
nb::object extra_symbols_of(nb::handle module_symbol) { return get(module_symbol, N.extra_symbols); }
nb::object node_options_of(nb::handle module_symbol) {
    nb::object table = get_or_empty(module_symbol, N.node_options);
    return table.is_valid() ? table : nb::none();
}

// The kinds made later (Function, Lambda, Class) are set once made; no
// symbol of one exists before.
bool is_function(nb::handle symbol) { return g_classes.Function && is_instance(symbol, g_classes.Function); }
bool is_lambda(nb::handle symbol) { return g_classes.Lambda && is_instance(symbol, g_classes.Lambda); }
bool is_class(nb::handle symbol) { return g_classes.Class && is_instance(symbol, g_classes.Class); }
bool is_method(nb::handle symbol) { return g_classes.Method && is_instance(symbol, g_classes.Method); }
bool is_property_method(nb::handle symbol) {
    return g_classes.PropertyMethod && is_instance(symbol, g_classes.PropertyMethod);
}
bool is_variable(nb::handle symbol) { return g_classes.Variable && is_instance(symbol, g_classes.Variable); }
// Neither this entry nor Container is tested for being set, so the class table must be filled
// before these two are called.
bool is_module(nb::handle symbol) { return is_instance(symbol, g_classes.Module); }
bool is_container(nb::handle symbol) { return is_instance(symbol, g_classes.Container); }

// ---- containers

void add_child(nb::handle self, nb::handle symbol) {
    // The parent is set before the name is looked up, so a later definition of the name knows its
    // container as well. The traces are not rebuilt here; they stay as post-init made them.
    put<&SymbolKernel::parent>(symbol, N.parent, self);
    nb::object children = children_field(self);
    nb::object key = sym<&SymbolKernel::key>(symbol, N.key);
    PyObject *holder = PyDict_GetItemWithError(children.ptr(), key.ptr()); // borrowed
    if (holder) {
        // The first definition keeps its place in the dict and collects the later ones. After two
        // functions f, children holds the first, whose ordered_children holds the second.
        nb::object held = nb::borrow(holder);
        append_symbol(held, symbol);
        return;
    }
    // The lookup gives null for a missing key and for a failed hash or comparison; only a missing
    // key may go on to the insert.
    if (PyErr_Occurred()) throw nb::python_error();
    if (PyDict_SetItem(children.ptr(), key.ptr(), symbol.ptr()) < 0) throw nb::python_error();
}

nb::dict container_event_data(nb::handle self) {
    nb::dict d = symbol_event_data(self);
    d["file"] = path_of(get(module_of(self), N.path));
    return d;
}

namespace {
qn::record::Override<void(nb::handle)> g_sort_children("sort_children");
} // namespace

// Rebuilds the children dict in the order of start lines, then does the same in each child
// container. Local names decide between children that start on one line.
void sort_children(nb::handle self) {
    tree::RecursionGuard guard(" while sorting a symbol tree");
    nb::object children = children_field(self);
    if (PyDict_GET_SIZE(children.ptr()) == 0) return;
    struct Entry {
        long start;
        nb::object key, child;
        // Filled on the first comparison that needs it and then kept. It is mutable because the
        // sort hands out const entries.
        mutable nb::object local; // read when two children start on one line
        const nb::object &local_name() const {
            if (!local.is_valid()) local = get(child, N.local_name);
            return local;
        }
    };
    std::vector<Entry> entries;
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(children.ptr(), &pos, &k, &v)) {
        nb::object child = nb::borrow(v);
        // A child without a record keeps -1 and so comes before those with real lines, which count
        // from 1: starts of 12, 3 and none are ordered none, 3, 12.
        long start = -1;
        SymbolKernel *sk = symbol_kernel(child);
        PyObject *info = sk && sk->raw_node_info.is_valid() ? Py_NewRef(sk->raw_node_info.ptr())
                                                            : PyObject_GetAttr(v, N.raw_node_info);
        if (info) {
            nb::object held = nb::steal(info);
            if (!held.is_none()) start = nb::cast<long>(info_start_line(held));
        } else {
            // Only a missing record is forgiven; another error in reading it ends the sort with
            // the old dict still in place.
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
            PyErr_Clear();
        }
        entries.push_back({start, nb::borrow(k), child, nb::object()});
    }
    // Stable, so children with equal line and name keep their order in the dict. The comparison
    // can throw; the children are not replaced until it is done.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) {
        if (a.start != b.start) return a.start < b.start;
        int lt = PyObject_RichCompareBool(a.local_name().ptr(), b.local_name().ptr(), Py_LT);
        if (lt < 0) throw nb::python_error();
        return lt == 1;
    });
    nb::dict sorted;
    for (const Entry &e : entries) sorted[e.key] = e.child;
    // The container gets a new dict, so whoever still holds the earlier one sees the old order.
    if (ContainerKernel *ck = container_kernel(self)) ck->children = std::move(sorted);
    else set(self, N.children, sorted);
    // Goes over the entries, which own their children, because a sort_children written in Python
    // may change the dict meanwhile.
    for (const Entry &e : entries) {
        if (!is_instance(e.child, g_classes.Container)) continue;
        if (auto *direct = g_sort_children.direct(e.child)) direct(e.child);
        else call_method(e.child, N.sort_children);
    }
}

// Follows the keys down from self, one children dict per key: for C, f it reads C from self's
// children and f from C's. No keys give self, and a key that is not found gives None. Later
// definitions of a name are not reached, as they are not in children.
nb::object lookup(nb::handle self, nb::handle tracing) {
    nb::object current = nb::borrow(self);
    nb::object keys = nb::borrow(tracing);
    // A trace is unwrapped to its keys; anything else is iterated as it is, such as the slice that
    // original() passes.
    if (is_instance(tracing, g_classes.SymbolTrace)) keys = get(tracing, N.data);
    for (nb::handle key : keys) {
        // Keys are left over but this symbol cannot hold children, so the path does not exist.
        if (!is_instance(current, g_classes.Container)) return nb::none();
        PyObject *child = PyDict_GetItemWithError(children_field(current).ptr(), key.ptr()); // borrowed
        if (!child) {
            if (PyErr_Occurred()) throw nb::python_error();
            return nb::none();
        }
        current = nb::borrow(child);
    }
    return current;
}

// Hands one lines object to every record below this container, later definitions included. It
// undoes what node_info_getstate does to a stored tree.
void container_source_lines(nb::handle self, nb::handle lines) {
    tree::RecursionGuard guard(" while restoring the lines of a symbol tree");
    symbol_source_lines(self, lines);
    nb::object children = children_field(self);
    // PyDict_Values copies the values into a list, so the recursion does not iterate over a dict
    // that could change under it.
    nb::object values = nb::steal(PyDict_Values(children.ptr()));
    if (!values.is_valid()) throw nb::python_error();
    for (nb::handle child : values) {
        if (is_instance(child, g_classes.Container))
            container_source_lines(child, lines);
        else
            symbol_source_lines(child, lines);
    }
}

SymbolWalk::SymbolWalk(nb::handle root) { push(root); }

// The frame keeps a list copied from the children, so adding or sorting children during a walk
// does not disturb it; a container already entered does not show the additions.
void SymbolWalk::push(nb::handle container) {
    nb::object values = nb::steal(PyDict_Values(children_field(container).ptr()));
    if (!values.is_valid()) throw nb::python_error();
    frames_.push_back({values, 0, false});
}

// The iterator form for Python: the empty object that step() gives at the end becomes
// StopIteration.
nb::object SymbolWalk::next() {
    nb::object found = step();
    if (!found.is_valid()) throw nb::stop_iteration();
    return found;
}

// Gives all children of a container before going into the first of them. With A holding x and y,
// and B holding z, the order is A, B, x, y, z. It is not strictly level by level: if x held p,
// then p would come before z. The root itself and later definitions of a name are not given.
nb::object SymbolWalk::step() {
    while (!frames_.empty()) {
        Frame &f = frames_.back();
        Py_ssize_t n = PyList_GET_SIZE(f.kids.ptr());
        if (!f.descending) {
            if (f.index < n) return nb::borrow(PyList_GET_ITEM(f.kids.ptr(), f.index++));
            // The same list is gone through a second time, now to enter the containers in it.
            f.descending = true;
            f.index = 0;
            continue;
        }
        if (f.index < n) {
            nb::object child = nb::borrow(PyList_GET_ITEM(f.kids.ptr(), f.index++));
            if (is_instance(child, g_classes.Container)) {
                // Ends the walk with an error when a tree is nested this deep, as one that
                // contains itself would be, instead of filling memory.
                if (frames_.size() > 100000) qn::raise(PyExc_RecursionError, "symbol tree too deep to walk");
                // May move the frames in memory, so the reference f must not be used after this
                // call; the loop fetches it again.
                push(child);
            }
            continue;
        }
        frames_.pop_back();
    }
    return nb::object();
}

// The vector owns its symbols, so the tree may be changed while the result is gone through.
std::vector<nb::object> walk_symbols(nb::handle root) {
    SymbolWalk walk(root);
    std::vector<nb::object> out;
    while (nb::object symbol = walk.step()) out.push_back(std::move(symbol));
    return out;
}

// ---- definitions

nb::object function_name(nb::handle self) { return get(node_of(info_of(self)), N.name); }

// True for a symbol whose node is an `async def`; a plain def or a lambda gives false.
bool is_coroutine(nb::handle self) {
    return PyObject_TypeCheck(node_of(info_of(self)).ptr(), reinterpret_cast<PyTypeObject *>(g_async_def));
}

// Gives each accessor of a property a key of its own, so they do not collide in the container's
// children. The key size with the accessor setter becomes size__setter__, and the kind becomes
// PropertySetter.
void property_method_post_init(nb::handle self) {
    nb::object data = get(sym<&SymbolKernel::key>(self, N.key), N.data);
    if (!PyUnicode_Check(data.ptr())) assertion_failed();
    nb::object accessor = get(self, N.accessor_type);
    nb::handle sep = qn::name<"__">();
    nb::object text = nb::steal(PyUnicode_Concat(data.ptr(), sep.ptr()));
    if (!text.is_valid()) throw nb::python_error();
    text = nb::steal(PyUnicode_Concat(text.ptr(), accessor.ptr()));
    if (!text.is_valid()) throw nb::python_error();
    text = nb::steal(PyUnicode_Concat(text.ptr(), sep.ptr()));
    if (!text.is_valid()) throw nb::python_error();
    put<&SymbolKernel::key>(self, N.key, g_classes.SymbolKey(text));
    // Must come after the new key is stored, since the traces are built from it.
    symbol_post_init(self);
    nb::object label = call_method(accessor, qn::name<"capitalize">().ptr());
    // An accessor of another type may return something other than a str from capitalize, and the
    // concatenation below accepts only str.
    if (!PyUnicode_Check(label.ptr())) label = nb::str(label);
    nb::object kind = nb::steal(PyUnicode_Concat(qn::name<"Property">().ptr(), label.ptr()));
    if (!kind.is_valid()) throw nb::python_error();
    set(self, N.kind, kind);
}

// ---- the module symbol

void module_post_init(nb::handle self) {
    // The content hash is taken from the very lines that were parsed, not
    // from a second read of a file that may have been saved meanwhile.
    nb::object text;
    // Errors in reading the record or its lines are cleared, and `text` then stays empty. It is
    // also empty when the lines are not a list.
    PyObject *info = PyObject_GetAttr(self.ptr(), N.raw_node_info);
    if (info) {
        nb::object held = nb::steal(info);
        PyObject *lines = PyObject_GetAttr(info, N.lines);
        if (lines) {
            nb::object l = nb::steal(lines);
            if (PyList_Check(lines)) text = joined(l);
        } else {
            PyErr_Clear();
        }
    } else {
        PyErr_Clear();
    }
    cache::cacheable_post_init(self, text);
    nb::object tracing = sym<&SymbolKernel::tracing>(self, N.tracing);
    put<&SymbolKernel::original_trace>(self, N.original_trace, tracing);
    put<&SymbolKernel::original_type>(self, N.original_type, nb::handle(reinterpret_cast<PyObject *>(Py_TYPE(self.ptr()))));
    // An empty trace here makes a child's local trace begin with the child's own key.
    put<&SymbolKernel::local_trace>(self, N.local_trace, g_classes.SymbolTrace(nb::list()));
}

// Gives the package that a relative import of this level starts from. In pkg.sub.mod, level 1
// drops one part and gives pkg.sub, and level 3 leaves nothing and gives an empty str. Level 0
// gives the module's full name.
nb::object resolve_relative(nb::handle self, nb::handle level) {
    nb::list parts;
    for (nb::handle key : get(sym<&SymbolKernel::tracing>(self, N.tracing), N.data)) parts.append(nb::str(nb::handle(get(key, N.data))));
    nb::str full = joined(parts, ".");
    long n = nb::cast<long>(level);
    if (n == 0) return full;
    // Splitting the joined name counts dotted parts, not keys, so a key that itself contains a dot
    // counts as more than one level.
    nb::object split = nb::steal(PyUnicode_Split(full.ptr(), nb::str(".").ptr(), -1));
    if (!split.is_valid()) throw nb::python_error();
    nb::object file_name = qn::kept_module("pathlib").attr("Path")(get(self, N.path)).attr("name");
    // A package's __init__.py is already named after its package, so one level less is dropped:
    // for pkg.sub, level 1 drops nothing and gives pkg.sub.
    long drop = nb::str(file_name).equal(nb::str("__init__.py")) ? n - 1 : n;
    Py_ssize_t keep = length(split) - drop;
    if (drop <= 0) keep = length(split);
    if (keep <= 0) return nb::str("");
    PyObject *kept = PySequence_GetSlice(split.ptr(), 0, keep);
    if (!kept) throw nb::python_error();
    return joined(nb::steal(kept), ".");
}

// Reads the options from the module's table by node, so it works for a node that has no symbol.
bool is_no_reload_node(nb::handle self, nb::handle node) {
    nb::object options = get(self, N.node_options).attr("lookup")(node);
    if (length(options) == 0) return false;
    return any_instance(options, no_reload_option());
}

nb::dict module_getstate(nb::handle self) {
    nb::dict state = cache::cacheable_getstate(self);
    // The registry is left out of the stored state. A state that does not have it is fine, so the
    // error from the delete is cleared.
    if (PyDict_DelItem(state.ptr(), N.source_registry) < 0) PyErr_Clear();
    return state;
}

nb::object module_name(nb::handle self) {
    nb::list parts;
    for (nb::handle key : get(sym<&SymbolKernel::tracing>(self, N.tracing), N.data)) parts.append(nb::str(key));
    return joined(parts, ".");
}

// ---- cached code

nb::object cached_code_from_code(nb::handle, nb::handle path, nb::handle code, nb::handle source) {
    // Marshal turns the code object into bytes, which load_code reads back. The format belongs to
    // the interpreter that wrote it.
    PyObject *bytes = PyMarshal_WriteObjectToString(code.ptr(), Py_MARSHAL_VERSION);
    if (!bytes) throw nb::python_error();
    nb::object data = nb::steal(bytes);
    // With the source given, the record hashes it rather than reading the file.
    bool given = source.is_valid() && !source.is_none();
    // Made before the record and alive until the function returns, so it is in place while
    // CachedCode is being constructed. Without a source it holds an empty handle.
    cache::InitialText text(given ? source : nb::handle());
    nb::object record = g_classes.CachedCode(path);
    set(record, N.data, data);
    return record;
}

nb::object load_code(nb::handle self) {
    nb::object data = get(self, N.data);
    Py_buffer view;
    if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) < 0) throw nb::python_error();
    PyObject *code = PyMarshal_ReadObjectFromString(static_cast<const char *>(view.buf), view.len);
    // Released before the result is tested, so a failed read does not leave the buffer locked.
    PyBuffer_Release(&view);
    if (!code) throw nb::python_error();
    return nb::steal(code);
}

} // namespace quillon::tarvine::code_model::symbol_model
