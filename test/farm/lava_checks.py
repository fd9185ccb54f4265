"""Offline checks of the LAVA files in contrib/lava: the test definition, the jobs and the health
checks (with the definition inline) against lava_common's schemas in strict mode, and the whole
pipeline with lava-run --validate on each device configuration rendered as lava-server renders
it: the simulated board on the boardtest-serial device type, the emulated board on LAVA's qemu
device type.

    lava_checks.py WORKDIR
"""

import glob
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
DISPATCHER_TMP = "/var/lib/lava/dispatcher/tmp"
TESTDEF = "contrib/lava/boardrun.yaml"
# The files the emulated board's jobs deploy (vm/prepare makes them in build-vm/).
VM_FILES = ("vmlinuz", "board.dtb", "lava-ramdisk.cpio")


def job_definition(name, places, parameters=None):
    """The job file contrib/lava/NAME with its @PLACE@s filled in and boardrun's definition put
    inline: its params, the job's parameters and `parameters` become the definition's first steps
    (lava-server 2023.01 takes no parameters beside an inline definition, and lava_common's strict
    schema no params inside one)."""
    with open(os.path.join(LAVA, name)) as f:
        text = f.read()
    for place, value in places.items():
        text = text.replace("@{}@".format(place), value)
    job = yaml.safe_load(text)
    for action in job["actions"]:
        definitions = action.get("test", {}).get("definitions", [])
        for i, definition in enumerate(definitions):
            if definition.get("path") != TESTDEF:
                continue
            with open(os.path.join(TOP, TESTDEF)) as f:
                testdef = yaml.safe_load(f)
            params = testdef.pop("params")
            params.update(definition.get("parameters", {}))
            params.update(parameters or {})
            testdef["run"]["steps"][:0] = ["{}={}".format(k, shlex.quote(v))
                                           for k, v in params.items()]
            definitions[i] = {"from": "inline", "name": definition["name"],
                              "path": "inline/boardrun.yaml", "repository": testdef}
    return job


def device_dictionary(folder, template, name, places):
    """The device dictionary contrib/lava/TEMPLATE filled in, written as folder/NAME.jinja2."""
    with open(os.path.join(LAVA, template)) as f:
        text = f.read()
    for place, value in places.items():
        text = text.replace("@{}@".format(place), str(value))
    path = os.path.join(folder, name + ".jinja2")
    with open(path, "w") as f:
        f.write(text)
    return path


def render_device(path):
    """Renders a device dictionary over our device type and lava-server's own."""
    env = jinja2.Environment(
        loader=jinja2.FileSystemLoader([os.path.dirname(path), LAVA, DEVICE_TYPES]),
        trim_blocks=True, autoescape=False)
    return yaml.safe_load(env.get_template(os.path.basename(path)).render())


class Failure(Exception):
    pass


def lava_run_validate(folder, name, device, job):
    # The job's folder in /var/lib/lava/dispatcher/tmp carries a prefix of this check's own.
    dispatcher = {"dispatcher_ip": "127.0.0.1", "prefix": os.path.basename(folder) + "-"}
    for file, data in (("device.yaml", device), ("job.yaml", job),
                       ("dispatcher.yaml", dispatcher)):
        with open(os.path.join(folder, name + "-" + file), "w") as f:
            yaml.safe_dump(data, f)
    run = subprocess.run(
        ["lava-run", "--validate", "--job-id", "1", "--output-dir",
         os.path.join(folder, name + "-out"),
         "--device", os.path.join(folder, name + "-device.yaml"),
         "--dispatcher", os.path.join(folder, name + "-dispatcher.yaml"),
         os.path.join(folder, name + "-job.yaml")],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
        env=dict(os.environ, PATH="/usr/sbin:/usr/bin:/sbin:/bin"), timeout=120)
    for path in glob.glob(os.path.join(DISPATCHER_TMP, dispatcher["prefix"] + "*")):
        shutil.rmtree(path)
    if run.returncode != 0:
        raise Failure("lava-run --validate of {} exited with {}\n{}".format(
            name, run.returncode, run.stdout[-4000:]))


def checks(folder):
    vm = os.path.join(folder, "vm")
    os.makedirs(vm)
    # lava-run --validate checks that the files are there; their contents do not matter.
    for name in VM_FILES:
        open(os.path.join(vm, name), "w").close()
    places = {"VM": vm}

    validate_testdef(yaml.safe_load(open(os.path.join(LAVA, "boardrun.yaml"))))
    jobs = {name: job_definition(name, places) for name in
            ("job.yaml", "vmboard-job.yaml", "health-checks/boardtest-serial.yaml",
             "health-checks/qemu.yaml")}
    for name, job in jobs.items():
        validate(job, strict=True)
        steps = job["actions"][-1]["test"]["definitions"][0]["repository"]["run"]["steps"]
        health = "HEALTH_CHECK=yes" in steps
        if health != name.startswith("health-checks/"):
            raise Failure("{}: HEALTH_CHECK set {} ({})".format(name, health, steps[:6]))
    # A typo that lenient mode lets through is refused in strict mode.
    broken = job_definition("job.yaml", places)
    broken["actions"][1]["boot"]["promts"] = broken["actions"][1]["boot"].pop("prompts")
    try:
        validate(broken, strict=True)
        raise Failure("a misspelt key passed the strict check")
    except Exception as e:
        if isinstance(e, Failure):
            raise

    serial = render_device(device_dictionary(folder, "simboard.jinja2", "simboard",
                                             {"PORT": 2000}))
    if serial["commands"]["connect"] != "telnet 127.0.0.1 2000":
        raise Failure("rendered connect command " + serial["commands"]["connect"])
    if serial["constants"]["posix"]["lava_test_results_dir"] != "/tmp/lava-%s":
        raise Failure("results folder {}".format(serial["constants"]["posix"]))
    lava_run_validate(folder, "simboard", serial, jobs["job.yaml"])
    lava_run_validate(folder, "simboard-health", serial,
                      jobs["health-checks/boardtest-serial.yaml"])

    # The emulated board: qemu-system-arm with the machine the device tree was made for.
    qemu = render_device(os.path.join(LAVA, "vmboard.jinja2"))
    params = qemu["actions"]["boot"]["methods"]["qemu"]["parameters"]
    command = " ".join([params["command"]] + params["options"] + params.get("extra", []))
    for part in ("qemu-system-arm", "-cpu cortex-a15", "-machine virt,highmem=off", "-m 512",
                 "-global virtio-mmio.force-legacy=false", "-device cirrus-vga,romfile=",
                 "-device virtio-keyboard-device", "-device virtio-tablet-device",
                 "-device pci-serial,chardev=gps"):
        if part not in command:
            raise Failure("the emulated board's qemu command lacks {}: {}".format(part, command))
    lava_run_validate(folder, "vmboard", qemu, jobs["vmboard-job.yaml"])
    lava_run_validate(folder, "vmboard-health", qemu, jobs["health-checks/qemu.yaml"])


def main():
    workdir = os.path.abspath(sys.argv[1])
    os.makedirs(workdir, exist_ok=True)
    folder = tempfile.mkdtemp(prefix="lava-checks.", dir=workdir)
    try:
        checks(folder)
    except Failure as e:
        print("FAIL:", e, "(files kept in {})".format(folder))
        return 1
    print("test definition, jobs and health checks valid (strict); "
          "lava-run --validate passed on both device types")
    shutil.rmtree(folder)
    return 0


if __name__ == "__main__":
    sys.exit(main())
