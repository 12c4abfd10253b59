#!/usr/bin/env python3
"""Checks every include against the libraries the build defines.

Each source file belongs to the CMake target whose source list names it; a header to the target
that compiles its same-named source, or else to its folder's library. An include of another
library's header must be named by the including library's DEPS (a test's DEPS may reach it
through the libraries they link), must point down the library order of CONTRIBUTING.md, and a
project header is always spelled from the root ("internal/..." or "cmd/...").

Usage: check_layers.py [ROOT]   (ROOT defaults to the repository; the fixtures pass their own)
"""

import os
import re
import subprocess
import sys

TARGET_CALL = re.compile(r"\b(varnel_library|varnel_test|add_executable|add_library)\s*\(([^)]*)\)")
LINK_CALL = re.compile(r"\btarget_link_libraries\s*\(([^)]*)\)")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
KEYWORDS = {"SOURCES", "DEPS", "UNITY", "LABEL", "TIMEOUT", "STATIC", "INTERFACE", "PRIVATE",
            "PUBLIC"}
TEST_NAME = re.compile(r"(_test\.|_testing\.|_test_suite\.|^fake_)")
ORDER_HEADING = "## Library order"
# Where a project header is spelled from: the two trees production code lives in, and the three
# that only their own files may include from.
PRODUCTION_ROOTS = ("internal/", "cmd/")
OWN_ROOTS = ("bench/", "tests/", "fuzz/")
PROJECT_ROOTS = PRODUCTION_ROOTS + OWN_ROOTS


class Target:
    def __init__(self, name, kind, folder, sources, deps, unity=False):
        self.unity = unity  # compiled in units of several files (cmake/varnel.cmake)
        self.name = name
        self.kind = kind  # "library", "test" or "executable"
        self.folder = folder
        self.sources = sources
        self.deps = deps

    @property
    def is_test(self):
        return self.kind == "test"

    @property
    def is_support(self):
        """A library of test support (varnel_testing, varnel_protocol_testing)."""
        return self.name.endswith("_testing")

    @property
    def is_production(self):
        """Code the shipped executable is built from: every library but test support, and the
        executables outside bench/, tests/ and fuzz/."""
        if self.is_test or self.is_support:
            return False
        return self.kind != "executable" or not (self.folder + "/").startswith(OWN_ROOTS)

    @property
    def is_leaf(self):
        """Tests and executables: nothing includes them, so what they link is what they reach."""
        return self.kind in ("test", "executable")


def strip_comments(text):
    return "\n".join(line.split("#", 1)[0] for line in text.splitlines())


def call_args(body):
    return body.split()


def section(args, keyword):
    if keyword not in args:
        return []
    out = []
    for tok in args[args.index(keyword) + 1:]:
        if tok in KEYWORDS:
            break
        out.append(tok)
    return out


def resolve_source(folder, tok):
    tok = tok.replace("${CMAKE_SOURCE_DIR}/", "").replace("${CMAKE_CURRENT_SOURCE_DIR}/",
                                                          folder + "/")
    if "$" in tok:
        return None
    if tok.startswith(PROJECT_ROOTS):
        return tok
    return os.path.normpath(os.path.join(folder, tok)) if folder else tok


def read_targets(root, lists):
    targets = {}
    for rel in lists:
        folder = os.path.dirname(rel)
        text = strip_comments(open(os.path.join(root, rel), encoding="utf-8").read())
        for kind, body in TARGET_CALL.findall(text):
            args = call_args(body)
            if not args or "$" in args[0]:
                continue
            name = args[0]
            if kind == "varnel_library":
                sources, deps, k = section(args, "SOURCES"), section(args, "DEPS"), "library"
            elif kind == "varnel_test":
                sources, deps, k = section(args, "SOURCES"), section(args, "DEPS"), "test"
            elif kind == "add_executable":
                sources, deps, k = args[1:], [], "executable"
            else:
                sources, deps, k = [a for a in args[1:] if a not in KEYWORDS], [], "library"
            files = [s for s in (resolve_source(folder, t) for t in sources) if s]
            deps = [d for d in deps if d.startswith("varnel")]
            unity = k == "test" or "UNITY" in args
            targets[name] = Target(name, k, folder, files, deps, unity)
        for body in LINK_CALL.findall(text):
            args = call_args(body)
            if args and args[0] in targets:
                targets[args[0]].deps += [a for a in args[1:] if a.startswith("varnel")]
    return targets


