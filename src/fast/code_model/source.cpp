#include "fast/code_model/source.hpp"

#include "fast/code_model/source_analysers.hpp"
#include "fast/code_model/source_passes.hpp"
#include "fast/code_model/source_reuse.hpp"
#include "fast/code_model/symbol_keys.hpp"
#include "fast/utils/typed_reads.hpp"
#include "fast/import_hooks.hpp"
#include "fast/instrumentation/injector.hpp"
#include "module_names.hpp"

#include "qn/compat/library_internals.hpp"
#include "qn/exceptions.hpp"
#include "qn/gc_pause.hpp"
#include "qn/gil.hpp"
#include "qn/module.hpp"
#include "qn/names.hpp"
#include "qn/ownership.hpp"
#include "qn/pyclass.hpp"
#include "qn/scope.hpp"
#include "qn/untracked.hpp"
#include "qn/values.hpp"
#include "seams.hpp"

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

namespace quillon::fast::code_model::source {

namespace hooks = quillon::fast::import_hooks;

namespace {

using utils::typed_reads::class_name_of;
using utils::typed_reads::namespace_of;

// What the pipeline calls of quillon.tarvine and of the standard library,
// looked up once: when the module is imported, or (what only a parse needs)
// by analysis_links().
struct Links {
    nb::object Module, ModuleInfo, Import, CachedCode;
    nb::object ModuleCache, NullModuleCache, CodeCache, NullCodeCache;
    nb::object sources_name, debug_name, run_name;
    nb::object OptionCollector, rewrite_group_markers, split_source_lines;
    nb::object compile_source, print_message, logger;
    nb::object SymbolKey, SymbolTrace, Symbol, NodeInfo;
    nb::object children_name, ordered_children_name;
    nb::object frames_removed, exec, compile, only_ast;
    nb::object rlock, ast_pass, ast_module, fix_missing_locations, deepcopy;
};

qn::ModuleState<Links> g_links(modules::fast_code_model_source);
Links &links() { return g_links.get(); }

// links() with what only a parse and the analysers need (the node records,
// the comment options), looked up on first use: a run whose trees all come
// from the cache never loads them.
Links &analysis_links() {
    Links &l = links();
    if (l.NodeInfo.is_valid()) return l;
    l.ModuleInfo = seams::symbol_model_class("ModuleInfo");
    l.Import = seams::symbol_model_class("Import");
    l.OptionCollector = seams::options_member("OptionCollector");
    l.rewrite_group_markers = seams::options_member("rewrite_group_markers");
    l.split_source_lines = seams::options_member("split_source_lines");
    nb::object node_info = seams::symbol_model_class("NodeInfo");
    // Node records are values: what they hold is checked before any of
    // them is untracked.
    qn::untracked::walk_type(node_info.ptr());
    l.NodeInfo = node_info;
    return l;
}

// Held by the module.
PyObject *g_source_type = nullptr;
PyObject *g_shadow_type = nullptr;
PyObject *g_registry_type = nullptr;
PyObject *g_return_from_module = nullptr;

bool debug_on() {
    const seams::CoreApi *api = hooks::core_api();
    if (!api) return false;
    int r = api->log_debug();
    if (r < 0) throw nb::python_error();
    return r == 1;
}

void debug(nb::handle text) { links().logger.attr(qn::name<"debug">())(text); }
void info(nb::handle text) { links().logger.attr(qn::name<"info">())(text); }

// The caches' lookup of a file's entry, given the text read once by the
// caller (none: the cache reads the file itself).
nb::object core_lookup_in(nb::handle cache, nb::handle file, nb::handle text) {
    nb::object lookup = cache.attr(qn::name<"core_lookup">());
    if (!text.is_valid()) return lookup(file);
    return lookup(file, nb::arg("text") = text);
}

void store_in(nb::handle cache, nb::handle entry) { cache.attr(qn::name<"store">())(entry); }

// Whether the tree was read from its cache file.
bool from_cache(nb::handle tree) { return qn::truthy(tree.attr(qn::name<"from_cache">())); }

nb::object sane_path(nb::handle path) { return seams::sanitizer().attr(qn::name<"path">())(path); }

nb::str quoted(const char *before, nb::handle text) {
    return nb::str("{}\"{}\"").format(nb::str(before), nb::str(text));
}

bool is_type(nb::handle obj, PyObject *type) {
    return type && reinterpret_cast<PyObject *>(Py_TYPE(obj.ptr())) == type;
}

[[noreturn]] void unset(const char *field) {
    PyErr_Format(PyExc_AttributeError, "'SourceModule' object has no attribute '%s'", field);
    throw nb::python_error();
}

[[noreturn]] void assertion(const char *what) {
    PyErr_SetString(PyExc_AssertionError, what);
    throw nb::python_error();
}

void require_str(nb::handle value, const char *what) {
    if (!PyUnicode_Check(value.ptr()))
        qn::raise<qn::TypeError>("{} must be a str, not {}", what,
                                 class_name_of(value));
}

void require_trace(nb::handle value) {
    int r = PyObject_IsInstance(value.ptr(), links().SymbolTrace.ptr());
    if (r < 0) throw nb::python_error();
    if (!r)
        qn::raise<qn::TypeError>("trace must be a SymbolTrace, not {}",
                                 class_name_of(value));
}

SourceModuleRegistry &registry_of(const SourceModule &s) {
    SourceModuleRegistry *r = as_registry(s.object_kinds);
    if (!r) qn::raise<qn::TypeError>("the source module's registry is no SourceModuleRegistry");
    return *r;
}

nb::object dict_item(nb::handle dict, nb::handle key) {
    PyObject *v = PyDict_GetItemWithError(dict.ptr(), key.ptr()); // borrowed
    if (!v && PyErr_Occurred()) throw nb::python_error();
    return v ? nb::borrow(v) : nb::none();
}

// parse_source(text, path): the syntax tree of the whole text. Called as
// the import system compiles a module, so that an error's traceback loses
// the import machinery's frames as under python3.
nb::object parse(nb::handle text, nb::handle filename) {
    Links &l = links();
    return l.frames_removed(l.compile, text, filename, "exec", l.only_ast, nb::arg("dont_inherit") = true);
}

using Settled = std::unordered_set<PyObject *>;

// What a symbol holds besides other symbols (its keys, traces, node
// record): values, untracked; the symbols stay tracked, since they point at
// one another both ways. Each symbol walked is added to `settled`, and
// those in it are passed over: with `again`, all but the root, whose values
// were settled as the module was loaded and which nothing adds to since.
class SymbolSettler {
public:
    SymbolSettler(Settled &settled, bool again) : settled_(settled), again_(again) {}

