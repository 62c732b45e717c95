// Python face of quillon.tarvine.code_model.option_errors.
#include "tarvine/code_model/option_errors.hpp"
#include "tarvine/code_model/options.hpp"

#include "qn/errors.hpp"
#include "qn/module.hpp"
#include "qn/record.hpp"

namespace {

namespace nb = nanobind;
namespace rec = qn::record;
using quillon::tarvine::code_model::option_errors::ErrorKind;
namespace errs = quillon::tarvine::code_model::option_errors;

const char *const kModule = "quillon.tarvine.code_model.option_errors";

nb::object int_type() { return nb::borrow(reinterpret_cast<PyObject *>(&PyLong_Type)); }
nb::object str_type() { return nb::borrow(reinterpret_cast<PyObject *>(&PyUnicode_Type)); }

nb::object field(nb::handle self, const char *name) { return nb::getattr(self, name); }

// The exception's args are its fields, however it was built, so that it
// prints, pickles and copies as one built by position.
void args_line(nb::handle self) { nb::setattr(self, "args", nb::make_tuple(field(self, "line"))); }
void args_line_name(nb::handle self) {
    nb::setattr(self, "args", nb::make_tuple(field(self, "line"), field(self, "name")));
}

template <ErrorKind K>
nb::object user_msg(nb::handle self) {
    return errs::user_msg(K, field(self, "line"), K == ErrorKind::EndWithoutStart ? nb::none() : field(self, "name"));
}
template <ErrorKind K>
nb::object log_msg(nb::handle self) {
    return errs::log_msg(K, field(self, "line"), K == ErrorKind::EndWithoutStart ? nb::none() : field(self, "name"));
}

nb::object base_user_msg(nb::handle) { qn::raise(PyExc_NotImplementedError, "user_msg"); }

rec::FieldDef line_field() { return {"line", int_type}; }
rec::FieldDef name_field() { return {"name", str_type}; }

} // namespace

QUILLON_MODULE_INIT(tarvine, option_errors) {
    std::vector<rec::ClassDef> rows;
    rows.push_back({.name = "OptionError",
                    .bases = {rec::Base(nb::handle(PyExc_Exception))},
                    .fields = {line_field()},
                    .members = {rec::property("user_msg", &base_user_msg),
                                rec::property("log_msg", &base_user_msg)},
                    .post_init = &args_line});
    rows.push_back({.name = "UnknownOptionError",
                    .bases = {"OptionError"},
                    .fields = {line_field(), name_field()},
                    .members = {rec::property("user_msg", &user_msg<ErrorKind::UnknownOption>),
                                rec::property("log_msg", &log_msg<ErrorKind::UnknownOption>)},
                    .post_init = &args_line_name});
    rows.push_back({.name = "UnclosedOptionGroupError",
                    .bases = {"OptionError"},
                    .fields = {line_field(), name_field()},
                    .members = {rec::property("user_msg", &user_msg<ErrorKind::UnclosedGroup>),
                                rec::property("log_msg", &log_msg<ErrorKind::UnclosedGroup>)},
                    .post_init = &args_line_name});
    rows.push_back({.name = "OptionGroupEndWithoutStartError",
                    .bases = {"OptionError"},
                    .fields = {line_field()},
                    .members = {rec::property("user_msg", &user_msg<ErrorKind::EndWithoutStart>),
                                rec::property("log_msg", &log_msg<ErrorKind::EndWithoutStart>)}});
    auto built = rec::build(m, kModule, rows);
    auto &c = quillon::tarvine::code_model::options::classes();
    c.option_error = built["OptionError"].ptr();
    c.unknown_error = built["UnknownOptionError"].ptr();
    c.unclosed_error = built["UnclosedOptionGroupError"].ptr();
    c.unopened_error = built["OptionGroupEndWithoutStartError"].ptr();
    qn::set_all(m, {"UnknownOptionError", "UnclosedOptionGroupError"});
    qn::mark_runtime(m);
}
