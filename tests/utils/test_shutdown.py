"""A host that finalizes normally never crashes on the runtime's threads."""
from __future__ import annotations

import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor

# Runtime threads of every kind are inside the extension when the program
# returns: busy in a guarded target, asleep in pause, polling in wait_for and
# retry from plain daemon threads.
PROGRAM = textwrap.dedent("""
    import threading, time
    from quillon.tarvine import helpers
    from quillon.tarvine.utils import common
    from quillon.tarvine.utils.thread import RuntimeThread

    def busy():
        x = 0
        while True:
            x += 1

    def pausing():
        while True:
            common.pause(0.001)

    for i in range(3):
        RuntimeThread(target=busy, name=f"busy{i}").start()
    RuntimeThread(target=lambda: common.pause(100), name="sleeper").start()
    RuntimeThread(target=pausing, name="pauser").start()
    threading.Thread(target=lambda: helpers.wait_for(lambda: False, 0.01, 1000), daemon=True).start()
    threading.Thread(target=lambda: helpers.retry(10**6, 0.02, lambda: False), daemon=True).start()
    time.sleep(0.02)
    print("done")
""")


def test_program_with_runtime_threads_exits_cleanly_every_time(python_env):
    def run(_):
        return subprocess.run([sys.executable, "-c", PROGRAM], env=python_env, capture_output=True,
                              text=True, timeout=60)

    with ThreadPoolExecutor(8) as pool:
        results = list(pool.map(run, range(50)))
    bad = [(r.returncode, r.stderr[-400:]) for r in results if r.returncode != 0 or r.stdout != "done\n"]
    assert not bad, f"{len(bad)} of 50 runs failed, first: {bad[0]}"
    noisy = [r.stderr[-2000:] for r in results if r.stderr]
    assert not noisy, f"{len(noisy)} of 50 runs wrote to stderr, first: {noisy[0]}"


def test_a_non_daemon_thread_still_uses_its_waits_to_the_end(run_python):
    # The exit hook runs after non-daemon threads are joined, so their waits
    # are not cut short.
    r = run_python("""
        import threading
        from quillon.tarvine import helpers
        n = []
        def poll():
            helpers.wait_for(lambda: n.append(1) or len(n) >= 5, 0.01, 5)
            print("checks", len(n))
        threading.Thread(target=poll).start()
    """)
    assert (r.returncode, r.stdout, r.stderr) == (0, "checks 5\n", "")


def test_an_atexit_handler_of_the_program_runs_after_the_threads_stop(run_python):
    r = run_python("""
        import atexit
        from quillon.tarvine.utils import common
        from quillon.tarvine.utils.thread import RuntimeThread
        RuntimeThread(target=lambda: common.pause(100), name="sleeper").start()
        atexit.register(print, "bye")
    """)
    assert (r.returncode, r.stdout, r.stderr) == (0, "bye\n", "")


def test_a_runtime_thread_busy_in_c_code_past_the_exit_wait(run_python):
    # The thread outlives the exit hook's wait (it cannot be stopped inside
    # C code); the interpreter then finalizes around it, as python3 does
    # around a daemon thread.
    # Each call holds the interpreter's lock for 2 s of wall-clock time, longer
    # than that wait however loaded the machine (a counted loop grows with
    # the load, and every hand-over of the lock at exit waits for one call).
    r = run_python("""
        import ctypes, time
        from quillon.tarvine.utils.thread import RuntimeThread
        libc = ctypes.PyDLL(None)
        def busy():
            while True:
                libc.usleep(2_000_000)
        RuntimeThread(target=busy, name="busy-in-c").start()
        time.sleep(0.05)
        print("done")
    """)
    assert (r.returncode, r.stdout, r.stderr) == (0, "done\n", "")
