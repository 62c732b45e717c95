/*
 * Turns an error kind with its line and name into the message a property returns. The log form
 * shares the user form's wording wherever it may.
 */
#include "tarvine/code_model/option_errors.hpp"

namespace quillon::tarvine::code_model::option_errors {

nb::str user_msg(ErrorKind kind, nb::handle line, nb::handle name) {
    switch (kind) {
    case ErrorKind::UnknownOption: return nb::str("Unknown option \"{}\" (line: {})").format(name, line);
    case ErrorKind::UnclosedGroup: return nb::str("Unclosed option group \"{}\" (line: {})").format(name, line);
    // There is no place for `name` here, so callers may pass None for this kind.
    case ErrorKind::EndWithoutStart: return nb::str("Option group end without start (line: {})").format(line);
    }
    return nb::str("");
}

nb::str log_msg(ErrorKind kind, nb::handle line, nb::handle name) {
    // An unknown item is the user's free text; the other names are ours.
    if (kind == ErrorKind::UnknownOption) return nb::str("Unknown option (line: {})").format(line);
    return user_msg(kind, line, name);
}

} // namespace quillon::tarvine::code_model::option_errors
