// The try bodies now running on each thread, and whether one of them would
// catch an exception that escaped an instrumented frame.
//
// Instrumented code wraps every try body in
// `with __vd__.__vd__track_exceptions__(<types>):`; the types are the
// handlers' classes, or one function that gives them (the handlers'
// expressions are evaluated only when the runtime asks, as the interpreter
// evaluates them only when an exception reaches them), and `star=True` marks
// a `try`/`except*`. The context is a C type: it is entered and left on
// every try body of instrumented code.
#pragma once

#include <nanobind/nanobind.h>

namespace quillon::tarvine::instrumentation::exception_tracking {

namespace nb = nanobind;

// Makes AcceptedExceptions and TrackExceptions in `m`.
void init(nb::module_ &m);

// The TrackExceptions class (the hook) and the table every context pushes to.
nb::handle track_exceptions_type();
// Points TrackExceptions.registry at `registry` (an AcceptedExceptions).
void set_registry(nb::handle registry);
nb::object make_registry();

// Whether a try body now running on the thread `serial` (thread_serial.hpp) would catch `exc`
// (an exception or an exception class), tested as the interpreter tests its
// handlers: innermost body first, `except*` bodies splitting groups. Calls
// no user constructor; a handler expression that fails to evaluate catches
// nothing. Throws only what the handlers' functions raise that is not an
// Exception.
bool is_accepted(nb::handle registry, unsigned long long serial, nb::handle exc);
// The number of bodies the thread `serial` has entered and not left.
size_t depth(nb::handle registry, unsigned long long serial);

} // namespace quillon::tarvine::instrumentation::exception_tracking
