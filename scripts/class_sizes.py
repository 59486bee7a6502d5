#!/usr/bin/env python3
"""The largest class of each subsystem folder under src/, by lines.

A class's size is the lines of its definition (from `class X` to its closing `};`) plus the
lines of its member functions defined outside it (`R X::name(...) { ... }`, from their first
line to the closing brace) in any source of the same folder, subfolders included. A class a
.cpp defines for itself (a pimpl, a helper) counts too: it is code of the subsystem all the
same. Nested classes are classes of their own (`Outer::Inner`); their lines also lie inside
the outer definition.

This is brace counting over the text with comments, string and character literals and
preprocessor lines blanked, not a C++ parser: it holds for the way this code base is written
and need not for any C++.

Usage: class_sizes.py [--all] [SRC_DIR]   (default: src; --all lists every class)
"""
import argparse
import os
import re
import sys

SOURCE_SUFFIXES = (".h", ".hpp", ".cpp")
CLASS_KEYS = ("class", "struct", "union")
RAW_PREFIXES = ("R", "u8R", "uR", "UR", "LR")
# Where a comment, a literal or a preprocessor line may start.
SPECIAL = re.compile(r"//|/\*|[\"']|^[ \t]*#", re.M)
# A directive runs to the end of its line, and on across escaped newlines.
DIRECTIVE = re.compile(r"(?:[^\n\\]|\\.)*", re.S)
RAW_OPENING = re.compile(r'"([^(\s]{0,16})\(')
# A literal ends at its closing quote, or at the end of the line when it has none.
LITERAL = {q: re.compile(q + r"(?:\\.|[^" + q + r"\\\n])*" + q + "?") for q in "\"'"}
# Identifiers, numbers, the operators that would otherwise read as two tokens, any other character.
TOKEN = re.compile(r"[A-Za-z_]\w*|\d[\w.']*|::|->|==|!=|<=|>=|&&|\|\||\S")


def blank(text):
    """The text with comments, literals and preprocessor lines turned into spaces, newlines kept,
    so that braces in them count for nothing and line numbers stay right."""
    out = []
    i, n = 0, len(text)
    while True:
        m = SPECIAL.search(text, i)
        if not m:
            out.append(text[i:])
            return "".join(out)
        start, found = m.start(), m.group()
        out.append(text[i:start])
        if found.endswith("#"):
            j = DIRECTIVE.match(text, start).end()
        elif found == "//":
            j = text.find("\n", start)
            j = n if j < 0 else j
        elif found == "/*":
            j = text.find("*/", start + 2)
            j = n if j < 0 else j + 2
        elif found == '"' and re.search(r"\w*$", text[max(0, start - 20):start]).group() in RAW_PREFIXES:
            opening = RAW_OPENING.match(text, start)
            end = text.find(")" + opening.group(1) + '"', opening.end()) if opening else -1
            j = n if end < 0 else end + len(opening.group(1)) + 2
        elif found == "'" and re.search(r"\b\d[\w']*$", text[max(0, start - 40):start]):
            j = start + 1  # a digit separator, as in 10'000: kept
            out.append(found)
            i = j
            continue
        else:
            j = LITERAL[found].match(text, start).end()
        out.append(re.sub(r"[^\n]", " ", text[start:j]))
        i = j


def tokens(text):
    """(line, token) of the blanked text, lines from 1."""
    result = []
    for number, line in enumerate(blank(text).split("\n"), 1):
        result.extend((number, t) for t in TOKEN.findall(line))
    return result


def class_head(statement):
    """The name (a list: `Outer::Inner` is two) of the class a statement ending in `{` opens,
    and the line of its key, or None."""
    words = [t for _, t in statement]
    for k in range(len(words) - 1, -1, -1):
        if words[k] not in CLASS_KEYS or (k and words[k - 1] == "enum"):
            continue
        j = k + 1
        while j < len(words) and words[j] in ("[", "alignas"):  # attributes
            j = skip_group(words, j + (words[j] == "alignas"))
        name = []
        while j < len(words) and re.match(r"[A-Za-z_]", words[j]):
            name.append(words[j])
            j += 1
            if j < len(words) and words[j] == "<":  # a specialisation
                j = skip_group(words, j)
            if j < len(words) and words[j] == "::":
                j += 1
            else:
                break
        if j < len(words) and words[j] == "final":
            j += 1
        if name and (j == len(words) or words[j] == ":"):
            return name, statement[k][0]
        return None
    return None


