/*
 * Serves the modules compiled into an extension through the normal import system, and puts off
 * imports and attribute values until something reads them. Booting an extension puts a finder at
 * the front of sys.meta_path; an import then looks the name up in the definition table, makes a
 * spec and runs that row's init. Inits can leave work for later through module `__getattr__`
 * functions or through a descriptor placed in a class. Library modules are kept in one
 * process-wide map, filled in part at boot. Failures travel as C++ exceptions, except inside the
 * descriptor's C slots, which set the Python error themselves.
 */
#include "qn/module.hpp"
#include "qn/threads.hpp"
#include "qn/compat/bound_methods.hpp"
#include "qn/compat/library_internals.hpp"
#include "qn/exceptions.hpp"
#include "qn/pyclass.hpp"
#include "qn/record.hpp"
#include "qn/scope.hpp"

#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qn {

namespace {

struct Table {
    const SubmoduleDef *defs;
    size_t count;
    // Root rows are skipped, so the finder never answers for the extension itself, which is
    // already loaded when its table is installed. The scan is linear and the first matching row
    // wins; null means the name is not ours.
    const SubmoduleDef *find(std::string_view name) const {
        for (size_t i = 0; i < count; ++i)
            if (defs[i].kind != ModuleKind::Root && name == defs[i].name) return &defs[i];
        return nullptr;
    }
};

// The finder is also the loader of the modules it finds.
nb::object make_finder(const char *ext_name, const char *origin, const Table *table) {
    // importlib.machinery.ModuleSpec, without importing importlib.machinery.
    nb::object module_spec = compat::import_bootstrap().attr("ModuleSpec");
    std::vector<record::Member> members;
    // None for a name outside the table passes the import on to the next finder on sys.meta_path.
    // `path` and `target` are accepted because the import system passes them, but the full dotted
    // name alone decides.
    members.push_back(record::method("find_spec", [module_spec, table](nb::handle self, nb::str fullname, nb::handle,
                                          nb::handle) -> nb::object {
        const SubmoduleDef *def = table->find(fullname.c_str());
        if (!def) return nb::none();
        // `self` goes in as the loader, so the import system comes back to create_module and
        // exec_module below. With is_package true the spec gets an empty search list, which
        // becomes the module's `__path__`; without one, importing a child of the package would
        // fail.
        nb::object spec = module_spec(fullname, self, nb::arg("origin") = nb::getattr(self, "_origin"),
                                      nb::arg("is_package") = def->kind == ModuleKind::Package);
        return spec;
    }, nb::arg("fullname"), nb::arg("path") = nb::none(), nb::arg("target") = nb::none()));
    // None asks the import system to create an ordinary module object itself.
    members.push_back(record::method("create_module", [](nb::handle, nb::handle) { return nb::none(); }));
    // The module is already in sys.modules when this runs, so an init that imports its way back
    // here gets the partly filled module instead of starting a second init. If init throws, the
    // import system takes the entry out again.
    members.push_back(record::method("exec_module", [table](nb::handle, nb::handle module) {
        nb::str name = nb::borrow<nb::str>(nb::getattr(module, "__name__"));
        const SubmoduleDef *def = table->find(name.c_str());
        if (!def) {
            raise<ImportError>("no such runtime module: {}", name);
        }
        nb::module_ m = nb::borrow<nb::module_>(module);
        def->init(m);
    }));
    members.push_back(record::method("__repr__", [](nb::handle self) {
        return nb::str("<quillon submodule finder of {}>").format(nb::getattr(self, "_name"));
    }));
    nb::object type = record::build_class(ext_name, record::plain("ExtensionSubmoduleFinder", {}, std::move(members)));
    nb::object finder = type();
    nb::setattr(finder, "_origin", nb::str(origin));
    nb::setattr(finder, "_name", nb::str(ext_name));
    return finder;
}

// Modules kept by kept_module (owned for the process), and those taken at
// boot when loaded by then.
std::unordered_map<std::string, PyObject *> g_kept;
constexpr const char *kKeptAtBoot[] = {"pathlib", "collections"};

// Only looks in sys.modules and imports nothing, so booting does not load these modules early. The
// new reference passes to the map, and a name already kept is left alone, so the first module
// object found stays.
void keep_loaded() {
    for (const char *name : kKeptAtBoot) {
        if (g_kept.count(name)) continue;
        PyObject *m = PyImport_GetModule(nb::str(name).ptr()); // new reference
        if (m) g_kept.emplace(name, m);
        else if (PyErr_Occurred()) throw nb::python_error();
    }
}

} // namespace

