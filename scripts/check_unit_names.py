#!/usr/bin/env python3
"""Fails on a file-local name that two sources of one target define.

The unit build compiles several files of a target as one, so names in anonymous namespaces,
`static` functions and namespace-scope constants must be unique within the whole target, not
only within a file; otherwise adding or removing a file regroups the units and two untouched
files stop compiling.

Usage: check_unit_names.py [ROOT]
"""

import os
import re
import sys
from collections import defaultdict

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_layers  # noqa: E402

TOKEN = re.compile(r'"(?:\\.|[^"\\])*"|\'(?:\\.|[^\'\\])*\'|R"(\w*)\((?:.|\n)*?\)\1"')
COMMENT = re.compile(r"//[^\n]*|/\*(?:.|\n)*?\*/")
TEMPLATE = re.compile(r"^template\s*<")
TYPE = re.compile(r"^(?:struct|class|enum(?:\s+class)?|union)\s+([A-Za-z_]\w*)\s*(?:final\s*)?[:{;]")
LOCAL_START = re.compile(r"^(?:static|constexpr|const)\b")
NAME_BEFORE_PAREN = re.compile(r"([A-Za-z_]\w*)\s*\($")
NAME_BEFORE_INIT = re.compile(r"([A-Za-z_]\w*)\s*(?:\[[^\]]*\])?\s*$")
SKIP = ("using ", "namespace ", "typedef ", "friend ", "extern ", "#", "template class",
        "static_assert")


ALIAS = re.compile(r"^(?:using\s+([A-Za-z_]\w*)\s*=|typedef\b.*?\b([A-Za-z_]\w*)\s*$)")
UNSCOPED_ENUM = re.compile(r"^(?:typedef\s+)?enum(?:\s+[A-Za-z_]\w*)?(?:\s*:\s*[\w:\s]+)?$")
DEFINE = re.compile(r"^\s*#\s*define\s+([A-Za-z_]\w*)", re.M)
UNDEF = re.compile(r"^\s*#\s*undef\s+([A-Za-z_]\w*)", re.M)


def clean(text):
    text = COMMENT.sub(" ", text)
    text = TOKEN.sub('""', text)
    return "\n".join(line for line in text.splitlines() if not line.lstrip().startswith("#"))


def drop_template(stmt):
    if not TEMPLATE.match(stmt):
        return stmt
    depth = 0
    for i, ch in enumerate(stmt):
        depth += ch == "<"
        depth -= ch == ">"
        if depth == 0 and ch == ">":
            return stmt[i + 1:].strip()
    return stmt


def declared_name(stmt):
    """The name a namespace-scope statement declares, or None."""
    stmt = drop_template(" ".join(stmt.split()))
    m = ALIAS.match(stmt)
    if m:
        return m.group(1) or m.group(2)
    if not stmt or stmt.startswith(SKIP):
        return None
    m = TYPE.match(stmt + ";")
    if m:
        return m.group(1)
    head = stmt
    for stop in ("=", "{"):
        head = head.split(stop, 1)[0]
    if "(" in head:
        m = NAME_BEFORE_PAREN.search(head[:head.index("(") + 1])
        return m.group(1) if m and m.group(1) != "operator" else None
    m = NAME_BEFORE_INIT.search(head)
    return m.group(1) if m else None


def enumerators(text, start):
    """The names of an unscoped enum's body, which opens at text[start]."""
    end = text.find("}", start)
    body = text[start + 1:end if end >= 0 else len(text)]
    names = (re.match(r"\s*([A-Za-z_]\w*)", part) for part in body.split(","))
    return [m.group(1) for m in names if m]


class Names:
    """What one source declares at namespace scope: the names only it sees (an anonymous
    namespace's members, `static` and constant declarations) and the rest (`outer`)."""

    def __init__(self):
        self.local = []
        self.outer = []

    def note(self, scopes, stmt):
        name = declared_name(stmt)
        if not name or name.isupper() or re.search(r"::\s*" + name + r"\b", stmt):
            return
        is_local = "anon" in scopes or LOCAL_START.match(stmt)
        (self.local if is_local else self.outer).append(name)


def file_names(text):
    text = clean(text)
    names = Names()
    scopes = []  # one entry per open brace: "anon", "ns" or "block"
    stmt = ""
    for i, ch in enumerate(text):
        at_ns = all(s != "block" for s in scopes)
        if ch == "{":
            s = " ".join(stmt.split())
            if at_ns and re.fullmatch(r"(?:inline\s+)?namespace", s):
                scopes.append("anon")
            elif at_ns and re.fullmatch(r"(?:inline\s+)?namespace\s+[\w:]+", s):
                scopes.append("ns")
            elif s.startswith('extern ""'):
                scopes.append("ns")
            else:
                if at_ns:
                    names.note(scopes, s)
                    if UNSCOPED_ENUM.match(s):
                        into = names.local if "anon" in scopes else names.outer
                        into += enumerators(text, i)
                scopes.append("block")
            stmt = ""
        elif ch == "}":
            if scopes:
                scopes.pop()
            stmt = ""
        elif ch == ";":
            if at_ns:
                names.note(scopes, stmt.strip())
            stmt = ""
        else:
            stmt += ch
    return names


def local_names(text):
    """Names with internal linkage at namespace scope."""
    return file_names(text).local


def macros(text):
    """Macros a source defines and leaves defined: in a unit they reach every later file."""
    text = COMMENT.sub(" ", text)
    undone = set(UNDEF.findall(text))
    return [m for m in DEFINE.findall(text) if m not in undone]


def check(root):
    files = check_layers.tracked(root)
    lists = [f for f in files if os.path.basename(f) == "CMakeLists.txt"
             and f.split("/")[0] in ("internal", "cmd", "tests", "bench")]
    targets = check_layers.read_targets(root, lists)
    problems = []
    for t in sorted(targets.values(), key=lambda t: t.name):
        if not t.unity:
            continue
        problems += check_target(root, t)
    return problems


def check_target(root, t):
    local, outer, defined = defaultdict(list), defaultdict(list), defaultdict(list)
    for src in t.sources:
        path = os.path.join(root, src)
        if not src.endswith(".cpp") or not os.path.exists(path):
            continue
        text = open(path, encoding="utf-8").read()
        names = file_names(text)
        for name in sorted(set(names.local)):
            local[name].append(src)
        for name in sorted(set(names.outer)):
            outer[name].append(src)
        for name in sorted(set(macros(text))):
            defined[name].append(src)
    problems = []
    for name, srcs in sorted(local.items()):
        if len(srcs) > 1:
            problems.append(f"{t.name}: file-local name {name} in {', '.join(srcs)}")
        others = [o for o in outer.get(name, []) if o not in srcs]
        if others:
            problems.append(f"{t.name}: file-local name {name} in {', '.join(srcs)} is also "
                            f"declared outside a file in {', '.join(others)}")
    for name, srcs in sorted(defined.items()):
        if len(srcs) > 1:
            problems.append(f"{t.name}: macro {name} defined in {', '.join(srcs)}")
    return problems


if __name__ == "__main__":
    sys.exit(check_layers.run(check, "check-unit-names: rename one of each pair by what it does",
                              "check-unit-names: every file-local name is unique within its target"))