def skip_group(words, j):
    """The index after the bracket group that opens at words[j]."""
    pairs = {"(": ")", "[": "]", "<": ">", "{": "}"}
    opening, closing, depth = words[j], pairs[words[j]], 0
    while j < len(words):
        depth += (words[j] == opening) - (words[j] == closing)
        if closing == ">" and words[j] == ">>":
            depth -= 2
        j += 1
        if depth <= 0:
            break
    return j


def top_level(statement):
    """The statement's words, each with whether it stands outside every (), [] and <>."""
    out, parens, angles = [], 0, 0
    previous = ""
    for _, w in statement:
        outside = parens == 0 and angles == 0
        if w in "([":
            parens += 1
        elif w in ")]":
            parens -= 1
        elif w == "<" and parens == 0 and previous != "operator" and \
                (previous == "template" or re.match(r"[A-Za-z_]", previous)):
            angles += 1
        elif w in (">", ">>") and angles and parens == 0:
            angles = max(0, angles - len(w))
        out.append((w, outside and w not in (")", "]", ">", ">>")))
        previous = w
    return out


def function_head(statement):
    """For a statement ending in `{` that opens a function body: the qualifiers of its name
    (["X"] for `void X::f()`, [] for a free function); None if it opens no function body."""
    words = top_level(statement)
    params = None
    for i, (w, outside) in enumerate(words):
        if w == "=" and outside and (i == 0 or words[i - 1][0] != "operator"):
            return None  # an initialiser, a lambda in it
        if w == "(" and outside and params is None and (i == 0 or words[i - 1][0] != "operator"):
            params = i
    if params is None:
        return None
    # The unqualified name (`f`, `~X`, `operator...`), then `::` and the qualifiers before it.
    k = params - 1
    for back in range(params - 1, max(-1, params - 5), -1):
        if words[back][0] == "::":
            break
        if words[back][0] == "operator":
            k = back
            break
    if k >= 1 and words[k - 1][0] == "~":
        k -= 1
    k -= 1
    if k < 0 or words[k][0] != "::":
        return []
    qualifiers = []
    while k >= 1 and words[k][0] == "::":
        k -= 1
        if words[k][0] in (">", ">>"):  # X<T>::
            depth = 0
            while k >= 0:
                depth += {">": 1, ">>": 2, "<": -1}.get(words[k][0], 0)
                k -= 1
                if depth <= 0:
                    break
        if k < 0 or not re.match(r"[A-Za-z_]", words[k][0]):
            break
        qualifiers.insert(0, words[k][0])
        k -= 1
    return qualifiers


def in_initialiser_list(statement):
    """Whether the statement is a constructor's head that has reached its member initialisers,
    where `name{...}` is an initialiser and not the body."""
    closed = False
    for w, outside in top_level(statement):
        if w == ")":
            closed = True
        elif w == ":" and outside and closed:
            return True
    return False


class Scope:
    """An open brace: what it opened, and the words of the declaration being read inside it."""

    def __init__(self, kind, name=None, line=0):
        self.kind = kind  # "namespace", "class", "function" or "block" (anything else)
        self.name = name or []  # a class's name; a function's qualifiers
        self.line = line  # its first line
        self.statement = []