nb::module_ kept_module(const char *name) {
    auto it = g_kept.find(name);
    if (it != g_kept.end()) return nb::borrow<nb::module_>(it->second);
    nb::module_ m = import(name);
    // The map holds a reference of its own that is never released, so the module outlives its
    // removal or replacement in sys.modules.
    g_kept.emplace(name, nb::handle(m).inc_ref().ptr());
    return m;
}

nb::module_ import_library(const char *name) {
    // A module already loaded is returned as it is, without touching sys.path. A null result
    // without an error set only means it is not loaded.
    PyObject *loaded = PyImport_GetModule(nb::str(name).ptr()); // new reference
    if (loaded) return nb::steal<nb::module_>(loaded);
    if (PyErr_Occurred()) throw nb::python_error();
    nb::list path = nb::borrow<nb::list>(import("sys").attr("path"));
    nb::object cwd;
    try {
        cwd = import("os").attr("getcwd")();
    } catch (nb::python_error &) {
        return import(name); // no working folder, nothing of it to hide
    }
    // An empty entry in sys.path also stands for the working folder, so both spellings have to be
    // hidden.
    nb::str here("");
    // Taken out from the end so that each kept index is still right when the
    // entries go back in, from the front.
    std::vector<std::pair<Py_ssize_t, nb::object>> hidden;
    for (Py_ssize_t i = static_cast<Py_ssize_t>(nb::len(path)) - 1; i >= 0; --i) {
        nb::object entry = path[static_cast<size_t>(i)];
        if (entry.equal(cwd) || entry.equal(here)) {
            hidden.emplace_back(i, entry);
            if (PySequence_DelItem(path.ptr(), i) < 0) throw nb::python_error();
        }
    }
    // Runs whether the import returns or throws. With the path ["", "/a", "/w"] and working folder
    // "/w", the loop hides (2, "/w") and then (0, ""); walking backwards puts "" in at 0 and "/w"
    // at 2, which gives the first order again. A failed insert is cleared so that the remaining
    // entries still go back.
    auto restore = on_scope_exit([&] {
        for (auto it = hidden.rbegin(); it != hidden.rend(); ++it)
            if (PyList_Insert(path.ptr(), it->first, it->second.ptr()) < 0) PyErr_Clear();
    });
    return import(name);
}

void boot_extension(nb::module_ &root, const SubmoduleDef *defs, size_t count) {
    // Before any class of ours is bound (see the compat header).
    nb::object probe = nb::cpp_function([](nb::handle) {}, nb::is_method(), nb::name("probe"));
    compat::track_bound_methods(Py_TYPE(probe.ptr()));
    compat::mend_bound_method_dealloc(probe.ptr());

    // Stays null when the table has no Root row; then only the finder is installed and no init
    // runs here.
    const SubmoduleDef *root_def = nullptr;
    for (size_t i = 0; i < count; ++i)
        if (defs[i].kind == ModuleKind::Root) root_def = &defs[i];

    // The extension is a package: its children come from the finder below.
    nb::setattr(root, "__path__", nb::list());
    nb::object origin = nb::getattr(root, "__file__", nb::str(""));
    keep_loaded();
    // Takes time.sleep as it is now: a test or a program may replace it
    // before the runtime first sleeps, and the replacement must not be
    // taken for the real one.
    ensure_exit_hook();
    auto *table = new Table{defs, count}; // lives as long as the interpreter
    nb::object finder = make_finder(nb::borrow<nb::str>(nb::getattr(root, "__name__")).c_str(),
                                    nb::borrow<nb::str>(nb::str(origin)).c_str(), table);
    nb::setattr(root, "__submodule_finder__", finder);
    nb::list meta_path = nb::borrow<nb::list>(import("sys").attr("meta_path"));
    // At the front, the finder is asked before the standard ones, so a file on sys.path cannot
    // take the name of a module in the table.
    meta_path.insert(0, finder);
    // Comes last because a root init may import submodules, which needs both `__path__` and the
    // finder in place.
    if (root_def) root_def->init(root);
}

void lazy_globals(nb::module_ &m, std::initializer_list<std::pair<const char *, LazyGlobal>> globals) {
    lazy_globals(m, std::vector<std::pair<const char *, LazyGlobal>>(globals));
}

