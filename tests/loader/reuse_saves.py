"""A program run under `quillon run` that saves edits of its own module
`big` one after another and lets the file watcher reload each. After each
save it records whether the running module gives what a fresh run of the
saved text gives, whether the tree the reload committed is the one a read
of the whole text gives, and how many statements it kept of the tree before.

The saves are in saves.json beside it: a list of [text, mark], where the
module has `MARK_<mark>` once the save is applied, or null for a save that
does not parse (the program stays as it was; the next one applies)."""
import builtins
import json
import time
import traceback
import types
from pathlib import Path

import big
from quillon.fast.code_model.source import ShadowSourceModule
from reuse_trees import described, shared

core = builtins.__vd__.__vd_core__
PATH = Path(big.__file__)
report = []


def marks(namespace):
    return sorted((k, v) for k, v in namespace.items() if k.startswith("MARK_"))


def fresh_marks(text):
    module = types.ModuleType("fresh_big")
    module.__file__ = str(PATH)
    exec(compile(text, str(PATH), "exec"), vars(module))
    return marks(vars(module))


def check(text, mark):
    before = core.source_modules.get_module_symbol(PATH)
    PATH.write_text(text)
    if mark is None:
        time.sleep(1.0)  # the watcher's reload fails and leaves the tree
        return {"marks": marks(vars(big)), "same_tree": core.source_modules.get_module_symbol(PATH) is before}
    # The mark appears as the reload's actions run; its tree is committed
    # right after them.
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and (getattr(big, f"MARK_{mark}", None) != mark or
                                           core.source_modules.get_module_symbol(PATH) is before):
        time.sleep(0.01)
    committed = core.source_modules.get_module_symbol(PATH)
    whole = ShadowSourceModule(PATH, "big")
    whole.load()
    whole.process(store=False)
    return {
        "marks": [marks(vars(big)), fresh_marks(text)],
        "trees": [described(committed, before), described(whole.symbol, before)],
        "kept": shared(committed, before),
    }


for text, mark in json.loads(Path("saves.json").read_text()):
    try:
        report.append(check(text, mark))
    except BaseException as e:  # the report must come out
        report.append({"error": f"{type(e).__name__}: {e}", "trace": traceback.format_exc()})

print("REPORT " + json.dumps(report), flush=True)
