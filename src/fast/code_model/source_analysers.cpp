/*
 * Turns the syntax tree of a module into symbols in three separate walks: building definitions,
 * collecting imports and collecting exports. Each entry point at the end makes an Analysis over a
 * stack with the module at the bottom, and a symbol is pushed while its body is walked so that
 * what is found there goes under it. Exports are looked up in the module by name, so the
 * definitions and imports they refer to must already be there. Imports reach other modules through
 * ImportSources, which may process one that is not loaded yet. The class tables shared by the
 * walks are filled once, by ensure_kinds.
 */
#include "fast/code_model/source_analysers.hpp"
#include "fast/utils/typed_reads.hpp"

#include "fast/code_model/symbol_keys.hpp"
#include "module_names.hpp"
#include "qn/ast_tree.hpp"
#include "qn/compat/type_version.hpp"
#include "qn/exceptions.hpp"
#include "qn/module.hpp"
#include "qn/names.hpp"
#include "qn/ownership.hpp"
#include "qn/record.hpp"
#include "qn/values.hpp"

#include <unordered_set>
#include <vector>
#include "seams.hpp"
#include "symbol_model_api.hpp"

namespace quillon::fast::code_model::source {

namespace {

namespace keys = quillon::fast::code_model::symbol_keys;
using qn::name;

// The ast classes the walks switch on, and the symbol kinds they make. The
// classes are held by the module (qn::keep), so the handles stay valid while
// it lives; the ast classes live as long as the interpreter.
struct Syntax {
    // ensure_kinds fills these by position and they share one type, so a member added or moved
    // here must be added or moved in its initialiser too; the compiler would accept a mismatch.
    PyTypeObject *stmt, *excepthandler, *match_case, *class_def, *function_def, *async_function_def, *assign,
        *ann_assign, *dict, *tuple, *name, *lambda, *attribute, *import, *import_from, *list, *constant, *module;
};
struct SymbolKinds {
    // Filled by position as well, in the order of the kind() calls in ensure_kinds.
    nb::handle Class, PropertyMethod, Method, Function, Lambda, Dictionary, Variable, DictionaryItem, Import,
        StarImport, Imported, Module, NodeInfo;
};
// The keyword names of the initialiser calls every walk makes (plain tuples
// of interned names, kept for the process).
struct Kwnames {
    // Each tuple must list its names in the order in which its callers lay out their argument
    // arrays: key and accessor put the parent second, symbol puts it last.
    nb::handle key, accessor, symbol;
};
// The runtime's option store and its look-up as the class holds it.
struct OptionStore {
    // The look-up is borrowed from the class's own dict and stays null when the class itself
    // defines none; no_options() then answers false and the store is asked for every node.
    PyObject *cls = nullptr, *lookup = nullptr;
};
Syntax g_syntax{};
SymbolKinds g_kinds{};
OptionStore g_store{};
qn::record::Override<nb::object(nb::handle, nb::handle)> g_store_lookup("lookup"); // the store's own look-up
Kwnames g_kwnames{};
bool g_ready = false;
nb::handle g_error;  // SourceAnalysisError, held by the module
nb::handle g_module; // quillon.fast.code_model.source (for its logger)
const seams::SymbolApi *g_symbols = nullptr; // static data of quillon.tarvine, never unloaded

// The symbol model's table, from the model's module.
const seams::SymbolApi *symbol_api(nb::handle model) {
    return &qn::published_table<seams::SymbolApi>(model, "_symbol_api", seams::kSymbolApiCapsule,
                                                  seams::kSymbolApiVersion, "quillon.tarvine", "symbol-model table",
                                                  "quillon.fast");
}

nb::object made(PyObject *result) { // new reference, or nullptr with the error set
    if (!result) throw nb::python_error();
    return nb::steal(result);
}

// container.add_child(symbol): the model's own in C++, an override (a
// test's subclass or stand-in) through its attribute.
void add_child(nb::handle container, nb::handle symbol) {
    // The table's function answers in three ways: negative is an error already set, zero means it
    // left the container alone and the attribute must be called, and positive means the child is
    // in.
    int added = g_symbols->add_child(container.ptr(), symbol.ptr());
    if (added < 0) throw nb::python_error();
    if (added == 0) qn::call_method(container, name<"add_child">(), symbol);
}

using qn::call_method;
using qn::truthy;
using qn::record::get;

// True for subclasses too, and it reads only the type's bases, so it runs no Python code and
// cannot fail.
bool is(nb::handle obj, PyTypeObject *type) { return PyObject_TypeCheck(obj.ptr(), type); }

// Whether `obj` is of the symbol kind `cls` or a kind derived from it (the
// kinds are plain classes: no __instancecheck__ to ask).
bool is_kind(nb::handle obj, nb::handle cls) {
    return PyObject_TypeCheck(obj.ptr(), reinterpret_cast<PyTypeObject *>(cls.ptr()));
}

bool text_is(nb::handle value, const char *text) {
    // A value that is not a text compares as unequal instead of raising, so callers can pass any
    // field of a node.
    return PyUnicode_Check(value.ptr()) && PyUnicode_CompareWithASCIIString(value.ptr(), text) == 0;
}

[[noreturn]] void assertion_failed(const char *what) {
    PyErr_SetString(PyExc_AssertionError, what);
    throw nb::python_error();
}

nb::object key_of(nb::handle data) { return nb::cast(keys::SymbolKey::make(data)); }

// The list field `field` of a node, element by element.
template <typename F>
void each(nb::handle node, nb::handle field, F &&f) {
    nb::object items = get(node, field);
    // A field that holds anything but a list counts as empty. The size is read again at each step,
    // so a list that a handler shortens is not read past its end.
    if (!PyList_Check(items.ptr())) return;
    // A strong reference per element: a handler may change the list.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
        nb::object item = nb::borrow(PyList_GET_ITEM(items.ptr(), i));
        f(item);
    }
}

// The name an alias binds: its `asname` when that is a non-empty text, else its `name`.
nb::object local_name(nb::handle alias) {
    nb::object as = get(alias, name<"asname">());
    // `import a as b` gives "b" and `import a` gives "a".
    if (!as.is_none() && truthy(as)) return as;
    return get(alias, name<"name">());
}

nb::object concat(nb::handle a, nb::handle b) {
    PyObject *r = PyUnicode_Concat(a.ptr(), b.ptr()); // new reference
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

nb::object stripped(nb::handle text, const char *chars) {
    return utils::typed_reads::stripped(text, chars);
}

// The statements of `node`'s list fields in field order, and those of the
// handlers and match cases held there, as the generic walk meets them;
// functions and classes are not entered. Statements hold statements only in
// list fields, and expressions hold none, so nothing else can hide one.
template <typename F>
void each_statement(nb::handle node, F &&f) {
    // The walk recurses once per level of nesting, so the guard has to cover each level, not just
    // the outermost call.
    qn::ast_tree::RecursionGuard guard(" while walking the statements of a module");
    nb::tuple fields = qn::ast_tree::node_fields(node);
    for (nb::handle field : fields) {
        nb::object value = qn::ast_tree::field_or_empty(node, field);
        if (!value.is_valid() || !PyList_Check(value.ptr())) continue;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value.ptr()); ++i) {
            nb::object item = nb::borrow(PyList_GET_ITEM(value.ptr(), i));
            if (is(item, g_syntax.stmt)) {
                // Skipped before `f` sees them, so an import or an `__all__` inside a function or
                // class body does not reach the collectors.
                if (is(item, g_syntax.class_def) || is(item, g_syntax.function_def) ||
                    is(item, g_syntax.async_function_def))
                    continue;
                // `f` returns true when it has dealt with the statement and false to have its
                // inside walked. For `if x: import a` the If gives false, and the Import in its
                // body is then offered in turn.
                if (!f(item)) each_statement(item, f);
            } else if (is(item, g_syntax.excepthandler) || is(item, g_syntax.match_case)) {
                // Handlers and match cases are not statements themselves, so `f` is not asked
                // about them; only the statements they hold are.
                each_statement(item, f);
            }
        }
    }
}

