#include "tarvine/patcher.hpp"

#include "module_names.hpp"
#include "tarvine/core.hpp"
#include "tarvine/errors.hpp"
#include "tarvine/log_manager.hpp"
#include "tarvine/reload_engine/module_objects.hpp"
#include "tarvine/reload_engine/reload_objects.hpp"
#include "tarvine/reload_engine/update.hpp"
#include "tarvine/sanitizing.hpp"

#include "qn/context.hpp"
#include "qn/exceptions.hpp"
#include "qn/gc_pause.hpp"
#include "qn/gil.hpp"
#include "qn/module.hpp"
#include "qn/names.hpp"
#include "qn/scope.hpp"
#include "qn/threads.hpp"
#include "qn/values.hpp"

#include <optional>
#include <vector>

namespace quillon::tarvine::patcher {

namespace ro = reload_engine::reload_objects;

namespace {

const log_manager::ModuleLogger &logger() { return log_manager::module_logger(modules::tarvine_patcher); }

unsigned long this_thread() { return PyThread_get_thread_ident(); }

nb::object as_path(nb::handle path) { return qn::kept_module("pathlib").attr("Path")(path); }

// Undoes `actions`, last first. One action that cannot roll back must not
// leave the ones before it applied: each is rolled back, the first failure
// raised at the end and the others logged.
void roll_back_all(nb::handle actions) {
    nb::list done = qn::list_copy(actions);
    std::optional<nb::python_error> first;
    for (Py_ssize_t i = nb::len(done) - 1; i >= 0; --i) {
        try {
            ro::rollback(done[i]);
        } catch (nb::python_error &e) {
            if (!qn::is_exception(e)) throw;
            if (!first) {
                first.emplace(std::move(e));
                continue;
            }
            nb::object value = qn::take_exception(e);
            nb::dict fields;
            fields["error"] = nb::handle(reinterpret_cast<PyObject *>(Py_TYPE(value.ptr()))).attr("__name__");
            logger().error(nb::str("Could not roll back an action"), {.fields = fields});
        }
    }
    if (first) throw std::move(*first);
}

// The Core's peers a reload needs: the Core's own, or made over a stand-in
// Core's attributes.
struct CoreParts {
    peers::SourceModulesPeer source_modules;
    nb::object module_registry;
    peers::ExtensionsPeer extensions;
    reload_engine::module_objects::ModuleRegistry *registry = nullptr;
};

CoreParts parts_of(nb::handle core_obj) {
    if (core::Core *c = core::as_core(core_obj))
        return {c->source_modules, c->module_registry.obj, c->extensions, c->module_registry.typed};
    return {peers::SourceModulesPeer(core_obj.attr("source_modules")), core_obj.attr("module_registry"),
            peers::ExtensionsPeer(core_obj.attr("extensions"))};
}

} // namespace

void Patcher::post_init() {
    file_locks = qn::import("collections").attr("defaultdict")(qn::kept_module("_thread").attr("allocate_lock"));
}

nb::object Patcher::reload(nb::handle file_path) {
    PyObject *lock = PyObject_GetItem(file_locks.ptr(), as_path(file_path).ptr()); // new reference
    if (!lock) throw nb::python_error();
    // Waiting for another reload of this file releases the interpreter lock.
    qn::PyLockGuard held(nb::steal(lock));
    return reload_queued(file_path);
}

void Patcher::forget_ended_threads() {
    if (lists_.size() < 8) return;
    nb::object alive = nb::steal(PySet_New(nullptr));
    if (!alive.is_valid()) throw nb::python_error();
    for (nb::handle t : qn::import("threading").attr("enumerate")())
        if (PySet_Add(alive.ptr(), t.attr("ident").ptr()) < 0) throw nb::python_error();
    for (auto it = lists_.begin(); it != lists_.end();) {
        nb::object ident = nb::int_(it->first);
        if (PySet_Contains(alive.ptr(), ident.ptr()) == 1) ++it;
        else it = lists_.erase(it);
    }
}

void Patcher::reset() {
    forget_ended_threads();
    executed_actions = nb::list();
    lists_[this_thread()] = executed_actions;
}

nb::object Patcher::reload_queued(nb::handle file_path) {
    reset();
    nb::object mine = executed_actions;
    nb::object path = as_path(file_path);
    patch_file(path, mine);
    nb::list q = nb::borrow<nb::list>(queue);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(q.ptr()); ++i) {
        int same = PyObject_RichCompareBool(PyList_GET_ITEM(q.ptr(), i), path.ptr(), Py_EQ);
        if (same < 0) throw nb::python_error();
        if (same) {
            if (PySequence_DelItem(q.ptr(), i) < 0) throw nb::python_error();
            break;
        }
    }
    // Each queued file is its own transaction, after the saved file's has
    // gone through: one that still fails is rolled back alone and shown,
    // and the saved file's changes stay. Only the files queued now are
    // tried, so a file that fails again waits for the next reload.
    Py_ssize_t waiting = PyList_GET_SIZE(q.ptr());
    for (Py_ssize_t n = 0; n < waiting && PyList_GET_SIZE(q.ptr()) > 0; ++n) {
        nb::object queued = nb::borrow(PyList_GET_ITEM(q.ptr(), 0));
        if (PySequence_DelItem(q.ptr(), 0) < 0) throw nb::python_error();
        nb::object own = nb::list();
        try {
            patch_file(queued, own);
        } catch (nb::python_error &e) {
            // An interrupt of the main thread is the program's.
            if (e.matches(PyExc_KeyboardInterrupt) && qn::on_main_thread()) throw;
            nb::object error = qn::take_exception(e);
            roll_back_all(own);
            nb::dict fields;
            fields["path"] = sanitizing::path_of(queued);
            logger().info(nb::str("Queued file not updated"), {.fields = fields});
            nb::object type_name = nb::handle(reinterpret_cast<PyObject *>(Py_TYPE(error.ptr()))).attr("__name__");
            nb::object shown = errors::is_user_error(error) ? nb::getattr(error, "user_msg", nb::str(error))
                                                            : nb::object(nb::str("{}: {}").format(type_name, nb::str(error)));
            // The saved file's changes stay: only the queued file is reported.
            nb::object said = nb::str("The changes of \"{}\" are applied; \"{}\", whose reload failed before, still "
                                      "fails and was not reloaded.").format(nb::str(path), nb::str(queued));
            logger().user_msg(nb::str(core::with_reason(said, shown)), {}, true);
            continue;
        }
        for (nb::handle a : own)
            if (PyList_Append(mine.ptr(), a.ptr()) < 0) throw nb::python_error();
    }
    return mine;
}

