/*
 * Fills the config module when it is initialised: it binds the names the module offers beside its
 * class, then describes BaseConfig as a ClassDef and lets rec::build make the class in the module.
 * The hooks of that class are the base_ functions of config.hpp.
 */
#include "tarvine/config.hpp"
#include "tarvine/public.hpp"

#include "module_names.hpp"
#include "qn/module.hpp"
#include "qn/record.hpp"

namespace {

namespace nb = nanobind;
namespace rec = qn::record;
using namespace quillon::tarvine::config;

nb::object typing_attr(const char *name) { return qn::import("typing").attr(name); }

} // namespace

QUILLON_MODULE_INIT(tarvine, config) {
    qn::mark_runtime(m);
    // What the module imports, and nothing else of the runtime.
    nb::object path = qn::kept_module("pathlib").attr("Path");
    m.attr("Path") = path;
    m.attr("List") = typing_attr("List");
    m.attr("Optional") = typing_attr("Optional");
    m.attr("Action") = quillon::tarvine::public_kinds::public_class("Action");

    // Fields are class-level values (a subclass reassigns them), hence no
    // constructor parameters and no dataclass fields.
    rec::Type list_of_paths = []() -> nb::object { return typing_attr("List")[qn::kept_module("pathlib").attr("Path")]; };
    // The field types are callables, so typing is asked when they run and not while this table is
    // filled; list_of_paths captures nothing and therefore looks Path up again. The method names
    // must stay equal to those given to the Override objects in config.cpp, or a subclass's hook
    // would not be reached by name.
    rec::ClassDef base{
        .name = "BaseConfig",
        .fields = {{"watched_paths", list_of_paths, nb::list()},
                   {"ignored_paths", list_of_paths, nb::list()},
                   {"watched_extensions", []() -> nb::object { return typing_attr("List")[rec::str_type()]; }, nb::list()},
                   {"verbose", []() -> nb::object { return typing_attr("Optional")[rec::bool_type()]; }, nb::none()}},
        .members = {rec::method("on_start", &base_on_start, nb::arg("argv")),
                    rec::method("before_reload", &base_before_reload, nb::arg("path")),
                    rec::method("after_reload", &base_after_reload, nb::arg("path"), nb::arg("actions"))},
        .doc = nullptr,
        .init = false,
        .repr = false,
        .eq = false,
        .hash = rec::Hash::Inherit,
        .dataclass = false,
    };
    rec::build(m, {base});
}
