#!/usr/bin/env python3
"""The terminal recipes of docs/user-guide.md, run as a person runs them.

Starts the virtual module in <temporary dir>/run, waits for the console line
that says the AT port is ready, then runs the guide's own command line for one
program from that directory (so that "run/uart1" means what it means in the
guide) inside a private tmux server, types "AT" and Enter where the program
is a terminal, and reads the screen until the module's "OK" shows.

usage: user_guide_e2e.py <program> <virtual-module> <log dir> <user guide> [runner...]

The module runs in a fresh temporary directory; its console and the last
screen are copied to <log dir>.

programs: picocom, minicom, screen (terminals: "AT" typed, a line "OK"
expected), chat (the script must end with status 0), gammu (the guide's
configuration file, the AT conversation must show an "OK" reply).
"""

import os
import re
import shutil
import subprocess
import sys
import time

from module_e2e import BOOT_TIMEOUT_S, Failure, Module, run_kept

# How long the module's answer may take to show once the terminal has the
# port open: generous, a loaded host runs the module and the terminal slowly.
SCREEN_TIMEOUT_S = 60
# How long the terminal program may take to start and open the port.
OPEN_TIMEOUT_S = 60
READY_LINE = "AT port uart1 ready"


class Recipe:
    def __init__(self, typed, expect, quit_keys):
        self.typed = typed          # keys typed once the program shows its screen
        self.expect = expect        # what the screen (with history) must show
        self.quit_keys = quit_keys  # how the guide says to leave it


RECIPES = {
    "picocom": Recipe(["AT", "Enter"], re.compile(r"^OK\s*$", re.M), [["C-a", "C-x"]]),
    "minicom": Recipe(["AT", "Enter"], re.compile(r"^OK\s*$", re.M), [["C-a", "x"], ["Enter"]]),
    "screen": Recipe(["AT", "Enter"], re.compile(r"^OK\s*$", re.M), [["C-a", "k"], ["y"]]),
    "chat": Recipe([], re.compile(r"^recipe exit 0$", re.M), []),
    "gammu": Recipe([], re.compile(r'^2 "OK"$', re.M), []),
}


def guide_blocks(guide):
    """The indented blocks of the guide, as lists of lines."""
    blocks, block = [], []
    with open(guide) as f:
        for line in f:
            if line.startswith("    ") and line.strip():
                block.append(line[4:].rstrip("\n"))
            elif block and not line.strip():
                blocks.append(block)
                block = []
            elif block:
                blocks.append(block)
                block = []
    if block:
        blocks.append(block)
    return blocks


def guide_command(guide, program):
    """The guide's command line for `program`, without its trailing comment."""
    for block in guide_blocks(guide):
        for line in block:
            if line.split(" ", 1)[0] == program:
                return line.split("  #", 1)[0].strip()
    raise Failure("docs/user-guide.md has no recipe for %s" % program)


def guide_gammu_config(guide):
    for block in guide_blocks(guide):
        if block[0].strip() == "[gammu]":
            return "\n".join(block) + "\n"
    raise Failure("docs/user-guide.md has no [gammu] configuration")


