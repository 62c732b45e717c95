// quillon.tarvine.ide.events.common: the concrete events (bodies and log
// fields, in the order the wire carries them).
#pragma once

#include "tarvine/ide/events/base.hpp"

namespace quillon::tarvine::ide::events::common {

namespace nb = nanobind;

nb::object handshake_body(nb::handle self);
nb::object watching_paths_body(nb::handle self);
nb::object watching_paths_log_fields(nb::handle self);
// Must run before frame_dropped_body, which reads the path and both line numbers from the kernel.
void frame_dropped_post_init(nb::handle self);
nb::object frame_dropped_body(nb::handle self);
nb::object lines_traced_body(nb::handle self);
nb::object line_profile_body(nb::handle self);
nb::object line_profile_log_fields(nb::handle self);
nb::object line_profile_clear_body(nb::handle self);
nb::object line_profile_clear_log_fields(nb::handle self);
nb::object module_update_body(nb::handle self);
nb::object stack_update_body(nb::handle self);
// Gives None in place of a wire form when the stack equals the last one handed out.
nb::object stack_update_to_wire(nb::handle self);
nb::object stack_update_log_fields(nb::handle self);
void file_error_post_init(nb::handle self);
nb::object file_error_body(nb::handle self);
nb::object file_error_log_fields(nb::handle self);
// Sets only the thread. The path that thread_error_body also sends is the one file_error_post_init
// takes from the exception.
void thread_error_post_init(nb::handle self);
nb::object thread_error_body(nb::handle self);
nb::object thread_error_log_fields(nb::handle self);
nb::object dialog_body(nb::handle self);
// The dialog body with the text value of the notification kind added as "type".
nb::object notification_body(nb::handle self);

} // namespace quillon::tarvine::ide::events::common
