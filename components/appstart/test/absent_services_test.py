#!/usr/bin/env python3
"""The services this build lacks, as the virtual module's start-up names them.

The start-up, the AT engine and the drivers reach some services through weak
references and skip them while they are absent; stage 2 traces one line for
each ("not linked: <name>: <what is left out>"). This test boots the
virtual module once and checks that

- the absent services are exactly the list below: when a service lands (or a
  new weak reference to an absent one is added), update the list and the
  table of docs/architecture.md with it;
- docs/architecture.md's table "Services this build lacks" names the same;
- every weak reference declared in components/ (and every weak built-in
  answer standing in for a service) is a row of the start-up's list
  (components/appstart/src/absent_services.cpp), so none is skipped without
  a word.

usage: absent_services_test.py <virtual-module> <source dir> <work dir> [runner...]
"""
import os
import pathlib
import re
import shutil
import subprocess
import sys

ABSENT = [
    "netif_setup_lwip_lanOnly",
    "atCfwIsSimDropped",
]

WEAK_DECLARATION = re.compile(
    r"(\w+)\s*(?:\((?:[^;{()]|\([^()]*\))*\))?\s*(?:\[\])?\s*"
    r"(?:__attribute__\(\(weak\)\)|__attribute__\(\(weak, alias\(\"\w+\"\)\)\)|OSI_WEAK|APPSTART_WEAK|DIAG_WEAK)"
    r"\s*;")


def traced_absent(program, work, runner):
    run_dir = os.path.join(work, "run")
    shutil.rmtree(run_dir, ignore_errors=True)
    out = subprocess.run(runner + [program, "--exit-after-boot", "--run-dir", run_dir], capture_output=True,
                         text=True, timeout=300)
    if "stage2 over" not in out.stdout:
        sys.exit("FAIL the module did not finish stage 2 (exit %d):\n%s%s" % (out.returncode, out.stdout, out.stderr))
    return re.findall(r"not linked: (\w+): ", out.stdout)


def documented_absent(source):
    text = (source / "docs" / "architecture.md").read_text()
    section = text.split("## Services this build lacks", 1)[1].split("\n## ", 1)[0]
    return re.findall(r"^\| `(\w+)` \|", section, re.M)


def weak_references(source):
    names = set()
    for path in sorted((source / "components").rglob("*")):
        if path.suffix not in (".c", ".cpp", ".h") or path.name == "absent_services.cpp":
            continue
        if "test" in path.parts or "fuzz" in path.parts:
            continue
        names.update(WEAK_DECLARATION.findall(path.read_text(errors="replace")))
    return names


def registered(source):
    text = (source / "components" / "appstart" / "src" / "absent_services.cpp").read_text()
    return set(re.findall(r"X\((\w+),", text))


def compare(what, got, want):
    missing, extra = sorted(set(want) - set(got)), sorted(set(got) - set(want))
    for n in missing:
        print("FAIL %s lacks %s" % (what, n))
    for n in extra:
        print("FAIL %s has %s, which the list does not" % (what, n))
    return not missing and not extra


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    program, source, work, runner = sys.argv[1], pathlib.Path(sys.argv[2]), sys.argv[3], sys.argv[4:]
    os.makedirs(work, exist_ok=True)
    ok = compare("the start-up's trace (a service arrived or a new one is absent: update the list and the docs)",
                 traced_absent(program, work, runner), ABSENT)
    ok = compare("docs/architecture.md's table", documented_absent(source), ABSENT) and ok
    ok = compare("absent_services.cpp", registered(source), weak_references(source)) and ok
    if not ok:
        return 1
    print("PASS absent services (%d)" % len(ABSENT))
    return 0


if __name__ == "__main__":
    sys.exit(main())
