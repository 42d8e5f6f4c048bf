#!/usr/bin/env python3
"""Boots the virtual module to the running kernel, decodes the trace stream it
wrote and checks it against the records the module showed on its console.

usage: module_stream_test.py <virtual-module> <run dir> [runner...]
"""

import os
import re
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
CONSOLE_RECORD = re.compile(r"^ *(\d+\.\d+) (\S) (.{4}) (.*)$")
DECODED_RECORD = re.compile(r"^ *(\d+\.\d+) +\d+ (.{4}) (\S) (.*)$")


def main():
    module, run_dir = sys.argv[1], sys.argv[2]
    runner = sys.argv[3:]
    shutil.rmtree(run_dir, ignore_errors=True)
    # The full console shows every record the stream holds (by default it
    # leaves the debug records out).
    boot = subprocess.run(runner + [module, "--exit-after-boot", "--console", "full", "--run-dir", run_dir],
                          capture_output=True, text=True, timeout=50)
    console = boot.stdout
    if boot.returncode != 0:
        sys.stdout.write("the virtual module failed (%d):\n%s%s" % (boot.returncode, console, boot.stderr))
        return 1
    decoded = subprocess.run([sys.executable, os.path.join(HERE, "tracedec.py"),
                              os.path.join(run_dir, "trace.bin")],
                             capture_output=True, text=True, timeout=50, check=True).stdout

    shown = [m.groups() for m in map(CONSOLE_RECORD.match, console.splitlines()) if m]
    records = [m.groups() for m in map(DECODED_RECORD.match, decoded.splitlines()) if m]
    failures = []
    if not any(re.match(r"kernel running: \d+ threads", text) for _, _, _, text in records):
        failures.append("no 'kernel running' record in the stream")
    if len(records) != len(decoded.splitlines()):
        failures.append("the stream holds lines that are no records")
    if len(shown) != len(records):
        failures.append("console shows %d records, the stream holds %d" % (len(shown), len(records)))
    for (c_time, c_level, c_tag, c_text), (d_time, d_tag, d_level, d_text) in zip(shown, records):
        if (c_level, c_tag, c_text) != (d_level, d_tag, d_text) or abs(float(c_time) - float(d_time)) > 0.001:
            failures.append("console %r, stream %r" % ((c_time, c_level, c_tag, c_text),
                                                        (d_time, d_level, d_tag, d_text)))
    if failures:
        sys.stdout.write("console:\n%s\ndecoded:\n%s\n" % (console, decoded))
        sys.stdout.write("\n".join(failures) + "\n")
        return 1
    sys.stdout.write(decoded)
    return 0


if __name__ == "__main__":
    sys.exit(main())