void Patcher::patch_file(nb::handle path, nb::handle into) {
    CoreParts parts = parts_of(core);
    nb::object main = parts.source_modules.main_module();
    if (!main.is_none() && !parts.source_modules.loaded(main) && PyObject_HasAttr(main.ptr(), qn::name<"symbol">().ptr()))
        parts.source_modules.process(main);
    nb::list modules = parts.registry ? parts.registry->get_by_path(path)
                                      : qn::list_copy(parts.module_registry.attr("get_by_path")(path));
    for (nb::handle module : modules) {
        try {
            nb::object update;
            {
                // Building runs no user code, only the parse and the
                // comparison, which make many objects and free few: a
                // collection meanwhile would only walk them.
                qn::GcPause paused;
                update = reload_engine::update::changed_module_update(core, module, into);
            }
            nb::object context = parts.extensions.update_context();
            // An extension's context may not make a failed update count as
            // done: what ran would stay half applied, reported as a reload.
            nb::object failed;
            bool completed = qn::with_context(context, [&] {
                try {
                    ro::perform(update);
                } catch (nb::python_error &e) {
                    failed = qn::take_exception(e);
                    qn::rethrow(failed);
                }
            });
            if (!completed && failed.is_valid()) qn::rethrow(failed);
        } catch (nb::python_error &e) {
            if (e.matches(errors::user_error())) {
                nb::object error = qn::take_exception(e);
                if (PyList_Append(queue.ptr(), nb::getattr(error, "path", nb::none()).ptr()) < 0) throw nb::python_error();
                qn::rethrow(error);
            }
            throw;
        }
    }
}

void Patcher::release() {
    auto it = lists_.find(this_thread());
    if (it == lists_.end()) return;
    nb::object actions = std::move(it->second);
    lists_.erase(it);
    if (executed_actions.is(actions)) executed_actions = nb::list();
}

void Patcher::rollback() {
    auto it = lists_.find(this_thread());
    if (it == lists_.end()) {
        if (PyList_Reverse(queue.ptr()) < 0) throw nb::python_error();
        return;
    }
    // Rolled back once: a second rollback finds nothing left to undo.
    nb::object actions = std::move(it->second);
    lists_.erase(it);
    {
        auto reverse = qn::on_scope_exit([&] {
            if (PyList_Reverse(queue.ptr()) < 0) throw nb::python_error();
        });
        roll_back_all(actions);
    }
}

} // namespace quillon::tarvine::patcher