class VectorStack final : public SymbolStack {
public:
    // The bottom is the module, which is the owner of top-level symbols. Pushes and pops come in
    // pairs above it, so top() has something to return throughout a walk.
    explicit VectorStack(nb::handle bottom) { items_.push_back(nb::borrow(bottom)); }
    void push(nb::handle symbol) override { items_.push_back(nb::borrow(symbol)); }
    void pop() override { items_.pop_back(); }
    nb::object top() override { return items_.back(); }

private:
    std::vector<nb::object> items_;
};

void log_building() {
    // The logger is looked up at each call, so one replaced on the module takes effect; a missing
    // one or None means no message.
    nb::object logger = nb::getattr(g_module, "logger", nb::none());
    if (!logger.is_none()) call_method(logger, name<"debug">(), nb::str("Building symbols"));
}

} // namespace

void ensure_kinds() {
    if (g_ready) return;
    qn::ast_tree::init();
    nb::module_ ast = qn::import("ast");
    auto type = [&](const char *n) {
        nb::object cls = ast.attr(n);
        // The reference is given away on purpose: the tables hold bare pointers, and this keeps
        // the classes alive for them.
        return reinterpret_cast<PyTypeObject *>(cls.release().ptr()); // the ast classes stay
    };
    g_syntax = {type("stmt"),        type("excepthandler"), type("match_case"), type("ClassDef"),
                type("FunctionDef"), type("AsyncFunctionDef"), type("Assign"),  type("AnnAssign"),
                type("Dict"),        type("Tuple"),         type("Name"),       type("Lambda"),
                type("Attribute"),   type("Import"),        type("ImportFrom"), type("List"),
                type("Constant"),    type("Module")};
    // The first two tuples serve add_symbol, whose array starts with the record and the parent.
    // The third serves module_import, which passes the record, the key and then the parent.
    g_kwnames = {qn::immortal(nb::make_tuple(name<"raw_node_info">(), name<"parent">(), name<"key">())),
                 qn::immortal(nb::make_tuple(name<"raw_node_info">(), name<"parent">(), name<"key">(),
                                             name<"accessor_type">())),
                 qn::immortal(nb::make_tuple(name<"raw_node_info">(), name<"key">(), name<"parent">()))};
    quillon::seams::own_module(modules::fast_code_model_symbol_keys);
    nb::object sm = seams::own_module(modules::tarvine_code_model_symbol_model);
    const seams::SymbolApi *symbols = symbol_api(sm);
    // The kinds are kept by the analysers' module when set_analyser_module has run, else by the
    // symbol model's own module, so they have an owner in both cases.
    nb::handle holder = g_module.is_valid() ? g_module : nb::handle(sm);
    auto kind = [&](const char *n) { return qn::keep(holder, seams::symbol_model_class(n)); };
    g_kinds = {kind("Class"),    kind("PropertyMethod"), kind("Method"),         kind("Function"),
               kind("Lambda"),   kind("Dictionary"),     kind("Variable"),       kind("DictionaryItem"),
               kind("Import"),   kind("StarImport"),     kind("Imported"),       kind("Module"),
               kind("NodeInfo")};
    nb::object store = seams::options_member("NodeOptions");
    g_store.cls = qn::keep(holder, store).ptr();
    // Read from the class's own dict, not through attribute access, so an inherited look-up is not
    // taken for the store's own. No entry is no error here; only a set exception is passed on.
    g_store.lookup = PyDict_GetItemWithError(qn::compat::type_dict(reinterpret_cast<PyTypeObject *>(g_store.cls)),
                                             name<"lookup">().ptr()); // borrowed: the class holds it
    if (!g_store.lookup && PyErr_Occurred()) throw nb::python_error();
    g_symbols = symbols;
    // Set last, so that a failed import or missing class above leaves the tables marked unready
    // and the next Analysis tries again from the start.
    g_ready = true;
}

