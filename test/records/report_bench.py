#!/usr/bin/python3
"""boardreport's benchmark: boards' records (each a whole automatic plan) added to SQLite and to a
private PostgreSQL cluster, 10,000 and then 100,000, with the overview written from each (its
time, boardreport's peak memory, the page's size); and the overview of one record of 80,000
tests. Prints its figures; fails only when a step goes wrong.

    report_bench.py BOARDREPORT FOLDER [BOARDS [STEP]]"""

import json
import os
import random
import shutil
import sys
import tempfile
import time

import recordlib as lib


CPU = {}


def timed(argv):
    """(seconds, peak memory in MB) of one run of the program, measured by GNU time (a child
    forked from this Python would count this Python's memory as its own); CPU["last"] is the
    processor time it took (on a busy machine the wall time is mostly waiting)."""
    with tempfile.NamedTemporaryFile(mode="r") as peak:
        start = time.monotonic()
        done = lib.run(["/usr/bin/time", "-f", "%M %U %S", "-o", peak.name] + argv, timeout=3600)
        seconds = time.monotonic() - start
        if done.returncode != 0:
            raise lib.Failure("{} failed: {}".format(" ".join(argv[:3]), done.stderr[-2000:]))
        memory, user, system = peak.read().split()[-3:]
        CPU["last"] = float(user) + float(system)
        return seconds, int(memory) / 1024


def add_all(boardreport, db, files):
    """Adds in commands of 10,000 records (a command line holds so many)."""
    seconds = 0
    for first in range(0, len(files), 10000):
        seconds += timed([boardreport, "add", "--db", db] + files[first:first + 10000])[0]
    return seconds


def many_tests(boardreport, folder):
    """One record of 80,000 tests, each of its own name: the overview's time."""
    tests = [{"number": n, "name": "T%05d" % n, "verdict": "fail" if n % 50 == 0 else "pass",
              "reason": "broke" if n % 50 == 0 else "", "status": 0, "attempts": 1,
              "duration": 0.01, "lines": [], "values": {}, "measurements": []}
             for n in range(1, 80001)]
    path = os.path.join(folder, "many.json")
    with open(path, "w") as f:
        json.dump(lib.record("SN-MANY", "line1-a", 1765699200, tests), f)
    db = os.path.join(folder, "many.db")
    seconds = timed([boardreport, "add", "--db", db, path])[0]
    print("one record of 80000 tests: added in {:.2f} s".format(seconds))
    page = os.path.join(folder, "many.html")
    seconds, memory = timed([boardreport, "html", "--db", db, "-o", page])
    print("its overview: {:.2f} s (goal < 2 s; {:.2f} s of processor), {:.0f} MB".format(
        seconds, CPU["last"], memory))


def main():
    boardreport, parent = sys.argv[1], sys.argv[2]
    boards = int(sys.argv[3]) if len(sys.argv) > 3 else 100000
    step = int(sys.argv[4]) if len(sys.argv) > 4 else 10000
    os.makedirs(parent, exist_ok=True)
    folder = tempfile.mkdtemp(prefix="bench-", dir=parent)
    pg = None
    try:
        many_tests(boardreport, folder)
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
        pg = lib.Postgres()
        url = pg.createdb("bench")
        done = 0
        for upto in sorted({min(step, boards), boards}):
            for name, where in (("SQLite", db), ("PostgreSQL", url)):
                seconds = add_all(boardreport, where, files[done:upto])
                print("{}: records {} to {} added in {:.2f} s, {:.0f} records/s".format(
                    name, done + 1, upto, seconds, (upto - done) / seconds))
            done = upto
            for name, where in (("SQLite", db), ("PostgreSQL", url)):
                page = os.path.join(folder, "overview.html")
                seconds, memory = timed([boardreport, "html", "--db", where, "-o", page])
                print("{} records, overview from {}: {:.2f} s (goal <= 2 s; {:.2f} s of processor),"
                      " peak memory {:.0f} MB (goal <= 64 MB), {:.0f} kB (goal <= 2048 kB)".format(
                          upto, name, seconds, CPU["last"], memory,
                          os.path.getsize(page) / 1024))
                seconds, memory = timed([boardreport, "summary", "--db", where, "--since",
                                         lib.utc(start + 30 * (upto - 1000))])
                print("{} records, summary of the last 1000 from {}: {:.2f} s, {:.0f} MB".format(
                    upto, name, seconds, memory))
            print("{} records, the SQLite file: {:.1f} MB".format(upto, os.path.getsize(db) / 1e6))
        page = os.path.join(folder, "board.html")
        seconds = timed([boardreport, "html", "--db", db, "--dut", "SN000042", "-o", page])[0]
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
