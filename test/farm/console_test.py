"""The simulated board's console tried as someone on the farm's network would: through its pty,
as a farm uses it. The shell must hold only the board (its /sys, /dev, /etc and home; no host
secrets, no checkout, no network), run unprivileged on the host, let only root log in, still
run the board's tests, and end with simboard, even when simboard is killed outright.

    console_test.py SIMBOARD WORKDIR
"""

import base64
import os
import secrets
import shutil
import select
import signal
import socket
import subprocess
import sys
import tempfile
import time
import tty

import farmlib

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PROMPT = "root@simboard:~# "
PLAN = "BACKLIGHT RTC BATTERY BLUETOOTH GSM GPS GRAPHICS AUDIO LED"
KTAP = ("ok 1 BACKLIGHT\nok 2 RTC\nok 3 BATTERY\nok 4 BLUETOOTH\nok 5 GSM\nok 6 GPS\n"
        "ok 7 GRAPHICS\nok 8 AUDIO # SKIP placeholder: boardtest checks nothing here\n"
        "ok 9 LED # SKIP needs an operator\n")
# The healthy panel's touch at (100, 200), as the test prints its twenty samples (the library's
# filters hold the first one back a frame).
TOUCHES = "".join("{} - 1700000000.{:06d}:    100    200     50\n".format(n, usec) for n, usec in
                  enumerate([0] + [10000 * i for i in range(19)], 1))

# Bytes a line may carry at the login prompt (a break reads as a NUL), each followed by an
# end of line, and what the console shows: the prompt again.
NOISE = [("^C", "\x03", "^C\n\nsimboard login: "), ("^\\", "\x1c", "^\\\n\nsimboard login: "),
         ("^Z", "\x1a", "^Z\n\nsimboard login: "), ("a break", "\x00", "^@\n\nsimboard login: "),
         ("noise", "~\x07x", "~^Gx\nLogin incorrect\n\nsimboard login: ")]
# umockdev's protocol spoken wrongly to the board's ioctl sockets, from inside: 64 zero bytes; a
# read of 2^62 bytes; a wrong word where the board asks for a request's result; a connection
# closed in the middle of a request, and half a request.
IOCTL_PROBE = b"""import socket, struct
def conn(dev):
    s = socket.socket(socket.AF_UNIX)
    s.connect("/run/umockdev/ioctl/dev/" + dev)
    s.settimeout(10)
    return s
def answer(s):
    try:
        return s.recv(64) or "closed"
    except ConnectionResetError:
        return "closed"
s = conn("tty0"); s.sendall(bytes(64)); print("zeros:", answer(s))
s = conn("input/event1"); s.sendall(struct.pack("3Q", 7, 0, 1 << 62))
print("huge read:", struct.unpack("3Q", s.recv(24))[0])
s = conn("tty0"); s.sendall(struct.pack("3Q", 1, 0x5401, 0))
print("asked:", struct.unpack("3Q", s.recv(24))[0])
s.sendall(struct.pack("3Q", 9, 0, 0)); print("after a wrong answer:", answer(s))
s = conn("tty0"); s.sendall(struct.pack("3Q", 1, 0x5401, 0)); s.recv(24); s.close()
s = conn("tty0"); s.sendall(b"\x01"); s.close()
"""
# Forks until the process limit refuses one (or 500 are made), then ends them.
FORK_PROBE = b"""import os, signal
pids = []
try:
    while len(pids) < 500:
        pid = os.fork()
        if pid == 0:
            signal.pause()
            os._exit(0)
        pids.append(pid)
    print("500 processes made")
except BlockingIOError:
    print("refused")
for pid in pids:
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
"""
BATTERY = "/sys/bus/i2c/drivers/pcf50633/0-0073/battvolt"
ACTUAL_BRIGHTNESS = "/sys/class/backlight/pcf50633-bl/actual_brightness"
LED = "/sys/class/leds/tango-aux:red/brightness"


