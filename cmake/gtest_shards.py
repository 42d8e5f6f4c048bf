#!/usr/bin/env python3
"""A GoogleTest program's cases as CTest tests, several cases per process.

Starting a test program costs more than most of its cases: under qemu-i386
each start translates the program's start-up again. So the cases of a
program run in shards, a few whole test suites per process, and CTest sees
one test per shard. Two commands:

  discover  (after the program is linked) lists its cases and writes the
            CTest file that declares the shards;
  run       (one shard, as CTest runs it) runs the program on the shard's
            cases, guards each case with its own time-out, starts the
            program again on the cases left after one that crashed or hung,
            and ends with a summary naming every case that failed.

A case that boots the Linux test VM gets a test of its own that takes the
slots given (--vm-processors: FW_VM_PROCESSORS processors' slots). Where
ctest counts more than one slot per processor (FW_TEST_SLOTS), a shard takes
a processor's slots, unless the program's cases run on the wall clock (the
paced or real clock of the simulated chip, or the booted module): those
mostly wait, and take one slot.
"""
import argparse
import os
import queue
import re
import resource
import shlex
import signal
import subprocess
import sys
import threading
import time

SKIP_CODE = 77


def cmake_quote(text):
    """A CMake bracket argument holding `text` as it is."""
    level = 0
    while "]" + "=" * level + "]" in text:
        level += 1
    return "[" + "=" * level + "[" + text + "]" + "=" * level + "]"


def list_cases(command, workdir, timeout):
    """The program's case names (Suite.Case), disabled ones left out."""
    out = subprocess.run(command + ["--gtest_list_tests"], cwd=workdir, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, timeout=timeout)
    text = out.stdout.decode(errors="replace")
    if out.returncode != 0:
        sys.exit("gtest_shards: %s --gtest_list_tests failed (status %d):\n%s"
                 % (" ".join(command), out.returncode, text))
    cases, suite = [], None
    for line in text.splitlines():
        if not line.strip():
            continue
        if not line.startswith(" "):
            # "Suite." or "Prefix/Suite.  # TypeParam = ..."
            suite = line.split("#")[0].strip()
            if not suite.endswith("."):
                sys.exit("gtest_shards: unexpected line in the case list: %r" % line)
            suite = suite[:-1]
            continue
        if suite is None:
            sys.exit("gtest_shards: case before its suite in the list: %r" % line)
        case = line.split("#")[0].strip()
        if suite.startswith("DISABLED_") or "/DISABLED_" in suite or case.startswith("DISABLED_"):
            continue
        cases.append((suite, case))
    return cases


def make_shards(cases, per_case, vm_regex, shard_cases):
    """(name, [case...], is_vm) for each shard, in the program's order.

    Whole suites go together, up to `shard_cases` cases a shard (a larger
    suite is cut into parts); a VM case and the cases of a program whose
    cases need a process each are shards of their own."""
    vm = re.compile(vm_regex) if vm_regex else None
    shards = []
    pending, pending_suites = [], []

    def flush():
        if not pending:
            return
        name = "+".join(pending_suites) + ".*"
        shards.append((name, list(pending), False))
        pending.clear()
        pending_suites.clear()

    suites = []  # [(suite, [full names])] in order, VM cases taken out
    for suite, case in cases:
        full = suite + "." + case
        if per_case or (vm and vm.search(full)):
            shards.append((full, [full], bool(vm and vm.search(full))))
            continue
        if suites and suites[-1][0] == suite:
            suites[-1][1].append(full)
        else:
            suites.append((suite, [full]))
    for suite, names in suites:
        if len(names) > shard_cases:
            flush()
            parts = (len(names) + shard_cases - 1) // shard_cases
            size = (len(names) + parts - 1) // parts
            for i in range(parts):
                shards.append(("%s.*_%d" % (suite, i + 1), names[i * size:(i + 1) * size], False))
            continue
        if len(pending) + len(names) > shard_cases or len(pending_suites) >= 4:
            flush()
        pending.extend(names)
        pending_suites.append(suite)
    flush()
    return shards


WALL_CLOCK = re.compile(r"ClockMode::(Paced|Real)\b|\brunModule\(")


def waits_on_wall_clock(sources):
    """Whether the program's cases run on the wall clock (and mostly wait)."""
    for path in sources:
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                if WALL_CLOCK.search(f.read()):
                    return True
        except OSError:
            pass
    return False


