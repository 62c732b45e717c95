"""Comment options: the kinds, the per-line parser, group markers."""
from __future__ import annotations

import copy
import pickle
import random
import re

import pytest

from quillon.tarvine.code_model import option_errors, options
from quillon.tarvine.code_model.option_errors import UnclosedOptionGroupError, UnknownOptionError
from quillon.tarvine.code_model.options import (
    AfterReloadOption, BeforeReloadOption, NoReloadOption, Option, OptionParser, rewrite_group_markers,
)

NR, BR, AR = NoReloadOption, BeforeReloadOption, AfterReloadOption


def parsed(opts):
    return sorted((type(o).__name__, o.line, o.option_text) for o in opts)


# ---- kinds and errors ---------------------------------------------------------

def test_option_identity_is_the_kind():
    a, b = NR(3), NR(9, "no_reload because")
    assert a == b and hash(a) == hash(b) == hash("no_reload")
    assert NR(1) != BR(1) and NR(1) != "no_reload" and not (NR(1) == "no_reload")
    assert {NR(1), NR(2), AR(3)} == {NR(5), AR(7)}
    s = {NR(1, "first")}
    s.add(NR(2, "second"))
    assert [o.option_text for o in s] == ["first"]
    assert repr(NR(3)) == "NoReloadOption(line=3, option_text='no_reload')"
    assert NR.name == "no_reload" and Option.name is NotImplemented
    assert OptionParser.entries == [NR, BR, AR]
    assert NR.matches("no_reloads") and not NR.matches("No_Reload")
    assert BR.callback is not AR.callback and NR.callback is None


@pytest.mark.parametrize("opt", [NR(3), BR(4, "before_reload x"), AR(5)])
def test_options_pickle_and_copy_by_fields(opt):
    back = pickle.loads(pickle.dumps(opt))
    assert type(back) is type(opt) and (back.line, back.option_text) == (opt.line, opt.option_text)
    assert copy.deepcopy(opt).line == opt.line


@pytest.mark.parametrize("make", [lambda: UnknownOptionError(line=7, name="noreload"),
                                  lambda: UnknownOptionError(7, "noreload")])
def test_errors_are_records_and_exceptions(make):
    e = make()
    assert isinstance(e, Exception) and isinstance(e, option_errors.OptionError)
    assert e.user_msg == 'Unknown option "noreload" (line: 7)'
    assert e.args == (7, "noreload")
    back = pickle.loads(pickle.dumps(e))
    assert back == e and back.user_msg == e.user_msg
    assert copy.copy(e) == e
    assert e != UnclosedOptionGroupError(7, "noreload")
    # What may leave the machine holds no comment text.
    assert "noreload" not in e.log_msg and "7" in e.log_msg
    assert UnclosedOptionGroupError(3, "no_reload").user_msg == 'Unclosed option group "no_reload" (line: 3)'
    with pytest.raises(NotImplementedError):
        option_errors.OptionError(1).user_msg


# ---- one line ---------------------------------------------------------------------

LINE_CASES = [
    # lines, start_line, expected options or ("error", name, line)
    (["x = 1  # quillon: no_reload\n"], 1, [("NoReloadOption", 1, "no_reload")]),
    (["# quillon: before_reload\n", "def f(): pass\n"], 2, [("BeforeReloadOption", 1, "before_reload")]),
    (["# quillon: before_reload\n", "def f(): pass  # quillon: after_reload\n"], 2,
     [("AfterReloadOption", 2, "after_reload")]),
    (["y = 2  # quillon: no_reload\n", "x = 1\n"], 2, []),
    (["#quillon:no_reload\n", "x = 1\n"], 2, [("NoReloadOption", 1, "no_reload")]),
    (["x = 1  # quillon : no_reload\n"], 1, []),
    (["x = 1  # Quillon: no_reload\n"], 1, []),
    (["x = 1  # see quillon: no_reload\n"], 1, []),
    (["x = 1  # quillon: no_reload, after_reload\n"], 1,
     [("AfterReloadOption", 1, "after_reload"), ("NoReloadOption", 1, "no_reload")]),
    (["x = 1  # quillon: no_reload, no_reload more\n"], 1, [("NoReloadOption", 1, "no_reload")]),
    (["x = 1  # quillon: no_reload because it is slow\r\n"], 1,
     [("NoReloadOption", 1, "no_reload because it is slow")]),
    (["a\n"] * 6 + ["x = 1  # quillon: noreload\n"], 7, ("error", "noreload", 7)),
    (["x = 1  # quillon:\n"], 1, ("error", "", 1)),
    (["x = 1  # quillon: no_reload,\n"], 1, ("error", "", 1)),
    (["x = 1  # quillon: noreload, no_reload\n"], 1, ("error", "noreload", 1)),
    (["# quillon: no_reload\n"], 1, [("NoReloadOption", 1, "no_reload")]),
    (["x = 1  # quillon: no_reload\n", "y = 2\n"], 2, []),  # a trailing comment above does not apply
    (["\t  # quillon: after_reload\n", "def f(): pass\n"], 2, [("AfterReloadOption", 1, "after_reload")]),
    (["x = 1  # quillon: caf\u00e9\n"], 1, ("error", "caf\u00e9", 1)),
    (["x = 'a'  # quillon: \u3000no_reload\u3000\n"], 1, [("NoReloadOption", 1, "no_reload")]),
]


