#!/usr/bin/python3
"""The farms' definitions bring boardrun's record to the database under the board's DUT:
LAVA's test definition (its steps run by sh as LAVA's test shell runs them, with
lava-test-case recorded, the job's log then given to boardreport as LAVA keeps it) and the
labgrid suite (pytest with labgrid on the simulated board's console).

    contrib_test.py BOARDRUN BOARDREPORT SIMBOARD TMPDIR CASE
"""
import json
import os
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile

import yaml

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(TOP, "test", "farm"))
import farmlib  # noqa: E402

BOARDRUN, BOARDREPORT, SIMBOARD, TMP, CASE = sys.argv[1:6]
BOARDSTATION = sys.argv[6] if len(sys.argv) > 6 else None
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL: " + what, flush=True)


def records(db):
    con = sqlite3.connect(db)
    out = {}
    for rid, dut in con.execute("SELECT id, dut FROM records"):
        out[dut] = con.execute("SELECT name, verdict FROM tests WHERE record_id = ? ORDER BY number",
                               (rid,)).fetchall()
    return out


def add(folder, path):
    return subprocess.run([BOARDREPORT, "add", "--db", os.path.join(folder, "line.db"), path],
                          capture_output=True, text=True, timeout=60)


def case_lava(folder):
    bin_dir = os.path.join(folder, "bin")
    os.makedirs(bin_dir)
    calls = os.path.join(folder, "calls")
    for name, body in {
        "lava-test-case": 'echo "$*" >> %s\n' % calls,
        "lava-test-raise": 'echo "raise $*" >> %s\n' % calls,
        "boardrun": 'exec %s "$@"\n' % BOARDRUN,
        "boardtest": 'case $1 in\n'
                     'BATTERY) echo "[BATTERY] start test"; echo "[BATTERY] 3050 mV";'
                     ' echo "[BATTERY] end test";;\n'
                     'BACKLIGHT) echo "[BACKLIGHT] start test";'
                     ' echo "[backlight] brightness : 63"; echo "[BACKLIGHT] end test";;\n'
                     'esac\n',
    }.items():
        with open(os.path.join(bin_dir, name), "w") as f:
            f.write("#!/bin/sh\n" + body)
        os.chmod(os.path.join(bin_dir, name), 0o755)
    definition = yaml.safe_load(open(os.path.join(TOP, "contrib", "lava", "boardrun.yaml")))
    params = dict(definition["params"], TESTS="BATTERY BACKLIGHT", DUT="SN5001",
                  STATION="lava-lab", BOARDRUN_DIR=folder,
                  BOARDRUN_OPTIONS="--no-operator -b " + os.path.join(bin_dir, "boardtest"))
    script = "\n".join(definition["run"]["steps"]) + "\n"
    env = dict(os.environ, PATH=bin_dir + ":/usr/bin:/bin", HOME=folder, **params)
    run = subprocess.run(["/bin/sh", "-e", "-c", script], env=env, capture_output=True, text=True,
                         timeout=120)
    check(run.returncode == 0, "lava: the steps ended with %d: %s" % (run.returncode, run.stderr))
    got = open(calls).read().splitlines()
    want = [r"BATTERY --result fail --measurement [0-9.]+ --units seconds",
            r"BATTERY-battery --result fail --measurement 3050(\.0)? --units mV",
            r"BACKLIGHT --result pass --measurement [0-9.]+ --units seconds",
            r"BACKLIGHT-brightness --result pass --measurement 63(\.0)? --units count"]
    check(len(got) == len(want) and all(re.fullmatch(w, g) for w, g in zip(want, got)),
          "lava: lava-test-case was called with %r" % got)
    # The job's log as LAVA keeps it: one YAML entry a line, the board's output at level target,
    # with a backslash before each double quote and without carriage returns or ESC (as LAVA's
    # dispatcher writes it).
    log = os.path.join(folder, "job.yaml")
    with open(log, "w") as f:
        f.write('- {"dt": "2026-12-14T08:00:00", "lvl": "info", "msg": "start: 3.1 lava-test-shell"}\n')
        for line in run.stdout.splitlines():
            kept = line.replace("\r", "").replace('"', '\\"').replace("\x1b", "")
            f.write('- {"dt": "2026-12-14T08:00:01", "lvl": "target", "msg": %s}\n' % json.dumps(kept))
    a = add(folder, log)
    check((a.stdout, a.stderr, a.returncode) == ("1 added, 0 already kept\n", "", 0),
          "lava: boardreport add: %r" % ((a.stdout, a.stderr, a.returncode),))
    got = records(os.path.join(folder, "line.db"))
    check(got == {"SN5001": [("BATTERY", "fail"), ("BACKLIGHT", "pass")]}, "lava: records %r" % got)