def read_order(root):
    """The library order: one numbered line per layer, libraries separated by commas."""
    level = {}
    lines = open(os.path.join(root, "CONTRIBUTING.md"), encoding="utf-8").read().splitlines()
    inside = False
    for line in lines:
        if line.startswith("## "):
            inside = line.strip() == ORDER_HEADING
            continue
        m = re.match(r"^(\d+)\.\s+(.*)$", line) if inside else None
        if not m:
            continue
        for name in re.findall(r"`([a-z0-9_]+)`", m.group(2)):
            level["varnel_" + name] = int(m.group(1))
    return level


def owners(targets):
    """Every file to the target that compiles it; a file two targets list stays with the one of
    its own folder."""
    own = {}
    for t in targets.values():
        for f in t.sources:
            if f not in own or os.path.dirname(f) == t.folder:
                own[f] = t
    return own


def folder_library(targets, folder):
    """The library a header with no source of its name belongs to: its folder's library named
    after the folder, else the folder's first library, else the parent folder's."""
    here = [t for t in targets.values() if t.folder == folder and t.kind == "library"]
    named = [t for t in here if t.name == "varnel_" + os.path.basename(folder)]
    if named or here:
        return (named or here)[0]
    return folder_library(targets, os.path.dirname(folder)) if folder else None


def is_test_support(path, own):
    """A header-only test helper (a suite, a fixture, a stand-in peer): checked as test code."""
    stem = os.path.splitext(path)[0]
    header_only = path.endswith(".hpp") and stem + ".cpp" not in own
    return header_only and (TEST_NAME.search(os.path.basename(path)) is not None
                            or "/peers/" in path)


def owner_of(path, own, targets):
    if path in own:
        return own[path]
    stem = os.path.splitext(path)[0]
    if stem + ".cpp" in own:
        return own[stem + ".cpp"]
    return folder_library(targets, os.path.dirname(path))


def closure(targets, name, seen=None):
    seen = set() if seen is None else seen
    for d in targets[name].deps if name in targets else []:
        if d not in seen:
            seen.add(d)
            closure(targets, d, seen)
    return seen


def tracked(root):
    out = subprocess.run(["git", "ls-files", "--cached", "--others", "--exclude-standard"],
                         cwd=root, capture_output=True, text=True, check=True).stdout.split()
    return sorted(out)


def spelled_badly(root, path, quote, spelled):
    """A project header reached by a relative or angle-bracket spelling."""
    rooted = spelled.startswith(PROJECT_ROOTS)
    if quote == "<":
        return rooted
    if rooted:
        return False
    near = os.path.normpath(os.path.join(os.path.dirname(path), spelled))
    return spelled.startswith("../") or os.path.exists(os.path.join(root, near))