    void symbol(nb::handle symbol, int depth) {
        Links &l = analysis_links();
        if (depth > 200 || !PyObject_TypeCheck(symbol.ptr(), reinterpret_cast<PyTypeObject *>(l.Symbol.ptr())))
            return;
        // Once per walk too: a symbol's children are listed twice (by name
        // and in order).
        bool fresh = settled_.insert(symbol.ptr()).second;
        if (!fresh && !(again_ && depth == 0)) return;
        nb::object attrs = nb::steal(PyObject_GenericGetDict(symbol.ptr(), nullptr));
        if (!attrs.is_valid()) throw nb::python_error();
        if (!PyDict_CheckExact(attrs.ptr())) return;
        Py_ssize_t pos = 0;
        PyObject *key, *value; // borrowed
        while (PyDict_Next(attrs.ptr(), &pos, &key, &value)) settle(value);
        // The fields its kernel holds (its key, trace, node record, children).
        std::vector<nb::object> members = kernel_members(symbol);
        for (const nb::object &member : members) settle(member.ptr());
        children(attrs, l.children_name, depth);
        children(attrs, l.ordered_children_name, depth);
        for (const nb::object &member : members)
            if (PyDict_CheckExact(member.ptr()) || PyList_CheckExact(member.ptr())) kids(member, depth);
    }

private:
    // A value a symbol holds, untracked unless it is a symbol.
    void settle(PyObject *value) {
        Links &l = analysis_links();
        if (PyObject_TypeCheck(value, reinterpret_cast<PyTypeObject *>(l.Symbol.ptr()))) return;
        // Storing the tree reads a node record's attribute dict: made
        // now, it is left untracked with the record instead of being
        // made later, tracked, and walked by every collection.
        if (PyObject_TypeCheck(value, reinterpret_cast<PyTypeObject *>(l.NodeInfo.ptr())))
            qn::untracked::untrack_acyclic_with_dict(value);
        else
            qn::untracked::untrack_acyclic(value);
    }

    // The members of the symbol's kernel, as the collector sees them: the
    // traverse of the static type its classes are made on (the record
    // base), which visits the kernel alone, not the instance dict.
    static std::vector<nb::object> kernel_members(nb::handle symbol) {
        PyTypeObject *base = Py_TYPE(symbol.ptr());
        while (base && PyType_HasFeature(base, Py_TPFLAGS_HEAPTYPE)) base = base->tp_base;
        std::vector<nb::object> out;
        if (!base || !base->tp_traverse || base == &PyBaseObject_Type) return out;
        base->tp_traverse(
            symbol.ptr(),
            [](PyObject *o, void *arg) {
                static_cast<std::vector<nb::object> *>(arg)->push_back(nb::borrow(o));
                return 0;
            },
            &out);
        return out;
    }

    // The symbols a dict's values or a list's items are.
    void kids(nb::handle held, int depth) {
        if (PyDict_CheckExact(held.ptr())) {
            // Walked in place: settling runs no code that could change it.
            Py_ssize_t pos = 0;
            PyObject *key, *kid; // borrowed
            while (PyDict_Next(held.ptr(), &pos, &key, &kid)) symbol(kid, depth + 1);
            return;
        }
        for (nb::handle kid : nb::borrow<nb::list>(held)) symbol(kid, depth + 1);
    }

