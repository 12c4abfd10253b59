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


def local_names(text):
    """Names with internal linkage: an anonymous namespace's members, `static` and constant
    declarations at namespace scope."""
    text = clean(text)
    names = []
    scopes = []  # one entry per open brace: "anon", "ns" or "block"
    stmt = ""
    i = 0
    while i < len(text):
        ch = text[i]
        at_ns = all(s != "block" for s in scopes)
        if ch == "{":
            s = stmt.strip()
            if at_ns and re.fullmatch(r"(?:inline\s+)?namespace", s):
                scopes.append("anon")
            elif at_ns and re.fullmatch(r"(?:inline\s+)?namespace\s+[\w:]+", s):
                scopes.append("ns")
            elif s.startswith('extern ""'):
                scopes.append("ns")
            else:
                if at_ns:
                    note(names, scopes, s)
                scopes.append("block")
            stmt = ""
        elif ch == "}":
            if scopes:
                scopes.pop()
            stmt = ""
        elif ch == ";":
            if at_ns:
                note(names, scopes, stmt.strip())
            stmt = ""
        else:
            stmt += ch
        i += 1
    return names


def note(names, scopes, stmt):
    in_anon = "anon" in scopes
    if not in_anon and not LOCAL_START.match(stmt):
        return
    name = declared_name(stmt)
    if name and not name.isupper() and not re.search(r"::\s*" + name + r"\b", stmt):
        names.append(name)


def check(root):
    files = check_layers.tracked(root)
    lists = [f for f in files if os.path.basename(f) == "CMakeLists.txt"
             and f.split("/")[0] in ("internal", "cmd", "tests", "bench")]
    targets = check_layers.read_targets(root, lists)
    problems = []
    for t in sorted(targets.values(), key=lambda t: t.name):
        if not t.unity:
            continue
        where = defaultdict(list)
        for src in t.sources:
            path = os.path.join(root, src)
            if not src.endswith(".cpp") or not os.path.exists(path):
                continue
            for name in sorted(set(local_names(open(path, encoding="utf-8").read()))):
                where[name].append(src)
        for name, srcs in sorted(where.items()):
            if len(srcs) > 1:
                problems.append(f"{t.name}: file-local name {name} in {', '.join(srcs)}")
    return problems


if __name__ == "__main__":
    sys.exit(check_layers.run(check, "check-unit-names: rename one of each pair by what it does",
                              "check-unit-names: every file-local name is unique within its target"))
