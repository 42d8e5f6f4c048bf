#!/usr/bin/env python3
"""End-to-end test of the network-clients example (examples/netclients): the
example's own servers (examples/netclients/servers.py: mosquitto, nginx and
chronyd on this machine's loopback, free ports) are started, the virtual
module boots with the example image, the servers' line is written to its
UART2, and the image's three results are checked:
its MQTT message came back through the broker (and a second subscriber,
mosquitto_sub, got it too), the HTTP GET gave 200 with the file's length and
first line, and NTP gave the host's time of day. Then, with nothing listening
on the ports it is given, each client's failure is reported as one.

The commands are the guide's walk-through ("An application on the open
API"), run as written there (its /tmp folders moved into the test's own;
./run.sh picks the host runner itself).

usage: netclients_e2e.py <virtual-module> <work dir> <user-guide.md>"""
import calendar
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLE = os.path.join(HERE, "..", "..", "examples", "netclients")
sys.path.insert(0, HERE)
sys.path.insert(0, EXAMPLE)
from module_e2e import BOOT_TIMEOUT_S, Failure, Module, run_kept  # noqa: E402
from user_guide_e2e import checkout_layout, guide_lines, must  # noqa: E402
import servers as example_servers  # noqa: E402

# Boot and the data call; then each client's exchange (30 s at most each in the image).
READY_TIMEOUT_S = BOOT_TIMEOUT_S + 150  # run.sh checks the set-up (about a minute on a busy host) and the build first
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


def guide_recipe(guide):
    """The walk-through's three command lines, as the guide writes them:
    ./run.sh builds the module and the image itself, as on a fresh checkout."""
    return (guide_lines(guide, "examples/netclients/servers.py ")[0],
            guide_lines(guide, "./run.sh --run-dir /tmp/vm-net ")[0],
            guide_lines(guide, 'echo "mqtt=PORT http=PORT ntp=PORT" > ')[0])


def start_servers(line, work):
    """Runs the guide's servers.py line; its ports once it printed them."""
    out = open(os.path.join(work, "servers.txt"), "w+")
    proc = subprocess.Popen(["bash", "-c", "exec " + line], cwd=work, stdin=subprocess.DEVNULL, stdout=out,
                            stderr=subprocess.STDOUT, start_new_session=True)
    end = time.monotonic() + example_servers.READY_TIMEOUT_S + 10
    while time.monotonic() < end:
        out.seek(0)
        text = out.read()
        m = re.search(r"^(mqtt=(\d+) http=(\d+) ntp=(\d+))$", text, re.M)
        if m:
            return proc, m.group(1), {"mqtt": int(m.group(2)), "http": int(m.group(3)), "ntp": int(m.group(4))}
        if proc.poll() is not None:
            if "not installed" in text:
                # A missing peer fails the run that promises every peer.
                raise Failure("SIM_PEER_MISSING: %s" % text.strip())
            raise Failure("%s ended (%d): %s" % (line, proc.returncode, text.strip()))
        time.sleep(0.1)
    proc.kill()
    raise Failure("%s printed no ports" % line)


def stop(proc, grace_s=10):
    if proc.poll() is None:
        os.killpg(proc.pid, signal.SIGTERM)
        try:
            proc.wait(grace_s)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()


def main():
    if len(sys.argv) < 4:
        sys.stderr.write(__doc__)
        return 2
    program, keep, guide = sys.argv[1:4]

    def body(work):
        servers_line, run_line, echo_line = guide_recipe(guide)
        source = os.path.dirname(os.path.dirname(os.path.abspath(guide)))
        build = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(program))))
        checkout_layout(work, source, build)
        os.symlink(os.path.join(source, "examples"), os.path.join(work, "examples"))
        # The guide's folders under /tmp, moved into the test's own.
        tmp = os.path.join(work, "tmp")
        os.makedirs(tmp)
        servers_line, run_line, echo_line = (line.replace("/tmp/", tmp + "/")
                                             for line in (servers_line, run_line, echo_line))
        servers, ports_line, ports = start_servers(servers_line, work)
        watcher = None
        module = None
        try:
            sub = shutil.which("mosquitto_sub")
            if sub is None:
                raise Failure("SIM_PEER_MISSING: no mosquitto_sub (tools/setup.sh installs mosquitto-clients)")
            watcher = subprocess.Popen([sub, "-h", "127.0.0.1", "-p", str(ports["mqtt"]), "-t", "example/#",
                                        "-C", "1", "-W", str(READY_TIMEOUT_S + RESULTS_TIMEOUT_S), "-v"],
                                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                       text=True)
            log = open(os.path.join(work, "console-1.txt"), "w")
            module = subprocess.Popen(["bash", "-c", "exec " + run_line], cwd=work, stdout=log,
                                      stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, start_new_session=True)
            log.close()
            console = os.path.join(work, "console-1.txt")
            wait_for(module, console, "NETCLIENTS ready", READY_TIMEOUT_S)
            must(echo_line.replace("mqtt=PORT http=PORT ntp=PORT", ports_line), work)
            wait_for(module, console, "NETCLIENTS done", RESULTS_TIMEOUT_S)
            with open(console, errors="replace") as f:
                text = f.read()
            expect("ports", fields(line_of(text, "servers")), {k: str(v) for k, v in ports.items()})
            check_mqtt(text, watcher)
            check_http(text)
            check_ntp(text)
            for what in ("mqtt", "http", "ntp"):
                print(line_of(text, what))
        finally:
            if module is not None:
                stop(module)
            if watcher is not None and watcher.poll() is None:
                watcher.kill()
                watcher.wait()
            stop(servers)
        check_no_servers(program, work)

    return run_kept("netclients", keep, "e2e-netclients-", body)


def check_no_servers(program, work):
    """With nothing listening on the ports it is given, the image reports
    each client's failure, none as a result."""
    build = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(program))))
    with open(os.path.join(build, "host-runner.txt")) as f:
        runner = f.read().split()
    image = os.path.join(build, "examples", "netclients", "netclients.img")
    ports = {what: example_servers.free_port(kind) for what, kind in
             (("mqtt", socket.SOCK_STREAM), ("http", socket.SOCK_STREAM), ("ntp", socket.SOCK_DGRAM))}
    module = Module(runner, program, os.path.join(work, "run-closed"), os.path.join(work, "console-2.txt"),
                    extra=["--app-image", image])
    try:
        module.wait_for("NETCLIENTS ready", READY_TIMEOUT_S)
        with open(module.uart(2), "w") as uart:
            uart.write("mqtt=%(mqtt)d http=%(http)d ntp=%(ntp)d\n" % ports)
        module.wait_for("NETCLIENTS done", RESULTS_TIMEOUT_S)
        console = module.console()
    finally:
        module.stop()
    # 254: the connection could not be opened; -7: no connection; the NTP
    # client's ZV_NTP_ERR_READ after its retries.
    expect("mqtt to a closed port", fields(line_of(console, "mqtt")),
           {"connack": "254", "subscribed": "-1", "received": "0"})
    expect("http to a closed port", fields(line_of(console, "http")), {"result": "-7", "status": "0", "length": "0"})
    expect("ntp to a closed port", fields(line_of(console, "ntp")), {"result": "0x8509022f", "time": "-"})


def wait_for(proc, console, text, timeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        with open(console, errors="replace") as f:
            if text in f.read():
                return
        if proc.poll() is not None:
            raise Failure("the virtual module ended (%d) before '%s'" % (proc.returncode, text))
        time.sleep(0.2)
    raise Failure("no '%s' within %d s" % (text, timeout))


if __name__ == "__main__":
    sys.exit(main())
