#!/usr/bin/env python3
"""A fleet of virtual modules on one host: how many fit on a few processors.

Starts N idle and M busy virtual modules side by side (each in its own run
directory, from one factory image programmed once), pins them (and this
script) to the given processors, waits for every module to boot and answer
"AT", then for --duration seconds sends each busy module one "AT" a second
and each idle module one every --idle-period seconds. Every answer must
come within --at-timeout seconds. Reports, for the measured window, whether
every module answered in time, the answer times, and the CPU time and
memory (resident and proportional set size) per module. Not a test: the
figures depend on the machine and on what else runs on it.

usage: fleet_bench.py [--idle N] [--busy M] [--cpus 0,1] [--duration 60]
                      [--at-timeout 2] [--idle-period 10] [--build build]
       fleet_bench.py --search [--limit 200] [...]
                     the largest idle fleet, then the largest busy fleet,
                     that pass (doubling from 50 idle and 10 busy, then
                     narrowing down, up to --limit modules)

Example, the 2-processor figures:
    tools/bench/fleet_bench.py --cpus 0,1 --search
"""

import argparse
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

CLK_TCK = os.sysconf("SC_CLK_TCK")
PAGE_KB = os.sysconf("SC_PAGE_SIZE") // 1024


class Fleet:
    def __init__(self, args, work):
        self.args = args
        self.work = work
        self.program = os.path.join(args.build, "sim", "module", "virtual-module")
        runner_file = os.path.join(args.build, "host-runner.txt")
        runner = open(runner_file).read().split() if os.path.exists(runner_file) else []
        self.runner = runner
        self.modules = []

    def template(self):
        """The factory image, programmed once and copied into every run directory."""
        path = os.path.join(self.work, "template")
        if not os.path.isdir(path):
            subprocess.run(self.runner + [self.program, "--run-dir", path, "--exit-after-boot"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        return path

    def start(self, count, busy):
        template = self.template()
        for _ in range(count):
            index = len(self.modules)
            run = os.path.join(self.work, "m%03d" % index)
            shutil.rmtree(run, ignore_errors=True)
            os.makedirs(run)
            for name in os.listdir(template):
                if name.endswith(".img"):
                    shutil.copy(os.path.join(template, name), run)
            log = open(os.path.join(run, "console.txt"), "w")
            proc = subprocess.Popen(self.runner + [self.program, "--run-dir", run], stdout=log,
                                    stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
            self.modules.append({"index": index, "run": run, "proc": proc, "log": log, "busy": busy,
                                 "fd": None, "times": [], "late": 0, "next": 0.0})

    def connect(self, timeout):
        end = time.monotonic() + timeout
        for m in self.modules:
            link = os.path.join(m["run"], "uart1")
            while not os.path.exists(link):
                if m["proc"].poll() is not None or time.monotonic() > end:
                    raise RuntimeError("module %d did not serve its port" % m["index"])
                time.sleep(0.05)
            m["fd"] = os.open(link, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        # Every module answers once before the measurement starts.
        pending = list(self.modules)
        while pending:
            if time.monotonic() > end:
                raise RuntimeError("%d modules did not answer AT after booting" % len(pending))
            self.round(pending, 1.0, record=False)
            pending = [m for m in pending if not m.get("answered")]

    def round(self, modules, timeout, record=True):
        """One AT to each module, all at once; answers within `timeout` count."""
        sent = {}
        for m in modules:
            m["answered"] = False
            self.drain(m)
            os.write(m["fd"], b"AT\r")
            sent[m["fd"]] = (m, time.monotonic(), b"")
        end = time.monotonic() + timeout
        while sent and time.monotonic() < end:
            ready, _, _ = select.select(list(sent), [], [], max(0.0, end - time.monotonic()))
            for fd in ready:
                m, t0, buf = sent[fd]
                try:
                    buf += os.read(fd, 4096)
                except BlockingIOError:
                    pass
                if b"OK\r\n" in buf:
                    m["answered"] = True
                    if record:
                        m["times"].append(time.monotonic() - t0)
                    del sent[fd]
                else:
                    sent[fd] = (m, t0, buf)
        for m, _, _ in sent.values():
            if record:
                m["late"] += 1

    @staticmethod
    def drain(m):
        try:
            while os.read(m["fd"], 4096):
                pass
        except (BlockingIOError, OSError):
            pass

    def cpu_ticks(self):
        ticks = {}
        for m in self.modules:
            with open("/proc/%d/stat" % m["proc"].pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            ticks[m["index"]] = int(fields[11]) + int(fields[12])
        return ticks

    def memory_kb(self, m):
        rss = pss = 0
        with open("/proc/%d/smaps_rollup" % m["proc"].pid) as f:
            for line in f:
                if line.startswith("Rss:"):
                    rss = int(line.split()[1])
                elif line.startswith("Pss:"):
                    pss = int(line.split()[1])
        return rss, pss

    def measure(self, duration, idle_period, at_timeout):
        before = self.cpu_ticks()
        start = time.monotonic()
        for m in self.modules:
            period = 1.0 if m["busy"] else idle_period
            m["next"] = start + (m["index"] % 10) * period / 10  # spread the load
        while time.monotonic() - start < duration:
            now = time.monotonic()
            due = [m for m in self.modules if m["next"] <= now]
            if due:
                self.round(due, at_timeout)
                for m in due:
                    m["next"] += 1.0 if m["busy"] else idle_period
            else:
                time.sleep(min(m["next"] for m in self.modules) - now)
        elapsed = time.monotonic() - start
        after = self.cpu_ticks()
        dead = [m["index"] for m in self.modules if m["proc"].poll() is not None]
        return elapsed, before, after, dead

    def stop(self):
        for m in self.modules:
            if m["fd"] is not None:
                os.close(m["fd"])
            if m["proc"].poll() is None:
                m["proc"].send_signal(signal.SIGTERM)
        for m in self.modules:
            try:
                m["proc"].wait(10)
            except subprocess.TimeoutExpired:
                m["proc"].kill()
                m["proc"].wait()
            m["log"].close()


def console(m):
    with open(os.path.join(m["run"], "console.txt"), errors="replace") as f:
        return f.read()


def run_fleet(args, idle, busy):
    work = tempfile.mkdtemp(prefix="fleet-")
    fleet = Fleet(args, work)
    report = {"modules": (idle, busy), "dead": [], "slip_lines": 0}
    try:
        fleet.start(idle, busy=False)
        fleet.start(busy, busy=True)
        fleet.connect(timeout=60 + 2 * (idle + busy))
        elapsed, before, after, dead = fleet.measure(args.duration, args.idle_period, args.at_timeout)
        report["dead"] = dead
        for kind, flag in (("idle", False), ("busy", True)):
            group = [m for m in fleet.modules if m["busy"] == flag]
            if not group:
                continue
            times = sorted(t for m in group for t in m["times"])
            cpu = sum(after[m["index"]] - before[m["index"]] for m in group) / CLK_TCK / elapsed / len(group)
            mem = [fleet.memory_kb(m) for m in group if m["proc"].poll() is None]
            report[kind] = {
                "answers": len(times),
                "late": sum(m["late"] for m in group),
                "p50": times[len(times) // 2] if times else None,
                "max": times[-1] if times else None,
                "cpu": cpu,
                "rss": sum(r for r, _ in mem) / max(1, len(mem)) / 1024,
                "pss": sum(p for _, p in mem) / max(1, len(mem)) / 1024,
            }
        return report
    finally:
        fleet.stop()
        report["slip_lines"] = sum(console(m).count("the host is too slow") for m in fleet.modules)
        shutil.rmtree(work, ignore_errors=True)


def passed(report):
    if report["dead"]:
        return False
    return all(report[k]["late"] == 0 for k in ("idle", "busy") if k in report)


def show(report):
    head = "%3d idle + %3d busy: %s" % (report["modules"] + ("PASS" if passed(report) else "FAIL",))
    parts = [head]
    for kind in ("idle", "busy"):
        r = report.get(kind)
        if r is None:
            continue
        parts.append("  %s: %d answers, %d late, answer p50 %s ms max %s ms, CPU %.2f%% of a processor, "
                     "RSS %.1f MiB, PSS %.1f MiB per module" % (
                         kind, r["answers"], r["late"],
                         "%.0f" % (r["p50"] * 1000) if r["p50"] is not None else "-",
                         "%.0f" % (r["max"] * 1000) if r["max"] is not None else "-",
                         100 * r["cpu"], r["rss"], r["pss"]))
    if report["dead"]:
        parts.append("  modules that ended: %s" % report["dead"])
    parts.append("  'host is too slow' console lines: %d" % report["slip_lines"])
    print("\n".join(parts))
    sys.stdout.flush()


def search(args, kind, start, limit):
    """Doubles the fleet of one kind until it fails, then halves the step
    between the last pass and the first failure; returns the largest size
    that passed."""
    def attempt(n):
        report = run_fleet(args, n if kind == "idle" else 0, n if kind == "busy" else 0)
        show(report)
        return passed(report)

    best, fail = 0, None
    n = start
    while n <= limit:
        if not attempt(n):
            fail = n
            break
        best = n
        n *= 2
    while fail is not None and fail - best > max(2, best // 8):
        n = (best + fail) // 2
        if attempt(n):
            best = n
        else:
            fail = n
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--idle", type=int, default=50)
    parser.add_argument("--busy", type=int, default=0)
    parser.add_argument("--cpus", default="0,1")
    parser.add_argument("--duration", type=float, default=60)
    parser.add_argument("--at-timeout", type=float, default=2.0)
    parser.add_argument("--idle-period", type=float, default=10.0)
    parser.add_argument("--build", default="build")
    parser.add_argument("--search", action="store_true")
    parser.add_argument("--limit", type=int, default=200)
    parser.add_argument("--only", choices=("idle", "busy"), help="search one kind of fleet only")
    args = parser.parse_args()
    cpus = {int(c) for c in args.cpus.split(",")}
    os.sched_setaffinity(0, cpus)  # the modules inherit it
    print("virtual modules on processors %s, %.0f s each, AT time-out %.1f s\n" % (
        sorted(cpus), args.duration, args.at_timeout))
    if args.search:
        found = {}
        for kind, start in (("idle", 50), ("busy", 10)):
            if args.only in (None, kind):
                found[kind] = search(args, kind, start, args.limit)
        print("largest passing fleets: %s" % ", ".join("%d %s" % (n, k) for k, n in found.items()))
        return 0
    report = run_fleet(args, args.idle, args.busy)
    show(report)
    return 0 if passed(report) else 1


if __name__ == "__main__":
    sys.exit(main())
