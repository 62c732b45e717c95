"""A request the IDE posts for a thread while that thread first asks for its
own command queue (a thread entering its first stop does) reaches the queue
the thread then polls: none is lost between two queues made at once."""
from __future__ import annotations

import pytest

from tests.patcher.live import dedent

pytestmark = pytest.mark.debugger

# The program builds the race itself: while its main thread makes the queue
# of a thread id nothing has asked for yet, another thread posts a request
# to that id, as pydevd's reader posts the IDE's first request for a thread
# that has just stopped.
APP = dedent("""
    import threading
    import pydevd

    db = pydevd.get_global_debugger()
    getter = getattr(db, "get_internal_queue_and_event", None) or db.get_internal_queue

    def queue_of(asked):
        found = getter(asked)
        return found[0] if isinstance(found, tuple) else found

    table = db._cmd_queue
    factory = table.default_factory
    thread_id = "pid_0_id_{which}"
    made = []

    def make():
        made.append(1)
        if len(made) == 1:
            poster = threading.Thread(target=db.post_internal_command, args=("request", thread_id))
            poster.start()
            poster.join()
        return factory()

    table.default_factory = make
    try:
        polled = queue_of({asked})
    finally:
        table.default_factory = factory
    # The queue the thread got, the one pydevd keeps for it, and the keys
    # kept for the thread (a frame's id files nothing of its own).
    print("POLLED", list(polled.queue), list(queue_of(thread_id).queue), flush=True)
    print("KEYS", sorted(key for key in table if thread_id in key), flush=True)
""")


@pytest.mark.parametrize("asked", ["thread_id", "'__frame__|1|' + thread_id"], ids=["thread", "frame"])
def test_a_request_posted_while_its_thread_makes_its_queue_is_polled(debugged, asked):
    debugged.write("app.py", APP.format(which=len(asked), asked=asked))
    ide = debugged.legacy()
    ide.start([])
    assert debugged.ended() == 0, debugged.output()
    assert "POLLED ['request'] ['request']" in debugged.run.stdout, debugged.output()
    assert f"KEYS ['pid_0_id_{len(asked)}']" in debugged.run.stdout, debugged.output()
