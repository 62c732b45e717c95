"""How the reuse tests describe what a read of a module gave: its syntax
tree with positions, its symbol tree, options and exports, and the changes
against a last analysis, as plain data that compares with ==. Imported by
the programs the tests run under `quillon run`."""
import ast

from quillon.tarvine.code_model.change_detection import ChangeDetector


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


def described(module, base):
    """A module symbol, its syntax tree and lines, and its changes from `base`."""
    return [describe_module(module), dump(module.node_info.node), module.node_info.lines,
            [describe_change(c) for c in ChangeDetector(base, module).collect()]]


def shared(module, base):
    """How many top-level statements of `module` are `base`'s own nodes."""
    old = base.node_info.node.body
    return sum(1 for s in module.node_info.node.body if any(s is o for o in old))
