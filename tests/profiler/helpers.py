"""Code of known cost per line, kept out of the test files so that its line
numbers are fixed; the profiler sees it only when its file is open."""
import time


def sleepy_and_busy(n):
    total = 0
    for i in range(n):
        total += i
    time.sleep(0.05)
    return total


def calls_out(n, other):
    x = other(n)
    return x


def allocates():
    keep = [bytearray(1000) for _ in range(2000)]
    small = 1
    return keep, small


def quick(n):
    total = 0
    for i in range(n):
        total += i
    return total


def stops_tracing(stop, stopper):
    x = 1
    if stop:
        stopper()
    return x


def waits(started, release):
    x = 1
    started.set(); release.wait(10)
    return x


def loops_around(n, between):
    total = 0
    for i in range(n):
        total += i
    between()
    for i in range(n):
        total -= i
    return total


def one_line(n): return sum(range(n))  # noqa: E704