// ---- the registry through its attributes

nb::object RegistryAttributes::get_module_by_name(nb::handle n) {
    // These go through Python attributes, so any object with the registry's methods will serve,
    // and an exception raised there passes on to the walk.
    return call_method(registry_, name<"get_module_by_name">(), n);
}
nb::object RegistryAttributes::get_source_module_by_name(nb::handle n) {
    return call_method(registry_, name<"get_source_module_by_name">(), n);
}
bool RegistryAttributes::processing(nb::handle source) { return truthy(get(source, name<"processing">())); }
bool RegistryAttributes::loaded(nb::handle source) { return truthy(get(source, name<"loaded">())); }
void RegistryAttributes::process(nb::handle source) { call_method(source, name<"process">()); }
nb::object RegistryAttributes::full_name(nb::handle source) { return get(source, name<"full_name">()); }

// ---- one analysis

Analysis::Analysis(nb::handle target_module, SymbolStack &stack) : module_(nb::borrow(target_module)), stack_(stack) {
    // Must come before any walk: until it has run, the class tables hold null pointers, which the
    // type checks would follow.
    ensure_kinds();
}

nb::handle Analysis::lines() {
    // Read once per analysis and kept, since a record is made for each symbol. The handle returned
    // is borrowed from this object and is good only while the Analysis lives.
    if (!lines_.is_valid()) lines_ = get(get(module_, name<"node_info">()), name<"lines">());
    if (!PyList_Check(lines_.ptr()))
        qn::raise<qn::TypeError>("the module's lines must be a list, not {}", Py_TYPE(lines_.ptr())->tp_name);
    return lines_;
}

// Makes a symbol but does not put it in its container: callers do that with attach() or
// add_child(). Without a parent the current owner is used; the import collector passes the module
// itself.
nb::object Analysis::add_symbol(nb::handle kind, nb::handle node, nb::handle parent, const Field *fields,
                                size_t count) {
    // Holds the owner for the rest of the call, since `parent` is a handle and keeps nothing
    // alive.
    nb::object owner_symbol;
    if (!parent.is_valid() || parent.is_none()) {
        owner_symbol = owner();
        parent = owner_symbol;
    }
    nb::object record = made(g_symbols->make_node_info(kind.ptr(), node.ptr(), lines().ptr()));

    if (!node_options_.is_valid()) node_options_ = get(module_, name<"node_options">());
    nb::object own = made(g_symbols->node_info_options(record.ptr()));
    if (!PyAnySet_Check(own.ptr()))
        qn::raise<qn::TypeError>("a record's options must be a set, not {}", Py_TYPE(own.ptr())->tp_name);
    // The look-up is worth skipping because it would run for each symbol made. When it does run,
    // its options are added to those the record already has and do not replace them.
    if (!no_options()) {
        nb::object options = call_method(node_options_, name<"lookup">(), node);
        if (!PyAnySet_Check(options.ptr()))
            qn::raise<qn::TypeError>("the options of a node must be a set, not {}", Py_TYPE(options.ptr())->tp_name);
        if (PySet_GET_SIZE(options.ptr()) > 0) call_method(own, name<"update">(), options);
    }

    // kind(raw_node_info=record, parent=parent, **fields)
    constexpr size_t kFixed = 2, kMost = 8;
    // The argument array has eight places and the record and parent take two, so six fields fit; a
    // seventh would be written past its end.
    if (count > kMost - kFixed) qn::raise<qn::TypeError>("too many fields for a symbol: {}", count);
    PyObject *args[kMost] = {record.ptr(), parent.ptr()};
    for (size_t i = 0; i < count; ++i) args[kFixed + i] = fields[i].value.ptr();
    nb::object kwnames;
    // Names are compared by address, which works because they are interned. A name that failed to
    // match would only cost a new tuple with the same contents.
    bool keyed = count >= 1 && fields[0].name.ptr() == name<"key">().ptr();
    if (keyed && count == 1) {
        kwnames = nb::borrow(g_kwnames.key);
    } else if (keyed && count == 2 && fields[1].name.ptr() == name<"accessor_type">().ptr()) {
        kwnames = nb::borrow(g_kwnames.accessor);
    } else {
        kwnames = nb::steal(PyTuple_New(static_cast<Py_ssize_t>(kFixed + count)));
        if (!kwnames.is_valid()) throw nb::python_error();
        // PyTuple_SET_ITEM takes over a reference, hence the inc_ref on each shared name; without
        // it, freeing the tuple would drop a reference that it does not own.
        PyTuple_SET_ITEM(kwnames.ptr(), 0, name<"raw_node_info">().inc_ref().ptr());
        PyTuple_SET_ITEM(kwnames.ptr(), 1, name<"parent">().inc_ref().ptr());
        for (size_t i = 0; i < count; ++i)
            PyTuple_SET_ITEM(kwnames.ptr(), static_cast<Py_ssize_t>(kFixed + i), fields[i].name.inc_ref().ptr());
    }
    // The count of positional arguments is 0: all the values go by keyword, paired with `kwnames`
    // by position.
    return made(g_symbols->make_symbol(kind.ptr(), args, 0, kwnames.ptr()));
}

