// What the log manager's files share: the classes the module's init made
// from the private logging, and the pieces of the record's road that more
// than one of them takes.
#pragma once

#include "tarvine/log_manager.hpp"

namespace quillon::tarvine::log_manager {

extern Classes g_classes; // set at the module's init, kept for the process
// The formatters' own formatMessage functions: a subclass may replace them.
extern PyObject *g_console_line, *g_user_debug_line;

bool truthy_attr(nb::handle obj, nb::handle name);
bool empty_list_attr(nb::handle obj, nb::handle name);
bool exact(nb::handle obj, nb::handle type);

nb::object make_record(nb::handle logger, nb::handle name, int level, nb::handle pathname, nb::handle lineno,
                       nb::handle msg, nb::handle func, nb::dict extra);

// Formatter.format of the runtime's two formatters (console or user debug).
nb::object formatter_format(nb::handle self, nb::handle record, bool console);

// What the usage service receives: a copy of `record` with its texts,
// names and paths passed through the sanitizer.
nb::object sanitized_record(nb::handle record);

} // namespace quillon::tarvine::log_manager
