/*
 * Binds the per-module function map to Python, along with two private functions that redirect
 * references to an object and put them back. The map's methods are bound directly, while the two
 * functions adapt the reload_objects kernel. They share one record layout: each tuple that
 * _replace_references appends to the caller's list can be unpacked as the arguments of
 * _restore_reference.
 */
#include "tarvine/reload_engine/code_functions.hpp"
#include "tarvine/reload_engine/reload_objects_references.hpp"

#include "qn/module.hpp"

namespace nb = nanobind;

namespace {

using quillon::tarvine::reload_engine::reload_objects::ReplacedReference;

// The order must match the parameters of _restore_reference: object, mapping, key, old value.
nb::tuple as_tuple(const ReplacedReference &r) { return nb::make_tuple(r.py_obj, r.mapping, r.key, r.value); }

// The redirect kernel's face until the engine's DeepUpdate carries it:
// appends (py_obj, mapping, key, old value) to `done` for each write, also
// when a write fails.
void replace_references_face(nb::handle replaced, nb::handle replacement, nb::list done,
                             nb::handle engine_module_type) {
    namespace ro = quillon::tarvine::reload_engine::reload_objects;
    // Declared outside the try so that the handler can still read the records made before a
    // failure.
    std::vector<ReplacedReference> records;
    auto hand_over = [&] {
        for (const ReplacedReference &r : records) done.append(as_tuple(r));
    };
    try {
        ro::replace_references(replaced, replacement, ro::RedirectScope{engine_module_type}, records);
    } catch (nb::python_error &) {
        // Must run before the rethrow, or the caller would get the error without the records
        // needed to undo the writes already made.
        hand_over();
        throw;
    }
    hand_over();
}

} // namespace

QUILLON_MODULE_INIT(tarvine, reload_engine_code_functions) {
    using namespace quillon::tarvine;
    using reload_engine::code_functions::CodeFunctionMap;
    namespace ro = reload_engine::reload_objects;
    qn::set_all(m, {"CodeFunctionMap"});
    qn::mark_runtime(m);
    services::bind<CodeFunctionMap>(m, "CodeFunctionMap")
        .def("rescan", &CodeFunctionMap::rescan)
        .def("add_function", &CodeFunctionMap::add_function, nb::arg("code"), nb::arg("function"))
        .def("register", &CodeFunctionMap::register_function, nb::arg("function"))
        .def("get_function", &CodeFunctionMap::get_function, nb::arg("code"), nb::arg("globals_dict"))
        .def("scan_code", &CodeFunctionMap::scan_code, nb::arg("code"))
        .def("code_for_line", &CodeFunctionMap::code_for_line, nb::arg("line"), nb::arg("outer_code"))
        .def("function_at_line", &CodeFunctionMap::function_at_line, nb::arg("line"))
        .def_prop_ro("by_code", &CodeFunctionMap::by_code)
        .def_prop_ro("by_line", &CodeFunctionMap::by_line);
    m.def("_replace_references", &replace_references_face, nb::arg("replaced").none(), nb::arg("replacement").none(),
          nb::arg("done"), nb::arg("engine_module_type").none() = nb::none());
    m.def("_restore_reference", [](nb::handle py_obj, nb::handle mapping, nb::handle key, nb::handle value) {
        // Each nb::borrow takes its own reference, so the temporary record keeps its four objects
        // alive throughout the call.
        ro::restore_reference({nb::borrow(py_obj), nb::borrow(mapping), nb::borrow(key), nb::borrow(value)});
    }, nb::arg("py_obj"), nb::arg("mapping"), nb::arg("key").none(), nb::arg("value").none());
}
