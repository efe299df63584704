"""The package runs on the oldest Python its pyproject.toml declares: every
module parses as that release's grammar, and uses none of the names of the
standard library that came after it (a method that release lacks raises
AttributeError only once a call reaches it)."""

import ast
import io
import os
import re
import shutil
import tempfile
import tokenize
import unittest

HOST = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "host")

# What came after 3.8, by the release that brought it: methods and
# attributes by their name alone where no older one shares it, a module's
# names, whole modules, and keywords of calls.
NEWER_ATTRIBUTES = {
    (3, 9): {"removeprefix", "removesuffix", "is_relative_to", "with_stem",
             "waitstatus_to_exitcode", "pidfd_open", "randbytes", "BooleanOptionalAction"},
    (3, 10): {"bit_count", "orig_argv", "stdlib_module_names", "aclosing"},
    (3, 11): {"file_digest", "StrEnum", "TaskGroup"},
}
NEWER_NAMES = {
    (3, 9): {("functools", "cache"), ("math", "lcm"), ("ast", "unparse"),
             ("asyncio", "to_thread"), ("typing", "Annotated")},
    (3, 10): {("typing", "ParamSpec"), ("typing", "TypeAlias"), ("typing", "TypeGuard"),
              ("typing", "Concatenate"), ("itertools", "pairwise")},
    (3, 11): {("typing", "Self"), ("typing", "Never"), ("typing", "LiteralString"),
              ("contextlib", "chdir"), ("datetime", "UTC")},
    (3, 12): {("itertools", "batched")},
}
NEWER_MODULES = {(3, 9): {"zoneinfo", "graphlib"}, (3, 11): {"tomllib"}}
NEWER_KEYWORDS = {
    (3, 9): {("Popen", "user"), ("Popen", "group"), ("Popen", "umask")},
    (3, 10): {("zip", "strict"), ("dataclass", "slots"), ("dataclass", "kw_only"),
              ("field", "kw_only"), ("Popen", "pipesize")},
    (3, 11): {("Popen", "process_group"), ("run", "process_group")},
}
# Built-in types subscripted where the subscript is evaluated (list[str]):
# 3.9.
GENERIC_BUILTINS = {"list", "dict", "tuple", "set", "frozenset", "type"}


def declared_oldest():
    with open(os.path.join(HOST, "pyproject.toml")) as f:
        m = re.search(r'^requires-python = ">=(\d+)\.(\d+)"$', f.read(), re.M)
    return int(m.group(1)), int(m.group(2))


def sources():
    folder = os.path.join(HOST, "evtape")
    found = [os.path.join(folder, n) for n in sorted(os.listdir(folder)) if n.endswith(".py")]
    found += [os.path.join(HOST, n) for n in sorted(os.listdir(HOST)) if n.startswith("evtape-")]
    return found


def newer(table, oldest):
    return {name: version for version, names in table.items() if version > oldest
            for name in names}


def unevaluated(tree):
    """The annotations that `from __future__ import annotations` keeps as
    text."""
    if not any(isinstance(n, ast.ImportFrom) and n.module == "__future__" and
               any(a.name == "annotations" for a in n.names) for n in tree.body):
        return set()
    kept = set()
    for node in ast.walk(tree):
        for note in (getattr(node, "annotation", None), getattr(node, "returns", None)):
            if note is not None:
                kept.update(id(n) for n in ast.walk(note))
    return kept


def grammar_tokens(text, oldest):
    """(line, what) of the grammar that came after `oldest`, found in the
    tokens: ast's feature_version is best-effort, and some interpreters
    parse these whatever release it names (3.9 and 3.13 a parenthesized
    `with`, 3.8 and 3.9 `:=`)."""
    found = []
    tokens = [t for t in tokenize.tokenize(io.BytesIO(text).readline)
              if t.type not in (tokenize.NL, tokenize.COMMENT)]
    for i, tok in enumerate(tokens):
        if tok.type == tokenize.OP and tok.string == ":=" and oldest < (3, 8):
            found.append((tok.start[0], "Assignment expressions (3.8)"))
        if tok.type != tokenize.NAME or tok.string != "with" or oldest >= (3, 9):
            continue
        if i + 1 >= len(tokens) or tokens[i + 1].string != "(":
            continue
        depth, named = 0, False
        for j in range(i + 1, len(tokens)):
            if tokens[j].string in "([{" and tokens[j].type == tokenize.OP:
                depth += 1
            elif tokens[j].string in ")]}" and tokens[j].type == tokenize.OP:
                depth -= 1
                if depth == 0:
                    if named and j + 1 < len(tokens) and tokens[j + 1].string == ":":
                        found.append((tok.start[0], "Parenthesized context managers (3.9)"))
                    break
            elif depth == 1 and tokens[j].type == tokenize.NAME and tokens[j].string == "as":
                named = True
    return found


