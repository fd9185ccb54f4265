#!/usr/bin/python3
"""boardreport's benchmark: 10,000 boards' records (each a whole automatic plan) added to SQLite
and to a private PostgreSQL cluster, then the overview written from each. Prints its figures;
fails only when a step goes wrong.

    report_bench.py BOARDREPORT FOLDER [BOARDS]"""

import json
import os
import random
import shutil
import sys
import tempfile
import time

import recordlib as lib


def timed(argv):
    start = time.monotonic()
    done = lib.run(argv, timeout=1800)
    seconds = time.monotonic() - start
    if done.returncode != 0:
        raise lib.Failure("{} failed: {}".format(" ".join(argv[:3]), done.stderr[-2000:]))
    return seconds


def main():
    boardreport, parent = sys.argv[1], sys.argv[2]
    boards = int(sys.argv[3]) if len(sys.argv) > 3 else 10000
    os.makedirs(parent, exist_ok=True)
    folder = tempfile.mkdtemp(prefix="bench-", dir=parent)
    pg = None
    try:
        rng = random.Random(1)
        files = []
        start = 1765699200
        for n in range(boards):
            kind = rng.random()
            args = {}
            if kind < 0.03:
                args = {"battery_mv": rng.randint(2900, 3299)}
            elif kind < 0.05:
                args = {"brightness": None}
            elif kind < 0.07:
                args = {"cns": tuple(rng.randint(30, 44) for _ in range(8))}
            else:
                args = {"cns": tuple(rng.randint(35, 52) for _ in range(12))}
            r = lib.record("SN%06d" % n, "line1-" + "abcd"[n % 4], start + 30 * n,
                           lib.automatic_tests(**args))
            path = os.path.join(folder, "r%06d.json" % n)
            with open(path, "w") as f:
                json.dump(r, f)
            files.append(path)
        size = sum(os.path.getsize(f) for f in files)
        print("{} records of {} tests each, {:.1f} MB of JSON".format(
            boards, len(lib.automatic_tests()), size / 1e6))

        db = os.path.join(folder, "line.db")
        seconds = timed([boardreport, "add", "--db", db] + files)
        print("SQLite: {} records in {:.2f} s, {:.0f} records/s (goal: 10,000 in at most 30 s)"
              .format(boards, seconds, boards / seconds))
        pg = lib.Postgres()
        url = pg.createdb("bench")
        seconds = timed([boardreport, "add", "--db", url] + files)
        print("PostgreSQL: {} records in {:.2f} s, {:.0f} records/s".format(
            boards, seconds, boards / seconds))
        for name, where in (("SQLite", db), ("PostgreSQL", url)):
            page = os.path.join(folder, "overview.html")
            seconds = timed([boardreport, "html", "--db", where, "-o", page])
            print("overview from {}: {:.2f} s (goal <= 2 s), {:.0f} kB (goal <= 2048 kB)".format(
                name, seconds, os.path.getsize(page) / 1024))
        page = os.path.join(folder, "board.html")
        seconds = timed([boardreport, "html", "--db", db, "--dut", "SN000042", "-o", page])
        print("one board's page from SQLite: {:.2f} s".format(seconds))
    except lib.Failure as e:
        print("FAIL: {}".format(e))
        return 1
    finally:
        if pg:
            pg.stop()
        shutil.rmtree(folder, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
