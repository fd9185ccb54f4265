"""What the farm tests share: the simulated board's console, ser2net in front of it, and the
checks that everything they started is gone. Each process is stopped by its own recorded id."""

import os
import re
import signal
import socket
import subprocess
import time


class Failure(Exception):
    pass


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port):
    """True while something listens on the TCP port (any address)."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    if int(fields[1].rsplit(":", 1)[1], 16) == port and fields[3] == "0A":
                        return True
        except FileNotFoundError:
            pass
    return False


def wait_for(what, ready, seconds):
    end = time.monotonic() + seconds
    while not ready():
        if time.monotonic() > end:
            raise Failure("{} not ready after {} s".format(what, seconds))
        time.sleep(0.05)


class Process:
    """A started program, recorded by its process id, stopped with SIGTERM (SIGKILL after
    `grace` seconds)."""

    def __init__(self, name, argv, log, **kwargs):
        self.name = name
        self.log = open(log, "w")
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=self.log,
                                     stderr=subprocess.STDOUT, **kwargs)

    @property
    def pid(self):
        return self.proc.pid

    def stop(self, grace=20):
        """Stops the process, then whatever it started that outlived it (a worker's running
        job, say), each by the id recorded just before; returns the exit status."""
        children = descendants(self.pid)
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(grace)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
                self.log.close()
                raise Failure("{} ignored SIGTERM for {} s".format(self.name, grace))
        self.log.close()
        for pid in children:
            stop_pid(pid, grace)
        return self.proc.returncode


def descendants(pid):
    """The process ids below `pid`, children first."""
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/{}/stat".format(entry)) as f:
                    parents[int(entry)] = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                pass
    found, frontier = [], [pid]
    while frontier:
        below = [child for child, parent in parents.items() if parent in frontier]
        found += below
        frontier = below
    return found


def stop_pid(pid, grace):
    """SIGTERM, then SIGKILL after `grace` seconds, to a process that is not our child."""
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    end = time.monotonic() + grace
    while time.monotonic() < end:
        try:
            with open("/proc/{}/stat".format(pid)) as f:
                if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                    return
        except OSError:
            return
        time.sleep(0.1)
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


class Console(Process):
    """simboard --console on a private temporary folder, so that its testbed and every process of
    its session can be found by that folder's name."""

    def __init__(self, simboard, folder, scenario="healthy", options=()):
        self.folder = folder
        self.link = os.path.join(folder, "console")
        self.tmp = os.path.join(folder, "tmp")
        os.makedirs(self.tmp, exist_ok=True)
        super().__init__("simboard", [simboard, "--console", self.link, "--scenario", scenario,
                                      *options],
                         os.path.join(folder, "simboard.log"), env=dict(os.environ, TMPDIR=self.tmp))
        wait_for("the console", lambda: os.path.islink(self.link) or self.proc.poll() is not None,
                 30)
        if self.proc.poll() is not None:
            raise Failure("simboard ended: " + open(os.path.join(folder, "simboard.log")).read())

    def stop(self, grace=20):
        status = super().stop(grace)
        if status != 0:
            raise Failure("simboard exited with {}".format(status))
        if os.path.lexists(self.link):
            raise Failure("simboard left its console link")
        if os.listdir(self.tmp):
            raise Failure("simboard left its testbed: {}".format(os.listdir(self.tmp)))
        return status


def ser2net(folder, device, port, rfc2217, options=None):
    """Debian's ser2net serving the console on 127.0.0.1:port, with RFC 2217 (as a labgrid
    exporter serves a serial port) or as plain telnet (as LAVA labs reach consoles); `options`
    are further connection options (ser2net.yaml(5))."""
    config = os.path.join(folder, "ser2net-{}.yaml".format(port))
    accepter = "telnet(rfc2217,mode=server)" if rfc2217 else "telnet"
    options = dict({"kickolduser": "true"}, **(options or {}))
    with open(config, "w") as f:
        f.write("%YAML 1.1\n---\nconnection: &board\n"
                "    accepter: {},tcp,127.0.0.1,{}\n"
                "    connector: serialdev(nouucplock=true),{},115200n81,local\n"
                "    options:\n".format(accepter, port, device))
        for name, value in options.items():
            f.write("      {}: {}\n".format(name, value))
    server = Process("ser2net", ["/usr/sbin/ser2net", "-n", "-u", "-c", config],
                     os.path.join(folder, "ser2net-{}.log".format(port)))
    wait_for("ser2net", lambda: listening(port) or server.proc.poll() is not None, 20)
    if server.proc.poll() is not None:
        raise Failure("ser2net ended: " + open(server.log.name).read())
    return server


def leftovers(marker):
    """Processes whose command line or environment mention `marker` (our private folder)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        for part in ("cmdline", "environ"):
            try:
                with open("/proc/{}/{}".format(entry, part), "rb") as f:
                    if marker.encode() in f.read():
                        found.append(entry)
                        break
            except OSError:
                pass
    return found


def check_nothing_left(marker, ports):
    procs = leftovers(marker)
    if procs:
        details = []
        for pid in procs:
            try:
                details.append(pid + " " + open("/proc/{}/cmdline".format(pid)).read()
                               .replace("\0", " "))
            except OSError:
                pass
        if details:
            raise Failure("processes left behind: " + "; ".join(details))
    busy = [p for p in ports if listening(p)]
    if busy:
        raise Failure("ports left open: {}".format(busy))


def junit_cases(path):
    """{case name: (outcome, message)} from pytest's or LAVA's JUnit XML."""
    import xml.etree.ElementTree as ET
    cases = {}
    for case in ET.parse(path).iter("testcase"):
        outcome, message = "pass", ""
        for child in case:
            if child.tag in ("failure", "error", "skipped"):
                outcome = "fail" if child.tag != "skipped" else "skip"
                message = child.get("message") or (child.text or "")
        name = case.get("name")
        match = re.match(r"test_board\[(.*)\]$", name)
        cases[match.group(1) if match else name] = (outcome, message.strip())
    return cases


def keep_record(boardreport, folder, log, dut, wanted):
    """`boardreport add` takes the record framed in `log` (a console's or a LAVA job's log) into
    folder/line.db; the database's JUnit for `dut` then holds the verdicts `wanted`
    ({test: pass, fail or skip})."""
    db = os.path.join(folder, "line.db")

    def report(*args):
        return subprocess.run([boardreport] + list(args) + ["--db", db], cwd=folder,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=120)
    added = report("add", log)
    if (added.returncode, added.stdout, added.stderr) != (0, "1 added, 0 already kept\n", ""):
        raise Failure("{}: boardreport add: status {}\n{}{}".format(
            dut, added.returncode, added.stdout, added.stderr))
    kept = os.path.join(folder, "kept-{}.xml".format(dut))
    written = report("junit", "--dut", dut, "-o", kept)
    if written.returncode != 0:
        raise Failure("{}: boardreport junit: status {}\n{}".format(
            dut, written.returncode, written.stderr))
    got = {name: outcome for name, (outcome, _) in junit_cases(kept).items()}
    if got != wanted:
        raise Failure("the database holds {} for {}, expected {}".format(got, dut, wanted))
