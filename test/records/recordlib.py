"""What the records tests share: records made as boardrun writes them, the schema's check, the
overview's figures computed here from the records themselves, a private PostgreSQL cluster and
headless Chromium."""

import glob
import json
import os
import random
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
SCHEMA = os.path.join(HERE, "..", "..", "schema", "boardrun-record.schema.json")
PLAIN_PATH = "/usr/sbin:/usr/bin:/sbin:/bin"


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


# --- Records --------------------------------------------------------------------------------------

def utc(seconds):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(seconds))


def _lines(texts, step=0.01):
    return [{"time": round(step * (i + 1), 3), "stream": "stdout", "text": t}
            for i, t in enumerate(texts)]


def _test(number, name, verdict, reason, lines, values, measurements, duration=0.5, attempts=1):
    return {"number": number, "name": name, "verdict": verdict, "reason": reason,
            "status": 0, "attempts": attempts, "duration": duration, "lines": _lines(lines),
            "values": values, "measurements": measurements}


def _m(name, value, unit, met, limits=None, **extra):
    m = {"name": name, "value": value, "unit": unit}
    if limits:
        m["limits"] = limits
    m["met"] = met
    m.update(extra)
    return m


def automatic_tests(battery_mv=3912, brightness=63, cns=(45, 47, 38, 50, 41, 46), bt_devices=1,
                    graphics_ok=True, attempts=None):
    """The automatic plan's seven tests as boardrun judges them on such a board."""
    attempts = attempts or {}
    tests = []
    if brightness is None:
        tests.append(_test(1, "BACKLIGHT", "fail", 'exit status 255: "error"',
                           ["[BACKLIGHT] start test", "error", "error 1"], {}, []))
        tests[-1]["status"] = 255
    else:
        tests.append(_test(1, "BACKLIGHT", "pass", "",
                           ["[BACKLIGHT] start test", "[backlight] brightness : %d" % brightness,
                            "[BACKLIGHT] end test"],
                           {"brightness": brightness}, [_m("brightness", brightness, "", True)]))
    tests.append(_test(2, "RTC", "pass", "", ["[RTC] start test", "[RTC] write : 2026-12-14",
                                               "[RTC] read : 2026-12-14", "[RTC] end test"],
                       {}, [], duration=4.1))
    best = max(cns) if cns else None
    gps_ok = best is not None and best > 44
    sats = [_m("satellite_cn", cn, "dB-Hz", cn > 44, {"above": 44}, prn=prn)
            for prn, cn in zip((3, 7, 11, 16, 19, 23, 27, 30, 31, 2, 5, 9), cns)]
    gps_ms = [_m("satellites", len(cns), "", True)]
    if best is not None:
        gps_ms.append(_m("best_cn", best, "dB-Hz", gps_ok, {"above": 44}))
    values = {"satellites": len(cns)}
    if best is not None:
        values["best_cn"] = best
    tests.append(_test(3, "GPS", "pass" if gps_ok else "fail",
                       "" if gps_ok else "no satellite above 44 dB-Hz (best CN %d)" % best,
                       ["[GPS] start test"] + ["PRN= %d, CN: %d" % (m["prn"], m["value"])
                                                for m in sats] + ["[GPS] end test"],
                       values, gps_ms + sats, duration=6.9))
    tests.append(_test(4, "GSM", "pass", "", ["[GSM] start test", "R1.0", "[GSM] end test"], {}, []))
    tests.append(_test(5, "BLUETOOTH", "pass" if bt_devices >= 1 else "fail",
                       "" if bt_devices >= 1 else "the scan found 0 devices, 1 wanted",
                       ["[BLUETOOTH] start test", "[BLUETOOTH] end test"], {"bt_devices": bt_devices},
                       [_m("bt_devices", bt_devices, "", bt_devices >= 1, {"min": 1})], duration=1.2))
    tests.append(_test(6, "GRAPHICS", "pass" if graphics_ok else "fail",
                       "" if graphics_ok else '"[GRAPHICS] CMDQ => fail"',
                       ["[GRAPHICS] start test", "[GRAPHICS] VRAM => ok",
                        "[GRAPHICS] CMDQ => %s" % ("ok" if graphics_ok else "fail"),
                        "[GRAPHICS] end test"], {}, []))
    ok = 3300 <= battery_mv <= 4250
    tests.append(_test(7, "BATTERY", "pass" if ok else "fail",
                       "" if ok else "battery %d mV outside 3300..4250 mV" % battery_mv,
                       ["[BATTERY] start test", "[BATTERY] %d mV" % battery_mv, "[BATTERY] end test"],
                       {"battery_mv": battery_mv},
                       [_m("battery", battery_mv, "mV", ok, {"min": 3300, "max": 4250})]))
    for name, n in attempts.items():
        for t in tests:
            if t["name"] == name:
                t["attempts"] = n
    return tests


