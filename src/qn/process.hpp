// Ending the process and flushing what it printed: low in the toolkit so
// that the diagnostics, the command line and the utilities share one road.
#pragma once

#include <nanobind/nanobind.h>

namespace qn {

namespace nb = nanobind;

// Flushes sys.stdout, sys.stderr and their originals (__stdout__,
// __stderr__). A closed or broken stream is skipped (an ordinary error is
// not raised, interrupts are); true when every flush succeeded.
bool flush_std_streams();

// The status plain Python's exit gives for SystemExit's `code`: None is 0,
// an int is itself (1 when it does not fit), anything else is printed to
// standard error and gives 1.
int exit_status_of(nb::handle code);

// Ctrl-C during the runtime's start-up: from `hold_interrupts` until
// `release_interrupts` an interrupt is only noted, so that none lands in the
// runtime's own code (half-made modules, swallowed, or shown with runtime
// frames); the release raises the noted one as KeyboardInterrupt, where the
// program would start. Held only while SIGINT has the interpreter's own
// handler; after the release, the handler is the interpreter's again in
// effect (a handler that chained to it still raises).
void hold_interrupts();
void release_interrupts();
// Ends the hold and forgets a noted interrupt (the run ends anyway).
void release_interrupts_quietly();

// Makes the interpreter's end, once it has finalized (atexit run, objects
// finalized, streams flushed), the death by SIGINT that python3 dies of an
// unhandled KeyboardInterrupt: a shell or a parent sees the signal, not a
// code, and stops its loop. The exit status already set stays where the
// signal cannot be sent.
void end_by_interrupt_at_exit();

// Ends the process now with `status`: flushes the standard streams, then
// calls os._exit as it is now (tests replace it). Returns only when the
// replacement returns.
void exit_process(int status);

} // namespace qn
