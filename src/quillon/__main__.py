"""Entry script: `quillon ...` and `python -m quillon ...`."""
import sys


def main() -> None:
    from quillon.tarvine import start

    start(sys.argv)


if __name__ == "__main__":
    main()