def scan(text):
    """The class definitions and the out-of-line function definitions of one source: classes as
    (name tuple, first line, last line), functions as (qualifier tuple, first line, last line)."""
    classes, functions = [], []
    stack = [Scope("namespace")]
    for line, t in tokens(text):
        scope = stack[-1]
        if scope.kind in ("function", "block"):
            if t == "{":
                stack.append(Scope("block"))
            elif t == "}":
                stack.pop()
                if scope.kind == "function":
                    first, qualifiers = scope.line, scope.name
                    if qualifiers:
                        functions.append((tuple(qualifiers), first, line))
                    stack[-1].statement = []
                elif stack[-1].kind in ("namespace", "class"):
                    stack[-1].statement.append((line, "}"))  # a brace initialiser ends
            continue
        if t == "{":
            statement = scope.statement
            words = [w for _, w in statement]
            if "namespace" in words or words[:1] == ["extern"]:
                stack.append(Scope("namespace"))
                continue
            head = class_head(statement)
            if head and not any(w == "=" and outside for w, outside in top_level(statement)):
                name, first = head
                outer = scope.name if scope.kind == "class" else []
                stack.append(Scope("class", outer + name, first))
                continue
            if statement and in_initialiser_list(statement) and \
                    re.match(r"[A-Za-z_>]", words[-1]) and words[-1] not in ("const", "noexcept", "override",
                                                                              "final", "try"):
                statement.append((line, "{"))
                stack.append(Scope("block"))
                continue
            qualifiers = function_head(statement) if statement else None
            if qualifiers is not None:
                if scope.kind == "class":
                    qualifiers = []  # defined in its class: already in the class's lines
                stack.append(Scope("function", qualifiers, statement[0][0]))
                continue
            statement.append((line, "{"))
            stack.append(Scope("block"))
        elif t == "}":
            if len(stack) == 1:
                scope.statement = []
                continue  # unbalanced (a preprocessor branch): carry on
            stack.pop()
            if scope.kind == "class":
                classes.append((tuple(scope.name), scope.line, line))
                stack[-1].statement = [(line, "}")]
            else:
                stack[-1].statement = []
        elif t == ";":
            scope.statement = []
        elif t == ":" and scope.kind == "class" and [w for _, w in scope.statement] in (
                ["public"], ["protected"], ["private"]):
            scope.statement = []
        else:
            scope.statement.append((line, t))
    return classes, functions


def subsystem_classes(folder):
    """{(file, name tuple): lines} of the classes of one folder, subfolders included."""
    scanned = []
    for root, dirs, files in os.walk(folder):
        dirs.sort()
        for f in sorted(files):
            if f.endswith(SOURCE_SUFFIXES):
                path = os.path.join(root, f)
                with open(path, encoding="utf-8", errors="replace") as src:
                    scanned.append((path, *scan(src.read())))
    sizes = {}
    owner = {}  # name -> key, a header's class before a .cpp's own of the same name
    for path, classes, _ in scanned:
        for name, first, last in classes:
            key = (path, name)
            sizes[key] = last - first + 1
            if name not in owner or not path.endswith(".cpp"):
                owner[name] = key
    for path, _, functions in scanned:
        for qualifiers, first, last in functions:
            key = match(qualifiers, path, sizes, owner)
            if key:
                sizes[key] += last - first + 1
    return sizes


def match(qualifiers, path, sizes, owner):
    """The class a member function belongs to: the longest tail of its qualifiers that names a
    class (`ns::X::f` is X's), the one of the same file first."""
    for start in range(len(qualifiers)):
        name = qualifiers[start:]
        if (path, name) in sizes:
            return (path, name)
        if name in owner:
            return owner[name]
    return None


def ranked(folder):
    """[(lines, name, file)] of the classes of a folder, largest first, then by file."""
    return sorted((-lines, "::".join(name), path) for (path, name), lines in subsystem_classes(folder).items())


def largest(folder):
    """(name, lines) of the largest class of a folder, or None."""
    classes = ranked(folder)
    return (classes[0][1], -classes[0][0]) if classes else None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("src", nargs="?", default="src")
    parser.add_argument("--all", action="store_true", help="list every class, largest first")
    args = parser.parse_args()
    folders = sorted(os.path.join(args.src, d) for d in os.listdir(args.src)
                     if os.path.isdir(os.path.join(args.src, d)))
    if args.all:
        for folder in folders:
            for lines, name, path in ranked(folder):
                print(f"{-lines:6d}  {name}  {path}")
        return 0
    rows = []
    for folder in folders:
        found = largest(folder)
        rows.append((folder, found[0], f"{found[1]:5d} lines") if found else (folder, "-", "no class"))
    width = [max((len(r[i]) for r in rows), default=0) for i in range(2)]
    for folder, name, size in rows:
        print(f"{folder:<{width[0]}}  {name:<{width[1]}}  {size}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
