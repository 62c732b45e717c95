// quillon.tarvine.config: BaseConfig, the base of a project's `Config` in
// quillon_config.py. A real Python class, since user code subclasses it; the
// runtime reads its fields and calls its hooks by attribute lookup, so a
// subclass's own values and overrides win.
#include "qn/module.hpp"
#include "qn/pyattr.hpp"
#include "qn/pyclass.hpp"

QUILLON_MODULE_INIT(tarvine, config) {
    namespace nb = nanobind;
    qn::mark_runtime(m);
    nb::object path = qn::attr_at_use("pathlib", "Path");
    nb::module_ typing = qn::import("typing");
    nb::object list = typing.attr("List"), optional = typing.attr("Optional");
    m.attr("Path") = path;
    m.attr("List") = list;
    m.attr("Optional") = optional;
    m.attr("Action") = qn::attr_at_use("quillon.tarvine.public", "Action");

    nb::dict annotations;
    annotations["watched_paths"] = list[path];
    annotations["ignored_paths"] = list[path];
    annotations["watched_extensions"] = list[qn::attr_at_use("builtins", "str")];
    annotations["verbose"] = optional[qn::attr_at_use("builtins", "bool")];

    qn::ClassBuilder("BaseConfig", nb::make_tuple(), "quillon.tarvine.config")
        .attr("__annotations__", annotations)
        .attr("watched_paths", nb::list())
        .attr("ignored_paths", nb::list())
        .attr("watched_extensions", nb::list())
        .attr("verbose", nb::none())
        .method("on_start", [](nb::handle, nb::handle) {}, nb::arg("argv"))
        .method("before_reload", [](nb::handle, nb::handle) {}, nb::arg("path"))
        .method("after_reload", [](nb::handle, nb::handle, nb::handle) {}, nb::arg("path"), nb::arg("actions"))
        .build(m);
}
