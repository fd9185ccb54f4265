#!/usr/bin/python3
"""A stand-in board console on a pty, for what a simulated board does not do: it logs in as
root, and answers any boardrun command with one passed test and a record frame whose JSON has
one byte changed after its checksum was taken.

    fake_console.py LINK        (until SIGTERM)
"""
import json
import os
import pty
import select
import signal
import sys
import tty
import zlib

link = sys.argv[1]
master, slave = pty.openpty()
tty.setraw(slave)
os.symlink(os.ttyname(slave), link)
signal.signal(signal.SIGTERM, lambda *_: (os.unlink(link), sys.exit(0)))


def say(text):
    os.write(master, text.replace("\n", "\r\n").encode())


def frame(record):
    text = json.dumps(record, separators=(",", ":"))
    pieces = "".join("# record |%s|\n" % text[i:i + 120] for i in range(0, len(text), 120))
    end = "# boardrun record end %d bytes crc32 %08x\n" % (len(text), zlib.crc32(text.encode()))
    # The damage: one digit of the battery's reading changed on the way.
    return "# boardrun record begin\n" + pieces.replace("3912", "3915") + end


record = {"version": 2, "id": "6f1c2b1e-7d4a-4c55-9e0b-5a1f2c3d4e5f", "dut": "SN3001",
          "station": "line1-a", "tests": [{"number": 1, "name": "BATTERY", "verdict": "pass",
                                            "values": {"battery_mv": 3912}}]}
typed = b""
while True:
    r, _, _ = select.select([master], [], [])
    data = os.read(master, 4096)
    typed += data
    while b"\r" in typed:
        line, typed = typed.split(b"\r", 1)
        line = line.decode(errors="replace").strip()
        if line == "":
            say("fake login: ")
        elif line == "root":
            say("root@fake:~# ")
        elif line.startswith("boardrun"):
            say("KTAP version 1\n1..1\n# [BATTERY] 3912 mV\nok 1 BATTERY\n"
                "# Totals: pass:1 fail:0 xfail:0 xpass:0 skip:0 error:0\n" + frame(record) +
                "root@fake:~# ")
        else:
            say("root@fake:~# ")