def record(dut, station, start, tests, record_id=None, version=3):
    """A record of `tests`. Version 3 says "met" only of a reading that has limits; version 2
    said it of every reading."""
    failed = sum(t["verdict"] in ("fail", "timeout", "error") for t in tests)
    skipped = sum(t["verdict"] == "skip" for t in tests)
    if version >= 3:
        for t in tests:
            for m in t["measurements"]:
                if "limits" not in m:
                    m.pop("met", None)
    return {"version": version, "id": record_id or str(uuid.uuid4()), "dut": dut, "station": station,
            "start": utc(start), "end": utc(start + sum(t["duration"] for t in tests)),
            "boardtest": "/usr/bin/boardtest", "boardtest_version": "1.0",
            "boardrun_version": "1.0", "tests": tests, "passed": len(tests) - failed - skipped,
            "failed": failed, "skipped": skipped}


def write(folder, name, data):
    path = os.path.join(folder, name)
    with open(path, "w") as f:
        f.write(data if isinstance(data, str) else json.dumps(data, indent=1))
    return path


def line_records(seed=7, boards=40, start=1765699200):
    """A small line's day and a half: three stations, boards that fail and are tested again."""
    rng = random.Random(seed)
    out = []
    t = start
    for n in range(boards):
        dut = "SN%05d" % n
        station = ("line1-a", "line1-b", "rework")[n % 3 if n % 7 else 2]
        kind = rng.choice(["good"] * 6 + ["flat", "dark", "gps", "bt"])
        args = {"flat": {"battery_mv": 3100}, "dark": {"brightness": None},
                "gps": {"cns": (40, 38, 41)}, "bt": {"bt_devices": 0}}.get(kind, {})
        if kind == "good" and rng.random() < 0.2:
            args = {"attempts": {"GPS": 2}}
        out.append(record(dut, station, t, automatic_tests(**args)))
        t += 2400
        if kind != "good" and rng.random() < 0.6:
            # Reworked and tested again: mostly mended.
            again = {} if rng.random() < 0.8 else args
            out.append(record(dut, "rework", t + 3600, automatic_tests(**again)))
    return out


# --- The schema -----------------------------------------------------------------------------------

def validator():
    import jsonschema
    with open(SCHEMA) as f:
        schema = json.load(f)
    jsonschema.Draft202012Validator.check_schema(schema)
    return jsonschema.Draft202012Validator(schema, format_checker=jsonschema.FormatChecker())


def schema_errors(v, data):
    return ["{}: {}".format("/".join(str(p) for p in e.absolute_path), e.message)
            for e in v.iter_errors(data)]


# --- The overview, computed here ------------------------------------------------------------------

FAILED = ("fail", "timeout", "error")


