"""A program run under `quillon run` that reads saved texts of a module the
way a reload does, once from the module's last analysis (keeping what did
not change) and once from nothing, and prints one JSON report comparing the
two: syntax trees with positions, symbol trees, comment options, and the
changes against the last analysis.

The cases are in cases.json beside it: name -> [old bytes, new bytes] as
latin-1 texts, so that a file of another encoding is written as it is."""
import json
import traceback
from pathlib import Path

from quillon.fast.code_model.source import ShadowSourceModule
from reuse_trees import described, shared

HERE = Path.cwd()
# Outside the project: the watcher is not to see these files change.
FILES = HERE.parent / "reuse_files"
FILES.mkdir(exist_ok=True)
report = {}


def read(path, name, base):
    """The shadow's symbol tree of the file, its source text and syntax tree,
    or the error the read ended in."""
    shadow = ShadowSourceModule(path, name, base)
    try:
        shadow.load()
        shadow.process(store=False)
    except (KeyboardInterrupt, SystemExit):
        raise
    except BaseException as e:
        # A syntax error reaches a reload as the user's error around it.
        found = [type(e).__name__, str(e)]
        cause = e.__cause__ or e.__context__
        if isinstance(cause, SyntaxError):
            found += [type(cause).__name__, cause.msg, cause.lineno, cause.offset, cause.end_lineno,
                      cause.end_offset, cause.text]
        return {"error": found}
    return shadow


def compare(name, old, new):
    path = FILES / f"{name}.py"
    path.write_bytes(old.encode("latin-1"))
    base = read(path, name, None).symbol
    path.write_bytes(new.encode("latin-1"))
    kept_tree, fresh_tree = read(path, name, base), read(path, name, None)
    if isinstance(fresh_tree, dict) or isinstance(kept_tree, dict):
        return {"kept": kept_tree if isinstance(kept_tree, dict) else "read",
                "fresh": fresh_tree if isinstance(fresh_tree, dict) else "read"}
    kept, fresh = kept_tree.symbol, fresh_tree.symbol
    return {
        "kept": described(kept, base) + [[str(e) for e in kept_tree.option_errors]],
        "fresh": described(fresh, base) + [[str(e) for e in fresh_tree.option_errors]],
        "shared": shared(kept, base),
        "fresh_shared": shared(fresh, base),
    }


for name, (old, new) in json.loads((HERE / "cases.json").read_text()).items():
    try:
        report[name] = compare(name, old, new)
    except BaseException as e:  # the report must come out
        report[name] = {"error": f"{type(e).__name__}: {e}", "trace": traceback.format_exc()}

print("REPORT " + json.dumps(report), flush=True)
