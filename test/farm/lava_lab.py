"""A LAVA lab of three boards on one worker, all on loopback: PostgreSQL, lava-server's web app
under gunicorn, lava-publisher, lava-scheduler, a lava-worker, and
- two simulated boards of the boardtest-serial device type, each on its own console (sandboxed,
  sharing the dispatcher's download folder, from which it copies the test overlay) behind
  ser2net's telnet port: one healthy, one with the flat battery;
- the emulated board on LAVA's qemu device type: LAVA deploys the kernel, the device tree and
  vm/prepare's ramdisk, boots them in qemu-system-arm and runs the tests in the console's shell.

The device types, their health checks and the boards are registered as a lab administrator
does it; the health checks run (the flat battery's board ends Bad); several jobs are submitted
at once with lavacli and run to completion. Checked: every job ran on a Good board and none on
the Bad one, each job's test cases (read back as JUnit XML and TAP 13) are what that board
gives, the emulated board's job is Complete with its tests and its log holds a failure's
reason, and each job's record, framed in its log, goes into the line's database with
`boardreport add` under the job's DUT with the verdicts LAVA saw. Printed: the emulated board's boot time inside LAVA, each job's time from submission
to end, the lab's total. Every process is stopped by its recorded id; the lab's database, its
files, the worker's configuration and its jobs' folders are removed, and the test fails if a
process or a port is left.

    lava_lab.py SIMBOARD BOARDREPORT VMDIR WORKDIR
"""

import base64
import datetime
import glob
import json
import os
import re
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import traceback
import urllib.request
import xml.etree.ElementTree as ET
import xmlrpc.client

import yaml

import farmlib
import lava_checks

PLAIN_PATH = "/usr/sbin:/usr/bin:/sbin:/bin"
SERIAL, QEMU = "boardtest-serial", "qemu"
# name, device type, the simulated board's scenario (None: the emulated board), its health
# after the health check.
BOARDS = (
    ("simboard-1", SERIAL, "healthy", "Good"),
    ("simboard-2", SERIAL, "flat-battery", "Bad"),
    ("vmboard-1", QEMU, None, "Good"),
)
# Why the flat battery's health check failed (its lava-test-raise message).
BAD_REASON = "boardrun: BATTERY"
# The jobs submitted at once: job file, parameters, the verdicts the board gives.
# Each reading of the record (not a satellite's or a touch sample's) is a test case of its own,
# TEST-MEASUREMENT, passing when it met its limits.
JOBS = (
    ("job.yaml", None, {"BACKLIGHT": "pass", "BACKLIGHT-brightness": "pass", "RTC": "pass",
                        "BATTERY": "pass", "BATTERY-battery": "pass", "GRAPHICS": "pass",
                        "AUDIO": "skip", "LED": "skip"}),
    ("job.yaml", {"TESTS": "GPS BLUETOOTH"}, {"GPS": "pass", "GPS-satellites": "pass",
                                              "GPS-best_cn": "pass", "BLUETOOTH": "pass",
                                              "BLUETOOTH-bt_devices": "pass"}),
    ("vmboard-job.yaml", None, {"BACKLIGHT": "pass", "BACKLIGHT-brightness": "pass",
                                "RTC": "skip", "BATTERY": "skip", "BLUETOOTH": "skip",
                                "GSM": "skip", "LED": "skip"}),
)
# The emulated board's job log holds boardrun's KTAP, so a skip's reason is there.
VM_REASON = "ok 2 RTC # SKIP this board has no real-time clock"
HEALTH_LIMIT = 600
JOBS_LIMIT = 900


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


def http(url, token):
    request = urllib.request.Request(url)
    request.add_header("Authorization", "Token " + token)
    with urllib.request.urlopen(request, timeout=30) as response:
        return response.read().decode()


def poll(what, ready, seconds):
    """Asks `ready` once a second until it gives something true; gives that."""
    end = time.monotonic() + seconds
    while True:
        found = ready()
        if found:
            return found
        if time.monotonic() > end:
            raise farmlib.Failure("{} not done after {} s".format(what, seconds))
        time.sleep(1)


def seconds(start, end):
    parse = lambda t: datetime.datetime.strptime(str(t), "%Y%m%dT%H:%M:%S")
    return (parse(end) - parse(start)).total_seconds()


def boot_time(log):
    """From qemu's start to the console's shell prompt, in a qemu job's LAVA log."""
    start = end = None
    for line in log:
        msg = str(line.get("msg", "")) if isinstance(line, dict) else ""
        if start is None and msg.startswith("start: ") and " execute-qemu " in msg:
            start = line["dt"]
        elif start and msg.startswith("end: ") and " auto-login-action " in msg:
            end = line["dt"]
            break
    if not end:
        raise farmlib.Failure("no qemu boot in the job's log")
    parse = lambda t: datetime.datetime.fromisoformat(t)
    return (parse(end) - parse(start)).total_seconds()


