"""Commands that change the program's state apply, and are answered, in the
order the plugin sent them, each reply with its command's own "ID". The fixture widens the
window deterministically: the first command's quick-configuration listener
holds it until the test lets go, and the test lets go only once the runtime
says the next command waits for it, or fails at once when the next one is
answered (or its effect seen) while the first still runs."""
from __future__ import annotations

import pytest

from tests.ide.test_ide_link_e2e import QUICK, log_of, start, stop

HELD = """
import builtins, os, time
core = builtins.__vd__.__vd_core__

def value():
    return 1

def held(config):
    print("held", flush=True)
    while not os.path.exists("release"):
        time.sleep(0.01)
    # What the first command's effect saw of the next one's: nothing yet.
    print("first saw", sorted(core.ide.active_files), core.source_cache_text(), flush=True)

core.quick_config.add_listener(held)
print("ready", flush=True)
last = None
while not os.path.exists("stop"):
    v = value()
    if v != last:
        print("value", v, flush=True)
        last = v
    time.sleep(0.02)
"""


def program(project):
    # The text the source cache holds for app.py, as the listener sees it.
    return HELD.replace("core.source_cache_text()", "('return ' + '2') in (__import__('quillon.tarvine.source_cache', "
                        "fromlist=['x']).source_cache.lookup(__import__('pathlib').Path(%r)) or '')"
                        % str(project.root / "app.py"))


# The second command, and what the program shows once it applied.
SECOND = [
    ("UpdateOpenFiles", lambda project: {"ID": "UpdateOpenFiles", "files": ["second.py"]}, None),
    ("ReloadFile", lambda project: {"ID": "ReloadFile", "file": "app.py",
                                    "content": program(project).replace("return 1", "return 2")}, "value 2"),
]


@pytest.mark.parametrize("second_id, second, shown", SECOND, ids=[s[0] for s in SECOND])
def test_a_state_changing_command_waits_for_the_one_sent_before_it(project, plugin, second_id, second, shown):
    run = start(project, plugin, text=program(project))
    run.wait_for_output("ready")
    plugin.wait_for("WatchingConcluded")
    plugin.send(QUICK)
    run.wait_for_output("held")
    plugin.send(second(project))
    waits = f'IDE command "{second_id}" waits for the commands before it'
    # Either the runtime says the second command waits, or it was carried
    # out (and answered) while the first still runs: the order broke.
    plugin.wait_until(lambda ms: waits in log_of(project) or any(m["ID"] == second_id for m in ms),
                      what=f"{second_id} to wait or be answered")
    assert second_id not in plugin.ids(), "carried out before the command sent before it"
    (project.root / "release").write_text("")
    plugin.wait_for(second_id)
    replies = [m for m in plugin.messages if m["ID"] in ("QuickConfig", second_id)]
    assert replies == [{"ID": "QuickConfig"}, {"ID": second_id}]
    out = run.wait_for_output("first saw")
    assert "first saw [] False" in out, out
    if shown:
        run.wait_for_output(shown)
    stop(project, run)
