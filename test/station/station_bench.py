#!/usr/bin/python3
"""boardstation's benchmark: eight simulated boards at once on one station, three rounds.
Prints the station's peak memory and CPU, the delay from a line on a console to the page's event
stream, and boards per hour. Passes unless a step goes wrong; the figures are not judged.

    station_bench.py BOARDSTATION SIMBOARD TMPDIR
"""
import http.client
import json
import os
import pty
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import tty

BOARDSTATION, SIMBOARD, TMP = sys.argv[1:4]
BOARDS = 8
ROUNDS = 3
TESTS = "BATTERY BACKLIGHT RTC GRAPHICS GPS"
started = []


def start(argv, log):
    with open(log, "w") as out:
        p = subprocess.Popen(["/usr/bin/setpriv", "--pdeathsig", "TERM", "--"] + argv,
                             stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    started.append(p)
    return p


def wait_for(what, predicate, seconds):
    end = time.monotonic() + seconds
    while not predicate():
        if time.monotonic() > end:
            raise SystemExit("FAIL: timed out waiting for " + what)
        time.sleep(0.1)


class Probe:
    """A console the benchmark writes to: a prompt for any input, and probe lines on request."""

    def __init__(self, link):
        self.master, slave = pty.openpty()
        tty.setraw(slave)
        self.slave = slave
        os.symlink(os.ttyname(slave), link)
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                data = os.read(self.master, 4096)
            except OSError:
                return
            if b"\r" in data:
                os.write(self.master, b"root@probe:~# ")

    def line(self, text):
        os.write(self.master, (text + "\r\n").encode())


def request(port, method, path, body=None):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    c.request(method, path, body=json.dumps(body) if body is not None else None,
              headers={"Content-Type": "application/json"})
    r = c.getresponse()
    data = r.read()
    c.close()
    return r.status, data


def events(port, seen, stop):
    """Reads the event stream; notes when each probe line first shows."""
    c = http.client.HTTPConnection("127.0.0.1", port)
    c.request("GET", "/events")
    r = c.getresponse()
    buffer = b""
    while not stop.is_set():
        chunk = r.read1(65536)
        if not chunk:
            return
        buffer += chunk
        while b"\n\n" in buffer:
            event, buffer = buffer.split(b"\n\n", 1)
            if not event.startswith(b"data: "):
                continue
            now = time.monotonic()
            state = json.loads(event[6:])
            for s in state["slots"]:
                if s["name"] == "probe":
                    for line in s["tail"]:
                        m = re.match(r"# probe (\d+)$", line)
                        if m and int(m.group(1)) not in seen:
                            seen[int(m.group(1))] = now
            events.state = state


def cpu_seconds(pid):
    fields = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def main():
    os.makedirs(TMP, exist_ok=True)
    folder = tempfile.mkdtemp(dir=TMP, prefix="bench.")
    try:
        consoles = [os.path.join(folder, "console-%d" % i) for i in range(1, BOARDS + 1)]
        for i, link in enumerate(consoles):
            start([SIMBOARD, "--console", link], os.path.join(folder, "sim-%d.log" % i))
        probe = Probe(os.path.join(folder, "probe"))
        wait_for("the consoles", lambda: all(os.path.exists(c) for c in consoles), 120)
        conf = os.path.join(folder, "station.conf")
        with open(conf, "w") as f:
            f.write("station bench\ndb %s\ntests %s\n" % (os.path.join(folder, "line.db"), TESTS))
            for i, link in enumerate(consoles):
                f.write("slot %d %s\n" % (i + 1, link))
            f.write("slot probe %s\n" % os.path.join(folder, "probe"))
        log = os.path.join(folder, "station.log")
        station = start([BOARDSTATION, "--config", conf, "--listen", "127.0.0.1:0"], log)
        wait_for("the station", lambda: "serving" in open(log).read(), 30)
        port = int(re.search(r"127\.0\.0\.1:(\d+)/", open(log).read()).group(1))
        seen, stop = {}, threading.Event()
        threading.Thread(target=events, args=(port, seen, stop), daemon=True).start()

        def states():
            return [s["state"] for s in json.loads(request(port, "GET", "/api/state")[1])["slots"]]
        wait_for("every slot ready", lambda: all(s == "ready" for s in states()), 180)

        written = {}
        probing = threading.Event()

        def probe_lines():
            n = 0
            while not probing.is_set():
                n += 1
                written[n] = time.monotonic()
                probe.line("# probe %d" % n)
                time.sleep(0.25)
        threading.Thread(target=probe_lines, daemon=True).start()
        cpu0, wall0 = cpu_seconds(station.pid), time.monotonic()
        serial = 0
        for _ in range(ROUNDS):
            for i in range(BOARDS):
                serial += 1
                status, body = request(port, "POST", "/api/slots/%d/start" % i,
                                       {"serial": "SN%05d" % serial})
                if status != 200:
                    raise SystemExit("FAIL: start: %d %s" % (status, body))
            wait_for("the round", lambda: all(s == "done" for s in states()[:BOARDS]), 600)
        wall = time.monotonic() - wall0
        cpu = cpu_seconds(station.pid) - cpu0
        probing.set()
        time.sleep(1)
        status = open("/proc/%d/status" % station.pid).read()
        peak = int(re.search(r"VmHWM:\s+(\d+) kB", status).group(1))
        delays = sorted((seen[n] - written[n]) * 1000 for n in written if n in seen)
        kept = int(subprocess.run(["/usr/bin/python3", "-c",
                                   "import sqlite3,sys;print(sqlite3.connect(sys.argv[1])"
                                   ".execute('SELECT count(*) FROM records').fetchone()[0])",
                                   os.path.join(folder, "line.db")],
                                  capture_output=True, text=True).stdout)
        stop.set()
        print("%d boards (%d at once, %d rounds of %s): %.1f s, %d records kept" %
              (BOARDS * ROUNDS, BOARDS, ROUNDS, TESTS, wall, kept))
        print("boards per hour: %.0f (the boards' own tests take most of it)" %
              (BOARDS * ROUNDS / wall * 3600))
        print("station peak memory (VmHWM): %.1f MB" % (peak / 1024))
        print("station CPU: %.2f s in %.1f s (%.1f%% of one core)" % (cpu, wall, 100 * cpu / wall))
        print("console line to the page's event stream: median %.1f ms, 95th percentile %.1f ms,"
              " max %.1f ms over %d lines (goal <= 200 ms)" %
              (statistics.median(delays), delays[int(len(delays) * 0.95)], delays[-1], len(delays)))
        if kept != BOARDS * ROUNDS or len(delays) < len(written) * 0.9:
            raise SystemExit("FAIL: %d records kept, %d of %d probe lines seen" %
                             (kept, len(delays), len(written)))
    finally:
        for p in reversed(started):
            if p.poll() is None:
                p.terminate()
        for p in started:
            try:
                p.wait(timeout=30)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        shutil.rmtree(folder, ignore_errors=True)


main()