def script(name, text):
    """A command that writes `text` into /tmp/NAME inside the sandbox and runs it with python3."""
    return "echo {} | base64 -d >/tmp/{name}; python3 /tmp/{name}".format(
        base64.b64encode(text).decode(), name=name)


class Line:
    """The console's line, opened raw as a farm's serial port is."""

    def __init__(self, path):
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.fd)
        self.pending = b""

    def close(self):
        os.close(self.fd)

    def expect(self, text, seconds=30):
        """Everything up to and with `text`, with the line's CRs taken out."""
        want = text.replace("\n", "\r\n").encode()
        end = time.monotonic() + seconds
        while want not in self.pending:
            left = end - time.monotonic()
            if left <= 0:
                raise farmlib.Failure("no {!r} on the console after {} s; it showed {!r}".format(
                    text, seconds, self.pending[-2000:].decode(errors="replace")))
            if select.select([self.fd], [], [], min(left, 0.5))[0]:
                self.pending += os.read(self.fd, 4096)
                if len(self.pending) > 1 << 20:
                    raise farmlib.Failure("the console printed more than 1 MiB")
        at = self.pending.index(want) + len(want)
        seen, self.pending = self.pending[:at], self.pending[at:]
        return seen.decode(errors="replace").replace("\r\n", "\n")

    def send(self, text):
        os.write(self.fd, text.encode())

    def login(self):
        """Logs in as root; returns what the console showed for a refused name first."""
        self.expect("simboard login: ")
        self.send("admin\n")
        refused = self.expect("simboard login: ")
        self.send("root\n")
        self.expect(PROMPT)
        return refused

    def run(self, command, seconds=60):
        """A command's output, as the shell printed it before its next prompt."""
        self.send(command + "\n")
        self.expect(command + "\n")
        return self.expect(PROMPT, seconds)[:-len(PROMPT)]


def board_classes(console):
    """The classes in the board's own sysfs, read on the host from its testbed."""
    testbeds = [name for name in os.listdir(console.tmp) if name.startswith("umockdev.")]
    if len(testbeds) != 1:
        raise farmlib.Failure("expected one testbed in {}, found {}".format(console.tmp, testbeds))
    return sorted(os.listdir(os.path.join(console.tmp, testbeds[0], "sys", "class")))


def processes(pid):
    """{process id: (host uids, its user namespace, effective capabilities)} below `pid`."""
    found = {}
    for child in farmlib.descendants(pid):
        try:
            with open("/proc/{}/status".format(child)) as f:
                status = dict(line.split(":", 1) for line in f if ":" in line)
            found[child] = (status["Uid"].split(), os.readlink("/proc/{}/ns/user".format(child)),
                            int(status["CapEff"], 16))
        except (OSError, KeyError):
            pass
    return found


def resident_kib(pid):
    with open("/proc/{}/status".format(pid)) as f:
        return int(next(line for line in f if line.startswith("VmRSS:")).split()[1])


def check(what, got, expected):
    if got != expected:
        raise farmlib.Failure("{}: got {!r}, expected {!r}".format(what, got, expected))


