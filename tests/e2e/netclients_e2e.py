#!/usr/bin/env python3
"""End-to-end test of the network-clients example (examples/netclients): the
example's own servers (examples/netclients/servers.py: mosquitto, nginx and
chronyd on this machine's loopback, free ports) are started, the virtual
module boots with the example image, the servers' line is written to its
UART2 as the user guide does it, and the image's three results are checked:
its MQTT message came back through the broker (and a second subscriber,
mosquitto_sub, got it too), the HTTP GET gave 200 with the file's length and
first line, and NTP gave the host's time of day.

usage: netclients_e2e.py <virtual-module> <work dir> <image> [runner...]"""
import calendar
import os
import re
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLE = os.path.join(HERE, "..", "..", "examples", "netclients")
sys.path.insert(0, HERE)
sys.path.insert(0, EXAMPLE)
from module_e2e import BOOT_TIMEOUT_S, Failure, Module, run_kept  # noqa: E402
import servers as example_servers  # noqa: E402

# The data call, then each client's exchange (30 s at most each in the image).
READY_TIMEOUT_S = BOOT_TIMEOUT_S + 40
RESULTS_TIMEOUT_S = 100
NTP_TOLERANCE_S = 60


def line_of(console, what):
    """The last console line of the image that starts with `what`, from there on."""
    found = re.findall(r"NETCLIENTS (%s .*?)\s*$" % re.escape(what), console, re.M)
    if not found:
        raise Failure("the image printed no '%s' line" % what)
    return found[-1]


def fields(text):
    return dict(re.findall(r"(\w+)=(\S+)", text))


def expect(label, values, wanted):
    wrong = ["%s=%s (expected %s)" % (k, values.get(k), v) for k, v in wanted.items() if values.get(k) != v]
    if wrong:
        raise Failure("%s: %s" % (label, ", ".join(wrong)))


def check_mqtt(console, watcher):
    text = line_of(console, "mqtt")
    expect("mqtt", fields(text), {"connack": "0", "subscribed": "0", "published": "0", "received": "1",
                                  "topic": "example/hello"})
    if not text.endswith("payload=hello from the module"):
        raise Failure("mqtt: the message that came back: %r" % text)
    try:
        out, _ = watcher.communicate(timeout=10)
    except subprocess.TimeoutExpired:
        watcher.kill()
        out, _ = watcher.communicate()
    if "example/hello hello from the module" not in out:
        raise Failure("mosquitto_sub did not get the image's message: %r" % out)


def check_http(console):
    text = line_of(console, "http")
    expect("http", fields(text), {"result": "0", "status": "200", "length": str(len(example_servers.HELLO))})
    if not text.endswith("first_line=" + example_servers.HELLO.rstrip("\n")):
        raise Failure("http: %r" % text)


def check_ntp(console):
    text = line_of(console, "ntp")
    values = fields(text)
    expect("ntp", values, {"result": "0"})
    got = calendar.timegm(time.strptime(values.get("time", ""), "%Y-%m-%dT%H:%M:%SZ"))
    if abs(got - time.time()) > NTP_TOLERANCE_S:
        raise Failure("ntp: %s is not this machine's time (%s UTC)" % (values["time"],
                                                                      time.strftime("%H:%M:%S", time.gmtime())))


def main():
    if len(sys.argv) < 4:
        sys.stderr.write(__doc__)
        return 2
    program, keep, image = sys.argv[1:4]
    runner = sys.argv[4:]

    def body(work):
        try:
            servers = example_servers.Servers(os.path.join(work, "servers"))
        except RuntimeError as e:
            # A missing peer fails the run that promises every peer.
            raise Failure("SIM_PEER_MISSING: %s" % e)
        watcher = None
        module = None
        try:
            sub = shutil.which("mosquitto_sub")
            if sub is None:
                raise Failure("SIM_PEER_MISSING: no mosquitto_sub (tools/setup.sh installs mosquitto-clients)")
            watcher = subprocess.Popen([sub, "-h", "127.0.0.1", "-p", str(servers.ports["mqtt"]), "-t", "example/#",
                                        "-C", "1", "-W", str(READY_TIMEOUT_S + RESULTS_TIMEOUT_S), "-v"],
                                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                       text=True)
            module = Module(runner, program, os.path.join(work, "run"), os.path.join(work, "console-1.txt"),
                            extra=["--app-image", image])
            module.wait_for("NETCLIENTS ready", READY_TIMEOUT_S)
            # As the guide does it: echo "<line>" > DIR/uart2.
            with open(module.uart(2), "w") as uart:
                uart.write(servers.line() + "\n")
            module.wait_for("NETCLIENTS done", RESULTS_TIMEOUT_S)
            console = module.console()
            expect("ports", fields(line_of(console, "servers")), {k: str(v) for k, v in servers.ports.items()})
            check_mqtt(console, watcher)
            check_http(console)
            check_ntp(console)
            for what in ("mqtt", "http", "ntp"):
                print(line_of(console, what))
        finally:
            if module is not None:
                module.stop()
            if watcher is not None and watcher.poll() is None:
                watcher.kill()
                watcher.wait()
            servers.stop()

    return run_kept("netclients", keep, "e2e-netclients-", body)


if __name__ == "__main__":
    sys.exit(main())
