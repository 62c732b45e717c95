"""Entry script: `quillon ...` and `python -m quillon ...`."""
import sys


def _leave() -> None:
    """Ends the process after the program returned, as a normal exit would.

    The runtime's daemon threads can be waiting inside its extension modules
    when the interpreter finalizes; a thread woken during finalization is torn
    down by unwinding through native frames, which crashes the process. So do
    for the program what a normal exit does (join its threads, run its atexit
    handlers, flush its streams) and then leave without finalizing.
    """
    import atexit
    import os
    import threading

    threading._shutdown()
    atexit._run_exitfuncs()
    for stream in (sys.stdout, sys.stderr, sys.__stdout__, sys.__stderr__):
        try:
            if stream is not None:
                stream.flush()
        except Exception:
            pass
    os._exit(0)


def main() -> None:
    from quillon.tarvine import start

    start(sys.argv)
    _leave()


if __name__ == "__main__":
    main()