def overview(records):
    """The figures boardreport's overview must show, from the records alone."""
    by_board = {}
    for r in sorted(records, key=lambda r: (r["dut"] or "record " + r["id"], r["start"], r["id"])):
        by_board.setdefault(r["dut"] or "record " + r["id"], []).append(r)

    def passed(r):
        return not any(t["verdict"] in FAILED for t in r["tests"])

    def yields(boards):
        return (len(boards), sum(passed(rs[0]) for rs in boards.values()),
                sum(passed(rs[-1]) for rs in boards.values()))

    per_test = {}
    names = sorted({(t["number"], t["name"]) for r in records for t in r["tests"]})
    for _, name in names:
        if name in per_test:
            continue
        counted = first = final = 0
        for rs in by_board.values():
            ran = [t for r in rs for t in r["tests"] if t["name"] == name and t["verdict"] != "skip"]
            if ran:
                counted += 1
                first += ran[0]["verdict"] not in FAILED
                final += ran[-1]["verdict"] not in FAILED
        per_test[name] = (counted, first, final)
    reasons = {}
    for r in records:
        for t in r["tests"]:
            if t["verdict"] in FAILED:
                reasons[(t["name"], t["reason"])] = reasons.get((t["name"], t["reason"]), 0) + 1

    def grouped(key):
        out = {}
        for k in sorted({key(r) for r in records}):
            boards = {}
            for b, rs in by_board.items():
                mine = [r for r in rs if key(r) == k]
                if mine:
                    boards[b] = mine
            out[k] = yields(boards)
        return out

    return {
        "boards": len(by_board), "records": len(records), "overall": yields(by_board),
        "retests": len(records) - len(by_board), "tests": per_test,
        "reasons": sorted(((c, t, r) for (t, r), c in reasons.items()),
                          key=lambda x: (-x[0], x[1], x[2])),
        "stations": grouped(lambda r: r["station"]), "days": grouped(lambda r: r["start"][:10]),
        "failed_boards": sorted(b for b, rs in by_board.items() if not passed(rs[-1])),
    }


def percent(part, whole):
    return "-" if whole == 0 else "%.1f%%" % (100.0 * part / whole)


# --- Programs -------------------------------------------------------------------------------------

def run(argv, timeout=300, env=None, **kwargs):
    return subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True, timeout=timeout, env=env, **kwargs)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def pg_bin(name):
    found = sorted(glob.glob("/usr/lib/postgresql/*/bin/" + name))
    check(found, "PostgreSQL's {} is not installed: scripts/deps installs postgresql".format(name))
    return found[-1]


