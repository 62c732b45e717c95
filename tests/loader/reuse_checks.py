"""A program run under `quillon run` that reads saved texts of a module the
way a reload does, once from the module's last analysis (keeping what did
not change) and once from nothing, and prints one JSON report comparing the
two: syntax trees with positions, symbol trees, comment options, and the
changes against the last analysis.

The cases are in cases.json beside it: name -> [old bytes, new bytes] as
latin-1 texts, so that a file of another encoding is written as it is."""
import ast
import builtins
import json
import traceback
from pathlib import Path

from quillon.fast.code_model.source import ShadowSourceModule
from quillon.tarvine.code_model.change_detection import ChangeDetector

core = builtins.__vd__.__vd_core__
HERE = Path.cwd()
# Outside the project: the watcher is not to see these files change.
FILES = HERE.parent / "reuse_files"
FILES.mkdir(exist_ok=True)
report = {}


def dump(node):
    return ast.dump(node, include_attributes=True)


def options(found):
    return sorted(repr(o) for o in found)


def describe(symbol):
    info = symbol.node_info
    out = {
        "type": type(symbol).__name__, "tracing": str(symbol.tracing), "key": repr(symbol.key),
        "local": str(symbol.local_trace), "original": str(symbol.original_trace),
        "original_type": symbol.original_type.__name__, "kind": symbol.kind,
        "lines": [info.start_line, info.end_line], "options": options(info.options),
        "info": type(info).__name__,
    }
    if not isinstance(info.node, ast.Module):
        out["node"] = dump(info.node)
    for field in ("content", "body", "args", "kwonly_args", "kwarg", "name"):
        value = getattr(info, field, None)
        if isinstance(value, (str, list)) or value is None:
            out[field] = value
    out["later"] = [describe(s) for s in symbol.ordered_children]
    children = getattr(symbol, "children", None)
    if children is not None:
        out["children"] = [[repr(k), describe(c)] for k, c in children.items()]
    return out


def describe_module(module):
    by_node = module.node_options.by_node
    return {
        "tree": describe(module),
        "extra": sorted(str(s.tracing) for s in module.extra_symbols),
        "exports_from_all": module.exports_from_all,
        "trace_nodes": sorted([str(k), sorted(dump(n) for n in v)] for k, v in module.trace_nodes.items()),
        "import_from_nodes": sorted([str(k), dump(v)] for k, v in module.import_from_nodes.items()),
        "by_node": sorted([[t.__name__, line, col], options(found)] for (t, line, col), found in by_node.items()),
        "passes": list(module.source_passes),
    }


def describe_change(change):
    node = getattr(change, "node", None)
    return [str(change), type(change).__name__, dump(node) if node is not None else None,
            [str(s.tracing) for s in getattr(change, "symbols", [])]]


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
    old_body = base.node_info.node.body
    shared = sum(1 for s in kept.node_info.node.body if any(s is o for o in old_body))
    return {
        "kept": [describe_module(kept), dump(kept.node_info.node), kept.node_info.lines,
                 [describe_change(c) for c in ChangeDetector(base, kept).collect()],
                 [str(e) for e in kept_tree.option_errors]],
        "fresh": [describe_module(fresh), dump(fresh.node_info.node), fresh.node_info.lines,
                  [describe_change(c) for c in ChangeDetector(base, fresh).collect()],
                  [str(e) for e in fresh_tree.option_errors]],
        "shared": shared,
        "fresh_shared": sum(1 for s in fresh.node_info.node.body if any(s is o for o in old_body)),
    }


for name, (old, new) in json.loads((HERE / "cases.json").read_text()).items():
    try:
        report[name] = compare(name, old, new)
    except BaseException as e:  # the report must come out
        report[name] = {"error": f"{type(e).__name__}: {e}", "trace": traceback.format_exc()}

print("REPORT " + json.dumps(report), flush=True)
