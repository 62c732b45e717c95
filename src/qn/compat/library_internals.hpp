// Private names of standard-library modules the runtime relies on, read in
// one place so that a change of the library shows up here.
#pragma once

#include <nanobind/nanobind.h>

namespace qn::compat {

namespace nb = nanobind;

// logging._handlerList: weak references to every handler ever made, or None
// when the module has none.
inline nb::object logging_handler_refs(nb::handle logging_module) {
    return nb::getattr(logging_module, "_handlerList", nb::none());
}

// dataclasses._create_fn(name, args, body, *, globals, locals): the factory
// the decorator makes its generated methods with; null when missing.
inline nb::object dataclasses_create_fn(nb::handle dataclasses) {
    return nb::getattr(dataclasses, "_create_fn", nb::handle());
}

// Replaces dataclasses._frozen_get_del_attr, the maker of a frozen class's
// __setattr__/__delattr__.
inline void set_dataclasses_frozen_factory(nb::handle dataclasses, nb::handle factory) {
    nb::setattr(dataclasses, "_frozen_get_del_attr", factory);
}

// FileFinder._loaders: the (suffix, loader) pairs a directory finder tries,
// in order.
inline nb::object file_finder_loaders(nb::handle finder) { return finder.attr("_loaders"); }

// importlib._bootstrap._call_with_frames_removed(f, *args): calls f; the
// import system cuts its own frames out of tracebacks up to this call.
inline nb::object call_with_frames_removed() {
    return nb::module_::import_("importlib._bootstrap").attr("_call_with_frames_removed");
}

// The import system's frozen bootstrap, always loaded (importlib._bootstrap
// and importlib._bootstrap_external are these same modules). importlib.util
// and importlib.machinery re-export their ModuleSpec, spec_from_loader,
// module_from_spec, spec_from_file_location and PathFinder; importing those
// packages for them would load importlib.util, importlib._abc and more.
inline nb::module_ import_bootstrap() { return nb::module_::import_("_frozen_importlib"); }
inline nb::module_ import_bootstrap_external() { return nb::module_::import_("_frozen_importlib_external"); }

} // namespace qn::compat