def discover(args):
    runner = shlex.split(args.runner)
    program = runner + [args.program]
    cases = list_cases(program, args.workdir, args.list_timeout)
    shards = make_shards(cases, args.per_case, args.vm_regex, args.shard_cases)
    labels = [label for label in args.labels.split(",") if label]
    env = args.env
    lines = ["# Generated by gtest_shards.py discover: the cases of %s in %d processes.\n"
             % (os.path.basename(args.program), len(shards))]
    names = []
    busy = 1 if waits_on_wall_clock(args.sources) else args.busy_processors
    for name, members, is_vm in shards:
        command = [args.python, args.script, "run", "--timeout", str(args.timeout), "--"] + program + [
            "--gtest_filter=" + ":".join(members)]
        lines.append("add_test(%s %s)\n" % (cmake_quote(name), " ".join(cmake_quote(c) for c in command)))
        props = [
            ("WORKING_DIRECTORY", args.workdir),
            # The runner's own guard is per case; CTest's is the sum, a
            # last resort if the runner itself hangs.
            ("TIMEOUT", str(args.timeout * len(members) + 60)),
            ("SKIP_RETURN_CODE", str(SKIP_CODE)),
            ("LABELS", ";".join(labels)),
            # A VM's boot takes minutes: started first, it does not end a
            # parallel run alone.
            ("COST", str(max(args.cost * len(members), 100 if is_vm else 0))),
        ]
        if env:
            props.append(("ENVIRONMENT", ";".join(env)))
        if is_vm:
            props.append(("PROCESSORS", str(args.vm_processors)))
        elif busy > 1:
            props.append(("PROCESSORS", str(busy)))
        lines.append("set_tests_properties(%s PROPERTIES %s)\n"
                     % (cmake_quote(name), " ".join("%s %s" % (k, cmake_quote(v)) for k, v in props)))
        names.append(name)
    lines.append("set(%s %s)\n" % (args.list_var, " ".join(cmake_quote(n) for n in names)))
    tmp = args.out + ".tmp"
    with open(tmp, "w") as f:
        f.writelines(lines)
    os.replace(tmp, args.out)


# ---- run ----

RUN = re.compile(r"\[ RUN      \] (\S+)")
DONE = re.compile(r"\[ +(OK|FAILED|SKIPPED) +\] (\S+) \(\d+ ms\)")


def die_with_parent():
    """The program ends with the runner, even when CTest kills the runner."""
    try:
        import ctypes
        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    except Exception:
        pass


def run_once(command, cases, timeout, results, notes):
    """One process on `cases`; fills results[case]. Returns its status."""
    filter_arg = "--gtest_filter=" + ":".join(cases)
    proc = subprocess.Popen(command + [filter_arg], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            stdin=subprocess.DEVNULL, start_new_session=True, preexec_fn=die_with_parent)
    lines = queue.Queue()

    def read():
        for raw in iter(proc.stdout.readline, b""):
            lines.put(raw)
        lines.put(None)

    threading.Thread(target=read, daemon=True).start()
    current, since = None, time.monotonic()
    killed = False

    def kill(why):
        nonlocal killed
        killed = True
        notes.append(why)
        sys.stdout.write("\ngtest_shards: %s: killing the program\n" % why)
        # The program's last report (a thread that waited a minute for a
        # lock names its holder) reaches the pipe before the dump.
        time.sleep(1.0)
        processes = descendants(proc.pid)
        sys.stdout.write(describe_processes(processes))
        sys.stdout.flush()
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        # Peers that made their own process group (timeout(1) does) go too.
        for pid in processes:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    while True:
        try:
            raw = lines.get(timeout=1.0)
        except queue.Empty:
            raw = b""
        if raw is None:
            break
        if raw:
            text = raw.decode(errors="replace")
            sys.stdout.write(text)
            sys.stdout.flush()
            m = DONE.search(text)
            if m and m.group(2) in cases:
                results[m.group(2)] = m.group(1)
                current, since = None, time.monotonic()
                continue
            m = RUN.search(text)
            if m:
                current, since = m.group(1), time.monotonic()
                continue
        if not killed and time.monotonic() - since > timeout:
            if current:
                results[current] = "TIMEOUT"
                kill("%s ran longer than its time-out (%d s)" % (current, timeout))
            else:
                kill("no case started or ended for %d s" % timeout)
    status = proc.wait()
    if current and current not in results:
        results[current] = "CRASHED"
        notes.append("%s ended the program (status %s)" % (current, describe(status)))
    return status


def read_proc(path):
    try:
        with open(path, errors="replace") as f:
            return f.read().strip()
    except OSError:
        return "?"