def findings(path, oldest):
    """(line, what) of everything in `path` that `oldest` lacks."""
    with open(path, "rb") as f:
        text = f.read()
    try:
        tree = ast.parse(text, path, feature_version=oldest)
    except SyntaxError as err:
        return [(err.lineno, f"{err.msg} (not the grammar of {oldest[0]}.{oldest[1]})")]
    attributes = newer(NEWER_ATTRIBUTES, oldest)
    names = newer(NEWER_NAMES, oldest)
    modules = newer(NEWER_MODULES, oldest)
    keywords = newer(NEWER_KEYWORDS, oldest)
    kept = unevaluated(tree)
    found = grammar_tokens(text, oldest)

    def add(node, what, version):
        found.append((node.lineno, f"{what} ({version[0]}.{version[1]})"))
    for node in ast.walk(tree):
        if isinstance(node, ast.Attribute):
            if node.attr in attributes:
                add(node, f".{node.attr}", attributes[node.attr])
            if isinstance(node.value, ast.Name) and (node.value.id, node.attr) in names:
                add(node, f"{node.value.id}.{node.attr}", names[node.value.id, node.attr])
        elif isinstance(node, ast.ImportFrom):
            top = (node.module or "").split(".")[0]
            if top in modules:
                add(node, f"module {top}", modules[top])
            for alias in node.names:
                if (node.module, alias.name) in names:
                    add(node, f"{node.module}.{alias.name}", names[node.module, alias.name])
        elif isinstance(node, ast.Import):
            for alias in node.names:
                top = alias.name.split(".")[0]
                if top in modules:
                    add(node, f"module {top}", modules[top])
        elif isinstance(node, ast.Call):
            func = node.func
            called = func.attr if isinstance(func, ast.Attribute) else getattr(func, "id", None)
            for keyword in node.keywords:
                if (called, keyword.arg) in keywords:
                    add(node, f"{called}({keyword.arg}=)", keywords[called, keyword.arg])
        elif isinstance(node, ast.Subscript) and id(node) not in kept and oldest < (3, 9):
            if isinstance(node.value, ast.Name) and node.value.id in GENERIC_BUILTINS:
                add(node, f"{node.value.id}[...]", (3, 9))
    return sorted(found)


class OldestPythonTest(unittest.TestCase):
    def test_the_package_keeps_to_its_oldest_python(self):
        oldest = declared_oldest()
        self.assertGreaterEqual(oldest, (3, 8))  # the tables start after 3.8
        for path in sources():
            with self.subTest(os.path.basename(path)):
                self.assertEqual(findings(path, oldest), [])

    def test_what_the_check_finds(self):
        # Each kind of finding, in a module of its own.
        cases = [
            # The grammar's own findings, where the parser puts them (its
            # words are the interpreter's), or the tokens where it parses
            # them whatever the release.
            ("if (n := 1):\n    pass\n", (3, 7), [(None, "ssignment expression")]),
            ("match x:\n    case 1:\n        pass\n", (3, 8), [(None, "")]),
            ("with (open(a) as b, open(c) as d):\n    pass\n", (3, 8), [(None, "")]),
            ("with (open(a)) as b, (c):\n    pass\n", (3, 8), []),
            ("x = 'a.txt'.removesuffix('.txt')\n", (3, 8), [(1, ".removesuffix (3.9)")]),
            ("import functools\n\n@functools.cache\ndef f():\n    pass\n", (3, 8),
             [(3, "functools.cache (3.9)")]),
            ("from typing import Annotated\n", (3, 8), [(1, "typing.Annotated (3.9)")]),
            ("import tomllib\n", (3, 10), [(1, "module tomllib (3.11)")]),
            ("zip(a, b, strict=True)\n", (3, 9), [(1, "zip(strict=) (3.10)")]),
            ("def f(a: list[str]) -> dict[str, int]:\n    pass\n", (3, 8),
             [(1, "dict[...] (3.9)"), (1, "list[...] (3.9)")]),
            ("from __future__ import annotations\n\ndef f(a: list[str]):\n    pass\n",
             (3, 8), []),
            ("x = 'a.txt'.removesuffix('.txt')\n", (3, 9), []),
        ]
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        for n, (text, oldest, expected) in enumerate(cases):
            with self.subTest(text=text, oldest=oldest):
                path = os.path.join(folder, f"m{n}.py")
                with open(path, "w") as f:
                    f.write(text)
                got = findings(path, oldest)
                self.assertEqual(len(got), len(expected), got)
                for (line, what), (at, part) in zip(got, expected):
                    self.assertIn(part, what)
                    self.assertIn(at, (None, line))


if __name__ == "__main__":
    unittest.main()
