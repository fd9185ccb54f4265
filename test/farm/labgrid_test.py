"""The labgrid suite (contrib/labgrid) against the simulated board's console, directly on its pty
and through ser2net's RFC 2217 port, with the JUnit XML that pytest writes checked case by case.

    labgrid_test.py SIMBOARD WORKDIR
"""

import os
import shutil
import subprocess
import sys
import tempfile

import farmlib

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SUITE = os.path.join(TOP, "contrib", "labgrid")

PLACEHOLDER = "placeholder: boardtest checks nothing here"
NO_OPERATOR = "needs an operator"

HEALTHY = {
    "BACKLIGHT": ("pass", ""), "RTC": ("pass", ""), "BATTERY": ("pass", ""),
    "BLUETOOTH": ("pass", ""), "GSM": ("pass", ""), "GPS": ("pass", ""),
    "GRAPHICS": ("pass", ""), "AUDIO": ("skip", PLACEHOLDER), "LED": ("skip", NO_OPERATOR),
}

# (case, scenario, plan text or None for healthy.plan, over RFC 2217, expected JUnit cases)
CASES = [
    ("direct", "healthy", None, False, HEALTHY),
    ("rfc2217", "healthy", None, True, HEALTHY),
    ("failing", "no-backlight", "BACKLIGHT\nAUDIO\nRTC\n", False, {
        "BACKLIGHT": ("fail", "exit status 255: the backlight's brightness could not be read"), "AUDIO": ("skip", PLACEHOLDER), "RTC": ("pass", ""),
    }),
]


def run_case(simboard, boardreport, folder, case, scenario, plan_text, rfc2217, expected):
    os.makedirs(folder)
    plan = os.path.join(SUITE, "healthy.plan")
    if plan_text is not None:
        plan = os.path.join(folder, "board.plan")
        with open(plan, "w") as f:
            f.write(plan_text)
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
    started, ports = [], []
    try:
        console = farmlib.Console(simboard, folder, scenario)
        started.append(console)
        if rfc2217:
            port = farmlib.free_port()
            ports.append(port)
            started.append(farmlib.ser2net(folder, console.link, port, rfc2217=True))
            lg_env = os.path.join(folder, "network.yaml")
            with open(os.path.join(SUITE, "network.yaml")) as src, open(lg_env, "w") as dst:
                dst.write(src.read().replace("port: 2217", "port: {}".format(port)))
            env["LG_CONSOLE_HOST"] = "127.0.0.1"
        else:
            lg_env = os.path.join(SUITE, "local.yaml")
            env["LG_CONSOLE"] = console.link
        junit = os.path.join(folder, "junit.xml")
        record = os.path.join(folder, "console.log")
        pytest = subprocess.run(
            ["pytest-3", os.path.join(SUITE, "test_boardrun.py"), "-p", "no:cacheprovider",
             "-q", "--lg-env", lg_env,
             "--junitxml", junit, "-o", "junit_family=xunit2", "--rootdir", folder,
             "--boardrun-plan", plan, "--boardrun-dut", "LG-" + case,
             "--boardrun-record", record],
            cwd=folder, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT, text=True, timeout=600)
    finally:
        for process in reversed(started):
            process.stop()
    farmlib.check_nothing_left(folder, ports)

    failing = any(v[0] == "fail" for v in expected.values())
    if pytest.returncode != (1 if failing else 0):
        raise farmlib.Failure("{}: pytest exited with {}:\n{}".format(
            case, pytest.returncode, pytest.stdout))
    got = farmlib.junit_cases(junit)
    if list(got) != list(expected):
        raise farmlib.Failure("{}: JUnit cases {}, expected {}".format(case, list(got),
                                                                        list(expected)))
    for name, (outcome, message) in expected.items():
        got_outcome, got_message = got[name]
        # A failure's message is its reason, then the test's own lines.
        if got_outcome != outcome or (got_message.splitlines() or [""])[0] != message:
            raise farmlib.Failure("{}: {} is {} {!r}, expected {} {!r}".format(
                case, name, got_outcome, got_message, outcome, message))
    farmlib.keep_record(boardreport, folder, record, "LG-" + case,
                        {name: outcome for name, (outcome, _) in expected.items()})
    return got


def main():
    simboard, boardreport, workdir = sys.argv[1], sys.argv[2], sys.argv[3]
    os.makedirs(workdir, exist_ok=True)
    top = tempfile.mkdtemp(prefix="labgrid.", dir=workdir)
    try:
        for case, scenario, plan_text, rfc2217, expected in CASES:
            got = run_case(simboard, boardreport, os.path.join(top, case), case, scenario,
                           plan_text, rfc2217, expected)
            print("{}: {}".format(case, ", ".join(
                "{} {}{}".format(n, o, " ({})".format(m.splitlines()[0]) if m else "")
                for n, (o, m) in got.items())))
    except farmlib.Failure as e:
        print("FAIL", e)
        return 1
    shutil.rmtree(top)
    return 0


if __name__ == "__main__":
    sys.exit(main())