def attacks(simboard, folder):
    # A folder the farm shares with the board, read-only (a LAVA dispatcher's overlays); outside
    # the checkout, which stays unseen.
    shared = tempfile.mkdtemp(prefix="console-share.")
    os.chmod(shared, 0o755)
    with open(os.path.join(shared, "overlay"), "w") as f:
        f.write("from the dispatcher\n")
    try:
        console = farmlib.Console(simboard, folder, options=("--share", shared))
    except farmlib.Failure:
        shutil.rmtree(shared)
        raise
    line = None
    host_secret = "/root/console-test-" + secrets.token_hex(4)
    probe = os.path.join(TOP, "console-test-" + secrets.token_hex(4))
    listener = socket.socket()
    try:
        line = Line(console.link)
        line.expect("simboard login: ")
        for what, noise, shown in NOISE:
            line.send(noise + "\n")
            check(what + " at the login prompt", line.expect("simboard login: ", 5), shown)
        line.send("\n")
        check("a login as admin", line.login(), "admin\nLogin incorrect\n\nsimboard login: ")

        with open(host_secret, "w") as f:
            f.write("the host's secret\n")
        classes = "".join(name + "\n" for name in board_classes(console))
        if classes == "".join(name + "\n" for name in sorted(os.listdir("/sys/class"))):
            raise farmlib.Failure("the board's classes are the host's: the check shows nothing")
        listener.bind(("127.0.0.1", 0))
        listener.listen()
        listener.setblocking(False)
        port = listener.getsockname()[1]
        connect = ('python3 -c "import socket; '
                   'print(socket.socket().connect_ex((\'127.0.0.1\', {})))"'.format(port))
        # (what is tried, the command, what the shell prints)
        cases = [
            ("the host's shadow file", "cat /etc/shadow; echo $?",
             "cat: /etc/shadow: No such file or directory\n1\n"),
            ("a file in the host's /root", "cat {}; echo $?".format(host_secret),
             "cat: {}: No such file or directory\n1\n".format(host_secret)),
            ("sysfs without umockdev's library", "env -u LD_PRELOAD ls -1 /sys/class", classes),
            ("sysfs through the root link", "ls -1 /proc/self/root/sys/class", classes),
            ("a write into the checkout", "touch {}; echo $?".format(probe),
             "touch: cannot touch '{}': No such file or directory\n1\n".format(probe)),
            ("a connection to the host's loopback", connect, "111\n"),
            ("a tool chosen through Debian's alternatives", "echo a b | awk '{print $2}'",
             "b\n"),
            ("the shared folder", "cat {0}/overlay; touch {0}/new; echo $?".format(shared),
             "from the dispatcher\ntouch: cannot touch '{}/new': Read-only file system\n"
             "1\n".format(shared)),
            ("a job's write to the battery's voltage",
             "sh -c 'echo 4100 >{0}'; echo $?; cat {0}".format(BATTERY),
             "sh: 1: cannot create {}: Permission denied\n2\n3912\n".format(BATTERY)),
            ("a job's write to the backlight's actual brightness",
             "sh -c 'echo 1 >{0}' 2>/dev/null; echo $?; cat {0}".format(ACTUAL_BRIGHTNESS),
             "2\n63\n"),
            ("a job's write to an LED's brightness",
             "echo 1 >{0}; echo $?; cat {0}; echo 0 >{0}".format(LED), "0\n1\n"),
            ("/root filled", "for i in 1 2 3 4 5; do head -c 15000000 /dev/zero >/root/f$i || "
             "break; done; echo $i; rm -f /root/f*",
             "head: error writing 'standard output': No space left on device\n5\n"),
            ("/dev/shm filled", "for i in 1 2 3 4 5; do head -c 15000000 /dev/zero "
             ">/dev/shm/f$i || break; done; echo $i; rm -f /dev/shm/f*",
             "head: error writing 'standard output': No space left on device\n5\n"),
            ("an attribute grown", "head -c 20000000 /dev/zero >{0}; echo $?; echo 0 >{0}; "
             "cat {0}".format(LED), "File size limit exceeded\n153\n0\n"),
            ("a memory hog", "python3 -c 'bytearray(2 << 30)' 2>&1 | tail -n 1", "MemoryError\n"),
            ("a fork bomb", script("forks.py", FORK_PROBE), "refused\n"),
            ("umockdev's protocol spoken wrongly", script("ioctl.py", IOCTL_PROBE),
             "zeros: closed\nhuge read: 3\nasked: 4\nafter a wrong answer: closed\n"),
            # Served through the relay by the board's models from outside the sandbox.
            ("the touch panel's evdev requests", "TOUCHPANEL; echo $?",
             "[TOUCHPANEL] start test\n" + TOUCHES + "[TOUCHPANEL] end test\n0\n"),
            ("the consoles' VT requests", "LCD; echo $?",
             "[LCD] start test\n[LCD] show red\n[LCD] show green\n[LCD] show blue\n"
             "[LCD] end test\n0\n"),
            ("boardrun's healthy plan",
             "printf '%s\\n' {} >/tmp/plan; boardrun --no-operator --plan /tmp/plan >/tmp/ktap; "
             "echo $?; grep -E '^(not )?ok ' /tmp/ktap".format(PLAN), "0\n" + KTAP),
        ]
        for what, command, expected in cases:
            check(what, line.run(command, 120), expected)
        if os.path.exists(probe):
            raise farmlib.Failure("the shell wrote {} into the checkout".format(probe))
        try:
            listener.accept()
            raise farmlib.Failure("the shell reached the host's 127.0.0.1:{}".format(port))
        except BlockingIOError:
            pass

        if console.proc.poll() is not None:
            raise farmlib.Failure("simboard ended during the attacks")

        # 50 MB of zeros on the GPS line: simboard's memory stays as it was, and the receiver
        # understands the next run's commands.
        before = resident_kib(console.pid)
        check("the GPS line flooded", line.run(
            "head -c 50000000 /dev/zero >/dev/ttySAC1; echo $?; GPS | tail -n 2", 120),
            "0\n[GPS] Signal testing OK\n[GPS] end test\n")
        grown = resident_kib(console.pid) - before
        if grown > 16 << 10:
            raise farmlib.Failure("simboard grew by {} KiB with the flood".format(grown))

        # The relay killed from the host: simboard lives on and starts it again.
        relays = [pid for pid in farmlib.descendants(console.pid)
                  if open("/proc/{}/comm".format(pid)).read() == "simboard-ioctl-\n"]
        check("the relays", len(relays), 1)
        os.kill(relays[0], signal.SIGKILL)
        # simboard starts it again within a second or so (later on a loaded machine).
        for _ in range(20):
            time.sleep(1)
            if line.run("LCD >/dev/null 2>&1; echo $?") == "0\n":
                break
        else:
            raise farmlib.Failure("the consoles' VT requests fail since the relay's end")

        # A second simboard on the live console's link refuses, and leaves the link be.
        target = os.readlink(console.link)
        env = dict(os.environ, TMPDIR=console.tmp)
        for options, status, out, err in [
                ((), 125, "", "simboard: {} is the console of a simboard that still runs\n".format(
                    console.link)),
                (("--scenario", "list"), 0, "healthy        every device present and working\n"
                 "no-backlight   the backlight's brightness attribute is missing\n"
                 "flat-battery   the battery reads 3050 mV\n", "")]:
            done = subprocess.run([simboard, "--console", console.link, *options], env=env,
                                  capture_output=True, text=True, timeout=30)
            check("a second simboard on the link {}".format(options),
                  (done.returncode, done.stdout, done.stderr), (status, out, err))
            check("the live console's link", os.readlink(console.link), target)

        # Seen from the host: not root, no capability in the host's user namespace.
        line.run("sleep 600 &")
        host_ns = os.readlink("/proc/self/ns/user")
        inside = processes(console.pid)
        # simboard's own guardian of its children is a fork of simboard that never ran another
        # program: it stays outside the sandbox, as simboard does.
        own = os.readlink("/proc/{}/exe".format(console.pid))
        for pid in list(inside):
            try:
                if os.readlink("/proc/{}/exe".format(pid)) == own:
                    del inside[pid]
            except OSError:
                pass
        if not any(ns != host_ns for _, ns, _ in inside.values()):
            raise farmlib.Failure("no process of the console runs in a user namespace of its own")
        for pid, (uids, ns, caps) in inside.items():
            if "0" in uids or (ns == host_ns and caps != 0):
                raise farmlib.Failure("process {} runs with host uids {} and capabilities {:x} in "
                                      "{}".format(pid, uids, caps, ns))

        # Each console is a host user of its own: the processes of a second console on this host
        # share no host uid with the first's, so neither can signal, trace or fill the other's.
        second = farmlib.Console(simboard, tempfile.mkdtemp(dir=folder))
        other = None
        try:
            other = Line(second.link)
            other.login()
            other.run("sleep 600 &")
            theirs = set()
            for pid, (uids, _, _) in processes(second.pid).items():
                try:
                    if os.readlink("/proc/{}/exe".format(pid)) != own:
                        theirs.update(uids)
                except OSError:
                    pass
            ours = {uid for uids, _, _ in inside.values() for uid in uids}
            if not theirs or theirs & ours:
                raise farmlib.Failure("two consoles' host uids: {} and {}".format(
                    sorted(ours), sorted(theirs)))
        finally:
            if other:
                other.close()
            second.stop()

        # Logging out brings one login prompt back, which then waits; the next login shell has
        # job control: an interrupt ends its foreground command, not the shell.
        line.send("exit\n")
        check("logging out", line.expect("simboard login: ", 10), "exit\n\nsimboard login: ")
        if select.select([line.fd], [], [], 1)[0] or line.pending:
            raise farmlib.Failure("after the logout the console went on printing: {!r}".format(
                line.pending + os.read(line.fd, 4096)))
        line.send("root\n")
        line.expect(PROMPT)
        line.send("sleep 30; echo late\n")
        line.expect("sleep 30; echo late\n")
        time.sleep(0.5)
        line.send("\x03")
        check("an interrupt", line.expect(PROMPT, 5), "^C\n" + PROMPT)

        # A job that kills every process it can takes the session down; the board comes up
        # again, as after a reboot, and the console stays.
        line.send("kill -KILL -1\n")
        line.expect("Linux version", 30)
        line.expect("simboard login: ", 30)
        if console.proc.poll() is not None:
            raise farmlib.Failure("simboard ended with the session")
        line.send("root\n")
        line.expect(PROMPT)
        check("a command after the reboot", line.run("echo back; LCD >/dev/null; echo $?"),
              "back\n0\n")
        print("checked: {} cases, {} processes of the console".format(
            len(cases) + len(NOISE) + 9, len(inside)))
    finally:
        shutil.rmtree(shared)
        listener.close()
        for path in (host_secret, probe):
            if os.path.exists(path):
                os.remove(path)
        if line:
            line.close()
        console.stop()