void lazy_globals(nb::module_ &m, const std::vector<std::pair<const char *, LazyGlobal>> &globals) {
    // Copies the names into strings, since the function below lives on after the caller's list is
    // gone.
    std::vector<std::pair<std::string, LazyGlobal>> table(globals.begin(), globals.end());
    nb::handle module = m; // borrowed: the function lives in the module's own dict
    nb::object name_of = nb::getattr(m, "__name__");
    std::string module_name = nb::str(name_of).c_str();
    m.attr("__getattr__") = nb::cpp_function(
        [table, module, module_name](nb::str name) -> nb::object {
            // Python calls a module's `__getattr__` only after the normal lookup fails, so once
            // the value is bound this is not reached for that name. If `make` throws, nothing is
            // bound and the next read tries again.
            for (auto &[key, make] : table) {
                if (key != name.c_str()) continue;
                nb::object value = make();
                nb::setattr(module, name, value);
                return value;
            }
            // It has to be an AttributeError: hasattr() and getattr() with a default take only
            // that as "not there".
            PyErr_Format(PyExc_AttributeError, "module '%s' has no attribute '%U'", module_name.c_str(),
                         name.ptr());
            throw nb::python_error();
        },
        nb::name("__getattr__"), nb::arg("name"));
}

nb::object bound_global(nb::handle module, const char *name) {
    PyObject *value = PyDict_GetItemString(PyModule_GetDict(module.ptr()), name); // borrowed
    if (!value) {
        PyErr_Format(PyExc_AttributeError, "module '%s' has no attribute '%s'", PyModule_GetName(module.ptr()), name);
        throw nb::python_error();
    }
    return nb::borrow(value);
}

