#!/usr/bin/env python3
"""Client of the virtual module's control socket (run/control).

    tools/control/control.py status
    tools/control/control.py sim remove
    tools/control/control.py --socket DIR/control signal -95 -11 -70 8
    tools/control/control.py pwrkey hold 3000     # a long press: the module powers down
    tools/control/control.py key 7 tap 200        # keypad key 7 down for 200 ms
    tools/control/control.py              # interactive: one command a line

Each command is sent as one line; the module answers "OK [data]" or
"ERROR reason" ("help": one line per command, then "OK"). The exit status is 0 for OK, 1 for an error, 2 when the
socket cannot be reached. See docs/user-guide.md for the commands.
"""
import argparse
import socket
import sys


class Control:
    def __init__(self, path, timeout=10.0):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        self.sock.connect(path)
        self.buffer = b""

    def line(self):
        while b"\n" not in self.buffer:
            data = self.sock.recv(4096)
            if not data:
                raise ConnectionError("the module closed the control socket")
            self.buffer += data
        answer, self.buffer = self.buffer.split(b"\n", 1)
        return answer.decode(errors="replace")

    def command(self, line):
        """Sends one command; returns its answer (without the last line end):
        one line, or for "help" its lines up to the final "OK"."""
        self.sock.sendall(line.encode() + b"\n")
        lines = [self.line()]
        while not lines[-1].startswith(("OK", "ERROR")):
            lines.append(self.line())
        return "\n".join(lines)

    def close(self):
        self.sock.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--socket", default="run/control", help="the control socket (default run/control)")
    parser.add_argument("command", nargs=argparse.REMAINDER, help="command and arguments")
    args = parser.parse_args()
    try:
        control = Control(args.socket)
    except OSError as e:
        print(f"control: cannot reach {args.socket}: {e}", file=sys.stderr)
        return 2
    try:
        if args.command:
            answer = control.command(" ".join(args.command))
            print(answer)
            return 0 if answer.rsplit("\n", 1)[-1].startswith("OK") else 1
        status = 0
        for line in sys.stdin:
            line = line.strip()
            if not line:
                continue
            answer = control.command(line)
            print(answer, flush=True)
            if not answer.rsplit("\n", 1)[-1].startswith("OK"):
                status = 1
        return status
    except (OSError, ConnectionError) as e:
        print(f"control: {e}", file=sys.stderr)
        return 2
    finally:
        control.close()


if __name__ == "__main__":
    sys.exit(main())
