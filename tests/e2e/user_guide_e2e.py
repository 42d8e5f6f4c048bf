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

The other recipes run as shell commands in a folder laid out as the
checkout (its tools/, sim/, run.sh and build/ linked there) with the module's
run folder as run/: socat and control (the control socket's clients),
tracedec (the trace file decoded), dbgclient (the debug-host client run as a
program), fota (the package recipe with files of its own, the tool's --help
and a missing input), help (./run.sh --help), appimage (./run.sh with a test
image of tests/porting, its run folder moved under the test's folder), btvirt
(BlueZ's emulated air and the module on it, in a mount name space of its own).
"""

import os
import re
import shutil
import signal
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


def guide_lines(guide, prefix):
    """The guide's command lines (of its indented blocks) that start with
    `prefix`, a line ended by a backslash joined with the next, each without
    its trailing comment."""
    found = []
    for block in guide_blocks(guide):
        joined, pending = [], ""
        for line in block:
            if line.rstrip().endswith("\\"):
                pending += line.rstrip()[:-1] + " "
                continue
            joined.append(pending + line)
            pending = ""
        for line in joined:
            if line.startswith(prefix):
                found.append(re.sub(r"\s+", " ", line.split("  #", 1)[0].strip()))
    if not found:
        raise Failure("docs/user-guide.md has no recipe starting %r" % prefix)
    return found


def checkout_layout(work, source, build):
    """`work` laid out as the checkout, as the guide's commands expect: its
    run.sh, tools/, sim/ and build/ linked there; the set-up's stamp copied
    so that run.sh's set-up does not check everything again."""
    for name in ("run.sh", "tools", "sim"):
        os.symlink(os.path.join(source, name), os.path.join(work, name))
    os.symlink(build, os.path.join(work, "build"))
    stamp = os.path.join(source, ".setup-done")
    if os.path.exists(stamp):
        shutil.copy(stamp, os.path.join(work, ".setup-done"))


def shell(command, work, timeout=120):
    done = subprocess.run(["bash", "-c", command], cwd=work, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, timeout=timeout, stdin=subprocess.DEVNULL)
    with open(os.path.join(work, "screen.txt"), "a") as f:
        f.write("$ %s\n%s%s(status %d)\n" % (command, done.stdout, done.stderr, done.returncode))
    return done


def must(command, work, expect=None, timeout=120):
    done = shell(command, work, timeout)
    if done.returncode != 0:
        raise Failure("%s: status %d\n%s%s" % (command, done.returncode, done.stdout, done.stderr[-2000:]))
    if expect is not None and not re.search(expect, done.stdout, re.M):
        raise Failure("%s: no %r in\n%s" % (command, expect, done.stdout[-2000:]))
    return done


def recipe_socat(work, module, guide, source, build):
    for line in guide_lines(guide, "echo status | socat") + guide_lines(guide, "echo help | socat"):
        done = must(line, work, r"^OK")
        if "help" in line and len(done.stdout.splitlines()) < 30:
            raise Failure("%s: %d lines" % (line, len(done.stdout.splitlines())))


def recipe_control(work, module, guide, source, build):
    for line in guide_lines(guide, "tools/control/control.py"):
        must(line, work, r"^OK")


def recipe_tracedec(work, module, guide, source, build):
    for line in guide_lines(guide, "tools/tracedec/tracedec.py run/trace.bin"):
        must(line, work, r"kernel running: ")


def recipe_dbgclient(work, module, guide, source, build):
    for line in guide_lines(guide, "tools/dbgclient/dbgclient.py run/dhost echo"):
        must(line, work, r"0a ?0b ?0c|0a0b0c")


def recipe_fota(work, module, guide, source, build):
    for name, text in (("old-app.img", "a" * 4096), ("new-app.img", "b" * 4096), ("old.cfg", "x=1\n"),
                       ("new.cfg", "x=2\n")):
        with open(os.path.join(work, name), "w") as f:
            f.write(text)
    for line in guide_lines(guide, "tools/fota/fota_pack.py --old-version"):
        must(line, work)
        if not os.path.getsize(os.path.join(work, "update.pack")):
            raise Failure("%s wrote no package" % line)
    helped = must("tools/fota/fota_pack.py --help", work)
    for option in ("--old-version", "--new-version", "--flash", "--plain", "--insert", "--remove", "--blocked",
                   "--sign", "--output"):
        if not re.search(r"^\s+(-o OUT, )?%s \S+\s+\S" % option, helped.stdout, re.M):
            raise Failure("fota_pack.py --help does not describe %s:\n%s" % (option, helped.stdout))
    missing = shell("tools/fota/fota_pack.py --old-version A --new-version B --plain /user/a.cfg:absent.cfg:new.cfg "
                    "-o x.pack", work)
    if missing.returncode == 0 or "Traceback" in missing.stderr or "absent.cfg" not in missing.stderr:
        raise Failure("a missing input file: status %d, %r" % (missing.returncode, missing.stderr))


def recipe_help(work, module, guide, source, build):
    for line in guide_lines(guide, "./run.sh --help"):
        must(line, work, r"^  --app-image IMAGE", timeout=10)


def recipe_appimage(work, module, guide, source, build):
    for line in guide_lines(guide, "./run.sh --run-dir /tmp/vm-os "):
        # The guide's folder under /tmp, moved into the test's own.
        line = line.replace("/tmp/", os.path.join(work, "tmp") + "/")
        log = open(os.path.join(work, "console-recipe.txt"), "w")
        proc = subprocess.Popen(["bash", "-c", "exec " + line], cwd=work, stdout=log, stderr=subprocess.STDOUT,
                                stdin=subprocess.DEVNULL)
        try:
            end = time.monotonic() + 120
            while "VESSIK os " not in open(log.name, errors="replace").read():
                if proc.poll() is not None or time.monotonic() > end:
                    raise Failure("%s: no VESSIK line (status %s)" % (line, proc.poll()))
                time.sleep(0.2)
        finally:
            if proc.poll() is None:
                proc.terminate()
            proc.wait(30)
            log.close()


def recipe_btvirt(work, module, guide, source, build):
    """The guide's two lines, run as typed, in a mount name space of their
    own with a fresh /tmp (btvirt's socket path is fixed): the module must
    reach the controller and come up."""
    start = guide_lines(guide, "btvirt -s")
    lines = guide_lines(guide, "./run.sh --run-dir /tmp/vm-bt ")
    if start != ["btvirt -s &"] or len(lines) != 1:
        raise Failure("the guide's btvirt recipe changed: %r %r" % (start, lines))
    # The checkout, the build, the test's own folder and the set-up's caches
    # (the home folder's, which run.sh's set-up reads) may lie under /tmp (a
    # clone there, a home folder made for a fresh start): the old /tmp is kept
    # at /mnt (in this name space only) and each of them mounted again at its
    # place in the fresh /tmp. The socket appears once btvirt runs: a start-up
    # wait, not a verdict.
    script = ("set -e\nwork=$PWD\nmount --bind /tmp /mnt\nmount -t tmpfs tmpfs /tmp\n"
              "keep() { case $1 in /tmp/*) mkdir -p \"$1\"; mount --bind \"/mnt/${1#/tmp/}\" \"$1\" ;; esac; }\n"
              "keep \"$KEEP_SOURCE\"; keep \"$KEEP_BUILD\"; keep \"$KEEP_CACHE\"; keep \"$work\"\n"
              "cd \"$work\"\nset +e\n%s\n"
              "for i in $(seq 1000); do [ -S /tmp/bt-server-bredr ] && break; sleep 0.01; done\n"
              "%s; echo \"recipe exit $?\"" % (start[0], lines[0]))
    log = open(os.path.join(work, "console-recipe.txt"), "w")
    cache = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    env = dict(os.environ, KEEP_SOURCE=os.path.realpath(source), KEEP_BUILD=os.path.realpath(build),
               KEEP_CACHE=os.path.realpath(cache) if os.path.isdir(cache) else "")
    proc = subprocess.Popen(["unshare", "-m", "--propagation", "private", "--kill-child", "bash", "-c", script],
                            cwd=work, env=env, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                            start_new_session=True)
    try:
        end = time.monotonic() + 180
        while READY_LINE not in open(log.name, errors="replace").read():
            if proc.poll() is not None or time.monotonic() > end:
                raise Failure("%s: the AT port never came up (status %s):\n%s" % (
                    lines[0], proc.poll(), open(log.name, errors="replace").read()[-2000:]))
            time.sleep(0.2)
    finally:
        # The whole session: btvirt, started in the background, outlives a
        # recipe that ended early.
        try:
            os.killpg(proc.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            proc.wait(30)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
        log.close()


SHELL_RECIPES = {"socat": (recipe_socat, True), "control": (recipe_control, True),
                 "tracedec": (recipe_tracedec, True), "dbgclient": (recipe_dbgclient, True),
                 "fota": (recipe_fota, False), "help": (recipe_help, False), "appimage": (recipe_appimage, False),
                 "btvirt": (recipe_btvirt, False)}


def run_shell_recipe(name, runner, program, work, guide):
    source = os.path.dirname(os.path.dirname(guide))
    build = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(program))))
    checkout_layout(work, source, build)
    body, needs_module = SHELL_RECIPES[name]
    module = None
    if needs_module:
        module = Module(runner, program, os.path.join(work, "run"), os.path.join(work, "console-1.txt"))
    try:
        if module is not None:
            module.wait_for(READY_LINE, BOOT_TIMEOUT_S)
        body(work, module, guide, source, build)
    finally:
        if module is not None:
            module.stop()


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
    if len(sys.argv) < 5 or (sys.argv[1] not in RECIPES and sys.argv[1] not in SHELL_RECIPES):
        sys.stderr.write(__doc__)
        return 2
    name, program, keep, guide = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
    runner = sys.argv[5:]
    # The run directory is a fresh temporary one; what it leaves for a
    # person to read (console, screen) is copied to the kept folder.
    guide = os.path.abspath(guide)
    recipe = run_recipe if name in RECIPES else run_shell_recipe
    return run_kept(name, keep, "e2e-recipe-", lambda work: recipe(name, runner, program, work, guide),
                    failures=(Failure, subprocess.TimeoutExpired),
                    kept=lambda f: f.startswith("console-") or f == "screen.txt")


if __name__ == "__main__":
    sys.exit(main())