// Whether the module's options are the runtime's own store, still holding
// its own look-up, with nothing in it: every look-up gives a new empty set
// then, which adds nothing (most modules have no options).
bool Analysis::no_options() {
    auto *type = Py_TYPE(node_options_.ptr());
    // The type must be exactly the store's class. A subclass may look options up in its own way,
    // so it gets the full call in add_symbol, as does a store whose look-up was replaced.
    if (reinterpret_cast<PyObject *>(type) != g_store.cls || !g_store.lookup ||
        !g_store_lookup.direct(node_options_))
        return false;
    nb::object by_node = get(node_options_, name<"by_node">());
    return PyDict_CheckExact(by_node.ptr()) && PyDict_GET_SIZE(by_node.ptr()) == 0;
}

void Analysis::attach(nb::handle symbol) { add_child(owner(), symbol); }

// Runs `body` on `node` with `symbol` as the owner, so that what the body attaches lands under it.
// The symbol must already be attached, because attach() adds to whatever owner is current.
void Analysis::entered(nb::handle symbol, void (Analysis::*body)(nb::handle), nb::handle node) {
    stack_.push(symbol);
    (this->*body)(node);
    stack_.pop(); // not reached on an exception: the stack stays as it was then
}

// ---- the symbol builder

void Analysis::build(nb::handle node) {
    // Compound statements such as `if` or `try` match no branch, so a function defined inside a
    // top-level `if` gets no symbol here, though each_statement does find imports in that place.
    if (is(node, g_syntax.class_def)) class_def(node);
    else if (is(node, g_syntax.function_def) || is(node, g_syntax.async_function_def)) function_def(node);
    else if (is(node, g_syntax.assign)) assign(node);
    else if (is(node, g_syntax.ann_assign)) ann_assign(node);
    else if (is(node, g_syntax.dict)) dict(node);
    else if (is(node, g_syntax.module)) module(node);
    // Anything else produces nothing and is not descended into.
}

// Every node held by the fields of `node`, in field order, through build().
static void build_children(Analysis &a, nb::handle node) {
    // Nested classes come back here through build(), so the depth of the source is the depth of
    // this recursion.
    qn::ast_tree::RecursionGuard guard(" while building symbols");
    nb::tuple fields = qn::ast_tree::node_fields(node);
    for (nb::handle field : fields) {
        nb::object value = qn::ast_tree::field_or_empty(node, field);
        if (!value.is_valid()) continue;
        if (PyList_Check(value.ptr())) {
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value.ptr()); ++i) {
                nb::object item = nb::borrow(PyList_GET_ITEM(value.ptr(), i));
                // Lists may also hold plain values or None, as the keys of a dict display do, and
                // some fields are texts; only nodes are passed on.
                if (qn::ast_tree::is_node(item.ptr())) a.build(item);
            }
        } else if (qn::ast_tree::is_node(value.ptr())) {
            a.build(value);
        }
    }
}

void Analysis::module(nb::handle node) { build_children(*this, node); }

void Analysis::class_def(nb::handle node) {
    Field key{name<"key">(), key_of(get(node, name<"name">()))};
    nb::object symbol = add_symbol(g_kinds.Class, node, nb::handle(), &key, 1);
    // Attached before the push: once the class is on the stack it is the owner, and attach() would
    // add it to itself.
    attach(symbol);
    stack_.push(symbol);
    build_children(*this, node);
    stack_.pop();
}

namespace {

// The property accessor a decorator list makes, or nullptr: the bare name
// "property" first, then an attribute "setter", then "deleter", each over
// the whole list.
const char *accessor_of(nb::handle decorators) {
    if (!PyList_Check(decorators.ptr())) return nullptr;
    struct Test {
        PyTypeObject *type;
        nb::handle field;
        const char *text, *accessor;
    };
    const Test tests[] = {{g_syntax.name, name<"id">(), "property", "get"},
                          {g_syntax.attribute, name<"attr">(), "setter", "set"},
                          {g_syntax.attribute, name<"attr">(), "deleter", "del"}};
    // The order of the tests decides, not the order of the decorators: with `@x.setter` above
    // `@property` the first test already finds "property" and the answer is "get". Decorators that
    // match none of the three leave the function an ordinary one.
    for (const Test &t : tests)
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(decorators.ptr()); ++i) {
            nb::handle d(PyList_GET_ITEM(decorators.ptr(), i));
            if (is(d, t.type) && text_is(get(d, t.field), t.text)) return t.accessor;
        }
    return nullptr;
}

} // namespace