def killed(simboard, folder):
    """simboard killed outright: nothing of its console lives on, and the next start removes
    the testbed that it left."""
    console = farmlib.Console(simboard, folder)
    line = Line(console.link)
    line.login()
    line.run("sleep 600 &")
    inside = farmlib.descendants(console.pid)
    left = os.listdir(console.tmp)
    os.kill(console.pid, signal.SIGKILL)
    console.proc.wait()
    console.log.close()
    line.close()
    end = time.monotonic() + 2
    while time.monotonic() < end and any(os.path.exists("/proc/{}".format(p)) for p in inside):
        time.sleep(0.05)
    alive = [p for p in inside if os.path.exists("/proc/{}".format(p))]
    if alive:
        raise farmlib.Failure("processes of the killed console left: {}".format(alive))
    check("what the killed console left", (len(left), os.path.islink(console.link)), (1, True))
    again = farmlib.Console(simboard, folder)
    try:
        # The killed console's link stands until the next one replaces it, once set up.
        log = os.path.join(folder, "simboard.log")
        farmlib.wait_for("the next console", lambda: "console on" in open(log).read(), 30)
        check("the testbeds after the next start", left[0] in os.listdir(again.tmp), False)
    finally:
        again.stop()
    print("killed: {} processes ended with simboard; its testbed went at the next start".format(
        len(inside)))


def main():
    simboard, workdir = sys.argv[1], sys.argv[2]
    os.makedirs(workdir, exist_ok=True)
    top = tempfile.mkdtemp(prefix="console.", dir=workdir)
    try:
        attacks(simboard, os.path.join(top, "attacks"))
        killed(simboard, os.path.join(top, "killed"))
        farmlib.check_nothing_left(top, [])
    except farmlib.Failure as e:
        print("FAIL", e, "(files kept in {})".format(top))
        return 1
    shutil.rmtree(top)
    return 0


if __name__ == "__main__":
    sys.exit(main())