def boardrun_cases(junit):
    """{case: verdict} of the boardrun suite in LAVA's JUnit XML."""
    cases = {}
    for suite in ET.fromstring(junit).iter("testsuite"):
        if not suite.get("name", "").endswith("boardrun"):
            continue
        for case in suite.iter("testcase"):
            verdict = "pass"
            for child in case:
                if child.tag in ("failure", "error"):
                    verdict = "fail"
                elif child.tag == "skipped":
                    verdict = "skip"
            cases[case.get("name")] = verdict
    return cases


def tap_cases(tap):
    """{case: verdict} of the boardrun suite in LAVA's TAP 13 (tap.py's tracker: the cases of
    each suite after a `# TAP results for SUITE` line)."""
    cases, suite = {}, None
    for line in tap.splitlines():
        header = re.match(r"# TAP results for (\S+)$", line)
        if header:
            suite = header.group(1)
            continue
        match = re.match(r"(not ok|ok) \d+ (\S+)( # SKIP.*)?$", line)
        if match and suite and suite.endswith("boardrun"):
            cases[match.group(2)] = ("skip" if match.group(3) else
                                     "pass" if match.group(1) == "ok" else "fail")
    return cases


class Lab:
    def __init__(self, simboard, boardreport, vmdir, folder):
        self.simboard, self.vmdir, self.folder = simboard, vmdir, folder
        self.boardreport = boardreport
        self.started, self.ports = [], []
        self.db = "lavalab_" + secrets.token_hex(4)
        self.worker = "lavalab-" + secrets.token_hex(4)
        # The worker's job folders, in /var/lib/lava/dispatcher/tmp, carry this prefix.
        self.prefix = self.worker + "-"
        self.worker_config = os.path.join("/etc/lava-server/dispatcher.d", self.worker)
        self.postgres = self.db_made = None

    def stop(self):
        failures = []
        for process in reversed(self.started):
            try:
                process.stop(grace=30)
            except farmlib.Failure as e:
                failures.append(str(e))
        if self.db_made:
            run(["runuser", "-u", "postgres", "--", "dropdb", self.db_made])
            if self.db in run(["runuser", "-u", "postgres", "--", "psql", "-lqt"]):
                failures.append("the lab's database {} is left".format(self.db))
        shutil.rmtree(self.worker_config, ignore_errors=True)
        for path in glob.glob(os.path.join(lava_checks.DISPATCHER_TMP, self.prefix + "*")):
            shutil.rmtree(path, ignore_errors=True)
        if self.postgres:
            self.postgres.stop()
        farmlib.check_nothing_left(self.folder, self.ports)
        farmlib.check_nothing_left(self.prefix, [])
        if failures:
            raise farmlib.Failure("; ".join(failures))

    def setup(self):
        self.postgres = Postgres()
        with open("/etc/lava-server/settings.d/00-database.yaml") as f:
            database = yaml.safe_load(f)["DATABASES"]["default"]
        # The lab's own database: a copy of the one lava-server made when it was installed.
        run(["runuser", "-u", "postgres", "--", "createdb", "-T", database["NAME"], "-O",
             database["USER"], self.db])
        self.db_made = self.db
        files = {name: os.path.join(self.folder, name) for name in
                 ("media", "devices", "device-types", "health-checks", "worker")}
        for path in files.values():
            os.makedirs(path)
        self.files = files
        self.places = {"VM": self.vmdir}
        shutil.copy(os.path.join(lava_checks.LAVA, SERIAL + ".jinja2"), files["device-types"])
        for device_type in (SERIAL, QEMU):
            self.write_job(os.path.join(files["health-checks"], device_type + ".yaml"),
                           "health-checks/{}.yaml".format(device_type))
        self.web, self.events, self.ws = (farmlib.free_port() for _ in range(3))
        self.ports += [self.web, self.events, self.ws]
        settings = {
            "MEDIA_ROOT": files["media"],
            "DEVICES_PATH": files["devices"],
            "DEVICE_TYPES_PATHS": [files["device-types"], lava_checks.DEVICE_TYPES],
            "HEALTH_CHECKS_PATH": files["health-checks"],
            "DJANGO_LOGFILE": os.path.join(self.folder, "django.log"),
            # Events, so that the scheduler and the worker act at once on a submission, a
            # finished job or a device that became idle (without them each waits up to 20 s).
            "EVENT_NOTIFICATION": True,
            "INTERNAL_EVENT_SOCKET": "ipc://" + os.path.join(self.folder, "events"),
            "EVENT_SOCKET": "tcp://127.0.0.1:{}".format(self.events),
            # These come after /etc/lava-server/settings.d, which would name the lab's database.
            "DATABASES": {"default": dict(database, NAME=self.db, HOST="127.0.0.1")},
        }
        self.env = dict(os.environ, PATH=PLAIN_PATH,
                        DJANGO_SETTINGS_MODULE="lava_server.settings.prod",
                        LAVA_JSON_SETTINGS=base64.b64encode(json.dumps(settings).encode()).decode())

        # Set-up, with the commands a lab administrator types (lava-server manage ...), run in
        # one Django process (each command on its own would start Django again: 2-7 s each).
        self.token = secrets.token_hex(16)
        commands = [
            ["users", "add", "--superuser", "--staff", "--passwd", secrets.token_hex(8), "admin"],
            ["tokens", "add", "--user", "admin", "--secret", self.token],
            ["device-types", "add", SERIAL],
            ["device-types", "add", QEMU],
            ["workers", "add", self.worker],
        ]
        self.telnet = {}
        for name, device_type, scenario, _ in BOARDS:
            if device_type == SERIAL:
                self.telnet[name] = farmlib.free_port()
                self.ports.append(self.telnet[name])
                lava_checks.device_dictionary(files["devices"], "simboard.jinja2", name, {
                    "PORT": self.telnet[name]})
            else:
                lava_checks.device_dictionary(files["devices"], "vmboard.jinja2", name, {})
            commands.append(["devices", "add", "--device-type", device_type, "--worker",
                             self.worker, name])
            # A device is added Good; Unknown asks the scheduler for its health check first.
            commands.append(["devices", "update", "--health", "UNKNOWN", name])
        script = "\n".join([
            "from django.core.management import call_command",
            "from django.db import connection",
            "from lava_scheduler_app.models import Worker",
            # Never anything in another database than the lab's own.
            "if connection.settings_dict['NAME'] != {!r}:".format(self.db),
            "    raise SystemExit('lava-server would use the database ' + "
            "connection.settings_dict['NAME'])",
        ] + ["call_command(*{!r})".format(command) for command in commands] + [
            "print('worker token', Worker.objects.get(hostname={!r}).token)".format(
                self.worker)])
        out = run(["lava-server", "manage", "shell", "-c", script], self.env)
        tokens = re.findall(r"^worker token (\S+)$", out, re.M)
        if len(tokens) != 1:
            raise farmlib.Failure("the set-up gave no worker token:\n" + out)
        self.worker_token = tokens[0]
        os.makedirs(self.worker_config)
        with open(os.path.join(self.worker_config, "dispatcher.yaml"), "w") as f:
            # The overlay's URL only names its file: the boards copy it (job.yaml).
            f.write("dispatcher_ip: 127.0.0.1\ndispatcher_http_ip: 127.0.0.1\n"
                    "prefix: {}\n".format(self.prefix))

    def write_job(self, path, name, parameters=None):
        with open(path, "w") as f:
            yaml.safe_dump(lava_checks.job_definition(name, self.places, parameters), f)

    def start(self):
        """The lab's services, each on 127.0.0.1, and the simulated boards' consoles."""
        log = lambda name: os.path.join(self.folder, name + ".log")
        manage = ["lava-server", "manage"]
        self.started.append(farmlib.Process("gunicorn", [
            "gunicorn3", "lava_server.wsgi", "--bind", "127.0.0.1:{}".format(self.web),
            "--workers", "2", "--timeout", "120"], log("gunicorn"), env=self.env))
        # The daemons run as the same user as the web app, as lava-scheduler asks.
        self.started.append(farmlib.Process("lava-publisher", manage + [
            "lava-publisher", "--user", "root", "--group", "root", "--host", "127.0.0.1",
            "--port", str(self.ws), "--log-file", log("publisher-own")], log("publisher"),
            env=self.env))
        for name, device_type, scenario, _ in BOARDS:
            if device_type == SERIAL:
                # The board's sandbox sees the dispatcher's download folder, read-only, and
                # copies the test overlay from there (it has no network).
                console = farmlib.Console(self.simboard, os.path.join(self.folder, name),
                                          scenario, ("--share", lava_checks.DISPATCHER_TMP))
                self.started.append(console)
                # A board that stays up between jobs: the next job's connection gets an empty
                # line, which prints the prompt again (LAVA waits for it in silence otherwise).
                # The session stays logged in: LAVA's login name then runs as a command
                # (`sh: root: not found`) before the prompt it waits for. (Logging the session
                # out when a job lets go, with closestr 'exit\r', would give a clean login, but
                # the sandboxed console then prints its login prompt without end.)
                self.started.append(farmlib.ser2net(
                    self.folder, console.link, self.telnet[name], rfc2217=False,
                    options={"openstr": "'\\r'"}))
        farmlib.wait_for("the web app", lambda: farmlib.listening(self.web), 60)
        self.started.append(farmlib.Process("lava-worker", [
            "lava-worker", "--name", self.worker, "--url",
            "http://127.0.0.1:{}/".format(self.web), "--token", self.worker_token,
            "--ws-url", "ws://127.0.0.1:{}/ws/".format(self.ws),
            # A finished job is reported at the next ping.
            "--ping-interval", "2",
            "--worker-dir", self.files["worker"], "--log-file", log("worker-own"),
            "--level", "DEBUG"], log("worker"), env=self.env))
        self.uri = "http://admin:{}@127.0.0.1:{}/RPC2".format(self.token, self.web)
        self.api = xmlrpc.client.ServerProxy(self.uri, allow_none=True)
        # The scheduler comes last: its first round then finds the worker online and starts
        # the health checks at once (a worker coming online is no event it waits for).
        poll("the worker", lambda: self.api.scheduler.workers.show(self.worker)["state"] ==
             "Online", 60)
        self.started.append(farmlib.Process("lava-scheduler", manage + [
            "lava-scheduler", "--user", "root", "--group", "root", "--event-url",
            "tcp://127.0.0.1:{}".format(self.events), "--log-file", log("scheduler-own")],
            log("scheduler"), env=self.env))

    def health_checks(self):
        """Waits until every board has been judged; gives {board: health}."""
        def judged():
            health = {name: self.api.scheduler.devices.show(name)["health"]
                      for name, *_ in BOARDS}
            return health if "Unknown" not in health.values() else None
        return poll("the health checks", judged, HEALTH_LIMIT)

    def all_jobs(self):
        """The lab's jobs: id, submitter (lava-health for a health check), actual_device,
        health, error_msg."""
        return self.api.scheduler.jobs.list(None, None, 0, 100, 0, True)

    def submit(self):
        """Submits the jobs at once with lavacli; gives their ids in the order of JOBS."""
        paths = []
        for i, (name, parameters, _) in enumerate(JOBS):
            paths.append(os.path.join(self.folder, "job-{}.yaml".format(i + 1)))
            self.write_job(paths[-1], name, dict(parameters or {}, DUT=job_dut(i)))
        ids = run(["lavacli", "--uri", self.uri, "jobs", "submit"] + paths, self.env).split()
        if len(ids) != len(JOBS) or not all(i.isdigit() for i in ids):
            raise farmlib.Failure("lavacli gave no job ids: {}".format(ids))
        return ids

    def wait(self, ids):
        def finished():
            jobs = [self.api.scheduler.jobs.show(i) for i in ids]
            return jobs if all(j["state"] == "Finished" for j in jobs) else None
        return poll("the jobs", finished, JOBS_LIMIT)

    def results(self, job):
        api = "http://127.0.0.1:{}/api/v0.2/jobs/{}/".format(self.web, job)
        junit = http(api + "junit/", self.token)
        with open(os.path.join(self.folder, "junit-{}.xml".format(job)), "w") as f:
            f.write(junit)
        log = http(api + "logs/", self.token)
        with open(os.path.join(self.folder, "log-{}.yaml".format(job)), "w") as f:
            f.write(log)
        return (boardrun_cases(junit), tap_cases(http(api + "tap13/", self.token)),
                yaml.safe_load(log))


