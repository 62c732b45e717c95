"""A file the IDE does not show: the profiler never samples it."""


def spin(n):
    total = 0
    for i in range(n):
        total += i
    return total
