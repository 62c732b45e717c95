// Threads the IDE never sees: the runtime's own, and those the file watcher
// registers (its observer, emitters and reader, whose own helper threads
// run methods of them). Suspend-all skips them too, so a save made while a
// breakpoint holds the program is still applied.
#include "tarvine/debugger_adapter_patches.hpp"
#include "tarvine/debugger_patches.hpp"

#include "qn/module.hpp"
#include "seams.hpp"
#include "qn/values.hpp"
#include "tarvine/errors.hpp"
#include "tarvine/utils/patch.hpp"
#include "tarvine/utils/thread.hpp"

#include <string>
#include <vector>

namespace quillon::tarvine::debugger {

bool runtime_debug() { return qn::truthy(seams::get_config().attr("debug")); }

namespace {

bool registered(PyObject *obj) {
    nb::list &refs = patch_state().hidden_threads;
    for (nb::handle ref : refs)
        if (PyWeakref_GetObject(ref.ptr()) == obj) return true; // borrowed
    return false;
}

} // namespace

void hide_thread(nb::handle thread) {
    nb::list &refs = patch_state().hidden_threads;
    // Dead entries go as new ones come: the list stays as long as the
    // threads that live.
    nb::list live;
    for (nb::handle ref : refs)
        if (PyWeakref_GetObject(ref.ptr()) != Py_None) live.append(ref);
    refs = live;
    if (registered(thread.ptr())) return;
    // Left untraced by the debugger, as the runtime's own threads are.
    if (PyObject_SetAttrString(thread.ptr(), "pydev_do_not_trace", Py_True) < 0) PyErr_Clear();
    PyObject *ref = PyWeakref_NewRef(thread.ptr(), nullptr); // new reference
    if (!ref) throw nb::python_error();
    refs.append(nb::steal(ref));
}

HiddenThreadStarts::HiddenThreadStarts(const char *library) { patch_state().starting_libraries.push_back(library); }

HiddenThreadStarts::~HiddenThreadStarts() {
    std::vector<std::string> &starting = patch_state().starting_libraries;
    if (!starting.empty()) starting.pop_back();
}

namespace {

bool of_starting_library(nb::handle thread) {
    const std::vector<std::string> &starting = patch_state().starting_libraries;
    if (starting.empty()) return false;
    nb::object module = nb::getattr(nb::handle(reinterpret_cast<PyObject *>(Py_TYPE(thread.ptr()))), "__module__",
                                    nb::str(""));
    if (!PyUnicode_Check(module.ptr())) return false;
    std::string name = nb::borrow<nb::str>(module).c_str();
    std::string top = name.substr(0, name.find('.'));
    if (top == "quillon") return true; // the runtime's own subclasses of the library's threads
    for (const std::string &library : starting)
        if (top == library) return true;
    return false;
}

} // namespace

bool is_hidden_thread(nb::handle thread) {
    if (utils::thread::is_runtime_thread(thread)) return true;
    if (of_starting_library(thread)) {
        hide_thread(thread);
        return true;
    }
    if (nb::len(patch_state().hidden_threads) == 0) return false;
    if (registered(thread.ptr())) return true;
    // A helper thread running a method of a registered object.
    nb::object target = nb::getattr(thread, "_target", nb::none());
    nb::object owner = nb::getattr(target, "__self__", nb::none());
    return !owner.is_none() && registered(owner.ptr());
}

void patch_get_threads() {
    const PatchShapes &s = patch_shapes();
    if (!s.get_threads.is_valid() || registry().is_patched(s.get_threads)) return;
    nb::object orig = s.get_threads;
    nb::object listing = nb::cpp_function(
        [orig]() -> nb::object {
            nb::object found = orig();
            nb::object shown = found;
            errors::run_error_guarded([&] {
                nb::list kept;
                for (nb::handle t : found)
                    if (!is_hidden_thread(t)) kept.append(t);
                shown = kept;
            });
            return shown;
        },
        nb::name("get_non_pydevd_threads"));
    for (nb::handle module : s.thread_list_modules) registry().patch(module, nb::str("get_non_pydevd_threads"), listing);
}

// On the class, so that it holds before pydevd makes its instance (the
// proxy installs it before pydevd's main runs).
void patch_thread_created() {
    PyObject *pydevd = PyDict_GetItemString(PyImport_GetModuleDict(), "pydevd"); // borrowed
    if (!pydevd) return;
    nb::object db_class = nb::getattr(nb::handle(pydevd), "PyDB", nb::none());
    if (db_class.is_none()) return;
    nb::object orig = nb::getattr(db_class, "notify_thread_created", nb::none());
    if (orig.is_none() || registry().is_patched(orig)) return;
    nb::object wrapper = nb::cpp_function(
        [orig](nb::handle self, nb::args args, nb::kwargs kwargs) -> nb::object {
            bool hide = false;
            // With the runtime's debug switch on, its threads are announced
            // (and still left out of the listing).
            errors::run_error_guarded(
                [&] { hide = nb::len(args) >= 2 && is_hidden_thread(args[1]) && !runtime_debug(); });
            if (hide) return nb::none();
            return orig(self, *args, **kwargs);
        },
        nb::is_method(), nb::name("notify_thread_created"));
    registry().patch(db_class, nb::str("notify_thread_created"), wrapper);
}

void hide_runtime_threads() {
    if (!PyDict_GetItemString(PyImport_GetModuleDict(), "pydevd")) return; // borrowed
    // Announcements first: finding the listing's shapes logs, and the log
    // manager starts its thread then.
    patch_thread_created();
    patch_get_threads();
}

} // namespace quillon::tarvine::debugger
