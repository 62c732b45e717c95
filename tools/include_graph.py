#!/usr/bin/env python3
"""The include graph of src/ laid over the layers of the house.

Which module a file belongs to
  A row of src/modules.def names its module's source, `dir/<stem>_py.cpp`
  (or `dir/<stem>.cpp`); the module owns `dir/<stem>.hpp`, `dir/<stem>.cpp`,
  `dir/<stem>_py.cpp` and every `dir/<stem>_<what>.hpp/.cpp`, the longest stem
  winning (`core_access_py.cpp` is core_access's, `core_signals.cpp` the
  Core's). A row whose comment says "model in X.hpp" owns `dir/X*` as well.
  A package row (`dir/package_py.cpp`) owns the other files of its folder
  that no row claims. `qn/`, and the files at the top of src/, are the
  toolkit, below every layer. The few shared headers listed in HOMES say
  where they belong.

Which layer a module is in
  modules.def keeps its rows grouped by subsystem in the order of building:
  each `// ----` heading, and each one-line `//` heading between rows, starts
  a layer, and layers count up in the file's order. The quillon.fast
  deliverable's rows sit at the end of the file, but its subsystems are built
  between tarvine's (syntax-tree support before the symbol model, source
  analysis and code instrumentation after it): FAST_BEFORE names the tarvine
  heading each of its headings goes before.

An arrow runs back up when a header of an earlier layer includes a header
of a later layer: every file that includes the earlier header then stands on
the later layer too. A source file (.cpp) that includes a later header calls
up from its implementation (the Core builds the services it owns, say); those
calls are listed, but are not arrows of the house.

A circle is
  - a file that reaches itself through includes;
  - modules whose headers reach each other (directly or through a cycle);
  - a model that reaches its own face: a function its header declares and
    its face (`_py.cpp`) defines, so that the model's files call the face
    that calls them.

  python tools/include_graph.py            # the figures, the arrows, the circles
  python tools/include_graph.py --json     # the same, for a test
"""
from __future__ import annotations

import json
import re
import sys
from pathlib import Path

SRC = Path(__file__).resolve().parents[1] / "src"

ROW = re.compile(r'^QUILLON_MODULE\((\w+),\s*(\w+),\s*"([^"]+)",\s*"([^"]+)",\s*(\w+)\)(.*)$')
HEADING = re.compile(r"^//(?: ----)?\s+(.+?)\s*$")
MODEL_IN = re.compile(r"model in (\w+)\.hpp")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)

# The quillon.fast headings, and the tarvine heading each is built before.
FAST_BEFORE = {
    "quillon.fast": "quillon.tarvine: source symbol model and cache",
    "syntax-tree support": "quillon.tarvine: source symbol model and cache",
    "source analysis and instrumented module loading": "quillon.tarvine: comment options and change detection",
    "code instrumentation": "quillon.tarvine: comment options and change detection",
}
# Shared headers that follow no row, and the module they belong to.
HOMES = {
    "tarvine/services.hpp": "tarvine.core",  # the one shape of the Core's services
}
TOOLKIT = "toolkit"


def read_map(text: str):
    """The modules (deliverable.ident) with their layer and the files they own."""
    headings: list[str] = []
    rows: list[tuple[str, int, str, str, str]] = []  # module, heading index, source, kind, comment
    started = False
    for line in text.splitlines():
        row = ROW.match(line)
        if row:
            started = True
            deliverable, ident, _, source, kind, rest = row.groups()
            rows.append((f"{deliverable}.{ident}", len(headings) - 1, source, kind, rest))
            continue
        if line.startswith("QUILLON_IMPORT_ALL"):
            break
        heading = HEADING.match(line)
        if heading and (started or line.startswith("// ----")):
            headings.append(heading.group(1))
    # Order the headings: tarvine's in the file's order, fast's slotted in.
    order = [h for h in headings if h not in FAST_BEFORE]
    for h in [h for h in headings if h in FAST_BEFORE]:
        anchor = FAST_BEFORE[h]
        at = order.index(anchor) if anchor in order else len(order)
        # after the fast headings already slotted before the same anchor
        order.insert(at, h)
    layer_of_heading = {h: i + 1 for i, h in enumerate(order)}
    modules: dict[str, int] = {}
    stems: list[tuple[str, str]] = []  # (path stem, module), matched longest first
    packages: dict[str, str] = {}  # folder -> package module
    for module, heading, source, kind, comment in rows:
        modules[module] = layer_of_heading[headings[heading]]
        folder, _, name = source.rpartition("/")
        stem = name[: -len("_py.cpp")] if name.endswith("_py.cpp") else name.rsplit(".", 1)[0]
        if kind in ("ROOT", "PACKAGE") and stem == "package":
            packages[folder] = module
        stems.append((f"{folder}/{stem}", module))
        model = MODEL_IN.search(comment)
        if model:
            stems.append((f"{folder}/{model.group(1)}", module))
    stems.sort(key=lambda s: -len(s[0]))
    return modules, stems, packages, order


def module_of(path: str, stems, packages) -> str:
    if path in HOMES:
        return HOMES[path]
    if "/" not in path or path.startswith("qn/"):
        return TOOLKIT
    base = re.sub(r"(_py)?\.(hpp|cpp|c|h)$", "", path)
    for stem, module in stems:
        if base == stem or base.startswith(stem + "_"):
            return module
    folder = path.rpartition("/")[0]
    while folder:
        if folder in packages:
            return packages[folder]
        folder = folder.rpartition("/")[0]
    return TOOLKIT


