#!/usr/bin/env python3
"""Starts the virtual module twice on one run directory. The first run finds
no flash image: the factory programs one, and the firmware's start-up creates
its directories ("/nvm" and the module maker's) in it. The second run boots
from that image: the same start-up finds the directories there and creates
nothing.

usage: restart_test.py <virtual-module> <run dir> [runner...]
"""

import os
import shutil
import subprocess
import sys

DIRECTORIES = ["/nvm", "/config", "/user/", "/fota/", "/zsfs/", "/zvconfig/", "/data/"]


def boot(runner, module, run_dir):
    run = subprocess.run(runner + [module, "--exit-after-boot", "--run-dir", run_dir],
                         capture_output=True, text=True, timeout=100)
    if run.returncode != 0:
        sys.stdout.write("the virtual module failed (%d):\n%s%s" % (run.returncode, run.stdout, run.stderr))
        sys.exit(1)
    return run.stdout


def created(console):
    return [d for d in DIRECTORIES if (" created %s\n" % d) in console]


def main():
    module, run_dir = sys.argv[1], sys.argv[2]
    runner = sys.argv[3:]
    shutil.rmtree(run_dir, ignore_errors=True)
    first = boot(runner, module, run_dir)
    second = boot(runner, module, run_dir)

    failures = []
    if "factory programming" not in first:
        failures.append("first run: no factory programming of a new image")
    if not os.path.exists(os.path.join(run_dir, "flash-internal.img")):
        failures.append("no flash image in the run directory")
    if created(first) != DIRECTORIES:
        failures.append("first run created %s, expected %s" % (created(first), DIRECTORIES))
    if "factory programming" in second:
        failures.append("second run: the image was programmed again")
    if created(second):
        failures.append("second run created %s again" % created(second))
    for name, console in (("first", first), ("second", second)):
        for line in ("file systems mounted", "stage2 over", "kernel running: "):
            if line not in console:
                failures.append("%s run: no '%s'" % (name, line))
    if failures:
        sys.stdout.write("first run:\n%s\nsecond run:\n%s\n" % (first, second))
        sys.stdout.write("\n".join(failures) + "\n")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
