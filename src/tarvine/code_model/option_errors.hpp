// quillon.tarvine.code_model.option_errors: errors in comment options.
//
// Each error is a record and an exception at once; the collector keeps them in
// a list and the loader shows their `user_msg` to the user. The message holds
// the comment's text, so it is for the user's console only; `log_msg` names
// the error and its line alone, for records that may leave the machine.
#pragma once

#include <nanobind/nanobind.h>

namespace quillon::tarvine::code_model::option_errors {

namespace nb = nanobind;

enum class ErrorKind { UnknownOption, UnclosedGroup, EndWithoutStart };

// The text shown to the user; `name` is ignored for EndWithoutStart.
nb::str user_msg(ErrorKind kind, nb::handle line, nb::handle name);
// The same without the comment's text.
nb::str log_msg(ErrorKind kind, nb::handle line, nb::handle name);

} // namespace quillon::tarvine::code_model::option_errors