class Postgres:
    """A private PostgreSQL cluster in a temporary folder, on 127.0.0.1 at a port of its own, run by the
    unprivileged user `postgres` (initdb refuses root); stopped by its postmaster's process id and
    removed by stop()."""

    def __init__(self):
        # In the shared temporary folder: the user postgres reaches it, and a socket's path there
        # stays short.
        self.folder = tempfile.mkdtemp(prefix="boardreport-pg-")
        self.port = free_port()
        self.pid = self.guard = None
        shutil.chown(self.folder, "postgres", "postgres")
        data = os.path.join(self.folder, "data")
        done = run(["runuser", "-u", "postgres", "--", pg_bin("initdb"), "-D", data, "-A", "trust",
                    "-U", "postgres", "--no-sync", "-E", "UTF8", "--locale=C"], timeout=120)
        check(done.returncode == 0, "initdb failed: " + done.stdout[-2000:] + done.stderr[-2000:])
        # A guardian: when this test ends in any way, even killed, the pipe it holds closes and
        # the guardian stops the cluster and removes its folder.
        read_end, self.guard = os.pipe()
        subprocess.Popen(["sh", "-c", 'read x; runuser -u postgres -- "$1" -D "$2" -m immediate '
                          'stop >/dev/null 2>&1; rm -rf "$3"', "guardian", pg_bin("pg_ctl"), data,
                          self.folder], stdin=read_end, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL, start_new_session=True)
        os.close(read_end)
        os.set_inheritable(self.guard, False)
        log = os.path.join(self.folder, "log")
        done = run(["runuser", "-u", "postgres", "--", pg_bin("pg_ctl"), "-D", data, "-l", log,
                    "-w", "-t", "60", "-o",
                    "-p {} -k {} -c listen_addresses=127.0.0.1 -c fsync=off".format(
                        self.port, self.folder), "start"], timeout=120)
        with open(os.path.join(data, "postmaster.pid")) as f:
            self.pid = int(f.readline())
        if done.returncode != 0:
            self.stop()
            raise Failure("PostgreSQL did not start: " + open(log).read()[-2000:])

    def url(self, database="postgres"):
        return "postgresql://postgres@127.0.0.1:{}/{}".format(self.port, database)

    def createdb(self, name):
        done = run([pg_bin("createdb"), "-h", "127.0.0.1", "-p", str(self.port), "-U", "postgres",
                    name])
        check(done.returncode == 0, "createdb failed: " + done.stderr)
        return self.url(name)

    def psql(self, database, sql):
        done = run([pg_bin("psql"), "-X", "-A", "-t", "-h", "127.0.0.1", "-p", str(self.port), "-U",
                    "postgres", "-d", database, "-c", sql])
        check(done.returncode == 0, "psql failed: " + done.stderr)
        return done.stdout

    def stop(self):
        if self.pid:
            try:
                os.kill(self.pid, signal.SIGINT)  # fast shutdown
            except ProcessLookupError:
                pass
            end = time.monotonic() + 60
            while os.path.exists("/proc/{}".format(self.pid)) and time.monotonic() < end:
                time.sleep(0.1)
            check(not os.path.exists("/proc/{}".format(self.pid)),
                  "PostgreSQL {} did not stop".format(self.pid))
            self.pid = None
        shutil.rmtree(self.folder, ignore_errors=True)
        if self.guard is not None:
            os.close(self.guard)
            self.guard = None


# --- Chromium -------------------------------------------------------------------------------------

CHROMIUM_FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                  "--disable-background-networking", "--disable-component-update", "--disable-sync",
                  "--hide-scrollbars"]


def chromium(folder, page, *what, size="1280,900"):
    """Opens the page in a fresh headless Chromium; returns (its standard output, its log of
    console messages, its network log)."""
    binary = shutil.which("chromium", path=PLAIN_PATH)
    check(binary, "Chromium is not installed: scripts/deps installs chromium")
    profile = tempfile.mkdtemp(prefix="profile-", dir=folder)
    netlog = os.path.join(folder, "netlog-{}.json".format(os.path.basename(profile)))
    try:
        done = run([binary] + CHROMIUM_FLAGS + [
            "--user-data-dir=" + profile, "--window-size=" + size, "--enable-logging=stderr",
            "--log-level=0", "--log-net-log=" + netlog] + list(what) + ["file://" + page],
            timeout=120, env=dict(os.environ, HOME=profile))
        check(done.returncode == 0, "chromium failed ({}): {}".format(done.returncode,
                                                                       done.stderr[-3000:]))
        with open(netlog) as f:
            net = f.read()
        return done.stdout, done.stderr, net
    finally:
        shutil.rmtree(profile, ignore_errors=True)


def console_errors(log):
    """The console messages a page logged (Chromium writes them as CONSOLE lines)."""
    return [line for line in log.splitlines() if ":CONSOLE" in line or "Uncaught" in line]


def requests_made(netlog):
    """The URLs a file:// page asked for, other than file: and data: ones. The browser's own
    requests (its updater's, say) carry no file:// isolation key and are not the page's."""
    data = json.loads(netlog if netlog.rstrip().endswith("}") else netlog.rstrip().rstrip(",") + "]}")
    urls = set()
    for event in data.get("events", []):
        params = event.get("params", {})
        url = params.get("url", "")
        if "file://" in params.get("network_isolation_key", "") and \
                not url.startswith(("file:", "data:")):
            urls.add(url)
    return sorted(urls)