@pytest.mark.parametrize("lines, start, expected", LINE_CASES)
def test_parse_line(lines, start, expected):
    if isinstance(expected, tuple):
        with pytest.raises(UnknownOptionError) as err:
            OptionParser.parse_line(lines, start)
        assert (err.value.name, err.value.line) == expected[1:]
    else:
        assert parsed(OptionParser.parse_line(lines, start)) == expected


def test_parse_line_bounds():
    with pytest.raises(IndexError):
        OptionParser.parse_line(["x = 1\n"], 2)
    with pytest.raises(ValueError):
        OptionParser.parse_line(["x = 1\n"], 0)
    with pytest.raises(UnknownOptionError):
        OptionParser.parse_option("noreload", 3)
    assert type(OptionParser.parse_option("after_reload now", 3)) is AR


PATTERN = re.compile(r"\s*#\s*?quillon:\s*?(.*)")
ABOVE = re.compile(r"^\s*#\s*?quillon:\s*?(.*)")


def _random_line(rng):
    pieces = ["x = 1", " ", "\t", "#", "# ", "quillon", "quillon:", ":", "no_reload", ",", "after_reload",
              "'", '"', "\u00e9", "\u2003", "\x0c", "\x85", "noreload", "  ", "before_reload", "\r", "Quillon"]
    return "".join(rng.choice(pieces) for _ in range(rng.randint(0, 12))) + rng.choice(["\n", "\r\n", ""])


def _reference(lines, start):
    own = lines[start - 1]
    above = lines[start - 2] if start - 2 >= 0 else ""
    m = PATTERN.search(own)
    line = start
    if not m:
        m = ABOVE.search(above)
        line = start - 1
    if not m:
        return []
    out = {}
    for piece in m.group(1).split(","):
        piece = piece.strip()
        for kind in (NR, BR, AR):
            if piece.startswith(kind.name):
                out.setdefault(kind, (kind.__name__, line, piece))
                break
        else:
            return ("error", piece, line)
    return sorted(out.values())


def test_scanner_agrees_with_the_pattern_on_random_lines():
    rng = random.Random(1234)
    for _ in range(5000):
        lines = [_random_line(rng), _random_line(rng)]
        expected = _reference(lines, 2)
        try:
            got = parsed(OptionParser.parse_line(lines, 2))
        except UnknownOptionError as e:
            got = ("error", e.name, e.line)
        assert got == expected, lines


def test_long_whitespace_line_is_linear():
    # The pattern's leading \s* would take minutes here.
    line = "x = 1" + " " * 400_000 + "#" + " " * 400_000 + "\n"
    assert OptionParser.parse_line([line, line], 2) == set()


# ---- group markers ------------------------------------------------------------------

REWRITE_CASES = [
    ("x = 1\n", "x = 1\n"),
    ("# quillon begin: no_reload, before_reload\r\nx = 1\r\n# quillon end\r\n",
     "__vd_option_group_start__(' no_reload, before_reload')\nx = 1\r\n__vd_option_group_end__()\n"),
    ("# quillon begin:no_reload   \n", "__vd_option_group_start__('no_reload')\n"),
    ("# quillon begin:", "__vd_option_group_start__('')\n"),
    ("# quillon end", "__vd_option_group_end__()\n"),
    ("# quillon endings: no_reload\n", "__vd_option_group_end__()\n"),
    ("  # quillon begin: no_reload\n", "  # quillon begin: no_reload\n"),
    ("# quillon begin no_reload\n#quillon begin: x\n", "# quillon begin no_reload\n#quillon begin: x\n"),
    ("a = 1\r# quillon end\rb = 2\r", "a = 1\r__vd_option_group_end__()\nb = 2\r"),
    # a form feed is no line end for the parser: the marker after it is no marker
    ("x = 1\x0c# quillon end\n", "x = 1\x0c# quillon end\n"),
    ("\x0c\n# quillon end\n", "\x0c\n__vd_option_group_end__()\n"),
]


@pytest.mark.parametrize("text, expected", REWRITE_CASES)
def test_rewrite_group_markers(text, expected):
    assert rewrite_group_markers(text) == expected
    assert len(re.findall(r"\r\n|\r|\n", rewrite_group_markers(text))) >= len(re.findall(r"\r\n|\r|\n", text))


def test_rewrite_without_markers_returns_the_text_itself():
    text = "x = 1\n" * 100
    assert rewrite_group_markers(text) is text


@pytest.mark.parametrize("payload", [
    'no_reload") or print("comment text ran as code") or ("',
    "no_reload'); print('ran'); ('",
    'no_reload \\',
    "no_reload \\n\\x00 \"\"\" '''",
    "caf\u00e9 \u2028 \x85 \U0001f600",
])
def test_marker_text_never_breaks_compilation_nor_runs(payload, capsys):
    source = f"# quillon begin: {payload}\nx = 1\n# quillon end\n"
    text = rewrite_group_markers(source)
    assert text.count("\n") == source.count("\n")
    code = compile(text, "<m>", "exec")
    ns = {}
    exec(code, ns)
    assert ns["x"] == 1 and capsys.readouterr().out == ""
    import ast
    call = ast.parse(text).body[0].value
    assert call.args[0].value == " " + payload.rstrip()


def test_builtins_are_installed_and_do_nothing():
    import builtins
    assert builtins.__vd_option_group_start__ is options.option_group_start
    assert builtins.__vd_option_group_end__ is options.option_group_end
    assert options.option_group_start("a", 1, None) is None and options.option_group_end() is None
    with pytest.raises(TypeError):
        options.option_group_start(x=1)
    assert (options.GROUP_BEGIN_COMMENT, options.GROUP_END_COMMENT) == ("# quillon begin:", "# quillon end")