def case_labgrid(folder):
    plan = os.path.join(folder, "board.plan")
    with open(plan, "w") as f:
        f.write("BATTERY\nBACKLIGHT\n")
    record = os.path.join(folder, "board.log")
    console = farmlib.Console(SIMBOARD, folder, "flat-battery")
    try:
        env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1", LG_CONSOLE=console.link)
        pytest = subprocess.run(
            ["pytest-3", "-p", "no:cacheprovider", "-q", "--lg-env",
             os.path.join(TOP, "contrib", "labgrid", "local.yaml"), "--rootdir", folder,
             # The = form: pytest looks for conftest.py beside the first word that names a file.
             "--boardrun-plan=" + plan, "--boardrun-dut=SN6001", "--boardrun-record=" + record,
             os.path.join(TOP, "contrib", "labgrid", "test_boardrun.py")],
            cwd=folder, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT, text=True, timeout=600)
    finally:
        console.stop()
    check(pytest.returncode == 1, "labgrid: pytest ended with %d:\n%s" % (pytest.returncode,
                                                                         pytest.stdout))
    a = add(folder, record)
    check((a.stdout, a.stderr, a.returncode) == ("1 added, 0 already kept\n", "", 0),
          "labgrid: boardreport add: %r" % ((a.stdout, a.stderr, a.returncode),))
    got = records(os.path.join(folder, "line.db"))
    check(got == {"SN6001": [("BATTERY", "fail"), ("BACKLIGHT", "pass")]}, "labgrid: records %r" % got)


def case_rfc2217(folder):
    """boardstation on a console served by ser2net with RFC 2217, as a labgrid exporter serves it."""
    import http.client
    import time
    console = farmlib.Console(SIMBOARD, folder, "healthy")
    port = farmlib.free_port()
    started = [console, farmlib.ser2net(folder, console.link, port, rfc2217=True)]
    try:
        conf = os.path.join(folder, "station.conf")
        with open(conf, "w") as f:
            f.write("station rfc\ndb %s\ntests BATTERY BACKLIGHT\nslot 1 rfc2217://127.0.0.1:%d\n"
                    % (os.path.join(folder, "line.db"), port))
        log = os.path.join(folder, "station.log")
        started.append(farmlib.Process("boardstation", [BOARDSTATION, "--config", conf, "--listen",
                                                        "127.0.0.1:0"], log))
        farmlib.wait_for("the station", lambda: "serving" in open(log).read(), 30)
        web = int(re.search(r"127\.0\.0\.1:(\d+)/", open(log).read()).group(1))

        def call(method, path, body=None):
            c = http.client.HTTPConnection("127.0.0.1", web, timeout=10)
            c.request(method, path, body=json.dumps(body) if body else None,
                      headers={"Content-Type": "application/json"})
            r = c.getresponse()
            return r.status, json.loads(r.read() or b"{}")

        def slot():
            return call("GET", "/api/state")[1]["slots"][0]
        farmlib.wait_for("the slot ready", lambda: slot()["state"] == "ready", 60)
        check(call("POST", "/api/slots/0/start", {"serial": "SN7001"})[0] == 200, "rfc2217: start")
        farmlib.wait_for("the board's end", lambda: slot()["state"] == "done", 120)
        got = slot()
        check((got["verdict"], [(t["name"], t["state"]) for t in got["tests"]]) ==
              ("pass", [("BATTERY", "pass"), ("BACKLIGHT", "pass")]), "rfc2217: slot %r" % got)
        # A page elsewhere cannot start a board: another Origin, or a cross-site fetch.
        for headers in ({"Origin": "http://evil.example"}, {"Sec-Fetch-Site": "cross-site"}):
            c = http.client.HTTPConnection("127.0.0.1", web, timeout=10)
            c.request("POST", "/api/slots/0/start", body='{"serial": "SN7002"}',
                      headers=dict({"Content-Type": "application/json"}, **headers))
            r = c.getresponse()
            check((r.status, r.read()) == (403, b'{"error":"cross-site request refused"}'),
                  "rfc2217: %r was not refused" % headers)
    finally:
        for p in reversed(started):
            p.stop()
    got = records(os.path.join(folder, "line.db"))
    check(got == {"SN7001": [("BATTERY", "pass"), ("BACKLIGHT", "pass")]}, "rfc2217: records %r" % got)


