"""Offline checks of the LAVA files in contrib/lava: the test definition and the job (with the
definition inline) against lava_common's schemas in strict mode, and the whole pipeline with
lava-run --validate on the device configuration rendered as lava-server renders it.

    lava_checks.py WORKDIR
"""

import os
import shlex
import shutil
import subprocess
import sys
import tempfile

import jinja2
import yaml
from lava_common.schemas import validate
from lava_common.schemas.test.testdef import validate as validate_testdef

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
LAVA = os.path.join(TOP, "contrib", "lava")
DEVICE_TYPES = "/usr/share/lava-server/device-types"


def job_definition(board_dir, tests):
    """The job template with the simulated board's folder and the test definition inline."""
    testdef = yaml.safe_load(open(os.path.join(LAVA, "boardrun.yaml")))
    # lava-server 2023.01 takes no params in an inline definition, and lava_common's strict
    # schema no parameters beside one: the values become the definition's first steps.
    params = dict(testdef.pop("params"), TESTS=tests)
    testdef["run"]["steps"][:0] = ["{}={}".format(k, shlex.quote(v)) for k, v in params.items()]
    with open(os.path.join(LAVA, "job.yaml")) as f:
        job = yaml.safe_load(f.read().replace("@BOARD_DIR@", board_dir))
    for action in job["actions"]:
        for definition in action.get("test", {}).get("definitions", []):
            definition["repository"] = testdef
    return job


def device_dictionary(folder, board_dir, port):
    """The simulated board's device dictionary, filled in, written into `folder`."""
    with open(os.path.join(LAVA, "simboard.jinja2")) as f:
        text = f.read().replace("@BOARD_DIR@", board_dir).replace("@PORT@", str(port))
    path = os.path.join(folder, "simboard.jinja2")
    with open(path, "w") as f:
        f.write(text)
    return path


def render_device(folder):
    """Renders simboard.jinja2 in `folder` over our device type and lava-server's own."""
    env = jinja2.Environment(
        loader=jinja2.FileSystemLoader([folder, LAVA, DEVICE_TYPES]),
        trim_blocks=True, autoescape=False)
    return yaml.safe_load(env.get_template("simboard.jinja2").render())


def main():
    workdir = sys.argv[1]
    os.makedirs(workdir, exist_ok=True)
    folder = tempfile.mkdtemp(prefix="lava-checks.", dir=workdir)
    board_dir = os.path.join(folder, "board")

    testdef = yaml.safe_load(open(os.path.join(LAVA, "boardrun.yaml")))
    validate_testdef(testdef)
    job = job_definition(board_dir, "BACKLIGHT AUDIO")
    validate(job, strict=True)
    # A typo that lenient mode lets through is refused in strict mode.
    broken = job_definition(board_dir, "BACKLIGHT")
    broken["actions"][1]["boot"]["promts"] = broken["actions"][1]["boot"].pop("prompts")
    try:
        validate(broken, strict=True)
        print("FAIL: a misspelt key passed the strict check")
        return 1
    except Exception:
        pass

    device = render_device(os.path.dirname(device_dictionary(folder, board_dir, 2000)))
    if device["commands"]["connect"] != "telnet 127.0.0.1 2000":
        print("FAIL: rendered connect command", device["commands"]["connect"])
        return 1
    if device["constants"]["posix"]["lava_test_results_dir"] != board_dir + "/lava-%s":
        print("FAIL: results folder", device["constants"]["posix"])
        return 1
    for name, data in (("device.yaml", device), ("job.yaml", job),
                       ("dispatcher.yaml", {"dispatcher_ip": "127.0.0.1"})):
        with open(os.path.join(folder, name), "w") as f:
            yaml.safe_dump(data, f)
    run = subprocess.run(
        ["lava-run", "--validate", "--job-id", "1", "--output-dir", os.path.join(folder, "out"),
         "--device", os.path.join(folder, "device.yaml"),
         "--dispatcher", os.path.join(folder, "dispatcher.yaml"),
         os.path.join(folder, "job.yaml")],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
        env=dict(os.environ, PATH="/usr/sbin:/usr/bin:/sbin:/bin"), timeout=120)
    if run.returncode != 0:
        print("FAIL: lava-run --validate exited with", run.returncode)
        print(run.stdout[-4000:])
        return 1
    print("test definition and job valid (strict); lava-run --validate passed")
    shutil.rmtree(folder)
    return 0


if __name__ == "__main__":
    sys.exit(main())