    // A symbol's children, listed by `name` in its attributes (a dict or a list).
    void children(nb::handle attrs, nb::handle name, int depth) {
        PyObject *held = PyDict_GetItemWithError(attrs.ptr(), name.ptr()); // borrowed
        if (!held) {
            if (PyErr_Occurred()) throw nb::python_error();
            return;
        }
        nb::object kids = nb::borrow(held);
        if (PyDict_CheckExact(held)) {
            // Walked in place: settling runs no code that could change it.
            Py_ssize_t pos = 0;
            PyObject *key, *kid; // borrowed
            while (PyDict_Next(held, &pos, &key, &kid)) symbol(kid, depth + 1);
            return;
        }
        if (PyDict_Check(held)) kids = nb::steal(PyDict_Values(held));
        if (!kids.is_valid()) throw nb::python_error();
        if (!PyList_Check(kids.ptr())) return;
        for (nb::handle kid : nb::borrow<nb::list>(kids)) symbol(kid, depth + 1);
    }

    Settled &settled_;
    bool again_;
};

// A module's finished syntax tree and the values of its symbol tree, left
// to reference counting (qn/untracked.hpp): the collector walks the
// symbols alone.
void settle(nb::handle tree, nb::handle symbol, Settled &settled, bool again) {
    if (tree.is_valid() && !tree.is_none()) qn::untracked::untrack_acyclic(tree.ptr());
    if (symbol.is_valid()) SymbolSettler(settled, again).symbol(symbol, 0);
}

} // namespace

// ---- SourceModule ---------------------------------------------------------------

SourceModule::SourceModule(nb::handle path_, nb::handle full_name_)
    : path(nb::borrow(path_)), full_name(nb::borrow(full_name_)) {
    require_str(full_name, "full_name");
    nb::handle core = hooks::running_core();
    PyObject *registry = hooks::require_core_api().source_modules(core.ptr()); // borrowed
    if (!registry) throw nb::python_error();
    if (!as_registry(registry)) qn::raise<qn::TypeError>("the Core's source_modules is no SourceModuleRegistry");
    object_kinds = nb::borrow(registry);
    nb::object parts = nb::steal(PyUnicode_RSplit(full_name.ptr(), nb::str(".").ptr(), 1));
    if (!parts.is_valid()) throw nb::python_error();
    name = parts[nb::len(parts) - 1];
}

nb::object SourceModule::lock() {
    if (mutex.is_valid()) return mutex;
    // Making it runs Python code, which another thread may enter meanwhile:
    // the first lock made is the one kept.
    nb::object made = links().rlock();
    if (!mutex.is_valid()) mutex = made;
    return mutex;
}

nb::object SourceModule::get_symbol() const {
    if (!symbol.is_valid()) unset("symbol");
    return symbol;
}

nb::object SourceModule::get_code() const {
    if (!code.is_valid()) unset("code");
    return code;
}

nb::object SourceModule::core_lookup(nb::handle text) {
    nb::object cache = registry_of(*this).cache;
    return core_lookup_in(cache, path, text);
}

void SourceModule::push() { registry_of(*this).push(get_symbol()); }

ShadowSourceModule::ShadowSourceModule(nb::handle path_, nb::handle full_name_, nb::handle base_)
    : SourceModule(path_, full_name_) {
    if (base_.is_valid()) base = nb::borrow(base_);
}

nb::object ShadowSourceModule::core_lookup(nb::handle) { return nb::none(); }

void ShadowSourceModule::push() {}

void SourceModule::load() {
    qn::GcPause paused;
    // One read of the file serves the lookup, the lines and the code
    // cache's lookup: the tree, its lines and its code are of one text.
    nb::object raw = seams::source_text(path);
    nb::object cached = core_lookup(raw);
    if (hooks::test_switch("fail_source_load"))
        seams::test_harness().attr(qn::name<"raise_error">())("Source process error");
    if (cached.is_none()) return load_source(raw);
    symbol = cached;
    push();
    // The lines a fresh parse gives: the same marker rewrite, the parser's
    // line breaks.
    // A tree whose body is still on disk takes the text, and makes its
    // lines only if its body is ever read.
    if (PyObject_HasAttr(reinterpret_cast<PyObject *>(Py_TYPE(symbol.ptr())), qn::name<"source_lines_of">().ptr())) {
        symbol.attr(qn::name<"source_lines_of">())(raw);
    } else {
        Links &l = analysis_links();
        nb::object text = l.rewrite_group_markers(raw);
        symbol.attr(qn::name<"source_lines">())(l.split_source_lines(text));
    }
    source_text = raw;
    nb::setattr(symbol, qn::name<"source_registry">(), object_kinds);
    loaded = true;
}

void SourceModule::load_source() { load_source(nb::handle()); }

void SourceModule::load_source(nb::handle given) {
    qn::GcPause paused;
    Links &l = analysis_links();
    if (debug_on()) debug(quoted("Loading source ", sane_path(path)));
    nb::object raw = given.is_valid() ? nb::borrow(given) : seams::source_text(path);
    nb::object text = l.rewrite_group_markers(raw);
    nb::object lines = l.split_source_lines(text);
    nb::object passes = source_passes();
    // The statements of the last analysis are kept only where they went
    // through the passes this one runs, and the handled-exceptions pass
    // leaves positioned nodes that the option walk would read.
    bool reusable = !base.is_none() && passes.equal(nb::getattr(base, qn::name<"source_passes">(), nb::none())) &&
                    nb::len(passes) == 2;
    std::optional<ReusedTree> reused;
    nb::object parsed;
    {
        nb::object held = lock();
        qn::PyLockGuard guard(held);
        nb::str file(path);
        if (reusable) reused = reuse_tree(base, lines, [&](nb::handle region) { return parse(region, file); });
        if (reused) parsed = reused->tree;
        else hooks::user_code(path, !importing, [&] { parsed = parse(text, file); });
    }
    tree = parsed;
    symbol = l.Module(nb::arg("tracing") = nb::cast(symbol_keys::SymbolTrace::from_dotted(full_name)),
                      nb::arg("source_registry") = object_kinds, nb::arg("path") = path,
                      nb::arg("key") = l.SymbolKey(name),
                      nb::arg("raw_node_info") = l.ModuleInfo(nb::arg("raw_node") = tree, nb::arg("lines") = lines));
    source_text = raw;
    add_to_parent_package();
    push();
    if (debug_on()) debug(nb::str("Collecting Options"));
    nb::object collector = l.OptionCollector(lines);
    collector.attr(qn::name<"launch">())(tree);
    nb::object options = collector.attr(qn::name<"node_options">());
    if (reused) drop_unplaced_options(options.attr(qn::name<"by_node">()));
    nb::setattr(symbol, qn::name<"node_options">(), options);
    build_symbols(tree);
    if (reused) apply_passes_to_new(*reused);
    else tree = apply_source_passes(tree);
    nb::setattr(symbol, qn::name<"source_passes">(), passes);
    nb::object found = collector.attr(qn::name<"option_errors">());
    for (nb::handle error : found) option_errors.attr(qn::name<"append">())(error);
    settled.clear();
    // An imported module's tree is stored once the module has run, which
    // drops its body: what is left is settled then. Walking it all now
    // costs more than the collections that meet it while the module runs.
    if (!importing) settle(tree, symbol, settled, false);
    report_option_errors();
}

nb::object SourceModule::source_passes() {
    int instrumenting = hooks::require_core_api().instrumenting(hooks::running_core().ptr());
    if (instrumenting < 0) throw nb::python_error();
    if (instrumenting) return nb::make_tuple("fix_super", "add_object_tracker", "add_handled_exceptions");
    return nb::make_tuple("fix_super", "add_object_tracker");
}

void SourceModule::apply_passes_to_new(const ReusedTree &reused) {
    // The passes run on a module of the new statements alone (each pass
    // reads one top-level statement at a time), which then go back.
    nb::object body = reused.tree.attr(qn::name<"body">());
    Py_ssize_t first = reused.first, stop = reused.first + reused.count;
    nb::object fresh = nb::steal(PyList_GetSlice(body.ptr(), first, stop));
    if (!fresh.is_valid()) throw nb::python_error();
    nb::object alone = links().ast_module(nb::arg("body") = fresh, nb::arg("type_ignores") = nb::list());
    nb::object done = apply_source_passes(alone).attr(qn::name<"body">());
    if (PyList_SetSlice(body.ptr(), first, stop, done.ptr()) < 0) throw nb::python_error();
}

nb::object SourceModule::apply_source_passes(nb::handle given) {
    nb::object result = fix_super(given);
    result = add_object_tracker(result);
    int instrumenting = hooks::require_core_api().instrumenting(hooks::running_core().ptr());
    if (instrumenting < 0) throw nb::python_error();
    if (instrumenting) result = add_handled_exceptions(result);
    return result;
}

void SourceModule::add_to_parent_package() {
    nb::object parts = nb::steal(PyUnicode_Split(full_name.ptr(), nb::str(".").ptr(), -1));
    if (!parts.is_valid()) throw nb::python_error();
    size_t count = nb::len(parts);
    if (count < 2) return;
    SourceModuleRegistry &registry = registry_of(*this);
    nb::object parent_name = nb::steal(PyUnicode_Join(nb::str(".").ptr(), nb::object(parts[nb::slice(0, -1)]).ptr()));
    if (!parent_name.is_valid()) throw nb::python_error();
    nb::object parent = registry.get_module_by_name(parent_name);
    if (parent.is_none()) return;
    Links &l = analysis_links();
    nb::object node = l.ast_pass();
    l.fix_missing_locations(node);
    nb::object child = get_symbol().attr(qn::name<"create_symbol">())(node, parent, l.Import);
    parent.attr(qn::name<"add_child">())(child);
    // A package still being imported stores its tree once it is processed;
    // storing it here for each of its modules would write it over and over.
    nb::object package = registry.get_source_module_by_name(parent_name);
    SourceModule *p = as_source_module(package);
    if (p && !p->loaded) return;
    // Nor is a loaded one written here: a run of imports of its modules
    // would write (and read back) the growing tree once per module.
    registry.package_changed(parent);
}

void ShadowSourceModule::add_to_parent_package() {}

void SourceModule::report_option_errors() {
    if (nb::len(option_errors) == 0) return;
    Links &l = links();
    nb::object messages = seams::consts_value("user_msg");
    nb::object found_option_errors = messages.attr(qn::name<"found_option_errors">());
    l.print_message(found_option_errors(path));
    info(found_option_errors(sane_path(path)));
    for (nb::handle error : option_errors) {
        nb::object text = error.attr(qn::name<"user_msg">());
        info(text);
        l.print_message(text);
    }
    l.print_message(nb::str(""));
}

void SourceModule::store() {
    // A tree whose options had errors is parsed again next time, so that
    // the errors are shown again.
    if (from_cache(get_symbol()) || nb::len(option_errors) > 0) return;
    store_in(registry_of(*this).cache, symbol);
    // Stored, the tree's body waits in the cache file as a looked-up tree's
    // does (its class then takes the text it was built from, for its
    // lines): the syntax tree is not kept here either.
    if (!PyObject_HasAttr(reinterpret_cast<PyObject *>(Py_TYPE(symbol.ptr())), qn::name<"source_lines_of">().ptr()))
        return;
    if (PyUnicode_Check(source_text.ptr())) symbol.attr(qn::name<"source_lines_of">())(source_text);
    tree = nb::none();
}

void SourceModule::compile_source(bool store_code) {
    qn::GcPause paused;
    Links &l = links();
    if (debug_on()) debug(quoted("Compiling ", sane_path(path)));
    nb::handle core = hooks::running_core();
    int instrumenting = hooks::require_core_api().instrumenting(core.ptr());
    if (instrumenting < 0) throw nb::python_error();
    SourceModuleRegistry &registry = registry_of(*this);
    nb::object cache = instrumenting ? registry.debug_code_cache : registry.code_cache;
    nb::object file = get_symbol().attr(qn::name<"path">());
    bool rewritten = !tree_rewriter.is_none();
    nb::object entry = rewritten ? nb::none()
                                 : core_lookup_in(cache, file, source_text.is_none() ? nb::handle() : source_text);
    if (!entry.is_none()) {
        code = entry.attr(qn::name<"load_code">())();
        qn_compat_untrack_constant_tuples(code.ptr());
        return;
    }
    if (tree.is_none()) load_source();
    if (tree.is_none()) assertion("the source module has no syntax tree");
    nb::object compiled;
    nb::object to_compile = tree;
    if (rewritten) {
        to_compile = l.deepcopy(tree);
        tree_rewriter(to_compile, path);
    }
    if (instrumenting) {
        qn::ensure_imported(modules::fast_instrumentation_injector);
        instrumentation::injector::Injector injector(symbol);
        if (debug_on()) debug(quoted("Injecting ", sane_path(path)));
        // The injector rewrites in place; the symbol tree keeps the nodes it
        // was built from.
        compiled = injector.get_code(rewritten ? to_compile : l.deepcopy(tree));
    } else {
        hooks::user_code(path, !importing, [&] {
            compiled = l.frames_removed(l.compile_source, to_compile, nb::str(file), "exec");
        });
    }
    code = compiled;
    qn_compat_untrack_constant_tuples(code.ptr());
    if (store_code && !rewritten)
        store_in(cache, l.CachedCode.attr(qn::name<"from_code">())(
            nb::arg("path") = file, nb::arg("code") = code, nb::arg("source") = source_text));
}

void SourceModule::exec_code(nb::handle target_module) {
    nb::handle core = hooks::running_core();
    if (debug_on())
        debug(nb::str("Executing module ") + nb::str(seams::sanitizer().attr(qn::name<"full_name">())(full_name)));
    nb::object body = get_code();
    nb::object namespace_ = namespace_of(target_module);
    hooks::with_original_trace(core, true, [&] {
        hooks::user_code(path, false, [&] {
            if (hooks::require_core_api().push_module(core.ptr(), body.ptr(), target_module.ptr(),
                                                      get_symbol().ptr()) < 0)
                throw nb::python_error();
            Links &l = links();
            try {
                if (importing) {
                    l.frames_removed(l.exec, body, namespace_);
                } else {
                    // A main module: no frame of ours around its body. A step
                    // of the IDE's debugger that leaves it ends with the
                    // program, as under python3.
                    auto end_steps = seams::debugger_end_program_steps();
                    PyObject *r = PyEval_EvalCode(body.ptr(), namespace_.ptr(), namespace_.ptr()); // new reference
                    if (end_steps) end_steps();
                    if (!r) throw nb::python_error();
                    Py_DECREF(r);
                }
            } catch (nb::python_error &e) {
                // The body ended early, normally.
                if (!e.matches(return_from_module_type())) throw;
            }
        });
    });
}

void SourceModule::process(bool store_tree) {
    qn::GcPause paused;
    auto started = std::chrono::steady_clock::now();
    if (debug_on()) debug(quoted("Processing source ", sane_path(path)));
    if (from_cache(get_symbol())) return;
    // Processed and stored already (the patcher processes a main module
    // still running, which its loader processes again once it ends): the
    // stored tree is the analysis of this text.
    if (loaded && tree.is_none()) return;
    processing = true;
    // A failed analysis leaves the module not loaded, and not "being
    // processed" either: later importers would take it for an import cycle.
    auto done = qn::on_scope_exit([&] { processing = false; });
    if (tree.is_none()) assertion("the source module has no syntax tree");
    if (debug_on()) debug(nb::str("Building imports"));
    collect_imports(tree);
    {
        // Not held past here: a stored tree's symbols are freed as it is stored.
        nb::object children = nb::steal(PyMapping_Values(symbol.attr(qn::name<"children">()).ptr()));
        if (!children.is_valid()) throw nb::python_error();
        nb::setattr(symbol, qn::name<"extra_symbols">(), nb::steal(PySet_New(children.ptr())));
    }
    if (debug_on()) debug(nb::str("Collecting exported"));
    collect_exports(tree);
    symbol.attr(qn::name<"sort_children">())();
    // Stored first: the symbols and nodes whose place is the cache file are
    // let go, and only what stays is walked.
    if (store_tree) store();
    settle(tree, symbol, settled, true);
    settled.clear();
    loaded = true;
    processing = false;
    if (debug_on()) {
        double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        char text[64];
        std::snprintf(text, sizeof text, "Processing took %.4fs", took);
        debug(nb::str(text));
    }
}

namespace {
// A source module's dotted name: its member, or a stand-in's attribute.
nb::object full_name_of(nb::handle source) {
    SourceModule *s = as_source_module(source);
    return s ? s->full_name : nb::object(source.attr(qn::name<"full_name">()));
}
} // namespace

nb::object analysed_tree(nb::handle path, nb::handle text, nb::handle base) {
    if (!PyUnicode_Check(text.ptr())) qn::raise<qn::TypeError>("the text must be a str");
    nb::handle core = hooks::running_core();
    PyObject *registry = hooks::require_core_api().source_modules(core.ptr()); // borrowed
    if (!registry) throw nb::python_error();
    SourceModuleRegistry *r = as_registry(registry);
    if (!r) qn::raise<qn::TypeError>("the Core's source_modules is no SourceModuleRegistry");
    nb::object source = r->get_source_module(path);
    if (source.is_none()) qn::raise<qn::ValueError>("no source module is registered for {}", nb::str(path));
    ShadowSourceModule shadow(path, full_name_of(source), base);
    shadow.load_source(text);
    shadow.process(false);
    return shadow.get_symbol();
}

// ---- the analysers and passes ------------------------------------------------

namespace {

// What the import collector asks of the registry, straight through C++ for
// the source modules of this module.
class RegistrySources final : public ImportSources {
public:
    explicit RegistrySources(SourceModuleRegistry &r) : r_(r) {}
    nb::object get_module_by_name(nb::handle name) override { return r_.get_module_by_name(name); }
    nb::object get_source_module_by_name(nb::handle name) override { return r_.get_source_module_by_name(name); }
    bool processing(nb::handle source) override {
        SourceModule *s = as_source_module(source);
        return s ? s->processing : qn::truthy(source.attr(qn::name<"processing">()));
    }
    bool loaded(nb::handle source) override {
        SourceModule *s = as_source_module(source);
        return s ? s->loaded : qn::truthy(source.attr(qn::name<"loaded">()));
    }
    void process(nb::handle source) override {
        if (SourceModule *s = as_source_module(source)) s->process(true);
        else source.attr(qn::name<"process">())();
    }
    nb::object full_name(nb::handle source) override {
        return full_name_of(source);
    }

private:
    SourceModuleRegistry &r_;
};

} // namespace

void SourceModule::build_symbols(nb::handle given) { source::build_symbols(get_symbol(), given); }

void SourceModule::collect_imports(nb::handle given) {
    RegistrySources sources(registry_of(*this));
    try {
        source::collect_imports(get_symbol(), given, sources);
    } catch (nb::python_error &e) {
        // A module met while it is being processed: the imports found so
        // far stay, the rest are not collected.
        if (!is_source_analysis_error(e)) throw;
    }
}

void SourceModule::collect_exports(nb::handle given) { source::collect_exports(get_symbol(), given); }

nb::object SourceModule::fix_super(nb::handle given) {
    if (debug_on()) debug(nb::str("Fixing super"));
    apply_super_fixer(given);
    return nb::borrow(given);
}

nb::object SourceModule::add_object_tracker(nb::handle given) {
    if (debug_on()) debug(nb::str("Adding object tracker"));
    apply_object_tracker(given);
    return nb::borrow(given);
}

nb::object SourceModule::add_handled_exceptions(nb::handle given) {
    if (debug_on()) debug(nb::str("Adding register handled exceptions"));
    apply_handled_exceptions(given);
    return nb::borrow(given);
}

// ---- SourceModuleRegistry ------------------------------------------------------------

SourceModuleRegistry::SourceModuleRegistry(nb::handle core_) : core(nb::borrow(core_)) {
    Links &l = links();
    // Without a Core (a registry of analyses alone) nothing is cached.
    bool null = true;
    nb::object root = nb::none();
    if (!core.is_none()) {
        nb::object debugging = core.attr(qn::name<"fast_debug">()).attr(qn::name<"is_debugging">());
        if (!PyBool_Check(debugging.ptr())) qn::raise<qn::TypeError>("is_debugging must be a bool");
        // A home folder the Core cannot use holds no cache either.
        null = debugging.is(nb::handle(Py_True)) ||
               !qn::truthy(nb::getattr(core, qn::name<"home_usable">(), nb::bool_(true)));
        root = core.attr(qn::name<"project_root">());
    }
    auto make = [&](const nb::object &cls, const nb::object &name) {
        return cls(nb::arg("project_root") = root, nb::arg("name") = name);
    };
    cache = make(null ? l.NullModuleCache : l.ModuleCache, l.sources_name);
    debug_code_cache = make(null ? l.NullCodeCache : l.CodeCache, l.debug_name);
    code_cache = make(null ? l.NullCodeCache : l.CodeCache, l.run_name);
    paths_by_name = nb::dict();
    sources = nb::dict();
    module_objects = nb::dict();
    changed_packages = nb::dict();
}

void SourceModuleRegistry::package_changed(nb::handle tree) {
    // A looked-up tree is not written again (its file holds it), as before.
    if (from_cache(tree)) return;
    nb::object path = tree.attr(qn::name<"path">());
    ++package_additions[nb::cast<std::string>(nb::str(path))].added;
    if (PyDict_SetItem(changed_packages.ptr(), path.ptr(), tree.ptr()) < 0) throw nb::python_error();
}

void SourceModuleRegistry::store_changed_packages(bool all) {
    if (PyDict_GET_SIZE(changed_packages.ptr()) == 0) return;
    nb::object paths = nb::steal(PyDict_Keys(changed_packages.ptr()));
    if (!paths.is_valid()) throw nb::python_error();
    for (nb::handle path : paths) {
        Additions &a = package_additions[nb::cast<std::string>(nb::str(path))];
        if (!all && a.added < 2 * a.written) continue;
        nb::object tree = nb::borrow(PyDict_GetItem(changed_packages.ptr(), path.ptr()));
        if (PyDict_DelItem(changed_packages.ptr(), path.ptr()) < 0) throw nb::python_error();
        a.written = a.added;
        // Its body then waits in the file, as every stored tree's does,
        // until the next module added to it reads it back.
        cache.attr(qn::name<"store_changed">())(tree);
    }
}

nb::object SourceModuleRegistry::create(nb::handle path, nb::handle full_name) {
    require_str(full_name, "full_name");
    nb::object created = nb::handle(g_source_type)(path, nb::str(full_name));
    sources[path] = created;
    paths_by_name[full_name] = path;
    return created;
}

void SourceModuleRegistry::push(nb::handle module) { module_objects[module.attr(qn::name<"path">())] = module; }

nb::object SourceModuleRegistry::getitem(nb::handle path) const {
    nb::object found = dict_item(module_objects, path);
    if (found.is_none() && !PySequence_Contains(module_objects.ptr(), path.ptr())) {
        PyErr_SetObject(PyExc_KeyError, path.ptr());
        throw nb::python_error();
    }
    return found;
}

nb::object SourceModuleRegistry::get_module_by_name(nb::handle name) const {
    require_str(name, "name");
    nb::object path = dict_item(paths_by_name, name);
    return path.is_none() ? path : dict_item(module_objects, path);
}

nb::object SourceModuleRegistry::get_source_module_by_name(nb::handle name) const {
    require_str(name, "name");
    nb::object path = dict_item(paths_by_name, name);
    return path.is_none() ? path : dict_item(sources, path);
}

nb::object SourceModuleRegistry::get_main_module() const { return get_source_module_by_name(nb::str("__main__")); }

nb::object SourceModuleRegistry::get_module_symbol(nb::handle path) const {
    nb::object found = dict_item(module_objects, path);
    if (found.is_none())
        qn::raise<qn::RuntimeError>("Could not get module symbol for path {}", sane_path(path));
    return found;
}

nb::object SourceModuleRegistry::get_source_module(nb::handle path) const {
    nb::object found = dict_item(sources, path);
    if (found.is_none()) qn::raise<qn::RuntimeError>("Could not get src for path {}", sane_path(path));
    return found;
}

nb::object SourceModuleRegistry::find_module_for_trace(nb::handle trace) const {
    require_trace(trace);
    // Only read: each step takes a slice, a new trace.
    nb::object rest = nb::borrow(trace);
    while (nb::len(rest) > 0) {
        nb::object found = get_module_by_name(nb::str(rest));
        if (!found.is_none()) return found;
        rest = rest[nb::slice(0, -1)];
    }
    return nb::none();
}

nb::object SourceModuleRegistry::lookup_trace(nb::handle symbol) const {
    nb::dict result;
    nb::object tracing = symbol.attr(qn::name<"tracing">());
    // Importing threads publish trees meanwhile: walk what is there now.
    nb::object trees = nb::steal(PyDict_Values(module_objects.ptr()));
    if (!trees.is_valid()) throw nb::python_error();
    for (nb::handle tree : trees) {
        nb::object nodes = tree.attr(qn::name<"import_from_nodes">());
        int has = PySequence_Contains(nodes.ptr(), tracing.ptr());
        if (has < 0) throw nb::python_error();
        if (has) result[tree] = nodes[tracing];
    }
    return result;
}

namespace {
// set.update(items) of a set the registry made.
void add_all(nb::handle set, nb::handle items) {
    for (nb::handle item : items)
        if (PySet_Add(set.ptr(), item.ptr()) < 0) throw nb::python_error();
}
} // namespace

nb::object SourceModuleRegistry::collect_trace_nodes(nb::handle trace) const {
    require_trace(trace);
    nb::handle builtins_set = reinterpret_cast<PyObject *>(&PySet_Type);
    nb::object result = qn::kept_module("collections").attr(qn::name<"defaultdict">())(builtins_set);
    nb::object trees = nb::steal(PyDict_Values(module_objects.ptr()));
    if (!trees.is_valid()) throw nb::python_error();
    for (nb::handle tree : trees) {
        nb::object nodes = result[tree];
        // Read without the table's factory: a lookup that made an empty set in
        // every tree for every updated name would keep them for the run.
        nb::object table = tree.attr(qn::name<"trace_nodes">());
        if (!PyDict_Check(table.ptr())) {
            add_all(nodes, table[trace]);
            continue;
        }
        nb::object found = nb::borrow(PyDict_GetItemWithError(table.ptr(), trace.ptr()));
        if (found.is_valid()) add_all(nodes, found);
        else if (PyErr_Occurred()) throw nb::python_error();
    }
    return result;
}

void SourceModuleRegistry::reset() { PyDict_Clear(sources.ptr()); }

// ---- the rest --------------------------------------------------------------------------

SourceModule *as_source_module(nb::handle obj) {
    if (is_type(obj, g_source_type) || is_type(obj, g_shadow_type)) return nb::inst_ptr<SourceModule>(obj);
    return nullptr;
}

SourceModuleRegistry *as_registry(nb::handle obj) {
    return is_type(obj, g_registry_type) ? nb::inst_ptr<SourceModuleRegistry>(obj) : nullptr;
}

nb::object create_source_module(nb::handle registry, nb::handle path, nb::handle full_name) {
    if (SourceModuleRegistry *r = as_registry(registry)) return r->create(path, full_name);
    return registry.attr(qn::name<"create">())(path, full_name);
}

nb::handle return_from_module_type() { return g_return_from_module; }

void return_from_module() { qn::raise_object(g_return_from_module); }

void init(nb::module_ &m) {
    auto l = std::make_unique<Links>();
    l->Module = seams::symbol_model_class("Module");
    l->CachedCode = seams::symbol_model_class("CachedCode");
    l->ModuleCache = seams::symbol_model_class("ModuleCache");
    l->NullModuleCache = seams::symbol_model_class("NullModuleCache");
    l->CodeCache = seams::symbol_model_class("CodeCache");
    l->NullCodeCache = seams::symbol_model_class("NullCodeCache");
    nb::object names = seams::consts_value("CacheName");
    l->sources_name = names.attr(qn::name<"sources">());
    l->debug_name = names.attr(qn::name<"debug">());
    l->run_name = names.attr(qn::name<"run">());
    l->compile_source = seams::compile_source_function();
    l->print_message = seams::print_message_function();
    l->logger = seams::create_logger(modules::fast_code_model_source);
    seams::own_module(modules::fast_code_model_symbol_keys);
    l->SymbolKey = nb::borrow(nb::type<symbol_keys::SymbolKey>());
    l->SymbolTrace = nb::borrow(nb::type<symbol_keys::SymbolTrace>());
    l->Symbol = seams::symbol_model_class("Symbol");
    l->children_name = nb::str("children");
    l->ordered_children_name = nb::str("ordered_children");
    // Keys and traces are values: what they hold is checked before any of
    // them is untracked.
    qn::untracked::walk_type(l->SymbolKey.ptr());
    qn::untracked::walk_type(l->SymbolTrace.ptr());
    nb::module_ builtins = qn::import("builtins");
    l->frames_removed = qn::compat::call_with_frames_removed();
    l->exec = builtins.attr(qn::name<"exec">());
    l->compile = builtins.attr(qn::name<"compile">());
    l->only_ast = nb::int_(PyCF_ONLY_AST);
    l->rlock = qn::import("threading").attr(qn::name<"RLock">());
    l->ast_pass = qn::import("ast").attr(qn::name<"Pass">());
    l->ast_module = qn::import("ast").attr(qn::name<"Module">());
    l->fix_missing_locations = qn::import("ast").attr(qn::name<"fix_missing_locations">());
    l->deepcopy = qn::import("copy").attr(qn::name<"deepcopy">());
    if (PyModule_AddObjectRef(m.ptr(), "logger", l->logger.ptr()) < 0) throw nb::python_error();
    g_links.install(m, std::move(l));
    g_return_from_module = qn::make_exception(m, "ReturnFromModule", PyExc_Exception,
                                              "Ends the running module body early, normally.")
                               .ptr();
}

void set_classes(nb::handle source_module, nb::handle shadow, nb::handle registry) {
    g_source_type = source_module.ptr();
    g_shadow_type = shadow.ptr();
    g_registry_type = registry.ptr();
}

} // namespace quillon::fast::code_model::source
