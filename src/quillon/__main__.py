"""Entry script: `quillon ...` and `python -m quillon ...`."""
import sys


def main() -> None:
    from quillon.tarvine import start

    # The program's end (its return, sys.exit, an escaping error) leaves
    # through here, and the interpreter finalizes it as python3 does.
    start(sys.argv)


if __name__ == "__main__":
    main()