void Analysis::function_def(nb::handle node) {
    // A function whose owner is already a function is made as a nested one, without its decorators
    // being read, so it does not become a property.
    if (is_kind(owner(), g_kinds.Function)) {
        nested_function(node);
        return;
    }
    const char *accessor = accessor_of(get(node, name<"decorator_list">()));
    // The second field stays empty unless a decorator makes this a property; `count` then stays 1
    // and add_symbol does not read it.
    Field fields[] = {{name<"key">(), key_of(get(node, name<"name">()))}, {name<"accessor_type">(), nb::object()}};
    nb::handle kind;
    size_t count = 1;
    if (accessor) {
        kind = g_kinds.PropertyMethod;
        fields[1].value = nb::str(accessor);
        count = 2;
    } else {
        // The owner decides: the same `def` is a Method directly in a class body and a Function at
        // module level.
        kind = is_kind(owner(), g_kinds.Class) ? g_kinds.Method : g_kinds.Function;
    }
    nb::object symbol = add_symbol(kind, node, nb::handle(), fields, count);
    attach(symbol);
    stack_.push(symbol);
    each(node, name<"body">(), [&](nb::handle statement) {
        // Inner functions go straight to nested_function, not through build(), so they become
        // plain Functions whatever kind the enclosing symbol has. Other statements take the usual
        // way, so assignments in the body make symbols too.
        if (is(statement, g_syntax.class_def)) class_def(statement);
        else if (is(statement, g_syntax.function_def) || is(statement, g_syntax.async_function_def))
            nested_function(statement);
        else build(statement);
    });
    stack_.pop();
}

void Analysis::nested_function(nb::handle node) {
    Field key{name<"key">(), key_of(get(node, name<"name">()))};
    nb::object symbol = add_symbol(g_kinds.Function, node, nb::handle(), &key, 1);
    attach(symbol);
    stack_.push(symbol);
    // Only further functions are followed at this depth. In `def f(): def g(): x = 1` the symbols
    // are f and g, with none for x, while an assignment directly in f's body gets one.
    each(node, name<"body">(), [&](nb::handle statement) {
        if (is(statement, g_syntax.function_def) || is(statement, g_syntax.async_function_def))
            nested_function(statement);
    });
    stack_.pop();
}

nb::object Analysis::make_value_symbol(nb::handle target, nb::handle node, nb::handle value) {
    // The value picks the kind, but the record is made from `node`, the whole statement. In `a, b
    // = 1, lambda: 0` a is a Variable and b a Lambda, and both point at the same Assign.
    nb::handle kind = is(value, g_syntax.lambda) ? g_kinds.Lambda
                      : is(value, g_syntax.dict) ? g_kinds.Dictionary
                                                 : g_kinds.Variable;
    Field key{name<"key">(), key_of(target)};
    return add_symbol(kind, node, nb::handle(), &key, 1);
}

void Analysis::assign(nb::handle node) {
    nb::object value = get(node, name<"value">());
    // A chained `a = b = 1` has two targets and gives two symbols that share one value node.
    each(node, name<"targets">(), [&](nb::handle target) {
        std::vector<std::pair<nb::object, nb::object>> pairs;
        if (is(target, g_syntax.tuple)) {
            nb::object names = get(target, name<"elts">());
            if (is(value, g_syntax.tuple)) {
                nb::object values = get(value, name<"elts">());
                // Names and values are paired up to the shorter list, so `a, b, c = 1, 2` gives
                // symbols for a and b only. A failed length is -1, which the minimum lets through
                // to the check below.
                Py_ssize_t n = std::min(PyObject_Length(names.ptr()), PyObject_Length(values.ptr()));
                if (n < 0) throw nb::python_error();
                for (Py_ssize_t i = 0; i < n; ++i)
                    pairs.emplace_back(nb::steal(PySequence_GetItem(names.ptr(), i)),
                                       nb::steal(PySequence_GetItem(values.ptr(), i)));
            } else {
                // The value cannot be split by its syntax, so for `a, b = f()` each name is bound
                // to the whole call.
                for (nb::handle n : names) pairs.emplace_back(nb::borrow(n), value);
            }
        } else {
            pairs.emplace_back(nb::borrow(target), value);
        }
        for (auto &[target_name, bound] : pairs) {
            if (!target_name.is_valid() || !bound.is_valid()) throw nb::python_error();
            // Attributes, subscripts, starred names and nested or bracketed targets are passed
            // over: `self.x = 1` and `[a, b] = v` make no symbols.
            if (!is(target_name, g_syntax.name)) continue;
            nb::object symbol = make_value_symbol(get(target_name, name<"id">()), node, bound);
            attach(symbol);
            // Going through the display with the new symbol as owner puts its entries under it: `D
            // = {"a": {"b": 1}}` gives D, the item "a" under D, and "b" under "a".
            if (is_kind(symbol, g_kinds.Dictionary)) entered(symbol, &Analysis::build, bound);
        }
    });
}

void Analysis::ann_assign(nb::handle node) {
    nb::object target = get(node, name<"target">());
    if (!is(target, g_syntax.name)) return;
    // A bare `x: int` binds nothing, so it makes no symbol.
    if (get(node, name<"value">()).is_none()) return;
    Field key{name<"key">(), key_of(get(target, name<"id">()))};
    // The kind is Variable whatever the value is, so `x: dict = {"a": 1}` makes no symbols for its
    // entries, unlike the same assignment without the annotation.
    attach(add_symbol(g_kinds.Variable, node, nb::handle(), &key, 1));
}

