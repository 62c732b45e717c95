"""The layering of src/: no circle, and no header that stands on a later layer."""
from __future__ import annotations

import importlib.util
import textwrap
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
_spec = importlib.util.spec_from_file_location("include_graph", ROOT / "tools" / "include_graph.py")
include_graph = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(include_graph)

# Headers of an earlier layer that include a later layer's header. Lower it
# when one goes; never raise it.
ALLOWED_BACK_ARROWS = 0


def test_the_house_has_no_circle():
    assert include_graph.graph()["circles"] == []


def test_no_more_headers_stand_on_a_later_layer():
    back = include_graph.graph()["back_arrows"]
    assert len(back) <= ALLOWED_BACK_ARROWS, [f"{a['file']} -> {a['includes']}" for a in back]


MAP = """\
// ---- quillon.tarvine: low
QUILLON_MODULE(tarvine, low,  "quillon.tarvine.low",  "tarvine/low_py.cpp",  MODULE)
// ---- quillon.tarvine: high
QUILLON_MODULE(tarvine, high, "quillon.tarvine.high", "tarvine/high_py.cpp", MODULE)
"""
SOUND = {
    "tarvine/low.hpp": "#pragma once\nstruct High;\nvoid low();\n",
    "tarvine/low.cpp": '#include "tarvine/low.hpp"\n#include "tarvine/high.hpp"\nvoid low() { high(); }\n',
    "tarvine/low_py.cpp": '#include "tarvine/low.hpp"\nvoid init() { low(); }\n',
    "tarvine/high.hpp": '#pragma once\n#include "tarvine/low.hpp"\nvoid high();\n',
    "tarvine/high.cpp": '#include "tarvine/high.hpp"\nvoid high() { low(); }\n',
}


@pytest.mark.parametrize("change, arrows, circles", [
    ({}, 0, 0),
    # the earlier header includes the later one, which includes it back: the
    # files and their modules are in a circle
    ({"tarvine/low.hpp": '#pragma once\n#include "tarvine/high.hpp"\nvoid low();\n'}, 1, 2),
    # a back arrow alone
    ({"tarvine/low.hpp": '#pragma once\n#include "tarvine/high.hpp"\nvoid low();\n',
      "tarvine/high.hpp": "#pragma once\nvoid high();\n"}, 1, 0),
    # the model calls a function its face defines
    ({"tarvine/high.hpp": '#pragma once\n#include "tarvine/low.hpp"\nvoid high();\nvoid made();\n',
      "tarvine/high.cpp": '#include "tarvine/high.hpp"\nvoid high() { made(); }\n',
      "tarvine/high_py.cpp": '#include "tarvine/high.hpp"\nvoid made() { high(); }\n'}, 0, 1),
], ids=["sound", "headers-in-a-circle", "header-on-a-later-layer", "model-calls-its-face"])
def test_the_check_sees_what_breaks_the_house(tmp_path, change, arrows, circles):
    (tmp_path / "modules.def").write_text(textwrap.dedent(MAP))
    for path, text in {**SOUND, **change}.items():
        (tmp_path / path).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / path).write_text(text)
    g = include_graph.graph(tmp_path)
    assert (len(g["back_arrows"]), len(g["circles"])) == (arrows, circles), g["circles"]