namespace {

// The stand-in of a lazy class attribute: a non-data descriptor whose first
// read makes the value and stores it in the class in its place.
struct LazyAttribute {
    PyObject_HEAD
    LazyGlobal make;
    PyObject *owner; // the class whose dict holds the stand-in
    PyObject *name;  // interned
};

PyObject *lazy_attribute_get(PyObject *self, PyObject *obj, PyObject *type) {
    auto *lazy = reinterpret_cast<LazyAttribute *>(self);
    if (!lazy->owner) {
        PyErr_SetString(PyExc_RuntimeError, "the class of a lazy attribute is gone");
        return nullptr;
    }
    try {
        nb::object owner = nb::borrow(lazy->owner), name = nb::borrow(lazy->name);
        nb::object value = lazy->make();
        // type's own setattr: a metaclass's (nanobind's reads the attribute
        // first) would come back here.
        if (PyType_Type.tp_setattro(owner.ptr(), name.ptr(), value.ptr()) < 0) throw nb::python_error();
        return PyObject_GetAttr(obj && obj != Py_None ? obj : (type ? type : owner.ptr()), name.ptr());
    } catch (nb::python_error &e) {
        e.restore();
    } catch (const std::exception &e) {
        // A C++ exception must not pass through the interpreter's C frames, so it becomes a
        // RuntimeError here.
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

// Reports the owner so that the collector can see the cycle with the class. The name is a plain
// string, cannot be part of a cycle and is released only in dealloc.
int lazy_attribute_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(reinterpret_cast<LazyAttribute *>(self)->owner);
    return 0;
}

int lazy_attribute_clear(PyObject *self) {
    Py_CLEAR(reinterpret_cast<LazyAttribute *>(self)->owner);
    return 0;
}

void lazy_attribute_dealloc(PyObject *self) {
    // Untracked first, so that a collection started while the fields are released does not visit a
    // half-emptied object.
    PyObject_GC_UnTrack(self);
    lazy_attribute_clear(self);
    Py_CLEAR(reinterpret_cast<LazyAttribute *>(self)->name);
    PyObject_GC_Del(self);
}

PyTypeObject g_lazy_attribute_type = [] {
    PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "qn.LazyAttribute";
    t.tp_basicsize = sizeof(LazyAttribute);
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    t.tp_doc = "A class attribute made on its first read.";
    t.tp_descr_get = lazy_attribute_get;
    t.tp_dealloc = lazy_attribute_dealloc;
    t.tp_traverse = lazy_attribute_traverse;
    t.tp_clear = lazy_attribute_clear;
    return t;
}();

} // namespace

void lazy_class_attribute(nb::handle cls, const char *name, LazyGlobal make) {
    if (!PyType_Check(cls.ptr())) throw nb::type_error("a lazy class attribute needs a class");
    if (!(g_lazy_attribute_type.tp_flags & Py_TPFLAGS_READY) && PyType_Ready(&g_lazy_attribute_type) < 0)
        throw nb::python_error();
    nb::object key = nb::steal(PyUnicode_InternFromString(name));
    if (!key.is_valid()) throw nb::python_error();
    auto *lazy = PyObject_GC_New(LazyAttribute, &g_lazy_attribute_type);
    if (!lazy) throw nb::python_error();
    lazy->make = make;
    lazy->owner = Py_NewRef(cls.ptr());
    lazy->name = key.release().ptr();
    // Tracked only once the fields are set, because the collector may call traverse from here on
    // and would read an uninitialised owner.
    PyObject_GC_Track(lazy);
    nb::object stand_in = nb::steal(reinterpret_cast<PyObject *>(lazy));
    // Uses type's own setattr, as the read does, so a metaclass's version is not run. The class
    // dict takes its own reference; `stand_in` releases the one from creation.
    if (PyType_Type.tp_setattro(cls.ptr(), lazy->name, stand_in.ptr()) < 0) throw nb::python_error();
}

bool is_unread_class_attribute(PyObject *value) { return value && Py_IS_TYPE(value, &g_lazy_attribute_type); }

void lazy_star_imports(nb::module_ &package, std::vector<const char *> from) {
    struct State {
        std::vector<const char *> from;
        bool done = false;
        unsigned long filling_thread = 0; // the thread binding them finds them missing meanwhile
    };
    auto state = std::make_shared<State>(State{std::move(from)});
    nb::handle module = package; // borrowed: the functions live in the package's own dict
    std::string package_name = nb::str(nb::getattr(package, "__name__")).c_str();
    // Another thread that finds them missing meanwhile binds them again: the
    // same values, and names already bound keep their place.
    auto fill = [state, module] {
        unsigned long me = PyThread_get_thread_ident();
        // The modules being imported may read names off this package. On the filling thread such a
        // read returns at once and ends in an AttributeError if the name is not bound yet, instead
        // of recursing.
        if (state->done || state->filling_thread == me) return;
        state->filling_thread = me;
        auto reset = on_scope_exit([&] { state->filling_thread = 0; });
        // Later modules overwrite names bound by earlier ones. If an import throws, `done` stays
        // false and the next read starts again from the first module.
        for (const char *name : state->from) star_import(module, name);
        state->done = true;
    };
    package.attr("__getattr__") = nb::cpp_function(
        [fill, module, package_name](nb::str name) -> nb::object {
            std::string_view n = name.c_str();
            // Probes of module dunders (but __all__) find none, as before.
            bool dunder = n.size() > 4 && n.substr(0, 2) == "__" && n.substr(n.size() - 2) == "__";
            // `__all__` does fill the package: a star import asks for it first and, when there is
            // none, takes the public names from the package's dict, which must be complete by
            // then. A probe such as `__wrapped__` fails without importing anything.
            if (!dunder || n == "__all__") {
                fill();
                // Looks in the dict directly, since an attribute read of a missing name would call
                // this function again.
                PyObject *value = PyDict_GetItemWithError(PyModule_GetDict(module.ptr()), name.ptr()); // borrowed
                if (value) return nb::borrow(value);
                if (PyErr_Occurred()) throw nb::python_error();
            }
            PyErr_Format(PyExc_AttributeError, "module '%s' has no attribute '%U'", package_name.c_str(), name.ptr());
            throw nb::python_error();
        },
        nb::name("__getattr__"), nb::arg("name"));
    package.attr("__dir__") = nb::cpp_function(
        [fill, module] {
            fill();
            nb::object names = nb::steal(PyDict_Keys(PyModule_GetDict(module.ptr())));
            if (!names.is_valid()) throw nb::python_error();
            return names;
        },
        nb::name("__dir__"));
}

void complete_star_imports(nb::handle package) {
    // dir() binds them: the package's __dir__ is the one road in.
    nb::object names = nb::steal(PyObject_Dir(package.ptr()));
    if (!names.is_valid()) throw nb::python_error();
}

void set_all(nb::handle m, std::initializer_list<const char *> names) {
    nb::list all;
    for (const char *n : names) all.append(nb::str(n));
    nb::setattr(m, "__all__", all);
}

// Without an `__all__`, the names not starting with an underscore are taken from the module's
// dict. With one, exactly its names are bound, underscored ones included, and a listed name the
// module lacks raises AttributeError. Names already in `into` are overwritten.
void star_import(nb::handle into, const char *from) {
    nb::module_ src = import(from);
    nb::object all = nb::getattr(src, "__all__", nb::none());
    if (all.is_none()) {
        for (auto [key, value] : nb::borrow<nb::dict>(nb::getattr(src, "__dict__"))) {
            nb::str k = nb::borrow<nb::str>(key);
            if (k.c_str()[0] != '_') nb::setattr(into, k, value);
        }
        return;
    }
    for (nb::handle name : all) nb::setattr(into, name, nb::getattr(src, name));
}

// Each module must define `__all__`, since it is read here without a fallback. A name exported by
// two modules is listed twice, and the value bound is that of the later one.
void reexport(nb::handle into, std::initializer_list<const char *> from) {
    nb::list all;
    for (const char *sub : from) {
        star_import(into, sub);
        for (nb::handle name : import(sub).attr("__all__")) all.append(name);
    }
    nb::setattr(into, "__all__", all);
}

} // namespace qn