def check(root):
    files = tracked(root)
    lists = [f for f in files if os.path.basename(f) == "CMakeLists.txt"
             and f.split("/")[0] in ("internal", "cmd", "tests", "bench")]
    targets = read_targets(root, lists)
    level = read_order(root)
    own = owners(targets)
    problems = []
    tracked_set = set(files)
    sources = [f for f in files if f.endswith((".cpp", ".hpp"))
               and f.split("/")[0] in ("internal", "cmd", "tests", "bench", "fuzz")]
    for path in sources:
        if path.endswith(".cpp") and not path.startswith("fuzz/") and path not in own:
            problems.append(f"{path}: in no target's source list")
        text = open(os.path.join(root, path), encoding="utf-8").read().splitlines()
        for number, line in enumerate(text, 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            quote, spelled = m.groups()
            where = f"{path}:{number}"
            if spelled_badly(root, path, quote, spelled):
                close = ">" if quote == "<" else '"'
                problems.append(f'{where}: project header spelled {quote}{spelled}{close}; write '
                                f'"internal/..." or "cmd/..." from the root')
                continue
            if quote == "<" or not spelled.startswith(PROJECT_ROOTS):
                continue
            if spelled not in tracked_set:
                problems.append(f"{where}: includes {spelled}, which is not in the tree")
                continue
            if path.startswith("fuzz/"):
                continue  # the fuzz tree keeps its own source lists
            problems += check_include(where, path, spelled, own, targets, level)
    return problems


def check_include(where, path, spelled, own, targets, level):
    if spelled.startswith(OWN_ROOTS):
        return check_own_root(where, path, spelled)
    src = owner_of(path, own, targets)
    dst = owner_of(spelled, own, targets)
    if src is None or dst is None:
        return []
    helper = is_test_support(path, own)
    support = dst.is_support or is_test_support(spelled, own)
    if src.is_production and not helper and support:
        return [f"{where}: production code of {src.name} includes test support {spelled}"]
    if src.name == dst.name:
        return []
    if helper:
        return check_helper(where, path, src, spelled, dst, support, level)
    if src.is_leaf:
        return check_reach(where, src, spelled, dst, targets)
    return check_library(where, src, spelled, dst, level)


def check_own_root(where, path, spelled):
    """bench/, tests/ and fuzz/ keep their headers to themselves."""
    top = spelled.split("/", 1)[0]
    if path.startswith(top + "/"):
        return []
    return [f"{where}: includes {spelled}; only files under {top}/ may include it"]


def check_helper(where, path, src, spelled, dst, support, level):
    """A header-only test helper stands on its folder's library: it may include test support
    and what lies below that library, never a library above it."""
    if support or src.name not in level or dst.name not in level:
        return []
    if level[dst.name] < level[src.name]:
        return []
    return [f"{where}: test helper {path} of {src.name} (layer {level[src.name]}) includes "
            f"{spelled} of {dst.name} (layer {level[dst.name]})"]


def check_reach(where, src, spelled, dst, targets):
    """A test or executable reaches what it links, its own sources and the shared test support."""
    reach = closure(targets, src.name) | {src.name, "varnel_testing"}
    compiled = os.path.splitext(spelled)[0] + ".cpp" in src.sources
    if dst.name in reach or compiled:
        return []
    return [f"{where}: {src.name} includes {spelled} of {dst.name}, which it does not link"]


def check_library(where, src, spelled, dst, level):
    out = []
    if dst.name not in src.deps:
        out.append(f"{where}: {src.name} includes {spelled} of {dst.name}, which its DEPS "
                   f"do not name")
    if src.name not in level or dst.name not in level:
        missing = src.name if src.name not in level else dst.name
        out.append(f"{where}: {missing} has no place in the library order")
    elif level[dst.name] >= level[src.name]:
        out.append(f"{where}: {src.name} (layer {level[src.name]}) includes {spelled} of "
                   f"{dst.name} (layer {level[dst.name]})")
    return out


def run(check, failed, passed):
    """Runs check over ROOT (the first argument, else the repository) and reports: the problems
    and `failed` on stderr with status 1, or `passed`."""
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                           os.path.join(os.path.dirname(__file__), ".."))
    problems = check(root)
    for p in problems:
        print(p, file=sys.stderr)
    if problems:
        print(failed, file=sys.stderr)
        return 1
    print(passed)
    return 0


if __name__ == "__main__":
    sys.exit(run(check, "check-layers: an include breaks the library plan",
                 "check-layers: every include points down a library it names"))
