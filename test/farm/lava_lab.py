"""A whole LAVA lab on loopback against the simulated board: PostgreSQL, lava-server's web app
under gunicorn, lava-scheduler, a lava-worker, an http server for the board's overlay download,
ser2net's telnet port in front of the board's console. The device type and the board are
registered, a job is submitted through the server's API with lavacli and runs to completion; its
test cases are read back from the server as JUnit XML and TAP 13 and compared with boardrun's
verdicts. Every process is stopped by its recorded id; the lab's database, files and the
worker's configuration are removed.

    lava_lab.py SIMBOARD WORKDIR
"""

import base64
import json
import os
import re
import secrets
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

import yaml

import farmlib
import lava_checks

PLAIN_PATH = "/usr/sbin:/usr/bin:/sbin:/bin"
DEVICE_TYPE = "boardtest-serial"
SCENARIO = "no-backlight"
TESTS = "BACKLIGHT RTC AUDIO LED"
# What boardrun decides on that board, and the KTAP line that gives the failure's reason.
EXPECTED = {"BACKLIGHT": "fail", "RTC": "pass", "AUDIO": "skip", "LED": "skip"}
REASON = 'not ok 1 BACKLIGHT # exit status 255: "error"'


def run(argv, env=None, **kwargs):
    done = subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True, timeout=300, **kwargs)
    if done.returncode != 0:
        raise farmlib.Failure("{} exited with {}:\n{}".format(" ".join(argv), done.returncode,
                                                              done.stdout[-3000:]))
    return done.stdout


def postgres_cluster():
    """(version, name, data folder, online) of the machine's PostgreSQL cluster."""
    line = run(["pg_lsclusters", "-h"]).splitlines()[0].split()
    return line[0], line[1], line[5], line[3] == "online"


class Postgres:
    """The machine's cluster, started here unless it already runs; stopped by the postmaster's
    recorded process id (fast shutdown) only if started here."""

    def __init__(self):
        version, name, data, online = postgres_cluster()
        self.pid = None
        if not online:
            run(["pg_ctlcluster", version, name, "start"])
            with open(os.path.join(data, "postmaster.pid")) as f:
                self.pid = int(f.readline())

    def stop(self):
        if self.pid is None:
            return
        os.kill(self.pid, 2)
        farmlib.wait_for("PostgreSQL to stop", lambda: not os.path.exists(
            "/proc/{}".format(self.pid)), 60)


def http(url, token=None):
    request = urllib.request.Request(url)
    if token:
        request.add_header("Authorization", "Token " + token)
    with urllib.request.urlopen(request, timeout=30) as response:
        return response.read().decode()


