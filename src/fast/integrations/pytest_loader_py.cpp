// quillon.fast.integrations.pytest_loader: pytest's assertion-rewriting
// import hook that is also the instrumenting loader. pytest's finder decides
// which modules it loads; watched ones run through the source-module
// pipeline with pytest's assertion rewrite applied to the tree that is
// compiled (so its assertion messages stay pytest's), others run through
// pytest's own rewriting loader. Importing it needs pytest.
#include "fast/import_hooks.hpp"

#include "module_names.hpp"
#include "qn/exceptions.hpp"
#include "qn/module.hpp"
#include "qn/values.hpp"
#include "qn/pyclass.hpp"
#include "qn/record.hpp"
#include "seams.hpp"

namespace rec = qn::record;

namespace nb = nanobind;

QUILLON_MODULE_INIT(fast, integrations_pytest_loader) {
    namespace hooks = quillon::fast::import_hooks;
    qn::mark_runtime(m);
    quillon::seams::force_forward_slash();
    nb::module_ rewrite = qn::import("_pytest.assertion.rewrite");
    nb::object hook = rewrite.attr("AssertionRewritingHook");
    if (PyModule_AddObjectRef(m.ptr(), "assertion_rewriting_hook", nb::object(hook).ptr()) < 0)
        throw nb::python_error();
    qn::set_all(m, {"PytestInstrumentingLoader"});
    quillon::seams::own_module(quillon::modules::fast_import_hooks);
    nb::object loader = nb::borrow(hooks::instrumenting_loader_class());

    std::vector<rec::Member> cls_members;
    cls_members.push_back(rec::method("__init__", [hook](nb::handle self, nb::args args, nb::kwargs kwargs) {
        qn::call_with_self(hook.attr("__init__"), self, args, kwargs);
        nb::setattr(self, "run_as_main", nb::bool_(false));
    }));
    cls_members.push_back(rec::method("exec_module", [](nb::handle self, nb::handle module) {
        nb::object file = nb::getattr(module, "__file__", nb::none());
        if (!PyUnicode_Check(file.ptr())) qn::raise<qn::TypeError>("the module to execute has no file name");
        nb::setattr(self, "path", file);
        hooks::exec_module(self, module);
    }, nb::arg("module").none()));
    // pytest's rewrite of the asserts, in place, as its own loader applies it.
    cls_members.push_back(rec::method("rewrite_tree", [](nb::handle self, nb::handle tree, nb::handle path) {
        nb::object text = qn::kept_module("pathlib").attr("Path")(path).attr("read_bytes")();
        qn::import("_pytest.assertion.rewrite")
            .attr("rewrite_asserts")(tree, text, nb::str(path), nb::getattr(self, "config", nb::none()));
    }, nb::arg("tree"), nb::arg("path")));
    rec::build(m, quillon::modules::fast_integrations_pytest_loader,
               {rec::plain("PytestInstrumentingLoader", {rec::Base(loader), rec::Base(hook)}, std::move(cls_members))});
}