def graph(src: Path = SRC) -> dict:
    modules, stems, packages, order = read_map((src / "modules.def").read_text())
    modules[TOOLKIT] = 0
    files = sorted(str(p.relative_to(src)) for p in src.rglob("*") if p.suffix in (".hpp", ".cpp", ".h", ".c"))
    owner = {f: module_of(f, stems, packages) for f in files}
    edges: dict[str, list[str]] = {}
    for f in files:
        text = (src / f).read_text(errors="replace")
        edges[f] = [inc for inc in INCLUDE.findall(text) if inc in owner]
    back, calls_up = [], []
    for f, incs in edges.items():
        for inc in incs:
            a, b = owner[f], owner[inc]
            if modules[b] > modules[a]:
                arrow = {"file": f, "includes": inc, "from": a, "to": b, "layers": [modules[a], modules[b]]}
                (back if f.endswith((".hpp", ".h")) else calls_up).append(arrow)
    header_edges: dict[str, set[str]] = {}
    for f, incs in edges.items():
        if not f.endswith((".hpp", ".h")):
            continue
        for inc in incs:
            if owner[f] != owner[inc]:
                header_edges.setdefault(owner[f], set()).add(owner[inc])
    circles = [sorted(c) for c in strongly_connected(header_edges) if len(c) > 1]
    file_edges = {f: set(incs) for f, incs in edges.items()}
    circles += [sorted(c) for c in strongly_connected(file_edges) if len(c) > 1 or next(iter(c)) in file_edges[next(iter(c))]]
    circles += faces_called_by_models(src, files, owner)
    return {"layers": order, "back_arrows": back, "calls_up": calls_up, "circles": circles,
            "modules": {m: l for m, l in modules.items()}, "owner": owner}


DECLARED = re.compile(r"^[A-Za-z_][\w:<>,\s\*&]*?[\s\*&](\w+)\s*\([^;{}]*\)\s*(?:const\s*)?;", re.M)
DEFINED = re.compile(r"^[A-Za-z_][\w:<>,\s\*&]*?[\s\*&](\w+)\s*\([^;{}]*\)\s*(?:const\s*)?\{", re.M)


def faces_called_by_models(src: Path, files: list[str], owner: dict[str, str]) -> list[list[str]]:
    """[face, model file, function] for each function a model header declares,
    only the face defines, and a model file of the same module calls."""
    text = {f: (src / f).read_text(errors="replace") for f in files}
    defined = {f: set(DEFINED.findall(t)) for f, t in text.items() if f.endswith((".cpp", ".c"))}
    out = []
    for face in (f for f in files if f.endswith("_py.cpp")):
        module = owner[face]
        mine = [f for f in files if owner[f] == module]
        declared = set().union(*(DECLARED.findall(text[h]) for h in mine if h.endswith(".hpp")))
        models = [f for f in mine if f.endswith(".cpp") and not f.endswith("_py.cpp")]
        for name in sorted(defined[face] & declared):
            if any(name in defined[m] for m in models):
                continue
            call = re.compile(rf"(?<![\w.>:])(?:\w+::)*{name}\s*\(")
            for model in models:
                if call.search(text[model]):
                    out.append([face, model, name + "()"])
    return out


def strongly_connected(edges: dict[str, set[str]]) -> list[set[str]]:
    # Tarjan's, iteratively: the graph is small, but recursion limits are not.
    index: dict[str, int] = {}
    low: dict[str, int] = {}
    stack: list[str] = []
    on: set[str] = set()
    out: list[set[str]] = []
    nodes = set(edges) | {b for bs in edges.values() for b in bs}
    for root in sorted(nodes):
        if root in index:
            continue
        work = [(root, iter(sorted(edges.get(root, ()))))]
        index[root] = low[root] = len(index)
        stack.append(root)
        on.add(root)
        while work:
            node, it = work[-1]
            for nxt in it:
                if nxt not in index:
                    index[nxt] = low[nxt] = len(index)
                    stack.append(nxt)
                    on.add(nxt)
                    work.append((nxt, iter(sorted(edges.get(nxt, ())))))
                    break
                if nxt in on:
                    low[node] = min(low[node], index[nxt])
            else:
                work.pop()
                if work:
                    low[work[-1][0]] = min(low[work[-1][0]], low[node])
                if low[node] == index[node]:
                    comp = set()
                    while True:
                        n = stack.pop()
                        on.discard(n)
                        comp.add(n)
                        if n == node:
                            break
                    out.append(comp)
    return out


def main(argv: list[str]) -> int:
    g = graph()
    if "--json" in argv:
        print(json.dumps({k: g[k] for k in ("layers", "back_arrows", "calls_up", "circles")}, indent=1))
        return 0
    print("layers, in the order of building:")
    for i, h in enumerate(g["layers"], 1):
        print(f"  {i:2} {h}")
    print(f"\narrows running back up: {len(g['back_arrows'])}")
    for a in g["back_arrows"]:
        print(f"  {a['file']} -> {a['includes']}   ({a['from']} L{a['layers'][0]} -> {a['to']} L{a['layers'][1]})")
    print(f"\nsource files calling up (not arrows of the house): {len(g['calls_up'])}")
    for a in g["calls_up"]:
        print(f"  {a['file']} -> {a['includes']}   ({a['from']} L{a['layers'][0]} -> {a['to']} L{a['layers'][1]})")
    print(f"\ncircles: {len(g['circles'])}")
    for c in g["circles"]:
        print("  " + " <-> ".join(c))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
