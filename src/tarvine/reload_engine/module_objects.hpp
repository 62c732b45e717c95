// quillon.tarvine.reload_engine.module_objects: the engine object of a loaded
// module (the root of every engine object under it), and the registry that
// files each one under its source file and name as the module's body is
// about to run.
#pragma once

#include "tarvine/reload_engine/reload_objects.hpp"
#include "tarvine/services.hpp"

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quillon::tarvine::reload_engine::module_objects {

namespace nb = nanobind;

struct ModuleKernel : reload_objects::ObjectKernel {
    nb::object code;            // a weak reference to the module body's code
    nb::object module_name;     // the text of py_obj.__name__
    nb::object mutex;           // a lock no engine operation takes
    bool future_annotations = false;
    nb::object code_functions;  // the module's CodeFunctionMap
    QN_KERNEL_MEMBERS(reload_objects::ObjectKernel, code, module_name, mutex, code_functions)
};

ModuleKernel &module_kernel(nb::handle module);
// The module's source file (its tree's path).
nb::object module_path(nb::handle module);
// Whether the module tree's top statements import `annotations` from
// __future__ (before any other from-import).
bool has_future_annotations(nb::handle module_symbol);

struct ModuleRegistry {
    nb::object core;
    nb::object main_module = nb::none();

    // Files the engine module of a module about to run its body.
    void push(nb::handle code, nb::handle py_obj, nb::handle symbol);
    // The engine module filed under `path` and `full_name`; RuntimeError when none is.
    nb::object lookup(nb::handle path, nb::handle full_name) const;
    // Every engine module filed under `path` (or a path that resolves to the
    // same file), in the order their names were first filed.
    nb::list get_by_path(nb::handle path) const;
    nb::object get_main() const;
    void reset();
    // {Path: {name: Module}}, a fresh copy.
    nb::dict entries() const;

    QN_SERVICE_TYPED_MEMBERS(files_)

private:
    struct File {
        std::string resolved; // the file with its links resolved
        std::vector<std::pair<std::string, nb::object>> modules; // name -> Module, in filing order
        int visit(visitproc visit, void *arg) {
            for (auto &[name, module] : modules)
                if (int r = qn::gc::visit_member(visit, arg, module)) return r;
            return 0;
        }
    };
    // Keyed by the absolute, normalised path of the file.
    std::unordered_map<std::string, File> files_;
    std::vector<std::string> order_; // paths in filing order, for entries()

    const File *find(nb::handle path) const;
};

} // namespace quillon::tarvine::reload_engine::module_objects

QUILLON_SERVICE_MEMBERS(quillon::tarvine::reload_engine::module_objects::ModuleRegistry) = {
    {"core", &reload_engine::module_objects::ModuleRegistry::core, Init::positional},
    {"main_module", &reload_engine::module_objects::ModuleRegistry::main_module},
};
