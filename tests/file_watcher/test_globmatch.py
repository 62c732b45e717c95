"""The glob dialect of the outside package's matcher, pinned by a table."""
import pytest

from quillon.lib.globmatch import escape, glob_match

CASES = [
    # (path, pattern, matches)
    ("/proj/a.py", "/proj/**/*.py", True),
    ("/proj/x/y/z/a.py", "/proj/**/*.py", True),
    ("/proj/a.pyc", "/proj/**/*.py", False),
    ("/proj2/a.py", "/proj/**/*.py", False),
    ("/other/proj/a.py", "/proj/**/*.py", False),
    ("/proj/x/a.py", "/proj/*.py", False),
    ("/proj/a.py", "/proj/?.py", True),
    ("/proj/ab.py", "/proj/?.py", False),
    ("/proj/.git", "/proj/**/.*", True),
    ("/proj/a/.env", "/proj/**/.*", True),
    ("/proj/.git/hooks/x.py", "/proj/**/.*/**/*", True),
    ("/proj/venv/lib/site.py", "/proj/**/venv/**/*", True),
    ("/proj/venv", "/proj/**/venv/**/*", False),
    ("/proj/myvenv/a.py", "/proj/**/venv/**/*", False),
    ("/proj/a.py~", "/proj/**/*~", True),
    ("/proj/__pycache__", "/proj/**/__pycache__", True),
    ("/proj/q/quillon_config.py", "/proj/**/quillon_config.py", True),
    ("/proj/A.PY", "/proj/**/*.py", False),
    ("/proj/b.py", "/proj/[ab].py", True),
    ("/proj/c.py", "/proj/[a-b].py", False),
    ("/proj/c.py", "/proj/[!ab].py", True),
    ("/proj//x.py", "/proj/[!a]x.py", False),
    ("/proj/[.py", "/proj/[.py", True),
    ("/p [old]/a.py", escape("/p [old]") + "/**/*.py", True),
    ("/p o/a.py", escape("/p [o]") + "/**/*.py", False),
    ("/p*/a.py", escape("/p*") + "/**/*.py", True),
    ("/pq/a.py", escape("/p*") + "/**/*.py", False),
    ("/proj/build", "/proj/build", True),
    ("/proj/build/", "/proj/build", True),
    ("/proj/buildx", "/proj/build", False),
    ("/proj/build/x", "/proj/build/**/*", True),
    ("/proj/build", "/proj/build/**/*", False),
    ("/proj/a.py", "**/*.py", True),
    ("a/b.py", "a/**/b.py", True),
]


@pytest.mark.parametrize("path, pattern, expected", CASES)
def test_dialect(path, pattern, expected):
    assert glob_match(path, [pattern]) is expected
    # Among many other patterns the answer is the same.
    others = [f"/elsewhere{i}/**/*.py" for i in range(60)]
    assert glob_match(path, others + [pattern] + others) is expected


def test_any_pattern_of_the_list():
    assert glob_match("/a/b.txt", ("/x/*", "/a/*.txt")) is True
    assert glob_match("/a/b.txt", []) is False


def test_patterns_sharing_their_folders_answer_as_each_alone():
    # The runtime's own rules: one list per folder, most starting with "**/".
    shared = [p for _, p, _ in CASES if p.startswith("/proj/")]
    for path in sorted({path for path, _, _ in CASES} | {"/proj/x/.git/y/z.py", "/proj/a\nb/.c"}):
        for patterns in (shared, [p for p in shared if p.startswith("/proj/**/")]):
            assert glob_match(path, patterns) is any(glob_match(path, [p]) for p in patterns), (path, patterns)
