"""Entry script: `quillon ...` and `python -m quillon ...`."""
import sys


def _load_and_start() -> None:
    import _signal

    # Ctrl-C while the runtime loads is noted, not raised into half-loaded
    # modules; the runtime holds it itself from the start of `start`.
    noted = []
    held = _signal.getsignal(_signal.SIGINT) is _signal.default_int_handler
    if held:
        _signal.signal(_signal.SIGINT, lambda signum, frame: noted.append(signum))
    try:
        from quillon.tarvine import start
    finally:
        if held:
            _signal.signal(_signal.SIGINT, _signal.default_int_handler)
    if noted:
        raise KeyboardInterrupt
    # The program's end (its return, sys.exit, an escaping error) is a
    # SystemExit or a return from here; the interpreter then ends the
    # process as python3 does.
    start(sys.argv)


def _interrupted(kind, value, tb) -> None:
    print("KeyboardInterrupt", file=sys.stderr)


def main() -> None:
    try:
        _load_and_start()
    except KeyboardInterrupt:
        # Interrupted before the program ran (the program's own interrupts
        # end inside `start`): nothing of it to show. The interrupt leaves
        # unhandled, so the interpreter ends as python3 does on one: its
        # clean-up, then its death by SIGINT.
        sys.excepthook = _interrupted
        raise


if __name__ == "__main__":
    main()