class Tmux:
    """A tmux server of its own (socket in the work dir), one window."""

    def __init__(self, work, command):
        self.socket = os.path.join(work, "tmux.sock")
        env = dict(os.environ, TERM="xterm")
        shell = "%s; echo \"recipe exit $?\"; sleep 3600" % command
        self.tmux(["new-session", "-d", "-x", "132", "-y", "50", "-c", work, shell], env=env)

    def tmux(self, args, env=None):
        return subprocess.run(["tmux", "-S", self.socket] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True, env=env, timeout=10)

    def screen(self):
        return self.tmux(["capture-pane", "-p", "-S", "-2000"]).stdout

    def keys(self, keys):
        self.tmux(["send-keys"] + keys)

    def wait_for(self, pattern, timeout):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if pattern.search(self.screen()):
                return
            time.sleep(0.2)
        raise Failure("the screen never showed %r:\n%s" % (pattern.pattern, self.screen()[-3000:]))

    def kill(self):
        self.tmux(["kill-server"])

    def holds(self, path):
        """True when a process of the window (the shell or a program it
        started) has `path` (a terminal device) open."""
        target = os.path.realpath(path)
        shell = self.tmux(["display-message", "-p", "#{pane_pid}"]).stdout.strip()
        if not shell.isdigit():
            return False
        pids, todo = set(), [shell]
        while todo:
            pid = todo.pop()
            pids.add(pid)
            try:
                with open("/proc/%s/task/%s/children" % (pid, pid)) as f:
                    todo.extend(c for c in f.read().split() if c not in pids)
            except OSError:
                pass
        for pid in pids:
            fds = "/proc/%s/fd" % pid
            try:
                for fd in os.listdir(fds):
                    if os.path.realpath(os.path.join(fds, fd)) == target:
                        return True
            except OSError:
                pass
        return False

    def wait_open(self, path, timeout):
        end = time.monotonic() + timeout
        while not self.holds(path):
            if time.monotonic() >= end:
                raise Failure("the program did not open %s within %d s:\n%s" % (path, timeout,
                                                                              self.screen()[-3000:]))
            time.sleep(0.2)


def run_recipe(name, runner, program, work, guide):
    recipe = RECIPES[name]
    tool = name
    if shutil.which(tool) is None:
        raise Failure("%s not found (tools/setup.sh installs it)" % tool)
    if shutil.which("tmux") is None:
        raise Failure("tmux not found (tools/setup.sh installs it)")
    command = guide_command(guide, tool)
    if name == "gammu":
        with open(os.path.join(work, "gammurc"), "w") as f:
            f.write(guide_gammu_config(guide))
    module = Module(runner, program, os.path.join(work, "run"), os.path.join(work, "console-1.txt"))
    tmux = None
    try:
        module.wait_for(READY_LINE, BOOT_TIMEOUT_S)
        tmux = Tmux(work, command)
        if recipe.typed:
            # What is typed before the terminal has the port open goes
            # nowhere: wait for that first. Then type, and again, as a person
            # would, while no answer shows (a terminal may drop what came
            # while it set the port up).
            tmux.wait_open(os.path.join(work, "run", "uart1"), OPEN_TIMEOUT_S)
            end = time.monotonic() + SCREEN_TIMEOUT_S
            while True:
                tmux.keys(recipe.typed)
                try:
                    tmux.wait_for(recipe.expect, min(5, max(0.2, end - time.monotonic())))
                    break
                except Failure:
                    if time.monotonic() >= end:
                        raise Failure("the screen never showed %r within %d s of the port being open "
                                      "and AT typed:\n%s" % (recipe.expect.pattern, SCREEN_TIMEOUT_S,
                                                             tmux.screen()[-3000:]))
        tmux.wait_for(recipe.expect, SCREEN_TIMEOUT_S)
        for keys in recipe.quit_keys:
            tmux.keys(keys)
            time.sleep(0.3)
        if recipe.quit_keys:
            tmux.wait_for(re.compile(r"^recipe exit \d+$", re.M), 10)
    finally:
        if tmux is not None:
            with open(os.path.join(work, "screen.txt"), "w") as f:
                f.write(tmux.screen())
            tmux.kill()
        module.stop()


def main():
    if len(sys.argv) < 5 or sys.argv[1] not in RECIPES:
        sys.stderr.write(__doc__)
        return 2
    name, program, keep, guide = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
    runner = sys.argv[5:]
    # The run directory is a fresh temporary one; what it leaves for a
    # person to read (console, screen) is copied to the kept folder.
    guide = os.path.abspath(guide)
    return run_kept(name, keep, "e2e-recipe-", lambda work: run_recipe(name, runner, program, work, guide),
                    failures=(Failure,), kept=lambda f: f.startswith("console-") or f == "screen.txt")


if __name__ == "__main__":
    sys.exit(main())
