// Python face of quillon.fast.import_hooks.
#include "fast/import_hooks.hpp"

#include "module_names.hpp"
#include "qn/exceptions.hpp"
#include "qn/module.hpp"
#include "qn/ownership.hpp"
#include "qn/pyclass.hpp"
#include "qn/record.hpp"
#include "qn/values.hpp"
#include "seams.hpp"

namespace rec = qn::record;

namespace nb = nanobind;
using namespace quillon::fast::import_hooks;

namespace {

// Static because the function object made from it keeps a pointer to this definition rather than a
// copy. The flags must match hooked_import's signature: an argument array, a count and a tuple of
// keyword names.
PyMethodDef g_hooked_import_def = {
    "hooked_import", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&hooked_import)),
    METH_FASTCALL | METH_KEYWORDS,
    "hooked_import(name, globals=None, locals=None, fromlist=(), level=0)\n--\n\n"
    "The interpreter's import function, telling the runtime of each module imported."};

} // namespace

QUILLON_MODULE_INIT(fast, import_hooks) {
    qn::mark_runtime(m);
    nb::object source_loader = qn::import("importlib.machinery").attr("SourceFileLoader");
    if (PyModule_AddObjectRef(m.ptr(), "original_import", nb::object(qn::import("builtins").attr("__import__")).ptr()) < 0)
        throw nb::python_error();
    if (PyModule_AddObjectRef(m.ptr(), "default_import_level", nb::int_(0).ptr()) < 0) throw nb::python_error();
    if (PyModule_AddObjectRef(m.ptr(), "logger", nb::object(quillon::seams::create_logger(quillon::modules::fast_import_hooks)).ptr()) < 0)
        throw nb::python_error();
    qn::set_all(m, {"InstrumentingSourceFileLoader", "InstrumentingLoader", "install_import_hooks"});
    // Mirrors the C++ flag that install_import_hooks tests; setting this attribute by hand does
    // not make it install the path hook again.
    if (PyModule_AddObjectRef(m.ptr(), "path_hook_installed", nb::bool_(false).ptr()) < 0) throw nb::python_error();

    // Needs dynamic attributes because install_import_hooks sets __name__ on the instance.
    nb::class_<PathHook>(m, "PathHook", nb::dynamic_attr(),
                         qn::gc_slots<PathHook, &PathHook::original_path_hook>())
        .def_ro("original_path_hook", &PathHook::original_path_hook)
        .def("__call__", &PathHook::operator(), nb::arg("path").none());

    std::vector<rec::Member> base_members;
    base_members.push_back(rec::method("__init__", [](nb::handle self, bool as_main) {
        nb::setattr(self, "run_as_main", nb::bool_(as_main));
    }, nb::arg("as_main") = false));
    // Class-level default, so exec_module can read run_as_main even on a subclass whose __init__
    // never sets it.
    base_members.push_back(rec::attribute("run_as_main", nb::handle(Py_False)));
    // exec_module looks this up on the loader instance, so a subclass's override decides which
    // files are watched.
    base_members.push_back(rec::method("is_fast_file", [](nb::handle, nb::handle path) { return is_fast_file(path); },
                                       nb::arg("path").none()));
    base_members.push_back(rec::method("exec_module", &exec_module, nb::arg("module").none()));
    nb::object loader = rec::build(m, quillon::modules::fast_import_hooks,
                                   {rec::plain("InstrumentingLoader", {}, std::move(base_members))})
                            .at("InstrumentingLoader");

    std::vector<rec::Member> file_members;
    file_members.push_back(rec::method("__init__", [source_loader](nb::handle self, nb::args args, nb::kwargs kwargs) {
        nb::object as_main = nb::bool_(false);
        // SourceFileLoader's __init__ takes no as_main, so the keyword is removed before the call
        // is passed on. With ("app", "/src/app.py", as_main=1) it receives just the two positional
        // values, and run_as_main becomes True.
        if (kwargs.contains("as_main")) {
            as_main = kwargs["as_main"];
            nb::del(kwargs["as_main"]);
        }
        qn::call_with_self(source_loader.attr("__init__"), self, args, kwargs);
        nb::setattr(self, "run_as_main", nb::bool_(qn::truthy(as_main)));
    }));
    file_members.push_back(rec::method("get_source", [source_loader](nb::handle self, nb::handle fullname) {
        nb::object text = source_loader.attr("get_source")(self, fullname);
        if (!text.is_none() && !PyUnicode_Check(text.ptr()))
            qn::raise<qn::TypeError>("get_source must give a str or None");
        return text;
    }, nb::arg("fullname").none()));
    // The order of the bases matters: InstrumentingLoader comes first so its exec_module is the
    // one found, and the lookup past it in exec_next then reaches SourceFileLoader's. Swapped,
    // files would bypass the instrumentation.
    nb::object file_loader =
        rec::build(m, quillon::modules::fast_import_hooks,
                   {rec::plain("InstrumentingSourceFileLoader", {rec::Base(loader), rec::Base(source_loader)},
                               std::move(file_members))})
            .at("InstrumentingSourceFileLoader");
    // Also captures builtins.__import__ on the first call. It must run before hooked_import or a
    // PathHook is used, since both read these globals without checking them.
    set_loader_classes(loader, file_loader);

    nb::object module_name = nb::steal(PyModule_GetNameObject(m.ptr()));
    if (!module_name.is_valid()) throw nb::python_error();
    nb::object hook = nb::steal(PyCFunction_NewEx(&g_hooked_import_def, nullptr, module_name.ptr()));
    if (!hook.is_valid()) throw nb::python_error();
    // install_import_hooks fetches the function from the module by this name, so the two must stay
    // in step.
    if (PyModule_AddObjectRef(m.ptr(), "hooked_import", nb::object(hook).ptr()) < 0) throw nb::python_error();
    m.def("install_import_hooks", [] { install_import_hooks(quillon::seams::own_module(quillon::modules::fast_import_hooks)); });
}
