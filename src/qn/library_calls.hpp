// Calls of the standard library that the runtime makes in many places:
// each function is looked up once, from the module the runtime keeps (see
// kept_module), and called as a plain object from then on. None of these
// names is one a test replaces; a name a test replaces is read at use
// through seams.hpp instead.
#pragma once

#include <nanobind/nanobind.h>

#include "qn/module.hpp"
#include "qn/names.hpp"
#include "qn/ownership.hpp"
#include "qn/paths.hpp"

namespace qn::lib {

namespace nb = nanobind;

namespace detail {
// `module.name`, looked up on the first call and kept for the process. Not
// a guarded static: the look-up may run Python code, and another thread
// must not wait on the guard meanwhile holding the GIL (two first calls
// both keep the same object).
template <const char *Module, const char *Name>
nb::handle kept_function() {
    static PyObject *fn = nullptr;
    if (!fn) fn = immortal(kept_module(Module).attr(Name)).ptr();
    return fn;
}
inline constexpr char kThreading[] = "threading", kCurrentThread[] = "current_thread", kEnumerate[] = "enumerate",
                      kSys[] = "sys", kCurrentFrames[] = "_current_frames", kGc[] = "gc", kCollect[] = "collect",
                      kCopy[] = "copy", kDeepcopy[] = "deepcopy", kAst[] = "ast", kWalk[] = "walk",
                      kJson[] = "json", kLoads[] = "loads", kLock[] = "Lock", kAbc[] = "abc", kABC[] = "ABC",
                      kPosixpath[] = "posixpath", kAbspath[] = "abspath", kCollections[] = "collections",
                      kDefaultdict[] = "defaultdict", kFunctools[] = "functools", kPartial[] = "partial",
                      kImportlib[] = "importlib", kImportModule[] = "import_module",
                      kAtexit[] = "atexit", kRegister[] = "register";
} // namespace detail

// threading.current_thread()
inline nb::object current_thread() {
    return detail::kept_function<detail::kThreading, detail::kCurrentThread>()();
}

// threading.enumerate(): a list of the live threads.
inline nb::object live_threads() { return detail::kept_function<detail::kThreading, detail::kEnumerate>()(); }

// threading.Lock(): a new lock.
inline nb::object make_lock() { return detail::kept_function<detail::kThreading, detail::kLock>()(); }

// sys._current_frames(): each thread's ident to its innermost frame.
inline nb::dict current_frames() {
    return nb::borrow<nb::dict>(detail::kept_function<detail::kSys, detail::kCurrentFrames>()());
}

// gc.collect(): a full collection, also while the program has switched the
// collector off (which PyGC_Collect would honour).
inline void gc_collect() { detail::kept_function<detail::kGc, detail::kCollect>()(); }

// abc.ABC, the base of the abstract classes.
inline nb::object abc_base() { return nb::borrow(detail::kept_function<detail::kAbc, detail::kABC>()); }

// os.path.abspath(path)
inline nb::object abspath(nb::handle path) { return detail::kept_function<detail::kPosixpath, detail::kAbspath>()(path); }

// json.loads(text)
inline nb::object json_loads(nb::handle text) { return detail::kept_function<detail::kJson, detail::kLoads>()(text); }

// copy.deepcopy(value)
inline nb::object deep_copy(nb::handle value) { return detail::kept_function<detail::kCopy, detail::kDeepcopy>()(value); }

// collections.defaultdict(factory)
inline nb::object default_dict(nb::handle factory) {
    return detail::kept_function<detail::kCollections, detail::kDefaultdict>()(factory);
}

// functools.partial(fn, *args)
template <class... Args>
nb::object partial(nb::handle fn, Args &&...args) {
    return detail::kept_function<detail::kFunctools, detail::kPartial>()(fn, std::forward<Args>(args)...);
}

// atexit.register(fn): fn runs at the interpreter's exit, last registered first.
inline void at_exit(nb::handle fn) { detail::kept_function<detail::kAtexit, detail::kRegister>()(fn); }

// importlib.import_module(name): the module sys.modules holds for `name`
// once imported, through the import system as a program's call has it.
inline nb::object import_module(nb::handle name) {
    return detail::kept_function<detail::kImportlib, detail::kImportModule>()(name);
}

// ast.walk(node): an iterator over the node and every node below it.
inline nb::object ast_walk(nb::handle node) { return detail::kept_function<detail::kAst, detail::kWalk>()(node); }

namespace detail {
// A method of pathlib's PosixPath, as the class has it, kept for the process.
template <const char *Name>
nb::handle path_method() {
    static PyObject *fn = nullptr;
    if (!fn) fn = immortal(posix_path_type().attr(Name)).ptr();
    return fn;
}
inline constexpr char kAbsolute[] = "absolute", kResolve[] = "resolve";
} // namespace detail

// pathlib.Path(path).absolute()
inline nb::object absolute_path(nb::handle path) { return detail::path_method<detail::kAbsolute>()(posix_path_type()(path)); }

// pathlib.Path(path).resolve()
inline nb::object resolved_path(nb::handle path) { return detail::path_method<detail::kResolve>()(posix_path_type()(path)); }

} // namespace qn::lib
