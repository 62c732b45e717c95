"""Entry script: `quillon ...` and `python -m quillon ...`."""
import sys


def main() -> None:
    from quillon.tarvine import start

    # The program's end (its return, sys.exit, an escaping error) is a
    # SystemExit or a return from here; the interpreter then ends the
    # process as python3 does.
    start(sys.argv)


if __name__ == "__main__":
    main()
