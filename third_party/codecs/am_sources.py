#!/usr/bin/env python3
"""Prints the source files an automake variable lists, as a CMake list.

The codec libraries are built for the chip from their Debian source trees
with the file lists of their own Makefile.am, so that this build compiles
what the library's build compiles and follows it when the package changes.

  am_sources.py <Makefile.am> <variable> [--true COND ...] [--set NAME=VALUE ...]
                [--ext .c .cpp ...] [--base DIR]

`if COND` / `else` / `endif` blocks count as true only for the conditions
named with --true; $(NAME) and @NAME@ are replaced by the Makefile's own
assignments and the --set values (top_srcdir, for instance).
"""
import argparse
import os
import re
import sys

ASSIGN = re.compile(r"^([A-Za-z_][A-Za-z0-9_]*)\s*(\+?=)\s*(.*)$")
REFERENCE = re.compile(r"\$\(([A-Za-z_][A-Za-z0-9_]*)\)|@([A-Za-z_][A-Za-z0-9_]*)@")


def logical_lines(path):
    with open(path) as f:
        text = f.read().replace("\\\n", " ")
    for line in text.splitlines():
        line = line.split("#", 1)[0].strip()
        if line:
            yield line


def expand(text, values, depth=0):
    if depth > 8:
        sys.exit(f"am_sources: variables nest too deep in {text!r}")

    def value(m):
        name = m.group(1) or m.group(2)
        if name not in values:
            sys.exit(f"am_sources: {name} is not set (give it with --set)")
        return expand(values[name], values, depth + 1)
    return REFERENCE.sub(value, text)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("makefile")
    p.add_argument("variable")
    p.add_argument("--true", nargs="*", default=[])
    p.add_argument("--set", nargs="*", default=[])
    p.add_argument("--ext", nargs="*", default=[".c", ".cpp"])
    # What relative names are relative to: the Makefile's folder, or the
    # top of the tree for a module of a non-recursive build.
    p.add_argument("--base")
    a = p.parse_args()
    values = dict(item.split("=", 1) for item in a.set)
    values.setdefault("top_srcdir", os.path.dirname(os.path.abspath(a.makefile)))
    values.setdefault("srcdir", os.path.dirname(os.path.abspath(a.makefile)))
    fixed = set(values)
    active = [True]  # one entry per open `if`, whether its current branch counts
    found = False
    sources = []
    for line in logical_lines(a.makefile):
        words = line.split()
        if words[0] == "if":
            cond = words[1]
            truth = cond[1:] not in a.true if cond.startswith("!") else cond in a.true
            active.append(active[-1] and truth)
            continue
        if words[0] == "else":
            active[-1] = active[-2] and not active[-1]
            continue
        if words[0] == "endif":
            active.pop()
            continue
        m = ASSIGN.match(line)
        if not m or not active[-1]:
            continue
        name, op, value = m.groups()
        if name == a.variable:
            found = True
            if op == "=":
                sources = []
            sources += expand(value, values).split()
        elif name not in fixed:
            values[name] = value if op == "=" else values.get(name, "") + " " + value
    if not found:
        sys.exit(f"am_sources: {a.variable} is not assigned in {a.makefile}")
    top = a.base or os.path.dirname(os.path.abspath(a.makefile))
    picked = []
    for source in sources:
        if os.path.splitext(source)[1] in a.ext:
            picked.append(os.path.normpath(source if os.path.isabs(source) else os.path.join(top, source)))
    print(";".join(picked), end="")
    return 0


if __name__ == "__main__":
    sys.exit(main())
