// Python face of the pipeline's rewrite passes (module quillon.fast.code_model.source).
#include "fast/code_model/source_passes.hpp"

#include "fast/utils/ast_utils_rewrite.hpp"

namespace quillon::fast::code_model::source {

void bind_source_passes(nb::module_ &m) {
    utils::ast_utils::init_rewrite();
    nb::module_::import_("builtins").attr(kTrackObjectHook) = make_object_registrar();

    nb::class_<SuperFixer>(m, "SuperFixer")
        .def(nb::init<>())
        .def_prop_ro("fixed_nodes", [](SuperFixer &f) {
            nb::list out;
            for (nb::handle n : f.held) out.append(n);
            return out;
        })
        .def("visit", [](SuperFixer &f, nb::handle tree) { f.visit(tree); return nb::borrow(tree); },
             nb::arg("tree"))
        .def("visit_ClassDef", &SuperFixer::visit_class, nb::arg("node"))
        .def("fix_method", [](SuperFixer &f, nb::handle node) { f.fix_method(node); return nb::borrow(node); },
             nb::arg("node"));

    struct ObjectTrackerTransformer {};
    nb::class_<ObjectTrackerTransformer>(m, "ObjectTrackerTransformer")
        .def(nb::init<>())
        .def("visit", [](ObjectTrackerTransformer &, nb::handle tree) {
            apply_object_tracker(tree);
            return nb::borrow(tree);
        }, nb::arg("tree"))
        .def("add_tracker", [](ObjectTrackerTransformer &, nb::handle node) { add_tracker(node, tracker_hook_text()); },
             nb::arg("node"));

    nb::class_<HandledExceptions>(m, "HandledExceptionsTransformer")
        .def(nb::init<>())
        .def("visit", [](HandledExceptions &h, nb::handle tree) { h.visit(tree); return nb::borrow(tree); },
             nb::arg("tree"))
        .def("visit_Try", &HandledExceptions::visit_try, nb::arg("node"))
        .def("build_track_item", &HandledExceptions::build_track_item, nb::arg("node"));
}

} // namespace quillon::fast::code_model::source
