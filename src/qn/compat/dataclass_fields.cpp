/*
 * Builds the dataclasses module's own Field and parameter records by calling its Python
 * constructors, with the module fetched by import on each call. A Python error in the import or in
 * a call leaves as a C++ exception.
 */
#include "qn/compat/dataclass_fields.hpp"

namespace qn::compat {

namespace {

nb::module_ dataclasses() { return nb::module_::import_("dataclasses"); }

} // namespace

nb::object dataclass_field(const DataclassField &f) {
    nb::module_ dc = dataclasses();
    nb::object missing = dc.attr("MISSING");
    // A null default or factory becomes MISSING, but a null hash becomes None; field() raises
    // ValueError when given both a default and a factory.
    nb::object field = dc.attr("field")(
        nb::arg("default") = f.default_value ? nb::borrow(f.default_value) : missing,
        nb::arg("default_factory") = f.default_factory ? nb::borrow(f.default_factory) : missing,
        nb::arg("init") = f.init, nb::arg("repr") = f.repr,
        nb::arg("hash") = f.hash ? nb::borrow(f.hash) : nb::none(), nb::arg("compare") = f.compare);
    // What dataclasses' _get_field fills in after field().
    nb::setattr(field, "name", f.name);
    nb::setattr(field, "type", f.type ? nb::borrow(f.type) : nb::none());
    // fields() compares this marker by identity, so it has to be the module's own object.
    nb::setattr(field, "_field_type", dc.attr("_FIELD"));
    nb::setattr(field, "kw_only", nb::bool_(false));
    return field;
}

nb::object dataclass_params(bool init, bool repr, bool eq, bool order, bool unsafe_hash, bool frozen) {
    return dataclasses().attr("_DataclassParams")(init, repr, eq, order, unsafe_hash, frozen);
}

} // namespace qn::compat
