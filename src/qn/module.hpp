// Lazily initialised submodules of the two extensions.
//
// Each row of src/modules.def names a module and the init function that
// builds it. The extension installs a meta-path finder of its own; a module's
// init runs on its first import, as a real entry of sys.modules, so that
// import-time effects happen exactly when the module is first imported.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "qn/exceptions.hpp"

#include <initializer_list>
#include <utility>
#include <vector>

namespace qn {

namespace nb = nanobind;

enum class ModuleKind { Root, Package, Module };

struct SubmoduleDef {
    const char *name;        // dotted name, e.g. "quillon.tarvine.utils.thread"
    const char *source;      // implementing file under src/ (CMake compiles it)
    ModuleKind kind;
    void (*init)(nb::module_ &);
};

// Sets up the extension module `root`: gives it a __path__, installs the
// finder for `defs` on sys.meta_path and runs the root row's init.
void boot_extension(nb::module_ &root, const SubmoduleDef *defs, size_t count);

// Sets `__all__` of `m` to the given names, in order.
void set_all(nb::handle m, std::initializer_list<const char *> names);

// Marks a module as one of the runtime's own (by which it hides its frames).
inline void mark_runtime(nb::handle m) { nb::setattr(m, "__QUILLON__", nb::handle(Py_True)); }

// Binds every name of `from`'s __all__ into `into`, as `from x import *` does.
void star_import(nb::handle into, const char *from);

// Binds the exported names of each module of `from` into package `into`, as
// `from x import *` does, and makes `into.__all__` their union, in order.
void reexport(nb::handle into, std::initializer_list<const char *> from);

// `reexport` without the `__all__`, left for the first read of a name the
// package lacks (or of its dir()): then every module of `from` is
// star-imported, in order, so the package ends as if it had done that at
// import, and importing one of its modules does not import them all.
void lazy_star_imports(nb::module_ &package, std::vector<const char *> from);
// Binds what lazy_star_imports left for later now (if not bound yet).
void complete_star_imports(nb::handle package);

// Module globals made on first read (a module __getattr__), so that importing
// the module does not import what they need: each is made by its function,
// then bound in the module, so later reads are plain lookups.
using LazyGlobal = nb::object (*)();
void lazy_globals(nb::module_ &m, std::initializer_list<std::pair<const char *, LazyGlobal>> globals);
void lazy_globals(nb::module_ &m, const std::vector<std::pair<const char *, LazyGlobal>> &globals);
// What a lazy global's maker left bound in `module`, read from its dict (not
// through its __getattr__); AttributeError when nothing is.
nb::object bound_global(nb::handle module, const char *name);

// A class attribute made on its first read, through the class or one of its
// instances: `make` gives the value, which then takes the place of the
// stand-in in the class's dict, so later reads are plain lookups. `make`
// must give the same object when two threads read at once (the first value
// it kept), since both store what they got.
void lazy_class_attribute(nb::handle cls, const char *name, LazyGlobal make);
// Whether `value` (a class's raw dict entry) is such a stand-in, not read yet.
bool is_unread_class_attribute(PyObject *value);

// Imports `name` (from sys.modules when already loaded).
inline nb::module_ import(const char *name) { return nb::module_::import_(name); }

// A LazyGlobal giving `Name` of the module `Module`: a name a package
// offers from one of its modules, which is imported on the first read.
template <const char *Module, const char *Name>
nb::object attribute_of() {
    return import(Module).attr(Name);
}

// `builtins.<name>`: a builtin type or function the runtime itself uses (the
// ones a program or test may rebind are read through seams::builtin).
inline nb::object builtin(const char *name) { return import("builtins").attr(name); }

// The module `name` as the runtime first had it, kept for the process. For
// standard-library modules a program may replace in sys.modules (a test
// double under "pathlib" or "collections"), which the runtime must not pick
// up. Those already loaded when an extension boots are taken then.
nb::module_ kept_module(const char *name);

// Imports the library module `name` (and what it imports) with the working
// folder off the search path, so that a program file of the same name
// (a project's own `logging.py`) cannot stand in for what the runtime itself
// uses. The program still finds its own file when it imports the name.
nb::module_ import_library(const char *name);

// Makes sure `name` is loaded. When it is already (the common case) this is a
// dict look-up with no import machinery, which a runtime thread must not
// enter while the interpreter shuts down.
inline void ensure_imported(const char *name) {
    PyObject *loaded = PyImport_GetModule(nb::str(name).ptr()); // new reference
    if (loaded) {
        Py_DECREF(loaded);
        return;
    }
    if (PyErr_Occurred()) throw nb::python_error();
    import(name);
}

// A versioned table of C functions another extension publishes as the
// capsule `attr` in `module`'s namespace: taken, and refused with an
// ImportError naming `publisher`, `what` and `reader` when it is missing or
// of a version this build does not know (a half-built install would call
// past the end of the struct).
template <class Table>
const Table &published_table(nb::handle module, const char *attr, const char *capsule_name, unsigned version,
                             const char *publisher, const char *what, const char *reader) {
    PyObject *capsule = PyDict_GetItemString(PyModule_GetDict(module.ptr()), attr); // borrowed
    auto *table = capsule ? static_cast<const Table *>(PyCapsule_GetPointer(capsule, capsule_name)) : nullptr;
    if (!table) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_AttributeError, "no %s", attr);
        nb::python_error missing;
        nb::object cause = take_exception(missing);
        raise<ImportError>("{} publishes no {} ({}): reinstall quillon", publisher, what, nb::str(cause));
    }
    if (table->version != version)
        raise<ImportError>("{}'s {} is of version {}, {} needs {}: reinstall quillon", publisher, what, table->version,
                           reader, version);
    return *table;
}

} // namespace qn

#define QUILLON_INIT_NAME(deliverable, ident) quillon_init_##deliverable##_##ident
// Each init runs once: marked cold, the inits are compiled for size and
// placed together, so that a start touches fewer pages of the extension.
#define QUILLON_MODULE_INIT(deliverable, ident) \
    [[gnu::cold]] void QUILLON_INIT_NAME(deliverable, ident)([[maybe_unused]] ::nanobind::module_ &m)