def descendants(root):
    """The process `root` and every process below it."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            stat = read_proc("/proc/%s/stat" % entry)
            fields = stat.rsplit(")", 1)[-1].split()
            if len(fields) > 1:
                children.setdefault(int(fields[1]), []).append(int(entry))
    found, todo = [], [root]
    while todo:
        pid = todo.pop()
        found.append(pid)
        todo.extend(children.get(pid, []))
    return found


def describe_processes(processes):
    """What a hung program's processes and threads wait in (the kernel's
    view: state, wait channel, system call), for the log before the kill."""
    out = ["gtest_shards: the program's processes and threads before the kill:\n"]
    for pid in processes:
        cmd = read_proc("/proc/%d/cmdline" % pid).replace("\0", " ")[:160]
        out.append("  process %d: %s\n" % (pid, cmd))
        try:
            tids = sorted(int(t) for t in os.listdir("/proc/%d/task" % pid))
        except OSError:
            continue
        for tid in tids:
            base = "/proc/%d/task/%d/" % (pid, tid)
            state = read_proc(base + "stat").rsplit(")", 1)[-1].split()[:1]
            out.append("    thread %d %-16s state %s wchan %s syscall %s\n"
                       % (tid, read_proc(base + "comm"), state[0] if state else "?",
                          read_proc(base + "wchan"), read_proc(base + "syscall").split(" ")[0]))
    return "".join(out)


def describe(status):
    if status < 0:
        try:
            return "signal %s" % signal.Signals(-status).name
        except ValueError:
            return "signal %d" % -status
    return str(status)


def run(args):
    command = list(args.command)
    if command and command[0] == "--":
        command = command[1:]
    filters = [c for c in command if c.startswith("--gtest_filter=")]
    if len(filters) != 1:
        sys.exit("gtest_shards run: exactly one --gtest_filter= naming the cases is expected")
    command.remove(filters[0])
    expected = filters[0][len("--gtest_filter="):].split(":")
    results, notes = {}, []
    stop = {"signal": None}

    def forward(signum, _frame):
        stop["signal"] = signum
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, forward)
    exit_failure = None
    try:
        remaining = expected
        while remaining:
            before = len(results)
            status = run_once(command, remaining, args.timeout, results, notes)
            left = [c for c in expected if c not in results]
            if status != 0 and not left and not any(results[c] != "OK" and results[c] != "SKIPPED"
                                                  for c in remaining):
                # Every case passed, yet the process failed (a leak found at
                # its exit, say): the shard fails, its cases are named.
                exit_failure = "the program ended with status %s after its cases passed" % describe(status)
            if len(results) == before:
                for c in left:
                    results[c] = "NOT RUN"
                notes.append("the program (status %s) ran none of: %s" % (describe(status), " ".join(left)))
                break
            remaining = left
    except KeyboardInterrupt:
        sys.stdout.write("\ngtest_shards: stopped (signal %s)\n" % stop["signal"])
        return 1

    failed = [c for c in expected if results.get(c) not in ("OK", "SKIPPED")]
    skipped = [c for c in expected if results.get(c) == "SKIPPED"]
    passed = len(expected) - len(failed) - len(skipped)
    out = sys.stdout
    out.write("\ngtest_shards: %d case(s): %d passed, %d failed, %d skipped\n"
              % (len(expected), passed, len(failed), len(skipped)))
    # What the shard cost the machine, beside its time: a shard that used a
    # fraction of its time mostly waited (see --busy-processors).
    used = resource.getrusage(resource.RUSAGE_CHILDREN)
    out.write("gtest_shards: processor time %.1f s\n" % (used.ru_utime + used.ru_stime))
    for note in notes:
        out.write("gtest_shards: %s\n" % note)
    for c in failed:
        out.write("gtest_shards: FAILED CASE %s (%s)\n" % (c, results.get(c, "NOT RUN")))
    for c in skipped:
        out.write("gtest_shards: skipped %s\n" % c)
    if exit_failure:
        out.write("gtest_shards: FAILED: %s (cases: %s)\n" % (exit_failure, " ".join(expected)))
    out.flush()
    if failed or exit_failure:
        return 1
    if skipped and passed == 0:
        return SKIP_CODE
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="what", required=True)
    d = sub.add_parser("discover")
    d.add_argument("--program", required=True)
    d.add_argument("--runner", default="")
    d.add_argument("--workdir", required=True)
    d.add_argument("--out", required=True)
    d.add_argument("--list-var", required=True)
    d.add_argument("--timeout", type=int, required=True)
    d.add_argument("--list-timeout", type=int, default=120)
    d.add_argument("--labels", default="", help="the labels, separated by commas")
    d.add_argument("--cost", type=int, default=1)
    d.add_argument("--env", action="append", default=[], help="VAR=value (again for more)")
    d.add_argument("--per-case", action="store_true")
    d.add_argument("--vm-regex", default="")
    d.add_argument("--vm-processors", type=int, default=2)
    d.add_argument("--busy-processors", type=int, default=1,
                   help="the slots of a shard that keeps a processor busy")
    d.add_argument("--sources", nargs="*", default=[], help="the program's test sources")
    d.add_argument("--shard-cases", type=int, default=40)
    d.add_argument("--python", default="python3")
    d.add_argument("--script", default=os.path.abspath(__file__))
    r = sub.add_parser("run")
    r.add_argument("--timeout", type=int, required=True)
    r.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    if args.what == "discover":
        discover(args)
        return 0
    return run(args)


if __name__ == "__main__":
    sys.exit(main())
