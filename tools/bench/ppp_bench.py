#!/usr/bin/env python3
"""PPP dial-up throughput benchmark (label bench, not in the default run).

For each rate, boots a fresh virtual module, sets its main UART to the rate
with RTS/CTS flow control (AT+IFC=2,2, AT+IPR=<rate>: a pseudo-terminal the
VM does not drain fast enough then holds the port instead of losing bytes)
and runs the test VM (tools/usbvm --ppp), whose pppd dials and fetches a file
from an HTTP server on this machine's loopback through the module and the
modem model. Prints the fetch's throughput against the line rate (10 bits a
byte on the wire). 2100000 is the fastest rate the port offers. Fails when a
fetch fails or its bytes differ; the figures are the result.

usage: ppp_bench.py --build BUILD_DIR [--rates 115200,921600,2100000] [--kib N]
"""
import argparse
import hashlib
import os
import random
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))

from module_e2e import BOOT_TIMEOUT_S, Failure, Module, RawPort  # noqa: E402
from network_e2e import expect_answer  # noqa: E402
from ppp_vm_e2e import BlobServer, dial_and_fetch  # noqa: E402


def runner_of(build):
    path = os.path.join(build, "host-runner.txt")
    if os.path.exists(path):
        with open(path) as f:
            return f.read().split()
    return []


def one_rate(build, rate, data, work):
    program = os.path.join(build, "sim", "module", "virtual-module")
    run_dir = os.path.join(work, "run-%d" % rate)
    module = Module(runner_of(build), program, run_dir, os.path.join(work, "console-%d.txt" % rate))
    server = BlobServer(data)
    try:
        module.wait_ready()
        module.wait_for("stage4 over", BOOT_TIMEOUT_S)
        module.wait_registered()
        port = RawPort(module.uart(1))
        try:
            expect_answer(port, b"AT+IFC=2,2", b"OK\r\n")
            expect_answer(port, b"AT+IPR=%d" % rate, b"OK\r\n")
        finally:
            port.close()
        time.sleep(0.5)  # the new rate applies after the answer
        console, _, fetched = dial_and_fetch(module, SOURCE, server.url, work, rate)
        if fetched is None:
            raise Failure("rate %d: nothing fetched:\n%s" % (rate, console[-2000:]))
        if fetched[:2] != (hashlib.sha256(data).hexdigest(), len(data)):
            raise Failure("rate %d: the fetched file differs" % rate)
        return fetched[2]
    finally:
        server.close()
        module.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--rates", default="115200,921600,2100000")
    parser.add_argument("--kib", type=int, default=0, help="file size (default: about 20 s at the line rate, 2 MiB at most)")
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="ppp-bench-")
    status = 0
    try:
        sys.stdout.write("%10s %10s %12s %12s %8s\n" % ("rate", "bytes", "seconds", "bytes/s", "of line"))
        for rate in [int(r) for r in args.rates.split(",")]:
            line = rate / 10.0
            size = args.kib * 1024 if args.kib else min(2 << 20, int(line * 20) // 1024 * 1024)
            data = random.Random(rate).randbytes(size)
            seconds = one_rate(args.build, rate, data, work)
            sys.stdout.write("%10d %10d %12.1f %12.0f %7.0f%%\n" % (rate, size, seconds, size / seconds,
                                                                   100.0 * size / seconds / line))
            sys.stdout.flush()
        sys.stdout.write("PASS ppp bench\n")
    except Failure as failure:
        sys.stdout.write("FAIL ppp bench: %s\n" % failure)
        status = 1
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