def case_postgres(folder):
    """The station keeps its records in the line's PostgreSQL server (a private cluster)."""
    import http.client
    sys.path.insert(0, os.path.join(TOP, "test", "records"))
    import recordlib
    pg = recordlib.Postgres()
    started = []
    try:
        url = pg.createdb("line")
        console = farmlib.Console(SIMBOARD, folder, "flat-battery")
        started.append(console)
        conf = os.path.join(folder, "station.conf")
        with open(conf, "w") as f:
            f.write("station pg\ndb %s\ntests BATTERY BACKLIGHT\nslot 1 %s\n" % (url, console.link))
        log = os.path.join(folder, "station.log")
        started.append(farmlib.Process("boardstation", [BOARDSTATION, "--config", conf, "--listen",
                                                        "127.0.0.1:0"], log))
        farmlib.wait_for("the station", lambda: "serving" in open(log).read(), 30)
        web = int(re.search(r"127\.0\.0\.1:(\d+)/", open(log).read()).group(1))

        def call(method, path, body=None):
            c = http.client.HTTPConnection("127.0.0.1", web, timeout=10)
            c.request(method, path, body=json.dumps(body) if body else None,
                      headers={"Content-Type": "application/json"})
            r = c.getresponse()
            return r.status, json.loads(r.read() or b"{}")

        def slot():
            return call("GET", "/api/state")[1]["slots"][0]
        farmlib.wait_for("the slot ready", lambda: slot()["state"] == "ready", 60)
        check(call("POST", "/api/slots/0/start", {"serial": "SN8001"})[0] == 200, "postgres: start")
        farmlib.wait_for("the board's end", lambda: slot()["state"] == "done", 120)
        got = pg.psql("line", "SELECT r.dut, t.name, t.verdict FROM records r JOIN tests t"
                              " ON t.record_id = r.id ORDER BY t.number")
        check(got.split() == ["SN8001|BATTERY|fail", "SN8001|BACKLIGHT|pass"],
              "postgres: the server holds %r" % got)
        state = call("GET", "/api/state")[1]
        check((state["shift"]["tested"], state["shift"]["passed"]) == (1, 0),
              "postgres: the shift %r" % state["shift"])
    finally:
        for p in reversed(started):
            p.stop()
        pg.stop()


def case_safety(folder):
    """An address other than the loopback needs a token; with one, nothing is served without it."""
    conf = os.path.join(folder, "station.conf")
    with open(conf, "w") as f:
        f.write("station safe  # a comment\ndb %s\nslot 1 %s\n" % (os.path.join(folder, "line.db"),
                                                               os.path.join(folder, "none")))
    p = subprocess.run([BOARDSTATION, "--config", conf, "--listen", "0.0.0.0:0"],
                       capture_output=True, text=True, timeout=30)
    check((p.stdout, p.stderr, p.returncode) ==
          ("", "boardstation: serving 0.0.0.0 needs a token (--token-file): only 127.0.0.1 is"
               " served without one\n", 2), "safety: no token: %r" % ((p.stdout, p.stderr, p.returncode),))
    token = "0123456789abcdef0123"
    with open(os.path.join(folder, "token"), "w") as f:
        f.write(token + "\n")
    log = os.path.join(folder, "station.log")
    station = farmlib.Process("boardstation", [BOARDSTATION, "--config", conf, "--listen",
                                               "127.0.0.1:0", "--token-file",
                                               os.path.join(folder, "token")], log)
    try:
        farmlib.wait_for("the station", lambda: "serving" in open(log).read(), 30)
        import http.client
        port = int(re.search(r"127\.0\.0\.1:(\d+)/", open(log).read()).group(1))

        def get(path, headers={}):
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
            c.request("GET", path, headers=headers)
            r = c.getresponse()
            return r.status, r.getheader("Set-Cookie"), r.read()
        check(get("/api/state")[0] == 401, "safety: served without a token")
        check(get("/?token=wrong")[0] == 401, "safety: a wrong token taken")
        status, cookie, _ = get("/?token=" + token)
        check((status, cookie) == (302, "boardstation=%s; HttpOnly; SameSite=Strict; Path=/" % token),
              "safety: the token's cookie: %r" % ((status, cookie),))
        state = get("/api/state", {"Cookie": "boardstation=" + token})
        check(state[0] == 200 and json.loads(state[2])["station"] == "safe",
              "safety: the cookie: %r" % (state,))
        check(get("/api/state", {"Authorization": "Bearer " + token})[0] == 200, "safety: bearer")
        check(get("/api/state", {"Authorization": "Bearer " + token, "Host": "evil.example:%d" % port})[0]
              == 403, "safety: another Host served")
    finally:
        station.stop()


os.makedirs(TMP, exist_ok=True)
folder = tempfile.mkdtemp(dir=TMP, prefix=CASE + ".")
try:
    {"lava": case_lava, "labgrid": case_labgrid, "rfc2217": case_rfc2217,
     "safety": case_safety, "postgres": case_postgres}[CASE](folder)
finally:
    shutil.rmtree(folder, ignore_errors=True)
print("%d passed, %d failed" % (0 if failures else 1, 1 if failures else 0))
sys.exit(1 if failures else 0)