void Analysis::dict(nb::handle node) {
    nb::object dict_keys = get(node, name<"keys">());
    nb::object values = get(node, name<"values">());
    Py_ssize_t n = std::min(PyObject_Length(dict_keys.ptr()), PyObject_Length(values.ptr()));
    if (n < 0) throw nb::python_error();
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object key = nb::steal(PySequence_GetItem(dict_keys.ptr(), i));
        nb::object value = nb::steal(PySequence_GetItem(values.ptr(), i));
        if (!key.is_valid() || !value.is_valid()) throw nb::python_error();
        if (key.is_none()) continue; // a ** entry
        // The key is made from the syntax node of the entry's key, not from a text, and the
        // symbol's record is made from the value's node.
        Field field{name<"key">(), key_of(key)};
        nb::object symbol = add_symbol(g_kinds.DictionaryItem, value, nb::handle(), &field, 1);
        attach(symbol);
        // Only a dict display nested directly as the value is entered; a list or call holding one
        // adds nothing further.
        if (is(value, g_syntax.dict)) entered(symbol, &Analysis::build, value);
    }
}

// ---- the import collector

nb::object Analysis::single_name_import(nb::handle node, nb::handle alias) {
    // The statement's other fields are texts and numbers, so a copy of its
    // attributes is its deep copy.
    PyTypeObject *type = Py_TYPE(node.ptr());
    // Allocated without running the class's initialiser, since its whole state is put in place
    // through the attribute dict below.
    nb::object copy = nb::steal(type->tp_alloc(type, 0)); // new reference
    if (!copy.is_valid()) throw nb::python_error();
    nb::object attributes = nb::steal(PyObject_GenericGetDict(node.ptr(), nullptr));
    if (!attributes.is_valid()) throw nb::python_error();
    // The dict is copied so that setting "names" leaves the original statement whole. `from m
    // import a, b` thus gives two copies with one alias each, while the alias nodes themselves are
    // shared with the original.
    nb::object fresh = nb::steal(PyDict_Copy(attributes.ptr()));
    if (!fresh.is_valid()) throw nb::python_error();
    nb::list names;
    names.append(alias);
    if (PyDict_SetItem(fresh.ptr(), name<"names">().ptr(), names.ptr()) < 0) throw nb::python_error();
    if (PyObject_GenericSetDict(copy.ptr(), fresh.ptr(), nullptr) < 0) throw nb::python_error();
    return copy;
}

namespace {

// Whether `tree` holds the trace and type an import of it copies. A module
// tree whose body waits in its cache file (stored already, or looked up)
// holds neither: reading them would read all of the body back.
bool holds_import_fields(nb::handle tree) {
    // Anything that is not a module symbol counts as holding its fields, so it goes through its
    // own create_symbol.
    if (!PyObject_TypeCheck(tree.ptr(), reinterpret_cast<PyTypeObject *>(g_kinds.Module.ptr()))) return true;
    nb::object fields = nb::steal(PyObject_GenericGetDict(tree.ptr(), nullptr));
    if (!fields.is_valid()) {
        PyErr_Clear();
        return true;
    }
    // Its body waits while its fields hold the place of the part still to read.
    int waits = PyDict_Contains(fields.ptr(), name<"__cached_tree__">().ptr());
    // Must be asked before the attribute reads below, because those would trigger the very loading
    // this check avoids.
    if (waits < 0) throw nb::python_error();
    if (waits) return false;
    for (nb::handle field : {name<"original_trace">(), name<"original_type">()}) {
        PyObject *held = PyObject_GetAttr(tree.ptr(), field.ptr()); // new reference
        if (!held) {
            // Only a missing attribute means that the tree does not hold the field; any other
            // exception comes from the read itself and is passed on.
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
            PyErr_Clear();
            return false;
        }
        Py_DECREF(held);
    }
    return true;
}

} // namespace

nb::object Analysis::module_import(nb::handle tree, nb::handle node, nb::handle key_text, nb::handle full_name) {
    // An empty key text also takes this way, whatever the tree holds, which leaves that case to
    // create_symbol.
    if (holds_import_fields(tree) || !truthy(key_text)) {
        PyObject *args[] = {tree.ptr(), node.ptr(), module_.ptr(), g_kinds.Import.ptr(), key_text.ptr()};
        PyObject *made = PyObject_VectorcallMethod(name<"create_symbol">().ptr(), args, 5, nullptr);
        if (!made) throw nb::python_error();
        return nb::steal(made);
    }
    // As the tree's create_symbol makes it, from what a module's trace and
    // type are: its dotted name and the module class.
    nb::object lines = get(get(module_, name<"raw_node_info">()), name<"lines">());
    PyObject *info_args[] = {node.ptr(), lines.ptr()};
    nb::object info = made(g_symbols->make_symbol(g_kinds.NodeInfo.ptr(), info_args, 2, nullptr));
    nb::object key = key_of(key_text);
    PyObject *args[] = {info.ptr(), key.ptr(), module_.ptr()};
    nb::object symbol = made(g_symbols->make_symbol(g_kinds.Import.ptr(), args, 0, g_kwnames.symbol.ptr()));
    // Set from the dotted name of the source module, so the tree's own fields are not touched and
    // its body can stay in the cache file.
    qn::record::set(symbol, name<"original_trace">(), nb::cast(keys::SymbolTrace::from_dotted(full_name)));
    qn::record::set(symbol, name<"original_type">(), g_kinds.Module);
    return symbol;
}

