#!/usr/bin/env python3
"""Splits host instruction counts between the firmware and the simulator.

Reads two callgrind profiles of the same workload at two sizes (N and 2N
bytes), takes the difference of each function's own (exclusive) count, so
that boot and set-up cancel out, and sorts every function into a group:

  firmware   code built from components/ and lwIP (the stack and its port)
  simulator  sim/ (kernel, chip, modem models), and everything else in the
             process: libslirp, the C and C++ libraries, the loader

The result is given per byte moved each way (the difference divided by N).

  instr_split.py [--top K] SMALL.callgrind LARGE.callgrind N

Where 32-bit programs run under qemu (no valgrind there), the two inputs are
instead per-symbol counts from qemu's single-step instruction log ("COUNT
SYMBOL" lines, "?" for code outside the program: the shared libraries), and
--qemu PROGRAM names the program, whose debug information maps each symbol
to its source file:

  instr_split.py --qemu PROGRAM SMALL.counts LARGE.counts N
"""
import argparse
import re
import sys
from collections import defaultdict

COMPRESSED = re.compile(r"^\((\d+)\)(?: (.*))?$")


def parse(path):
    """Own instruction count per (object, file, function)."""
    names = {k: {} for k in ("ob", "fl", "fn")}
    cost = defaultdict(int)
    ob = fl = fn = None
    skip_call_line = False

    def resolve(kind, text):
        m = COMPRESSED.match(text)
        if not m:
            return text
        ident, name = m.group(1), m.group(2)
        if name is not None:
            names[kind][ident] = name
            return name
        return names[kind].get(ident, "?")

    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line:
                continue
            head = line[0]
            if head.isdigit() or head in "+-*":
                if skip_call_line:
                    skip_call_line = False
                    continue
                fields = line.split()
                if len(fields) >= 2:
                    cost[(ob, fl, fn)] += int(fields[1])
                continue
            key, _, value = line.partition("=")
            if key == "ob":
                ob = resolve("ob", value)
            elif key == "fl":
                fl = resolve("fl", value)
            elif key in ("fi", "fe"):
                resolve("fl", value)  # inlined code: still the function's own cost
            elif key == "fn":
                fn = resolve("fn", value)
            elif key == "cob":
                resolve("ob", value)
            elif key in ("cfl", "cfi"):
                resolve("fl", value)
            elif key == "cfn":
                resolve("fn", value)
            elif key == "calls":
                skip_call_line = True
    return cost


def parse_counts(path, files):
    """Own instruction count per (object, file, symbol) from qemu's log."""
    cost = defaultdict(int)
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            fields = line.split()
            if len(fields) != 2:
                continue
            count, symbol = int(fields[0]), fields[1]
            if symbol == "?":
                cost[("shared libraries.so", None, "?")] += count
            else:
                cost[("program", files.get(symbol.split(".", 1)[0], ""), symbol)] += count
    return cost


def symbol_files(program):
    """Symbol -> source file, from the program's debug information."""
    import subprocess

    out = subprocess.run(["nm", "-l", "--defined-only", program], capture_output=True, text=True, check=True)
    files = {}
    for line in out.stdout.splitlines():
        head, _, where = line.partition("\t")
        parts = head.split()
        if len(parts) == 3 and where:
            files[parts[2]] = where.rsplit(":", 1)[0]
    return files


def group_of(ob, fl, fn):
    """'firmware' or 'simulator', and a finer group for the table."""
    path = fl or ""
    if "/components/" in path:
        part = path.split("/components/", 1)[1].split("/", 1)[0]
        return "firmware", "components/" + part
    if "/lwip" in path or "third_party/lwip" in path:
        return "firmware", "lwIP"
    if "/sim/" in path:
        part = path.split("/sim/", 1)[1].split("/", 1)[0]
        return "simulator", "sim/" + part
    name = fn or ""
    if name.startswith("sim::") or name.startswith("_ZN3sim"):
        return "simulator", "sim (inlined library code)"
    obj = (ob or "").rsplit("/", 1)[-1]
    if ".so" in obj:
        lib = obj.split(".so", 1)[0]
        return "simulator", lib
    return "simulator", "other"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("small")
    ap.add_argument("large")
    ap.add_argument("n", type=int, help="bytes of the smaller run (the larger moved twice as many)")
    ap.add_argument("--top", type=int, default=15)
    ap.add_argument("--label", default="tcp")
    ap.add_argument("--qemu", metavar="PROGRAM", help="inputs are qemu per-symbol counts of PROGRAM")
    args = ap.parse_args()

    if args.qemu:
        files = symbol_files(args.qemu)
        a = parse_counts(args.small, files)
        b = parse_counts(args.large, files)
    else:
        a = parse(args.small)
        b = parse(args.large)
    delta = defaultdict(int)
    for k in set(a) | set(b):
        d = b.get(k, 0) - a.get(k, 0)
        if d:
            delta[k] = d
    totals = defaultdict(int)
    groups = defaultdict(int)
    functions = defaultdict(int)
    for (ob, fl, fn), d in delta.items():
        side, group = group_of(ob, fl, fn)
        totals[side] += d
        groups[(side, group)] += d
        functions[(side, fn)] += d
    n = float(args.n)
    every = sum(totals.values())
    print(f"{args.label}: {every / n:.1f} host instructions per byte each way")
    for side in ("firmware", "simulator"):
        print(f"{args.label}: {side} {totals[side] / n:.1f} instructions per byte each way")
    print("by group (instructions per byte):")
    for (side, group), d in sorted(groups.items(), key=lambda kv: -kv[1]):
        if abs(d) / n >= 0.05:
            print(f"  {side:9s} {group:32s} {d / n:7.2f}")
    print(f"hottest {args.top} functions (instructions per byte):")
    for (side, fn), d in sorted(functions.items(), key=lambda kv: -kv[1])[: args.top]:
        print(f"  {side:9s} {d / n:7.2f}  {fn}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