def lab(simboard, folder):
    started, ports = [], []
    db = "lavalab_" + secrets.token_hex(4)
    worker = "lavalab-" + secrets.token_hex(4)
    worker_config = os.path.join("/etc/lava-server/dispatcher.d", worker)
    postgres = db_made = None
    try:
        postgres = Postgres()
        with open("/etc/lava-server/settings.d/00-database.yaml") as f:
            database = yaml.safe_load(f)["DATABASES"]["default"]
        # The lab's own database: a copy of the one lava-server made when it was installed.
        run(["runuser", "-u", "postgres", "--", "createdb", "-T", database["NAME"], "-O",
             database["USER"], db])
        db_made = db
        files = {name: os.path.join(folder, name) for name in
                 ("media", "devices", "device-types", "health-checks", "worker", "board")}
        for path in files.values():
            os.makedirs(path)
        shutil.copy(os.path.join(lava_checks.LAVA, DEVICE_TYPE + ".jinja2"), files["device-types"])
        settings = {
            "MEDIA_ROOT": files["media"],
            "DEVICES_PATH": files["devices"],
            "DEVICE_TYPES_PATHS": [files["device-types"], lava_checks.DEVICE_TYPES],
            "HEALTH_CHECKS_PATH": files["health-checks"],
            "DJANGO_LOGFILE": os.path.join(folder, "django.log"),
            # These come after /etc/lava-server/settings.d, which would name the lab's database.
            "DATABASES": {"default": dict(database, NAME=db, HOST="127.0.0.1")},
        }
        env = dict(os.environ, PATH=PLAIN_PATH,
                   DJANGO_SETTINGS_MODULE="lava_server.settings.prod",
                   LAVA_JSON_SETTINGS=base64.b64encode(json.dumps(settings).encode()).decode())
        web, overlay, telnet = farmlib.free_port(), farmlib.free_port(), farmlib.free_port()
        ports += [web, overlay, telnet]

        # Set-up, as a lab administrator does it.
        manage = ["lava-server", "manage"]
        used = run(manage + ["shell", "-c", "from django.db import connection; "
                             "print(connection.settings_dict['NAME'])"], env).split()
        if used[-1:] != [db]:
            raise farmlib.Failure("lava-server would use the database {}, not {}".format(used, db))
        token = secrets.token_hex(16)
        run(manage + ["users", "add", "--superuser", "--staff", "--passwd",
                      secrets.token_hex(8), "admin"], env)
        run(manage + ["tokens", "add", "--user", "admin", "--secret", token], env)
        run(manage + ["device-types", "add", DEVICE_TYPE], env)
        run(manage + ["workers", "add", worker], env)
        worker_token = run(manage + ["shell", "-c", "from lava_scheduler_app.models import Worker; "
                                     "print(Worker.objects.get(hostname='{}').token)".format(
                                         worker)], env).split()[-1]
        lava_checks.device_dictionary(files["devices"], files["board"], telnet)
        os.rename(os.path.join(files["devices"], "simboard.jinja2"),
                  os.path.join(files["devices"], "simboard-1.jinja2"))
        run(manage + ["devices", "add", "--device-type", DEVICE_TYPE, "--worker", worker,
                      "simboard-1"], env)
        os.makedirs(worker_config)
        with open(os.path.join(worker_config, "dispatcher.yaml"), "w") as f:
            f.write("dispatcher_ip: 127.0.0.1\ndispatcher_http_ip: 127.0.0.1:{}\n".format(overlay))

        # The lab's services, each on 127.0.0.1.
        log = lambda name: os.path.join(folder, name + ".log")
        started.append(farmlib.Process("gunicorn", [
            "gunicorn3", "lava_server.wsgi", "--bind", "127.0.0.1:{}".format(web),
            "--workers", "2", "--timeout", "120"], log("gunicorn"), env=env))
        # The same user as the web app, as lava-scheduler asks.
        started.append(farmlib.Process("lava-scheduler", manage + [
            "lava-scheduler", "--user", "root", "--group", "root",
            "--log-file", log("scheduler-own")], log("scheduler"), env=env))
        started.append(farmlib.Process("http server", [
            "/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory",
            "/var/lib/lava/dispatcher", str(overlay)], log("http"), env=env))
        console = farmlib.Console(simboard, os.path.join(folder, "console"), SCENARIO)
        started.append(console)
        started.append(farmlib.ser2net(folder, console.link, telnet, rfc2217=False))
        farmlib.wait_for("the web app", lambda: farmlib.listening(web), 60)
        started.append(farmlib.Process("lava-worker", [
            "lava-worker", "--name", worker, "--url", "http://127.0.0.1:{}/".format(web),
            "--token", worker_token,
            "--worker-dir", files["worker"], "--log-file", log("worker-own"),
            "--level", "DEBUG"], log("worker"), env=env))

        # The job, through the server's API.
        job_file = os.path.join(folder, "job.yaml")
        with open(job_file, "w") as f:
            yaml.safe_dump(lava_checks.job_definition(files["board"], TESTS), f)
        uri = "http://admin:{}@127.0.0.1:{}/RPC2".format(token, web)
        job = run(["lavacli", "--uri", uri, "jobs", "submit", job_file], env).strip()
        if not job.isdigit():
            raise farmlib.Failure("lavacli gave no job id: " + job)
        end = time.monotonic() + 600
        while True:
            state = yaml.safe_load(run(["lavacli", "--uri", uri, "jobs", "show", "--yaml", job],
                                       env))
            if state["state"] == "Finished":
                break
            if time.monotonic() > end:
                raise farmlib.Failure("job {} still {} after 600 s".format(job, state["state"]))
            time.sleep(2)
        api = "http://127.0.0.1:{}/api/v0.2/jobs/{}/".format(web, job)
        junit = http(api + "junit/", token)
        tap = http(api + "tap13/", token)
        logs = http(api + "logs/", token)
        with open(os.path.join(folder, "junit.xml"), "w") as f:
            f.write(junit)
        return state, farmlib.junit_cases(os.path.join(folder, "junit.xml")), tap, logs
    finally:
        for process in reversed(started):
            process.stop(grace=30)
        if db_made:
            run(["runuser", "-u", "postgres", "--", "dropdb", db_made])
        shutil.rmtree(worker_config, ignore_errors=True)
        if postgres:
            postgres.stop()
        farmlib.check_nothing_left(folder, ports)


def main():
    simboard, workdir = sys.argv[1], sys.argv[2]
    os.makedirs(workdir, exist_ok=True)
    folder = tempfile.mkdtemp(prefix="lava-lab.", dir=workdir)
    try:
        state, cases, tap, logs = lab(simboard, folder)
        if state["health"] != "Complete":
            raise farmlib.Failure("job health {}".format(state["health"]))
        boardrun = {name: verdict for name, (verdict, _) in cases.items() if name in EXPECTED}
        if boardrun != EXPECTED:
            raise farmlib.Failure("JUnit verdicts {}, expected {}\n{}".format(
                cases, EXPECTED, open(os.path.join(folder, "junit.xml")).read()))
        tap_verdicts = {}
        for line in tap.splitlines():
            match = re.match(r"(not ok|ok) \d+ \S*?(\w+)( # SKIP.*)?$", line)
            if match and match.group(2) in EXPECTED:
                tap_verdicts[match.group(2)] = ("skip" if match.group(3) else
                                                "pass" if match.group(1) == "ok" else "fail")
        if tap_verdicts != EXPECTED:
            raise farmlib.Failure("TAP13 verdicts {}, expected {}\n{}".format(
                tap_verdicts, EXPECTED, tap))
        # LAVA's log keeps the board's lines with their double quotes escaped.
        if not any(isinstance(line, dict) and str(line.get("msg")).replace('\\"', '"') == REASON
                   for line in yaml.safe_load(logs)):
            raise farmlib.Failure("the job's log lacks the failure's reason: " + REASON)
    except farmlib.Failure as e:
        print("FAIL", e, "(files kept in {})".format(folder))
        return 1
    print("LAVA job: " + ", ".join("{} {}".format(n, v) for n, v in EXPECTED.items()))
    shutil.rmtree(folder)
    return 0


if __name__ == "__main__":
    sys.exit(main())
