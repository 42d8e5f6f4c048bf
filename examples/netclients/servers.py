#!/usr/bin/env python3
"""The servers of the network-clients example, on this machine's loopback:
mosquitto (MQTT), nginx (HTTP, serving hello.txt) and chronyd (NTP, never
touching this machine's clock), each on a free port, with their
configuration, logs and files in DIR.

    examples/netclients/servers.py DIR

Once all three answer it prints the line to type on the module's UART2,

    mqtt=PORT http=PORT ntp=PORT

and runs until Ctrl-C (or SIGTERM), which stops them. tools/setup.sh
installs the three programs."""
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import time

READY_TIMEOUT_S = 10
HELLO = "hello from nginx\n"
PROGRAMS = {"mosquitto": "/usr/sbin/mosquitto", "nginx": "/usr/sbin/nginx", "chronyd": "/usr/sbin/chronyd"}


def free_port(kind):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


def mosquitto(folder, port):
    conf = os.path.join(folder, "mosquitto.conf")
    write(conf, "listener %d 127.0.0.1\nallow_anonymous true\npersistence false\n"
                "log_dest file %s\n" % (port, os.path.join(folder, "mosquitto.log")))
    return [PROGRAMS["mosquitto"], "-c", conf]


def nginx(folder, port):
    www = os.path.join(folder, "www")
    os.makedirs(www, exist_ok=True)
    os.makedirs(os.path.join(folder, "tmp"), exist_ok=True)
    write(os.path.join(www, "hello.txt"), HELLO)
    d = folder + "/"
    write(d + "nginx.conf",
          "daemon off; master_process off; worker_processes 1; pid %snginx.pid;\n"
          "error_log %serror.log;\n"
          "events { worker_connections 64; }\n"
          "http {\n access_log %saccess.log;\n"
          " client_body_temp_path %stmp/body; proxy_temp_path %stmp/proxy; fastcgi_temp_path %stmp/fcgi;\n"
          " uwsgi_temp_path %stmp/uwsgi; scgi_temp_path %stmp/scgi;\n"
          " types { text/plain txt; }\n"
          " server { listen 127.0.0.1:%d; root %s; }\n}\n" % (d, d, d, d, d, d, d, d, port, www))
    return [PROGRAMS["nginx"], "-p", d, "-c", d + "nginx.conf"]


def chronyd(folder, port):
    conf = os.path.join(folder, "chrony.conf")
    # A server of its own local clock; -x: it never sets this machine's.
    write(conf, "port %d\nbindaddress 127.0.0.1\ncmdport 0\nlocal stratum 8\nallow 127.0.0.1\n"
                "pidfile %s\n" % (port, os.path.join(folder, "chronyd.pid")))
    command = [PROGRAMS["chronyd"], "-f", conf, "-d", "-x"]
    if os.geteuid() == 0:
        command += ["-u", "root"]
    return command


def tcp_answers(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
        return True
    except OSError:
        return False


def ntp_answers(port):
    """True when the server answers as a synchronised server."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(0.2)
        request = bytearray(48)
        request[0] = 0x1B  # version 3, client
        struct.pack_into(">I", request, 40, int(time.time()) + 2208988800)
        try:
            s.sendto(bytes(request), ("127.0.0.1", port))
            answer = s.recv(128)
        except OSError:
            return False
    return len(answer) >= 48 and answer[0] & 7 == 4 and answer[1] != 0 and answer[0] >> 6 != 3


class Servers:
    """The three servers, started in `folder`; `ports` maps mqtt, http and
    ntp to their ports; stop() ends them."""

    def __init__(self, folder):
        missing = [name for name, path in PROGRAMS.items() if not os.access(path, os.X_OK)]
        if missing:
            raise RuntimeError("not installed: %s (tools/setup.sh installs them)" % ", ".join(missing))
        os.makedirs(folder, exist_ok=True)
        self.ports = {"mqtt": free_port(socket.SOCK_STREAM), "http": free_port(socket.SOCK_STREAM),
                      "ntp": free_port(socket.SOCK_DGRAM)}
        self.procs = []
        try:
            for name, make, port in (("mosquitto", mosquitto, "mqtt"), ("nginx", nginx, "http"),
                                     ("chronyd", chronyd, "ntp")):
                out = open(os.path.join(folder, name + ".out"), "w")
                self.procs.append(subprocess.Popen(make(folder, self.ports[port]), stdin=subprocess.DEVNULL,
                                                   stdout=out, stderr=subprocess.STDOUT, start_new_session=True))
                out.close()
            self.wait_ready(folder)
        except BaseException:
            self.stop()
            raise

    def wait_ready(self, folder):
        checks = {"mosquitto": lambda: tcp_answers(self.ports["mqtt"]),
                  "nginx": lambda: tcp_answers(self.ports["http"]),
                  "chronyd": lambda: ntp_answers(self.ports["ntp"])}
        end = time.monotonic() + READY_TIMEOUT_S
        waiting = list(checks)
        while waiting and time.monotonic() < end:
            waiting = [name for name in waiting if not checks[name]()]
            if waiting:
                time.sleep(0.1)
        if waiting:
            raise RuntimeError("%s did not answer within %d s (see %s/*.out and the logs)"
                               % (", ".join(waiting), READY_TIMEOUT_S, folder))

    def line(self):
        return "mqtt=%d http=%d ntp=%d" % (self.ports["mqtt"], self.ports["http"], self.ports["ntp"])

    def stop(self):
        for proc in self.procs:
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGTERM)
        for proc in self.procs:
            try:
                proc.wait(5)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
        self.procs = []


def main():
    if len(sys.argv) != 2 or sys.argv[1] in ("-h", "--help"):
        sys.stdout.write(__doc__)
        return 0 if len(sys.argv) == 2 else 2
    folder = os.path.abspath(sys.argv[1])
    try:
        servers = Servers(folder)
    except RuntimeError as e:
        sys.stderr.write("servers.py: %s\n" % e)
        return 1
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    try:
        sys.stdout.write(servers.line() + "\n")
        sys.stdout.flush()
        signal.pause()
    except KeyboardInterrupt:
        pass
    finally:
        servers.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
