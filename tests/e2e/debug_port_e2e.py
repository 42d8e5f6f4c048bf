#!/usr/bin/env python3
"""End-to-end: the host client on the virtual module's debug-host port.

The module runs with the trace stream on the debug-host port (run/dhost). The
client (tools/dbgclient) opens the port as the module comes up, sends a
host-command echo and checks the answer, collects the trace frames that
arrive around it and hands them to the trace decoder (tools/tracedec), which
must find the records of the start-up in them with no record lost or cut.

usage: debug_port_e2e.py <virtual-module> [runner...]
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tools", "dbgclient"))
import dbgclient  # noqa: E402

BOOT_TIMEOUT_S = 40


def fail(message):
    print("FAIL dhost: " + message)
    return 1


def run(program, runner, work):
    run_dir = os.path.join(work, "run")
    console = open(os.path.join(work, "console.txt"), "wb")
    proc = subprocess.Popen(runner + [program, "--run-dir", run_dir, "--trace-port", "dhost"],
                            stdout=console, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    try:
        link = os.path.join(run_dir, "dhost")
        end = time.monotonic() + BOOT_TIMEOUT_S
        while not os.path.exists(link):
            if time.monotonic() > end or proc.poll() is not None:
                return fail("no %s" % link)
            time.sleep(0.02)
        port = dbgclient.Port(link)
        try:
            # The engine starts with the start-up: ask until it answers. A
            # request that came while the port was coming up may have been
            # taken in part, and the payload's last byte is a sync byte: the
            # engine drops a part-taken frame 1000 ms (on the chip's clock,
            # which lags the wall clock on a busy host) after its sync byte,
            # so a retry within that time would become the rest of it, and
            # the retry's own last byte the start of the next part-taken one.
            # Retries come well after the engine's time-out.
            payload = bytes([1]) + bytes(range(64)) + bytes([0x7E, 0x7D, 0xAD])
            request = dbgclient.host_frame(dbgclient.FLOW_SYSCMD, payload)
            answer = None
            while answer is None and time.monotonic() < end:
                answer = port.host_command(dbgclient.FLOW_SYSCMD, payload, timeout=2.5)
            if answer != request:
                return fail("echo answered %r" % (answer.hex() if answer else None))
            # Records of the start-up and of the running kernel.
            if not port.wait(lambda: b"kernel running" in port.split.trace, 10.0):
                return fail("no 'kernel running' record in %d trace bytes" % len(port.split.trace))
            port.pump(0.5)
            trace = bytes(port.split.trace)
        finally:
            port.close()
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        console.close()

    stream = os.path.join(work, "dhost-trace.bin")
    with open(stream, "wb") as f:
        f.write(trace)
    decoded = subprocess.run([sys.executable, os.path.join(ROOT, "tools", "tracedec", "tracedec.py"), stream],
                             capture_output=True, text=True, timeout=30)
    if decoded.returncode != 0:
        return fail("the decoder failed: %s" % decoded.stderr)
    lines = decoded.stdout.splitlines()
    if not any("kernel running" in line for line in lines):
        return fail("the decoder found no 'kernel running' record:\n" + decoded.stdout[-2000:])
    broken = [line for line in lines if line.startswith("--")]
    if broken:
        return fail("the decoder reported: %s" % broken[:5])
    print("%d trace records decoded from the debug-host port" % len(lines))
    print("PASS dhost")
    return 0


def main():
    program = sys.argv[1]
    runner = sys.argv[2:]
    work = tempfile.mkdtemp(prefix="dhost-e2e-")
    try:
        return run(program, runner, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
