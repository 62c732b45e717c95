"""Entry script: `quillon ...` and `python -m quillon ...`."""
import sys


def _leave(code) -> None:
    """Ends the process after the program ended with `code`, as a normal exit
    does: its threads joined, its atexit handlers run, its streams flushed
    (a failing flush gives 120, as for python3).

    The runtime's services (the Core and what it holds) live until the end
    and are not freed by the interpreter's finalization, which would report
    them as leaked; so the process leaves without finalizing, after doing for
    the program what finalizing would do.
    """
    import atexit
    import os
    import threading

    status = code
    if code is None:
        status = 0
    elif not isinstance(code, int):
        print(code, file=sys.stderr)
        status = 1
    threading._shutdown()
    atexit._run_exitfuncs()
    _flush_open_files()
    for name in ("stdout", "stderr"):
        stream = getattr(sys, name, None)
        try:
            if stream is not None:
                stream.flush()
        except Exception as error:
            try:
                print(f"Exception ignored in: {stream!r}\n{type(error).__name__}: {error}",
                      file=sys.__stderr__)
            except Exception:
                pass
            status = 120
    os._exit(status)


def _flush_open_files() -> None:
    """What finalizing the program's objects would write: files it left open."""
    import gc
    import io

    # isinstance(o, io.IOBase) for every object, with the class test made
    # once per type: the heap of a large program holds millions of objects.
    io_base = io.IOBase
    kinds = {}
    live = []
    for obj in gc.get_objects():
        kind = type(obj)
        known = kinds.get(kind)
        if known is None:
            known = kinds[kind] = issubclass(kind, io_base)
        if known or (obj.__class__ is not kind and isinstance(obj, io_base)):
            live.append(obj)
    # Text layers first: they write into the buffered files below them.
    for obj in sorted(live, key=lambda o: not isinstance(o, io.TextIOBase)):
        if obj in (sys.stdout, sys.stderr, sys.__stdout__, sys.__stderr__):
            continue
        try:
            if not obj.closed:
                obj.flush()
        except Exception:
            pass


def main() -> None:
    from quillon.tarvine import start

    # The program's end (its return, sys.exit, an escaping error) leaves
    # through here.
    try:
        start(sys.argv)
    except SystemExit as end:
        _leave(end.code)
    _leave(0)


if __name__ == "__main__":
    main()