void Analysis::import(nb::handle node, ImportSources &sources) {
    each(node, name<"names">(), [&](nb::handle alias) {
        nb::object local = local_name(alias);
        // `import a.b` is keyed by "b", and `import a.b as c` by "c".
        nb::object key_text = utils::typed_reads::after_last(local, '.');
        nb::object module_name = get(alias, name<"name">());
        nb::object tree = sources.get_module_by_name(module_name);
        nb::object symbol;
        if (!tree.is_none()) {
            nb::object source = sources.get_source_module_by_name(module_name);
            // The source module's own full name is preferred to the spelling in the statement; the
            // latter serves only when a tree is known without a source module.
            nb::object full_name = source.is_none() ? module_name : sources.full_name(source);
            symbol = module_import(tree, node, key_text, full_name);
        } else {
            Field key{name<"key">(), key_of(key_text)};
            // The module is not known here, so the symbol records the name without a link. It
            // still gets the module as parent, like a linked one.
            symbol = add_symbol(g_kinds.Import, node, module_, &key, 1);
        }
        add_child(module_, symbol);
    });
}

namespace {

// The symbols of `tree.extra_symbols` in the tree's source order (its
// children are sorted), then any the children do not hold.
std::vector<nb::object> exported_in_order(nb::handle tree) {
    // A set has no dependable order, so the children's dict supplies it; without that, a star
    // import could add its names in a different order from run to run.
    nb::object exported = get(tree, name<"extra_symbols">());
    std::vector<nb::object> out;
    std::unordered_set<PyObject *> seen;
    nb::object children = get(tree, name<"children">());
    if (PyDict_Check(children.ptr()) && PyAnySet_Check(exported.ptr())) {
        Py_ssize_t pos = 0;
        PyObject *k, *v; // borrowed
        while (PyDict_Next(children.ptr(), &pos, &k, &v)) {
            int in = PySet_Contains(exported.ptr(), v);
            if (in < 0) throw nb::python_error();
            // `seen` compares identities, so a symbol held under two keys is listed once. `out`
            // holds references, so the caller may change the tree's set while it goes through the
            // result.
            if (in && seen.insert(v).second) out.push_back(nb::borrow(v));
        }
    }
    for (nb::handle symbol : exported)
        if (seen.insert(symbol.ptr()).second) out.push_back(nb::borrow(symbol));
    return out;
}

void add_trace_node(nb::handle module, nb::handle trace, nb::handle node) {
    if (!truthy(trace)) assertion_failed("an imported variable has no original trace");
    nb::object table = get(module, name<"trace_nodes">());
    // An item read through the object protocol lets a table with a `__missing__` make the set for
    // a new trace; a plain dict raises KeyError instead.
    PyObject *nodes = PyObject_GetItem(table.ptr(), trace.ptr()); // new reference
    if (!nodes) throw nb::python_error();
    nb::object held = nb::steal(nodes);
    if (PyAnySet_Check(nodes)) {
        if (PySet_Add(nodes, node.ptr()) < 0) throw nb::python_error();
    } else {
        call_method(held, name<"add">(), node);
    }
}

bool is_variable_kind(nb::handle symbol) {
    nb::object type = get(symbol, name<"original_type">());
    // A type recorded as something other than a class cannot be a variable kind, and
    // PyObject_IsSubclass would raise on it.
    if (!PyType_Check(type.ptr())) return false;
    int r = PyObject_IsSubclass(type.ptr(), g_kinds.Variable.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

nb::object create_from(nb::handle exported, nb::handle node, nb::handle module, nb::handle kind, nb::handle key) {
    PyObject *args[] = {exported.ptr(), node.ptr(), module.ptr(), kind.ptr(), key.ptr()};
    // Without a key the fifth argument is left off, and create_symbol decides on the key itself.
    size_t n = key.is_valid() ? 5 : 4;
    PyObject *made = PyObject_VectorcallMethod(name<"create_symbol">().ptr(), args, n, nullptr); // new reference
    if (!made) throw nb::python_error();
    return nb::steal(made);
}

} // namespace

void Analysis::import_from(nb::handle node, ImportSources &sources) {
    nb::object module_name = get(node, name<"module">());
    if (module_name.is_none()) module_name = nb::str("");
    nb::object level = get(node, name<"level">());
    if (!level.is_none() && truthy(level)) {
        nb::object package = call_method(module_, name<"resolve_relative">(), level);
        // With the package "pkg", `from .mod import x` gives "pkg.mod"; `from . import x` gives
        // "pkg.", whose trailing dot the strip removes.
        module_name = stripped(concat(concat(package, nb::str(".")), module_name), ".");
    }
    // A package's own init importing from the package (`from . import sub`)
    // names its submodules, not a cycle: its names are recorded unlinked, and
    // the imports after it are still collected.
    bool from_itself = nb::str(module_name).equal(get(module_, name<"name">()));
    each(node, name<"names">(), [&](nb::handle alias) {
        nb::object local = local_name(alias);
        nb::object alias_name = get(alias, name<"name">());
        // Resolved again for each alias, because processing a source for one name can change what
        // the registry holds for the next.
        nb::object source = from_itself ? nb::none() : sources.get_source_module_by_name(module_name);
        if (source.is_none()) {
            nb::object symbol;
            if (text_is(local, "*")) {
                Field key{name<"key">(), key_of(concat(module_name, nb::str(".*")))};
                symbol = add_symbol(g_kinds.StarImport, node, module_, &key, 1);
            } else {
                Field key{name<"key">(), key_of(local)};
                symbol = add_symbol(g_kinds.Imported, single_name_import(node, alias), module_, &key, 1);
            }
            add_child(module_, symbol);
            return;
        }
        // Tested before `loaded`: a source still being processed is waiting on this import,
        // directly or through others, and processing it again would go round the cycle.
        if (sources.processing(source)) qn::raise_object(g_error);
        if (!sources.loaded(source)) sources.process(source);
        nb::object tree = sources.get_module_by_name(sources.full_name(source));
        // The tree is fetched only after the source was processed, by the source's full name;
        // after that step a missing tree is a broken rule and not an unknown module.
        if (tree.is_none()) assertion_failed("a processed source module has no symbol tree");

        if (text_is(alias_name, "*")) {
            nb::object tree_trace = get(tree, name<"tracing">());
            for (const nb::object &exported : exported_in_order(tree)) {
                nb::object imported = create_from(exported, node, module_, g_kinds.Imported, nb::handle());
                add_child(module_, imported);
                nb::object star_nodes = get(module_, name<"import_from_nodes">());
                // The same entry is written again for each exported symbol, so a star import of a
                // module that exports nothing leaves no entry.
                if (PyObject_SetItem(star_nodes.ptr(), tree_trace.ptr(), node.ptr()) < 0) throw nb::python_error();
                if (is_variable_kind(exported)) add_trace_node(module_, get(imported, name<"original_trace">()), node);
            }
            return;
        }
        nb::object trace = nb::cast(keys::SymbolTrace::from_key_value(alias_name));
        nb::object exported = call_method(tree, name<"lookup">(), trace);
        nb::object copy = single_name_import(node, alias);
        // The name is not in the source's tree, so it is recorded without a link, and the
        // statement's other names are still handled.
        if (exported.is_none()) {
            Field key{name<"key">(), key_of(local)};
            add_child(module_, add_symbol(g_kinds.Imported, copy, module_, &key, 1));
            return;
        }
        // Keyed by the name the statement binds (the alias when there is one).
        nb::object imported = create_from(exported, copy, module_, g_kinds.Imported, local);
        add_child(module_, imported);
        // A named import records its alias node, which tells the names of one statement apart; the
        // star form above has no alias per name and records the statement.
        if (is_variable_kind(exported)) add_trace_node(module_, get(imported, name<"original_trace">()), alias);
    });
}

// ---- the export collector

void Analysis::export_assign(nb::handle node) {
    // The first list assigned to `__all__` settles the exports; later ones are ignored.
    if (truthy(get(module_, name<"exports_from_all">()))) return;
    nb::object targets = get(node, name<"targets">());
    if (!PyList_Check(targets.ptr()) || PyList_GET_SIZE(targets.ptr()) != 1) return;
    nb::handle target(PyList_GET_ITEM(targets.ptr(), 0));
    if (!is(target, g_syntax.name) || !text_is(get(target, name<"id">()), "__all__")) return;
    nb::object value = get(node, name<"value">());
    // Only a list display counts. `__all__ = ("a",)` returns before the flag is set, so a list
    // assigned further down can still be taken.
    if (!is(value, g_syntax.list)) return;
    nb::setattr(module_, name<"exports_from_all">(), nb::handle(Py_True));

    // Gathered apart from `extra_symbols`, so a look-up that raises leaves the module's present
    // set as it was.
    nb::object exported = nb::steal(PySet_New(nullptr));
    if (!exported.is_valid()) throw nb::python_error();
    each(value, name<"elts">(), [&](nb::handle element) {
        if (!is(element, g_syntax.constant)) return;
        // Only texts can name a definition; a number or None in the list is
        // no name (plain Python fails only a star import of such a module).
        nb::object text = get(element, name<"value">());
        if (!PyUnicode_Check(text.ptr())) return;
        nb::object trace = nb::cast(keys::SymbolTrace::from_key_value(stripped(text, "\"")));
        nb::object symbol = call_method(module_, name<"lookup">(), trace);
        // A name that the module does not define is left out without an error, and one listed
        // twice is held once.
        if (!symbol.is_none() && PySet_Add(exported.ptr(), symbol.ptr()) < 0) throw nb::python_error();
    });
    nb::object extra = get(module_, name<"extra_symbols">());
    // The set is emptied and refilled in place, so whoever already holds it sees the new exports.
    call_method(extra, name<"clear">());
    call_method(extra, name<"update">(), exported);
}

// ---- the pipeline's entry points

void build_symbols(nb::handle module, nb::handle tree) {
    log_building();
    VectorStack stack(module);
    Analysis(module, stack).build(tree);
}

void collect_imports(nb::handle module, nb::handle tree, ImportSources &sources) {
    VectorStack stack(module);
    Analysis a(module, stack);
    each_statement(tree, [&](nb::handle statement) {
        if (is(statement, g_syntax.import)) a.import(statement, sources);
        else if (is(statement, g_syntax.import_from)) a.import_from(statement, sources);
        else return false;
        // An import holds no statements, so the walk need not look inside it.
        return true;
    });
}

void collect_exports(nb::handle module, nb::handle tree) {
    VectorStack stack(module);
    Analysis a(module, stack);
    each_statement(tree, [&](nb::handle statement) {
        // Returning false for other statements is what lets an `__all__` inside a top-level `if`
        // or `try` be found.
        if (!is(statement, g_syntax.assign)) return false;
        a.export_assign(statement);
        return true;
    });
}

nb::handle source_analysis_error() { return g_error; }

// False while no error class has been set, so it can be asked before the module's set-up.
bool is_source_analysis_error(nb::python_error &e) { return g_error.is_valid() && e.matches(g_error); }

void set_analyser_module(nb::handle module, nb::handle error) {
    // Both are stored as bare handles, so the caller must keep them alive. This has to run before
    // the first analysis for the symbol kinds to be kept by this module.
    g_module = module;
    g_error = error;
}

} // namespace quillon::fast::code_model::source
