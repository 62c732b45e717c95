#include "tarvine/reload_engine/update.hpp"
#include "tarvine/code_model/symbol_model.hpp"

#include "module_names.hpp"
#include "seams.hpp"
#include "tarvine/code_model/change_detection.hpp"
#include "tarvine/code_model/options.hpp"
#include "tarvine/core.hpp"
#include "tarvine/errors.hpp"
#include "tarvine/ide/events/event_bases.hpp"
#include "tarvine/ide/main_module.hpp"
#include "tarvine/log_manager.hpp"
#include "tarvine/reload_engine/code_functions.hpp"
#include "tarvine/reload_engine/class_objects.hpp"
#include "tarvine/reload_engine/member_objects.hpp"
#include "tarvine/reload_engine/module_objects.hpp"
#include "tarvine/runtime_config.hpp"
#include "tarvine/sanitizing.hpp"

#include "qn/exceptions.hpp"
#include "qn/module.hpp"
#include "qn/names.hpp"
#include "qn/scope.hpp"
#include "qn/threads.hpp"
#include "qn/values.hpp"
#include "tarvine/public.hpp"
#include "tarvine/ide/events/event_bases.hpp"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

namespace quillon::tarvine::reload_engine::update {

namespace sm = code_model::symbol_model;

namespace cd = code_model::change_detection;

namespace ro = reload_objects;
namespace rec = qn::record;

namespace {

using qn::is_instance;
using qn::equal;
using qn::item_or_missing;

qn::ModuleState<Classes> g_classes(modules::tarvine_reload_engine_update);

const log_manager::ModuleLogger &logger() {
    return log_manager::module_logger(modules::tarvine_reload_engine_update);
}

// What a module update kind or a Python subclass may replace.
rec::Override<nb::object(nb::handle)> g_compute_changes("compute_changes");
rec::Override<void(nb::handle)> g_commit_symbol("commit_symbol"), g_update_frames("update_frames");
rec::Override<nb::object(nb::handle, nb::handle)> g_find_objects("find_objects");

nb::object compute_changes_of(nb::handle u) {
    if (auto *d = g_compute_changes.direct(u)) return d(u);
    return qn::call_method(u, g_compute_changes.name());
}
void commit_symbol_of(nb::handle u) {
    if (auto *d = g_commit_symbol.direct(u)) return d(u);
    qn::call_method(u, g_commit_symbol.name());
}
void update_frames_of(nb::handle u) {
    if (auto *d = g_update_frames.direct(u)) return d(u);
    qn::call_method(u, g_update_frames.name());
}
nb::object find_objects_of(nb::handle u, nb::handle symbol) {
    if (auto *d = g_find_objects.direct(u)) return d(u, symbol);
    return qn::call_method(u, g_find_objects.name(), symbol);
}

// The module's code-function map reads its code again: our map directly, a
// stand-in through its method.
void rescan(nb::handle map) {
    if (Py_TYPE(map.ptr()) == reinterpret_cast<PyTypeObject *>(nb::type<code_functions::CodeFunctionMap>().ptr()))
        return nb::inst_ptr<code_functions::CodeFunctionMap>(map)->rescan();
    qn::call_method(map, qn::name<"rescan">());
}

// The engine modules already given an update while one reload's updates are
// built (a borrowed set, owned by the outermost update's kernel): a module
// reached along two import chains, or a chain back to the saved module, is
// updated once.
thread_local PyObject *t_visited = nullptr;

core::Core *core_of(ModuleUpdateKernel &k) { return core::as_core(k.core); }

nb::object source_modules(ModuleUpdateKernel &k) {
    if (core::Core *c = core_of(k)) return c->source_modules;
    return nb::getattr(k.core, "source_modules");
}

nb::object ide_of(ModuleUpdateKernel &k) {
    if (core::Core *c = core_of(k)) return c->ide.obj;
    return nb::getattr(k.core, "ide");
}

nb::object instrumentation_of(ModuleUpdateKernel &k) {
    if (core::Core *c = core_of(k)) return c->instrumentation.obj.is_valid() ? c->instrumentation.obj : nb::none();
    return nb::getattr(k.core, "instrumentation", nb::none());
}

void print_if_verbose(ModuleUpdateKernel &k, nb::handle self) {
    if (core::Core *c = core_of(k)) return c->print_if_verbose(self);
    qn::call_method(k.core, qn::name<"print_if_verbose">(), self);
}


void send(ModuleUpdateKernel &k, nb::handle event) { ide::main_module::send_event(ide_of(k), event); }

nb::object path_of_tree(nb::handle tree) { return sm::path_of_module(tree); }

void append(nb::handle list, nb::handle item) {
    if (PyList_Append(list.ptr(), item.ptr()) < 0) throw nb::python_error();
}

// The option classes of the reload hooks.
// The options module made them with the first tree that has options.
nb::object option_class(code_model::options::Kind kind) {
    PyObject *cls = code_model::options::classes().kinds[static_cast<size_t>(kind)];
    return cls ? nb::borrow(cls) : nb::none();
}

// Whether any node of the module tree carries one of `options`: the tree's
// option table holds only the nodes that have options, so a module without
// reload hooks is not walked.
bool tree_has_options(nb::handle tree, std::initializer_list<nb::handle> options) {
    nb::object table = sm::node_options_of(tree);
    if (table.is_none()) return true;
    nb::object by_node = nb::getattr(table, "by_node", nb::none());
    if (by_node.is_none() || !PyDict_Check(by_node.ptr())) return true;
    Py_ssize_t pos = 0;
    PyObject *key, *held; // borrowed
    while (PyDict_Next(by_node.ptr(), &pos, &key, &held)) {
        nb::object items = nb::steal(PyObject_GetIter(held));
        if (!items.is_valid()) throw nb::python_error();
        for (nb::handle item : nb::borrow<nb::iterator>(items))
            for (nb::handle option : options)
                if (is_instance(item, option)) return true;
    }
    return false;
}

nb::handle g_run_hook; // the module's _run_hook (the module keeps it)

// A daemon thread of the interpreter's library running run_hook(hook, *args).
nb::object start_hook_thread(nb::handle hook, nb::handle args, const char *name) {
    if (!g_run_hook.is_valid()) seams::own_module(modules::tarvine_reload_engine_update);
    nb::handle run = g_run_hook;
    nb::object call_args = nb::steal(PySequence_Tuple(args.ptr()));
    if (!call_args.is_valid()) throw nb::python_error();
    nb::object full = nb::make_tuple(hook) + call_args;
    nb::object thread = qn::import("threading").attr("Thread")(nb::arg("target") = run, nb::arg("args") = full,
                                                               nb::arg("daemon") = true, nb::arg("name") = name);
    qn::AsyncSignalsBlocked blocked;
    thread.attr("start")();
    return thread;
}

// A fresh tree of the file `path` from `text`, as a saved file's is read
// (not from the cache, not published), keeping what `base` has of it.
nb::object analysed_tree(nb::handle path, nb::handle text, nb::handle base) {
    return seams::analysed_tree(path, text, base);
}

} // namespace

ModuleUpdateKernel &update_kernel(nb::handle update) {
    return rec::kernel_of<ModuleUpdateKernel>(update, "module update");
}

const Classes &classes() { return g_classes.get(); }
void install_classes(nb::handle module, Classes c) {
    g_classes.install(module, std::make_unique<Classes>(std::move(c)));
}

nb::object changed_module_update(nb::handle core, nb::handle obj, nb::handle executed_actions) {
    return classes().ChangedModuleUpdate(nb::arg("obj") = obj, nb::arg("core") = core,
                                         nb::arg("executed_actions") = executed_actions);
}

void set_run_hook_function(nb::handle fn) { g_run_hook = fn; }

void run_hook(nb::handle hook, nb::args args) {
    try {
        qn::call_or_park(hook, args);
    } catch (nb::python_error &e) {
        // A hook's error is the user's: shown, and it stops nothing. An
        // error that is no Exception ends only this thread.
        if (!qn::is_exception(e)) throw;
        nb::object value = qn::take_exception(e);
        qn::HandlingScope handling(value);
        errors::print_user_traceback(value);
    }
}

namespace members {

// ---- ModuleUpdateBase

void post_init(nb::handle self) {
    ModuleUpdateKernel &k = update_kernel(self);
    k.symbol = ro::object_kernel(k.obj).symbol;
    ro::members::action_post_init(self);
    rescan(module_objects::module_kernel(k.obj).code_functions);
    // The outermost update of a reload holds the set of modules updated in
    // it; the related updates built inside its construction share it.
    PyObject *outer = t_visited;
    if (outer) {
        k.visited = nb::borrow(outer);
    } else {
        k.visited = nb::steal(PySet_New(nullptr));
        if (!k.visited.is_valid()) throw nb::python_error();
    }
    if (PySet_Add(k.visited.ptr(), k.obj.ptr()) < 0) throw nb::python_error();
    t_visited = k.visited.ptr();
    auto restore = qn::on_scope_exit([&] { t_visited = outer; });
    build_actions(self);
    collect_hooks(self);
}

void build_actions(nb::handle self) {
    ModuleUpdateKernel &k = update_kernel(self);
    nb::list changes = qn::list_copy(compute_changes_of(self));
    nb::list actions = nb::borrow<nb::list>(k.actions);
    // An error while a change's objects or actions are found fails the
    // update: a reload that skipped a change would report a half-applied
    // save as done.
    for (nb::handle change : changes) {
        nb::object objects = find_objects_of(self, cd::change_kernel(change).symbol);
        for (nb::handle object : qn::list_copy(objects))
            for (nb::handle action : qn::list_copy(ro::get_actions(object, change))) append(actions, action);
    }
    collect_related_updates(self);
}

nb::object find_objects(nb::handle self, nb::handle symbol) {
    ModuleUpdateKernel &k = update_kernel(self);
    PyObject *hit = PyDict_GetItemWithError(k.object_cache.ptr(), symbol.ptr()); // borrowed
    if (!hit && PyErr_Occurred()) throw nb::python_error();
    if (hit && PyObject_IsTrue(hit) == 1) return nb::borrow(hit);
    nb::list found;
    nb::object parent = sm::parent_of(symbol);
    if (!parent.is_none()) {
        for (nb::handle p : qn::list_copy(find_objects_of(self, parent))) {
            // Only containers hold children.
            if (!is_instance(p, ro::classes().Container) && !PyObject_HasAttr(p.ptr(), qn::name<"create_child">().ptr()))
                continue;
            nb::object child = ro::create_child(p, symbol);
            if (!child.is_none()) found.append(child);
        }
    } else if (symbol.is(k.symbol)) {
        found.append(k.obj);
    } else {
        if (!sm::is_module(symbol)) qn::raise_object(PyExc_AssertionError);
        nb::object path = sm::path_of_module(symbol), name = sm::full_name(symbol);
        core::Core *c = core_of(k);
        if (c && c->module_registry.typed) found.append(c->module_registry.typed->lookup(path, name));
        else found.append(nb::getattr(k.core, "module_registry").attr("lookup")(nb::arg("path") = path, nb::arg("full_name") = name));
    }
    if (PyDict_SetItem(k.object_cache.ptr(), symbol.ptr(), found.ptr()) < 0) throw nb::python_error();
    return found;
}

void collect_hooks(nb::handle self) {
    ModuleUpdateKernel &k = update_kernel(self);
    nb::object before = option_class(code_model::options::Kind::BeforeReload),
               after = option_class(code_model::options::Kind::AfterReload);
    // No option class made yet: no node has an option.
    if (before.is_none() || after.is_none() || !tree_has_options(k.symbol, {before, after})) {
        if (PySet_Clear(k.before_hooks.ptr()) < 0 || PySet_Clear(k.after_hooks.ptr()) < 0) throw nb::python_error();
        return;
    }
    collect_changed(self, before, k.before_hooks);
    collect_changed(self, after, k.after_hooks);
}

void collect_changed(nb::handle self, nb::handle option, nb::handle result) {
    ModuleUpdateKernel &k = update_kernel(self);
    if (PySet_Clear(result.ptr()) < 0) throw nb::python_error();
    for (const nb::object &symbol : sm::walk_symbols(k.symbol)) {
        if (!sm::has_option(symbol, option)) continue;
        nb::list objects = qn::list_copy(find_objects_of(self, symbol));
        if (nb::len(objects) == 0) continue;
        nb::object function = nb::getattr(objects[0], "function", nb::none());
        // An option on a definition that is not a live function names no
        // hook: it is passed over, so the module's updates still build.
        if (function.is_none() || !PyCallable_Check(function.ptr())) {
            nb::dict fields;
            fields["symbol"] = sanitizing::full_name_of(sm::full_name(symbol));
            logger().warning(nb::str("Reload hook option on a definition that is not a function"),
                             {.fields = fields});
            continue;
        }
        if (PySet_Add(result.ptr(), function.ptr()) < 0) throw nb::python_error();
    }
}

nb::object get_start_line(nb::handle self) {
    return sm::start_line_of(update_kernel(self).symbol);
}

nb::object get_end_line(nb::handle self) {
    return sm::end_line_of(update_kernel(self).symbol);
}

void pre_execute(nb::handle self) {
    ModuleUpdateKernel &k = update_kernel(self);
    for (nb::handle hook : qn::list_copy(k.before_hooks)) {
        logger().info(nb::str("Executing before reload hook"));
        nb::object thread = start_hook_thread(hook, nb::tuple(), "before-reload-hook");
        thread.attr("join")(5.0); // blocks with the interpreter lock released
    }
    send(k, ide::events::make(ide::events::Kind::ClearErrors, path_of_tree(k.symbol)));
}

namespace {

// What the module holds before its actions run. A statement may delete
// names or write annotations as a side effect (`globals().pop(...)`, an
// annotated assignment): no action records those, so a rollback puts the
// module's names and annotations back from here.
void keep_module_state(ModuleUpdateKernel &k) {
    nb::object live = ro::get_namespace(k.obj);
    if (!PyDict_Check(live.ptr())) return;
    k.names_before = qn::dict_copy(live);
    nb::object annotations = item_or_missing(live, nb::str("__annotations__"));
    if (annotations.is_valid() && PyDict_Check(annotations.ptr())) {
        k.annotations = annotations;
        k.annotations_before = qn::dict_copy(annotations);
    }
}

void restore_module_state(ModuleUpdateKernel &k) {
    if (!k.names_before.is_valid()) return;
    nb::object live = ro::get_namespace(k.obj);
    for (auto [key, value] : nb::borrow<nb::dict>(k.names_before))
        if (PyDict_Contains(live.ptr(), key.ptr()) == 0) qn::store_item(live, key, value);
    if (k.annotations.is_valid()) {
        int same = PyObject_RichCompareBool(k.annotations.ptr(), k.annotations_before.ptr(), Py_EQ);
        if (same < 0) throw nb::python_error();
        if (!same) {
            PyDict_Clear(k.annotations.ptr());
            if (PyDict_Update(k.annotations.ptr(), k.annotations_before.ptr()) < 0) throw nb::python_error();
        }
    }
    k.names_before = k.annotations = k.annotations_before = nb::object();
}

} // namespace

void execute(nb::handle self) {
    ModuleUpdateKernel &k = update_kernel(self);
    keep_module_state(k);
    append(k.executed_actions, self);
    print_if_verbose(k, self);
    nb::list actions = nb::borrow<nb::list>(k.actions);
    // Stable by order: equal orders keep the order they were built in.
    std::vector<std::pair<long, nb::object>> sorted;
    for (nb::handle a : qn::list_copy(actions)) sorted.emplace_back(ro::get_order(a), nb::borrow(a));
    std::stable_sort(sorted.begin(), sorted.end(), [](auto &a, auto &b) { return a.first < b.first; });
    for (size_t i = 0; i < sorted.size(); ++i)
        if (PyList_SetItem(actions.ptr(), Py_ssize_t(i), sorted[i].second.inc_ref().ptr()) < 0) throw nb::python_error();
    // The names one statement binds each have an action; the statement runs
    // once for all of them.
    ro::StatementRuns runs;
    class_objects::InitRuns inits;
    for (auto &[order, action] : sorted) {
        // An action that raised is recorded too: what it did before the
        // error is undone with the rest.
        auto record = qn::on_scope_exit([&] { append(k.executed_actions, action); });
        ro::perform(action);
    }
    inits.run();
    commit_symbol_of(self);
    for (nb::handle related : qn::list_copy(k.related_updates)) ro::perform(related);
    if (!instrumentation_of(k).is_none()) update_frames_of(self);
}

void update_frames(nb::handle self) {
    ModuleUpdateKernel &k = update_kernel(self);
    nb::object reloader = instrumentation_of(k);
    if (reloader.is_none()) qn::raise_object(PyExc_AssertionError);
    nb::list frame_actions = qn::list_copy(reloader.attr("get_frame_actions")(nb::arg("actions") = k.actions));
    nb::list actions = nb::borrow<nb::list>(k.actions);
    for (nb::handle a : frame_actions) append(actions, a);
    // The frames restart first: the IDE hears of what a restart changed
    // only once it happened.
    for (nb::handle a : frame_actions) {
        auto record = qn::on_scope_exit([&] { append(k.executed_actions, a); });
        ro::perform(a);
    }
    if (nb::len(frame_actions) > 0 && qn::truthy(seams::env().attr("profiling").attr("enabled"))) {
        // One event per file, its line pairs sorted and each once.
        std::vector<std::pair<nb::object, std::vector<std::pair<long, long>>>> by_path;
        auto add = [&](nb::handle path, nb::handle start, nb::handle end) {
            auto it = std::find_if(by_path.begin(), by_path.end(), [&](auto &e) { return equal(e.first, path); });
            if (it == by_path.end()) it = by_path.insert(by_path.end(), {nb::borrow(path), {}});
            it->second.emplace_back(nb::cast<long>(start), nb::cast<long>(end));
        };
        for (nb::handle a : frame_actions) {
            nb::object frame = a.attr("obj");
            nb::object info = sm::node_info_of(frame.attr("symbol"));
            add(frame.attr("path"), sm::info_start_line(info), sm::info_end_line(info));
            add(frame.attr("path"), a.attr("start_line"), a.attr("end_line"));
        }
        nb::handle event_class = ide::events::event_class(ide::events::Kind::LineProfileClear);
        for (auto &[path, pairs] : by_path) {
            std::sort(pairs.begin(), pairs.end());
            pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
            nb::list ranges;
            for (auto &[s, e] : pairs) ranges.append(nb::make_tuple(s, e));
            send(k, event_class(nb::arg("path") = path, nb::arg("ranges") = ranges));
        }
    }
}

void commit_symbol(nb::handle) {}

void post_execute(nb::handle self) {
    ModuleUpdateKernel &k = update_kernel(self);
    nb::object test_type = runtime_config::test_type();
    if (!test_type.is_none() && nb::str(test_type.attr("value")).equal(nb::str("e2e"))) seams::pause(nb::float_(0.5));
    send(k, ide::events::make(ide::events::Kind::ModuleUpdate, path_of_tree(k.symbol), nb::arg("actions") = k.actions));
    nb::list hooks = qn::list_copy(k.after_hooks);
    if (nb::len(hooks) == 0) return;
    nb::list public_actions;
    for (nb::handle a : qn::list_copy(k.actions)) public_actions.append(ro::to_public(a));
    for (nb::handle hook : hooks) {
        logger().info(nb::str("Executing after reload hook"));
        start_hook_thread(hook, nb::make_tuple(public_actions), "after-reload-hook");
    }
}

nb::object compute_changes(nb::handle) { qn::raise<qn::NotImplementedError>(""); }

void collect_related_updates(nb::handle self) {
    ModuleUpdateKernel &k = update_kernel(self);
    if (Py_EnterRecursiveCall(" while finding the modules that import changed names")) throw nb::python_error();
    auto leave = qn::on_scope_exit([] { Py_LeaveRecursiveCall(); });
    const ro::Classes &rc = ro::classes();
    nb::handle object_update = nb::getattr(rc.Object, "Update"), object_delete = nb::getattr(rc.Object, "Delete");
    nb::handle object_deep_update = nb::getattr(rc.Object, "DeepUpdate");
    nb::handle container_update = nb::getattr(rc.Container, "Update"), container_add = nb::getattr(rc.Container, "Add");
    const member_objects::Classes &mc = member_objects::classes();
    nb::list actions = qn::list_copy(k.actions);
    nb::list updated;
    bool star = false;
    // The symbol model names the flag exports_from_all: exports fixed by __all__.
    bool package_init = sm::exports_from_all(k.symbol);
    nb::object exported = sm::extra_symbols_of(k.symbol);
    for (nb::handle a : actions) {
        // A moved definition keeps its object: its importers hold the
        // right one (a line added at the top moves every definition).
        if (member_objects::is_move(a)) continue;
        bool is_update = is_instance(a, object_update) || is_instance(a, object_deep_update);
        bool is_delete = is_instance(a, object_delete);
        // Every action that may rebind or remove a name reaches the modules
        // that imported it by name; a class body updated in place keeps its
        // class, so its importers hold the right object already. A list or
        // dict literal may become another value, and then is rebound.
        if (is_update || is_delete) {
            nb::handle obj = ro::action_kernel(a).obj;
            bool in_place = is_instance(a, container_update) && !is_instance(obj, mc.List) && !is_instance(obj, mc.Dictionary);
            if (!in_place) updated.append(obj);
        }
        if (star) continue;
        if (is_update || is_delete) {
            star = true;
        } else if (is_instance(a, container_add)) {
            if (!package_init) {
                star = true;
                continue;
            }
            for (nb::handle s : qn::list_copy(ro::action_kernel(a).symbols)) {
                int in = PySequence_Contains(exported.ptr(), s.ptr());
                if (in < 0) throw nb::python_error();
                if (in || nb::str(sm::name_of(s)).equal(nb::str("__all__"))) {
                    star = true;
                    break;
                }
            }
        }
    }
    // Module tree -> its import nodes, in the order first met.
    std::vector<std::pair<nb::object, nb::object>> related;
    auto nodes_of = [&](nb::handle tree) -> nb::handle {
        for (auto &[t, nodes] : related)
            if (t.is(tree)) return nodes;
        nb::object nodes = nb::steal(PySet_New(nullptr));
        if (!nodes.is_valid()) throw nb::python_error();
        related.emplace_back(nb::borrow(tree), nodes);
        return related.back().second;
    };
    nb::object sources = source_modules(k);
    for (nb::handle obj : updated) {
        nb::object trace = sm::tracing_of(ro::object_kernel(obj).symbol);
        nb::object found = sources.attr("collect_trace_nodes")(trace);
        for (auto [tree, nodes] : nb::borrow<nb::dict>(found)) {
            if (nb::len(nodes) == 0) continue;
            nb::handle into = nodes_of(tree);
            for (nb::handle node : nodes)
                if (PySet_Add(into.ptr(), node.ptr()) < 0) throw nb::python_error();
        }
    }
    if (star) {
        nb::object found = sources.attr("lookup_trace")(k.symbol);
        for (auto [tree, statement] : nb::borrow<nb::dict>(found))
            if (PySet_Add(nodes_of(tree).ptr(), statement.ptr()) < 0) throw nb::python_error();
    }
    core::Core *c = core_of(k);
    for (auto &[tree, nodes] : related) {
        if (PySet_GET_SIZE(nodes.ptr()) == 0 || equal(tree, k.symbol)) continue;
        nb::list modules = c && c->module_registry.typed
                               ? c->module_registry.typed->get_by_path(path_of_tree(tree))
                               : qn::list_copy(nb::getattr(k.core, "module_registry").attr("get_by_path")(path_of_tree(tree)));
        for (nb::handle module : modules) {
            // Updated once per reload, however many chains lead to it.
            int seen = PySet_Contains(k.visited.ptr(), module.ptr());
            if (seen < 0) throw nb::python_error();
            if (seen) continue;
            nb::object update = classes().RelatedModuleUpdate(nb::arg("obj") = module, nb::arg("core") = k.core,
                                                              nb::arg("names") = qn::list_copy(nodes),
                                                              nb::arg("executed_actions") = k.executed_actions);
            append(k.related_updates, update);
        }
    }
}

void rollback(nb::handle self) {
    ModuleUpdateKernel &k = update_kernel(self);
    restore_module_state(k);
    nb::object sources = source_modules(k);
    sources.attr("push")(k.symbol);
    // The module's own tree goes back too, so that the next save is
    // compared with what the program runs.
    ro::object_kernel(k.obj).symbol = k.symbol;
    if (k.old_text.is_valid()) {
        nb::setattr(sources.attr("get_source_module")(path_of_tree(k.symbol)), "source_text", k.old_text);
        k.old_text = nb::object();
    }
}

// ---- ChangedModuleUpdate

nb::object changed_compute_changes(nb::handle self) {
    ModuleUpdateKernel &k = update_kernel(self);
    nb::object shadow =
        seams::shadow_source_module(path_of_tree(k.symbol), sm::full_name(k.symbol), k.symbol);
    shadow.attr("load")();
    shadow.attr("process")(nb::arg("store") = false);
    k.new_symbol = shadow.attr(qn::name<"symbol">());
    k.new_text = nb::getattr(shadow, "source_text", nb::none());
    nb::object detector = cd::make_detector(k.symbol, k.new_symbol);
    return cd::Detector(detector).collect();
}

void changed_commit_symbol(nb::handle self) {
    ModuleUpdateKernel &k = update_kernel(self);
    nb::object sources = source_modules(k);
    sources.attr("push")(k.new_symbol);
    ro::object_kernel(k.obj).symbol = k.new_symbol;
    // The registered source module's text is what its tree is read again
    // from when a module it imports changes: it follows the committed tree.
    nb::object source = sources.attr("get_source_module")(path_of_tree(k.symbol));
    k.old_text = nb::getattr(source, "source_text", nb::none());
    nb::setattr(source, "source_text", k.new_text);
}

nb::object changed_describe(nb::handle self, bool sanitize) {
    nb::object name = sm::full_name(update_kernel(self).symbol);
    if (sanitize) name = sanitizing::full_name_of(name);
    return nb::str("Update Module: ") + nb::str(name);
}

nb::object changed_to_public(nb::handle self) {
    return ro::members::action_to_public_as(self, public_kinds::public_class("Update"));
}

// ---- RelatedModuleUpdate

namespace {
bool already_updated(ModuleUpdateKernel &k) {
    nb::handle base = classes().ModuleUpdateBase;
    for (nb::handle done : qn::list_copy(k.executed_actions))
        if (is_instance(done, base) && equal(update_kernel(done).symbol, k.symbol)) return true;
    return false;
}
} // namespace

void related_execute(nb::handle self) {
    ModuleUpdateKernel &k = update_kernel(self);
    if (already_updated(k)) return;
    execute(self);
}

void related_post_execute(nb::handle self) {
    ModuleUpdateKernel &k = update_kernel(self);
    post_execute(self);
    // Only an update that ran refreshes the module's tree: the tree of a
    // module updated earlier in this reload is already its newest.
    bool ran = false;
    for (nb::handle done : qn::list_copy(k.executed_actions))
        if (done.is(self)) ran = true;
    if (!ran) return;
    // The tree is read again from the text the module was last loaded
    // from: edits saved in the importing file but not yet reloaded stay
    // out of the running program.
    nb::object path = path_of_tree(k.symbol);
    nb::object source = source_modules(k).attr("get_source_module")(path);
    nb::object text = nb::getattr(source, "source_text", nb::none());
    if (text.is_none()) return;
    nb::object tree = analysed_tree(path, text, k.symbol);
    source_modules(k).attr("push")(tree);
    ro::object_kernel(k.obj).symbol = tree;
}

nb::object related_compute_changes(nb::handle self) {
    ModuleUpdateKernel &k = update_kernel(self);
    nb::object detector = cd::make_detector(k.symbol, k.symbol);
    return cd::Detector(detector).collect_for_nodes(k.names);
}

nb::object related_describe(nb::handle self, bool sanitize) {
    nb::object name = sm::full_name(update_kernel(self).symbol);
    if (sanitize) name = sanitizing::full_name_of(name);
    return nb::str("Update RelatedModule: ") + nb::str(name);
}

void related_update_frames(nb::handle) {}

} // namespace members

} // namespace quillon::tarvine::reload_engine::update
