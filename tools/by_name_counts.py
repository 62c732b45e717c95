#!/usr/bin/env python3
"""Counts of the reads by name that the C++ API of the symbol model and the
change records stands in for, and of imports of our own modules by name.

    python3 tools/by_name_counts.py [src]

- record reads: in src/tarvine/reload_engine/, a read or call by attribute
  name (`.attr(...)`, `nb::getattr`, `PyObject_GetAttr*`, `qn::call_method`,
  `rec::get`) of a field or method of a symbol, a node record or a change
  record. Names only these records have count wherever they are read; names
  other objects share (`path`, `symbol`, `start_line`, ...) count when the
  receiver's text names a symbol, node record, change or tree.
- own imports: `qn::import`/`qn::kept_module`/`PyImport_ImportModule` of a
  module of this project (its constant in module_names.hpp, the module's own
  kModule, or a dotted "quillon." text), outside src/seams.hpp.
- attr calls: `.attr(` anywhere in src/.
Developer tool; not part of the system.
"""
import re
import sys
from pathlib import Path

ONLY_RECORDS = {
    # symbol fields and methods
    "raw_node_info", "node_info", "tracing", "local_trace", "ordered_children", "original_trace",
    "original_type", "children", "source_registry", "extra_symbols", "exports_from_all", "trace_nodes",
    "import_from_nodes", "node_options", "source_passes", "accessor_type", "local_name", "full_name",
    "is_renamed", "original", "create_symbol", "is_no_reload", "has_option",
    "source_lines", "add_child", "sort_children", "event_data", "resolve_relative", "is_no_reload_node",
    "is_coroutine", "node_info_type",
    # node record fields and methods
    "raw_node", "compute_line_range", "compute_end_line", "text_lines", "collect_args", "kwonly_args",
    # change records
    "new_symbol",
}
SHARED = {"path", "symbol", "start_line", "end_line", "parent", "key", "kind", "node", "lines", "name",
          "symbols", "reason", "options", "content", "body", "module", "walk", "lookup"}
RECEIVER = re.compile(r"symbol|sym\b|info|change", re.I)

NAME = r'(?:qn::name<"(\w+)">\(\)|"(\w+)"|(?:N|n)\.(\w+))'
FORMS = [
    re.compile(r'([\w:.\->\[\]]+(?:\([^()]*\))?)\.attr\(\s*' + NAME),
    re.compile(r'(?:nb::getattr|PyObject_GetAttr(?:String)?|qn::call_method|call_method|rec::get|record::get|'
               r'PyObject_HasAttr(?:String)?)\(\s*([^,;]+?),\s*' + NAME),
    re.compile(r'get<"(\w+)">\(([^)]*)\)'),
]


def record_reads(src: Path):
    hits = []
    for path in sorted((src / "tarvine" / "reload_engine").glob("*.[ch]pp")):
        for n, line in enumerate(path.read_text().splitlines(), 1):
            if line.strip().startswith("//"):
                continue
            for i, form in enumerate(FORMS):
                for m in form.finditer(line):
                    if i == 2:
                        name, receiver = m.group(1), m.group(2)
                    else:
                        receiver = m.group(1)
                        name = next(g for g in m.groups()[1:] if g)
                    if name in ONLY_RECORDS or (name in SHARED and RECEIVER.search(receiver)):
                        hits.append(f"{path.relative_to(src.parent)}:{n}: {name}: {line.strip()}")
    return hits


OWN = re.compile(r'(?:qn::import|qn::kept_module|kept_module|PyImport_ImportModule)\(\s*'
                 r'(modules::\w+|quillon::modules::\w+|kModule|"quillon\.[\w.]*")')


def own_imports(src: Path):
    hits = []
    for path in sorted(src.rglob("*.[ch]pp")):
        if path.name == "seams.hpp" and path.parent == src:
            continue
        for n, line in enumerate(path.read_text().splitlines(), 1):
            if line.strip().startswith("//"):
                continue
            for m in OWN.finditer(line):
                hits.append(f"{path.relative_to(src.parent)}:{n}: {line.strip()}")
    return hits


def attr_calls(src: Path):
    return sum(p.read_text().count(".attr(") for p in src.rglob("*.[ch]pp"))


def main():
    src = Path(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent / "src")
    reads, imports = record_reads(src), own_imports(src)
    verbose = "-v" in sys.argv
    for title, hits in (("record reads by name in reload_engine", reads), ("own modules imported by name", imports)):
        print(f"{title}: {len(hits)}")
        if verbose:
            for h in hits:
                print("  " + h)
    print(f".attr( in src: {attr_calls(src)}")


if __name__ == "__main__":
    main()
