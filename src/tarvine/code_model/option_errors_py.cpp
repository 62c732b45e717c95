// Python face of quillon.tarvine.code_model.option_errors.
#include "tarvine/code_model/option_errors.hpp"
#include "tarvine/code_model/options.hpp"

#include "qn/exceptions.hpp"
#include "qn/module.hpp"
#include "qn/record.hpp"

namespace {

namespace nb = nanobind;
namespace rec = qn::record;
using quillon::tarvine::code_model::option_errors::ErrorKind;
namespace errs = quillon::tarvine::code_model::option_errors;

nb::object error_field(nb::handle self, const char *name) { return nb::getattr(self, name); }

// The exception's args are its fields, however it was built, so that it
// prints, pickles and copies as one built by position.
void args_line(nb::handle self) { nb::setattr(self, "args", nb::make_tuple(error_field(self, "line"))); }
void args_line_name(nb::handle self) {
    nb::setattr(self, "args", nb::make_tuple(error_field(self, "line"), error_field(self, "name")));
}

// `K` is fixed at compile time, so every concrete class gets a getter of its own. EndWithoutStart
// has no `name` field, and reading one would raise AttributeError, so None is passed instead.
template <ErrorKind K>
nb::object user_msg(nb::handle self) {
    return errs::user_msg(K, error_field(self, "line"), K == ErrorKind::EndWithoutStart ? nb::none() : error_field(self, "name"));
}
template <ErrorKind K>
nb::object log_msg(nb::handle self) {
    return errs::log_msg(K, error_field(self, "line"), K == ErrorKind::EndWithoutStart ? nb::none() : error_field(self, "name"));
}

// Serves both properties of the base class: reading either one there raises NotImplementedError,
// and the concrete rows bring their own getters.
nb::object base_user_msg(nb::handle) { qn::raise(PyExc_NotImplementedError, "user_msg"); }

rec::FieldDef line_field() { return {"line", rec::int_type}; }
rec::FieldDef name_field() { return {"name", rec::str_type}; }

// A concrete error: `line`, and `name` when the error names an option.
template <ErrorKind K>
rec::ClassDef error_row(const char *name, bool named) {
    rec::ClassDef row{.name = name,
                      .bases = {"OptionError"},
                      .fields = {line_field()},
                      .members = {rec::property("user_msg", &user_msg<K>), rec::property("log_msg", &log_msg<K>)}};
    // `name` goes after `line`, so a named error is built as (line, name). That is the order in
    // which options.cpp passes the two and in which args_line_name stores them.
    if (named) {
        row.fields.push_back(name_field());
        row.post_init = &args_line_name;
    }
    return row;
}

} // namespace

QUILLON_MODULE_INIT(tarvine, code_model_option_errors) {
    // OptionError derives from Exception and the other three rows name it as their base, so a
    // single check against it catches them all.
    std::vector<rec::ClassDef> rows;
    rows.push_back({.name = "OptionError",
                    .bases = {rec::Base(nb::handle(PyExc_Exception))},
                    .fields = {line_field()},
                    .members = {rec::property("user_msg", &base_user_msg),
                                rec::property("log_msg", &base_user_msg)},
                    .post_init = &args_line});
    rows.push_back(error_row<ErrorKind::UnknownOption>("UnknownOptionError", true));
    rows.push_back(error_row<ErrorKind::UnclosedGroup>("UnclosedOptionGroupError", true));
    rows.push_back(error_row<ErrorKind::EndWithoutStart>("OptionGroupEndWithoutStartError", false));
    auto built = rec::build(m, rows);
    // options.cpp creates and matches errors through these pointers. `.ptr()` takes no reference,
    // so something else must keep the classes alive for as long as options are parsed.
    auto &c = quillon::tarvine::code_model::options::classes();
    c.option_error = built["OptionError"].ptr();
    c.unknown_error = built["UnknownOptionError"].ptr();
    c.unclosed_error = built["UnclosedOptionGroupError"].ptr();
    c.unopened_error = built["OptionGroupEndWithoutStartError"].ptr();
    qn::set_all(m, {"UnknownOptionError", "UnclosedOptionGroupError"});
    qn::mark_runtime(m);
}