def job_dut(index):
    """The board identity a submitted job gives boardrun (its DUT parameter)."""
    return "LAVA-JOB-{}".format(index + 1)


def check(lab):
    """Runs the lab and checks it; gives the lines of figures to print."""
    begin = time.monotonic()
    lab.setup()
    figures = ["set-up (database copy, device types, health checks, boards): {:.0f} s".format(
        time.monotonic() - begin)]
    begin = time.monotonic()
    lab.start()
    health = lab.health_checks()
    figures.append("health checks: {} ({:.0f} s after the start)".format(
        ", ".join("{} {}".format(n, h) for n, h in health.items()), time.monotonic() - begin))
    expected = {name: good for name, _, _, good in BOARDS}
    if health != expected:
        raise farmlib.Failure("health {}, expected {}".format(health, expected))
    # One health check a board: Complete on a Good board, Incomplete for the flat battery.
    checks = [job for job in lab.all_jobs() if job["submitter"] == "lava-health"]
    judged = sorted((job["actual_device"], job["health"]) for job in checks)
    wanted = sorted((name, "Complete" if good == "Good" else "Incomplete")
                    for name, _, _, good in BOARDS)
    if judged != wanted:
        raise farmlib.Failure("health checks {}, expected {}".format(judged, wanted))
    for job in checks:
        if job["health"] == "Incomplete" and job["error_msg"] != BAD_REASON:
            raise farmlib.Failure("health check {} on {} failed for {!r}, not {!r}".format(
                job["id"], job["actual_device"], job["error_msg"], BAD_REASON))
        if job["actual_device"].startswith("vmboard"):
            _, _, log = lab.results(job["id"])
            figures.append("emulated board's boot in LAVA (qemu's start to the shell "
                           "prompt): {:.1f} s in its health check".format(boot_time(log)))

    ids = lab.submit()
    jobs = lab.wait(ids)
    # The Bad board stood idle: it ran its health check and nothing else.
    idle = [job["id"] for job in lab.all_jobs()
            if health.get(job["actual_device"]) != "Good" and job["submitter"] != "lava-health"]
    if idle:
        raise farmlib.Failure("jobs {} ran on a board that is not Good".format(idle))
    for index, ((name, parameters, verdicts), job) in enumerate(zip(JOBS, jobs)):
        where = "job {} on {}".format(job["id"], job["device"])
        if job["health"] != "Complete":
            raise farmlib.Failure("{}: {} ({})".format(where, job["health"],
                                                       job["failure_comment"]))
        if health.get(job["device"]) != "Good":
            raise farmlib.Failure("{} ran on a board whose health is {}".format(
                where, health.get(job["device"])))
        junit, tap, log = lab.results(job["id"])
        if junit != verdicts or tap != verdicts:
            raise farmlib.Failure("{}: JUnit {}, TAP13 {}, expected {}".format(
                where, junit, tap, verdicts))
        # Its record, framed in its log, into the line's database under its DUT: the verdicts
        # of its tests (the readings' cases aside).
        farmlib.keep_record(lab.boardreport, lab.folder,
                            os.path.join(lab.folder, "log-{}.yaml".format(job["id"])),
                            job_dut(index),
                            {n: v for n, v in verdicts.items() if "-" not in n})
        if job["device"].startswith("vmboard"):
            # LAVA's log keeps the board's lines with their double quotes escaped.
            if not any(isinstance(line, dict) and
                       str(line.get("msg")).replace('\\"', '"') == VM_REASON for line in log):
                raise farmlib.Failure(where + ": the log lacks the skip's reason: " +
                                      VM_REASON)
            figures.append("emulated board's boot in LAVA: {:.1f} s in job {}".format(
                boot_time(log), job["id"]))
        figures.append("{} ({}): {} from submission to end ({})".format(
            where, name, "{:.0f} s".format(seconds(job["submit_time"], job["end_time"])),
            ", ".join("{} {}".format(n, v) for n, v in verdicts.items())))
    return figures


