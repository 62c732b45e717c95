"""Quillon's demo: edit `greeting` or `tick` while this runs and save."""
import time


def greeting(count: int) -> str:
    return f"Hello from Quillon, tick {count}"


def tick(count: int) -> None:
    print(greeting(count), flush=True)


if __name__ == "__main__":
    count = 0
    while True:
        tick(count)
        count += 1
        time.sleep(1)
