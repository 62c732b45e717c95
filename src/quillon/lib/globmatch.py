"""Glob matching of file paths, as the runtime's watching rules use it.

`glob_match(path, patterns)` is true when the path text matches at least one
pattern. A pattern matches the whole path. In a pattern:

- ``**`` as a whole part stands for any number of folders, none included
  (``/p/**/*.py`` matches ``/p/a.py`` and ``/p/a/b/c.py``); as the last part,
  for anything below;
- ``*`` is any run of characters within one name, ``?`` one character;
- ``[abc]``, ``[a-z]`` and ``[!abc]`` are character classes (never ``/``);
  ``[[]``, ``[*]`` and ``[?]`` match the character itself;
- everything else is literal; matching is case-sensitive; the path may end
  with one ``/``.

Patterns are compiled once per list and indexed by their literal leading
folders, so a test costs a few dictionary look-ups along the path, however
many patterns share those folders; a list with a few such folders tests
each of them instead.
"""
from __future__ import annotations

import re
from typing import Dict, Iterable, List, Optional, Tuple

__all__ = ["glob_match", "escape"]

# The characters that make a part a pattern; a plain table, not a regex, so
# importing the matcher compiles nothing.
_MAGIC = {"*": "[*]", "?": "[?]", "[": "[[]"}


def _has_magic(part: str) -> bool:
    return "*" in part or "?" in part or "[" in part


def escape(text: str) -> str:
    """The pattern that matches `text` literally."""
    return "".join(_MAGIC.get(c, c) for c in text) if _has_magic(text) else text


def _class(part: str, i: int) -> Tuple[Optional[str], int]:
    # A character class starting at part[i] == "[", as a regex and the index
    # after it; None when the bracket is not closed (then it is literal).
    j = i + 1
    if j < len(part) and part[j] == "!":
        j += 1
    if j < len(part) and part[j] == "]":
        j += 1
    while j < len(part) and part[j] != "]":
        j += 1
    if j >= len(part):
        return None, i + 1
    body = part[i + 1:j]
    negate = body.startswith("!")
    if negate:
        body = body[1:]
    # Ranges keep their "-"; every other character stands for itself.
    body = "".join(c if c == "-" else re.escape(c) for c in body)
    return ("[^/" + body + "]" if negate else "(?!/)[" + body + "]"), j + 1


def _part(part: str) -> str:
    out: List[str] = []
    i = 0
    while i < len(part):
        c = part[i]
        if c == "*":
            while i < len(part) and part[i] == "*":
                i += 1
            out.append("[^/]*")
            continue
        if c == "?":
            out.append("[^/]")
        elif c == "[":
            regex, i = _class(part, i)
            out.append(regex if regex is not None else "\\[")
            continue
        else:
            out.append(re.escape(c))
        i += 1
    return "".join(out)


def _regex(parts: List[str]) -> str:
    # Regex of the parts of a pattern after its literal prefix.
    out = ""
    for k, part in enumerate(parts):
        last = k == len(parts) - 1
        if part == "**":
            out += ".*" if last else "(?:.*/)?"
        else:
            out += _part(part) + ("" if last else "/")
    return out


_ANY_FOLDERS = "(?:.*/)?"


def _alternatives(rest: List[str]) -> str:
    # One group of the alternatives. A leading "**/" that every one shares
    # (the runtime's own rules all start so) is written once: the regex means
    # the same and compiles in about half the time.
    if len(rest) > 1 and all(r.startswith(_ANY_FOLDERS) for r in rest):
        return _ANY_FOLDERS + "(?:" + "|".join(r[len(_ANY_FOLDERS):] for r in rest) + ")"
    return "(?:" + "|".join(rest) + ")"


class _Matcher:
    __slots__ = ("literal", "by_prefix")

    def __init__(self, patterns: Tuple[str, ...]) -> None:
        self.literal = set()
        groups: Dict[str, List[str]] = {}
        for pattern in patterns:
            parts = pattern.split("/")
            k = 0
            while k < len(parts) and not _has_magic(parts[k]):
                k += 1
            if k == len(parts):
                self.literal.add(pattern.rstrip("/") or pattern)
                continue
            # The literal leading folders, with their trailing "/".
            prefix = "/".join(parts[:k]) + "/" if k else ""
            groups.setdefault(prefix, []).append(_regex(parts[k:]))
        self.by_prefix = {
            prefix: re.compile(_alternatives(rest) + "/?", re.DOTALL).fullmatch
            for prefix, rest in groups.items()
        }

    def __call__(self, path: str) -> bool:
        if path in self.literal or (path.endswith("/") and path[:-1] in self.literal):
            return True
        by_prefix = self.by_prefix
        if len(by_prefix) <= _FEW_PREFIXES:
            # A few folders: testing each is cheaper than walking the path.
            for prefix, match in by_prefix.items():
                if path.startswith(prefix) and match(path, len(prefix)):
                    return True
            return False
        match = by_prefix.get("")
        if match is not None and match(path):
            return True
        i = path.find("/")
        while i >= 0:
            match = by_prefix.get(path[:i + 1])
            if match is not None and match(path, i + 1):
                return True
            i = path.find("/", i + 1)
        return False


_FEW_PREFIXES = 4
_cache: Dict[Tuple[str, ...], _Matcher] = {}
_CACHE_LIMIT = 64


def glob_match(path: str, patterns: Iterable[str]) -> bool:
    """True when `path` matches at least one of `patterns`."""
    key = patterns if isinstance(patterns, tuple) else tuple(patterns)
    matcher = _cache.get(key)
    if matcher is None:
        if len(_cache) >= _CACHE_LIMIT:
            _cache.clear()
        matcher = _cache[key] = _Matcher(key)
    return matcher(str(path))