def main():
    simboard, boardreport, vmdir, workdir = (os.path.abspath(a) for a in sys.argv[1:5])
    for name in lava_checks.VM_FILES:
        if not os.path.exists(os.path.join(vmdir, name)):
            print("FAIL: no {}: run vm/prepare first".format(os.path.join(vmdir, name)))
            return 1
    os.makedirs(workdir, exist_ok=True)
    folder = tempfile.mkdtemp(prefix="lava-lab.", dir=workdir)
    begin = time.monotonic()
    lab = Lab(simboard, boardreport, vmdir, folder)
    figures = []
    failures = []

    def stopped(signum, _):
        raise farmlib.Failure("stopped by signal {}".format(signum))
    for step, handler in ((lambda: check(lab), stopped), (lab.stop, signal.SIG_IGN)):
        # A signal ends the lab's checks; the stop that follows runs to its end (it is bounded).
        for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            signal.signal(signum, handler)
        try:
            figures = step() or figures
        except farmlib.Failure as e:
            failures.append(str(e))
        except Exception:  # whatever went wrong, the lab is stopped all the same
            failures.append(traceback.format_exc())
    if failures:
        print("FAIL", "\n".join(failures), "(files kept in {})".format(folder))
        return 1
    for line in figures:
        print(line)
    print("the lab in all (set-up, health checks, jobs, stop): {:.0f} s".format(
        time.monotonic() - begin))
    shutil.rmtree(folder)
    return 0


if __name__ == "__main__":
    sys.exit(main())
