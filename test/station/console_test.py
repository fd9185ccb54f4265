#!/usr/bin/python3
"""boardrun's console side, with a shell script standing in for boardtest: lines going out while
a test runs, the heartbeat, plan order with -j 2, the operator's lines, and the record framed at
the report's end read back by boardreport (whole, damaged, and from a LAVA job's log).

    console_test.py BOARDRUN BOARDREPORT TMPDIR CASE
"""
import json
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time
import zlib

BOARDRUN, BOARDREPORT, TMP, CASE = sys.argv[1:5]

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL: " + what, flush=True)


def equal(got, want, what):
    check(got == want, "%s:\n  got  %r\n  want %r" % (what, got, want))


def stand_in(folder, body):
    path = os.path.join(folder, "boardtest")
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + body)
    os.chmod(path, 0o755)
    return path


class Run:
    """boardrun with pipes; stdout read line by line with the time each came."""

    def __init__(self, folder, args, stdin=subprocess.DEVNULL):
        self.start = time.monotonic()
        self.proc = subprocess.Popen([BOARDRUN] + args, cwd=folder, stdin=stdin,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.lines = []  # (seconds, text)
        self.partial = b""

    def read_until(self, predicate, limit=30):
        """Reads lines until one satisfies `predicate` (returned) or the output ends (None)."""
        end = time.monotonic() + limit
        while True:
            for t, line in self.lines[getattr(self, "seen", 0):]:
                self.seen = getattr(self, "seen", 0) + 1
                if predicate(line):
                    return line
            left = end - time.monotonic()
            if left <= 0:
                return None
            r, _, _ = select.select([self.proc.stdout], [], [], left)
            if not r:
                return None
            chunk = os.read(self.proc.stdout.fileno(), 65536)
            if not chunk:
                return None
            self.partial += chunk
            *whole, self.partial = self.partial.split(b"\n")
            now = time.monotonic() - self.start
            self.lines += [(now, w.decode()) for w in whole]

    def finish(self, limit=60):
        self.read_until(lambda _: False, limit)
        try:
            err = self.proc.stderr.read().decode()
            status = self.proc.wait(timeout=limit)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
        return "".join(l + "\n" for _, l in self.lines), err, status


TOTALS = "# Totals: pass:%d fail:%d xfail:0 xpass:0 skip:%d error:0\n"


def case_streams(folder):
    # A line at once, then silence, then the end: the first line is out long before the end.
    bt = stand_in(folder, 'echo "[$1] start test"; sleep 3; echo "[GRAPHICS] VRAM => ok"\n'
                          'echo "[GRAPHICS] CMDQ => ok"; echo "[GRAPHICS] end test"\n')
    run = Run(folder, ["-b", bt, "GRAPHICS"])
    line = run.read_until(lambda l: l == "# [GRAPHICS] start test")
    check(line is not None and run.lines[-1][0] < 2.0,
          "streams: the first line came only at %s s" % (run.lines[-1][0] if run.lines else None))
    out, err, status = run.finish()
    equal(out, "KTAP version 1\n1..1\n# [GRAPHICS] start test\n# [GRAPHICS] VRAM => ok\n"
               "# [GRAPHICS] CMDQ => ok\n# [GRAPHICS] end test\nok 1 GRAPHICS\n" + TOTALS % (1, 0, 0),
          "streams: the report")
    equal((err, status), ("", 0), "streams: stderr and status")

    # -q: nothing before the result; the same report.
    run = Run(folder, ["-q", "-b", bt, "GRAPHICS"])
    run.read_until(lambda l: l.startswith("# ["))
    check(run.lines and run.lines[-1][0] >= 2.5, "streams: -q sent a line before the result")
    equal(run.finish()[0], out, "streams: -q's report")


def case_heartbeat(folder):
    # Silent for 6 s: with -v a heartbeat at 5 s; without, none (it comes after 30 s).
    bt = stand_in(folder, 'echo "[$1] start test"; sleep 6\necho "[GRAPHICS] VRAM => ok"\n'
                          'echo "[GRAPHICS] CMDQ => ok"; echo "[GRAPHICS] end test"\n')
    body = ("# [GRAPHICS] start test\n%s# [GRAPHICS] VRAM => ok\n# [GRAPHICS] CMDQ => ok\n"
            "# [GRAPHICS] end test\nok 1 GRAPHICS\n" + TOTALS % (1, 0, 0))
    for args, beat in ((["-v"], "# GRAPHICS: running, 5 s of 20 s\n"), ([], "")):
        out, err, status = Run(folder, args + ["-b", bt, "GRAPHICS"]).finish()
        equal(out, "KTAP version 1\n1..1\n" + body % beat, "heartbeat %s" % args)


def case_order(folder):
    # -j 2, two tests on separate devices: the second's lines wait for the first's result, then
    # come before its own result (whatever the order they were printed in).
    bt = stand_in(folder,
                  'case $1 in\n'
                  'GRAPHICS) echo "[GRAPHICS] start test"; sleep 2; echo "[GRAPHICS] VRAM => ok";'
                  ' echo "[GRAPHICS] CMDQ => ok"; echo "[GRAPHICS] end test";;\n'
                  'BACKLIGHT) echo "[BACKLIGHT] start test"; echo "[backlight] brightness : 5";'
                  ' sleep 3; echo "[BACKLIGHT] end test";;\n'
                  'esac\n')
    run = Run(folder, ["-j", "2", "-b", bt, "GRAPHICS", "BACKLIGHT"])
    out, err, status = run.finish()
    equal(out, "KTAP version 1\n1..2\n# [GRAPHICS] start test\n# [GRAPHICS] VRAM => ok\n"
               "# [GRAPHICS] CMDQ => ok\n# [GRAPHICS] end test\nok 1 GRAPHICS\n"
               "# [BACKLIGHT] start test\n# [backlight] brightness : 5\n# [BACKLIGHT] end test\n"
               "ok 2 BACKLIGHT\n" + TOTALS % (2, 0, 0), "order: the report")
    # BACKLIGHT's end line came live, a second after GRAPHICS's result.
    times = {l: t for t, l in run.lines}
    check(times["# [BACKLIGHT] end test"] - times["ok 1 GRAPHICS"] > 0.5,
          "order: BACKLIGHT's last line was not sent as it came: %r" % run.lines)


LED = ('echo "[LED] start test"; echo "[led-aux-bar] turn on"; echo "[LED] end test"\n')


def case_operator_lines(folder):
    bt = stand_in(folder, LED)
    with open(os.path.join(folder, "twice.plan"), "w") as f:
        f.write("LED\nLED answer=1\n")
    r, w = os.pipe()
    run = Run(folder, ["--operator-lines", "-b", bt, "-p", "twice.plan"], stdin=r)
    os.close(r)
    tell = run.read_until(lambda l: l.startswith("# operator: tell"))
    equal(tell, "# operator: tell LED: Watch the LEDs: red, blue and orange light for one second"
                " each.", "operator: the instruction")
    ask = run.read_until(lambda l: l.startswith("# operator: ask"))
    equal(ask, "# operator: ask 1 LED: Did the red, blue and orange LEDs light one after the "
               "other?", "operator: the question")
    # An answer to another question and an empty line are passed over; a word that is no answer
    # asks again; then "1 NO" answers.
    os.write(w, b"7 yes\n\nmaybe\n")
    again = run.read_until(lambda l: l.startswith("# operator:"))
    equal(again, ask, "operator: asked again")
    os.write(w, b"1 NO\n")
    # The second question is not answered within its second.
    out, err, status = run.finish()
    os.close(w)
    equal(out, "KTAP version 1\n1..2\n" + "".join("# " + l + "\n" for l in [
        "operator: tell LED: Watch the LEDs: red, blue and orange light for one second each.",
        "[LED] start test", "[led-aux-bar] turn on", "[LED] end test",
        "operator: ask 1 LED: Did the red, blue and orange LEDs light one after the other?",
        "operator: ask 1 LED: Did the red, blue and orange LEDs light one after the other?",
        "operator: answer 1 no", "operator answered no"]) +
        "not ok 1 LED # the operator answered no\n" + "".join("# " + l + "\n" for l in [
            "operator: tell LED: Watch the LEDs: red, blue and orange light for one second each.",
            "[LED] start test", "[led-aux-bar] turn on", "[LED] end test",
            "operator: ask 2 LED: Did the red, blue and orange LEDs light one after the other?",
            "operator: timeout 2", "no answer from the operator"]) +
        "not ok 2 LED # no answer from the operator within 1 seconds\n" + TOTALS % (0, 2, 0),
        "operator: the report")
    equal((err, status), ("", 1), "operator: stderr and status")


def framed_run(folder, dut):
    bt = stand_in(folder, 'echo "[BATTERY] start test"; echo "[BATTERY] 3912 mV";'
                          ' echo "[BATTERY] end test"\n')
    out, err, status = Run(folder, ["--json", "-", "--dut", dut, "--station", "line1",
                                    "-b", bt, "BATTERY"]).finish()
    equal((err, status), ("", 0), "frame: boardrun's stderr and status")
    return out


def add(folder, *files):
    p = subprocess.run([BOARDREPORT, "add", "--db", os.path.join(folder, "line.db")] +
                       list(files), cwd=folder, capture_output=True, text=True, timeout=60)
    return p.stdout, p.stderr, p.returncode


def case_frame(folder):
    out = framed_run(folder, "SN0001")
    lines = out.split("\n")
    begin = lines.index("# boardrun record begin")
    check(lines[begin - 1].startswith("# Totals:"), "frame: not after the totals")
    pieces = [l for l in lines if l.startswith("# record |")]
    check(pieces and all(l.endswith("|") and len(l) <= len("# record |") + 121 for l in pieces),
          "frame: pieces not of their form")
    text = "".join(l[len("# record |"):-1] for l in pieces)
    end = [l for l in lines if l.startswith("# boardrun record end ")]
    equal(end, ["# boardrun record end %d bytes crc32 %08x" % (len(text.encode()),
                                                                zlib.crc32(text.encode()))],
          "frame: the end line")
    record = json.loads(text)
    equal((record["dut"], record["tests"][0]["values"]), ("SN0001", {"battery_mv": 3912}),
          "frame: the record")
    # prove reads the report with the frame as it reads it without.
    if shutil.which("prove"):
        p = subprocess.run(["prove", "-e", "cat", "/dev/stdin"], input=out, text=True,
                           capture_output=True)
        check("Result: PASS" in p.stdout, "frame: prove: " + p.stdout + p.stderr)

    # A console log: CR LF line ends, a kernel message between two lines, noise around.
    log = ("root@simboard:~# boardrun --json - BATTERY\r\n" +
           out.replace("\n# record |", "\n[  12.5] usb 1-1: new device\n# record |", 1)
           .replace("\n", "\r\n") + "root@simboard:~# ")
    with open(os.path.join(folder, "console.log"), "w") as f:
        f.write(log)
    equal(add(folder, "console.log"), ("1 added, 0 already kept\n", "", 0), "frame: console log")

    # A LAVA job's log: one YAML entry a line, the board's lines at level target.
    entries = ['- {"dt": "2026-12-14T08:00:00.%06d", "lvl": "%s", "msg": %s}' %
               (i, "target", json.dumps(l)) for i, l in enumerate(framed_run(folder, "SN0002")
                                                                   .split("\n"))]
    entries.insert(1, '- {"dt": "2026-12-14T08:00:00", "lvl": "info", "msg": "boardrun"}')
    with open(os.path.join(folder, "lava.yaml"), "w") as f:
        f.write("\n".join(entries) + "\n")
    equal(add(folder, "lava.yaml"), ("1 added, 0 already kept\n", "", 0), "frame: LAVA log")

    # Damage: one byte changed, a piece lost, the end missing, a kernel message inside a line.
    n = log.split("\r\n").index("# boardrun record begin") + 1
    damaged = {
        "byte.log": (log.replace('"battery_mv":3912', '"battery_mv":3913'), "crc32 "),
        "lost.log": (log.replace(pieces[1] + "\r\n", "", 1), " bytes where "),
        "cut.log": (log[:log.index("# boardrun record end")], "the log ends before its end line"),
        "inside.log": (log.replace(pieces[1], pieces[1][:30] + "[ 9.1] eth0: up" + pieces[1][30:]),
                       None),
    }
    for name, (text, why) in damaged.items():
        with open(os.path.join(folder, name), "w") as f:
            f.write(text)
        out2, err2, status2 = add(folder, name)
        equal((out2, status2), ("0 added, 0 already kept\n", 1), "frame: %s kept" % name)
        check(err2.startswith("boardreport: %s:%d: the framed record is damaged (" % (name, n))
              and err2.endswith("): not kept\n") and (why is None or why in err2),
              "frame: %s: %r" % (name, err2))
    # The database holds the two whole records under their boards.
    import sqlite3
    db = sqlite3.connect(os.path.join(folder, "line.db"))
    equal(sorted(r[0] for r in db.execute("SELECT dut FROM records")), ["SN0001", "SN0002"],
          "frame: the database")


def main():
    os.makedirs(TMP, exist_ok=True)
    folder = tempfile.mkdtemp(dir=TMP, prefix=CASE + ".")
    try:
        globals()["case_" + CASE](folder)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    print("%d passed, %d failed" % (0 if failures else 1, 1 if failures else 0))
    sys.exit(1 if failures else 0)


main()
