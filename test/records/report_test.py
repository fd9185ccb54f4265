#!/usr/bin/python3
"""boardreport against real databases and a real browser.

    report_test.py BOARDREPORT FOLDER CASE

CASE is one of the functions named case_*; each makes what it needs in a fresh folder under
FOLDER and removes it (and any PostgreSQL cluster it started) when it ends."""

import copy
import html
import json
import os
import shutil
import socket
import sqlite3
import stat
import struct
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET
import zlib

import recordlib as lib
from recordlib import check

BOARDREPORT = None


def report(*args, env=None):
    return lib.run([BOARDREPORT] + list(args), env=env)


def expect_run(done, out, err, status, what):
    check((done.stdout, done.stderr, done.returncode) == (out, err, status),
          "{}: expected\n  out {!r}\n  err {!r}\n  status {}\ngot\n  out {!r}\n  err {!r}\n"
          "  status {}".format(what, out, err, status, done.stdout, done.stderr, done.returncode))


def counts(db):
    """Rows in each table of an SQLite database."""
    with sqlite3.connect(db) as c:
        return tuple(c.execute("SELECT count(*) FROM " + t).fetchone()[0]
                     for t in ("records", "tests", "measurements"))


def rows_of(records):
    return (len(records), sum(len(r["tests"]) for r in records),
            sum(len(t["measurements"]) for r in records for t in r["tests"]))


# --- Refused records ------------------------------------------------------------------------------

def _bad(change):
    r = lib.record("SN1", "st1", 1765699200, lib.automatic_tests(),
                   record_id="0b7e4c8a-6f2d-4c1e-9a57-3d2f1e0c9b8a")
    change(r)
    return r


def _set(path, value):
    def change(r):
        node = r
        for key in path[:-1]:
            node = node[key]
        if value is KeyError:
            del node[path[-1]]
        else:
            node[path[-1]] = value
    return change


# (name, the record or its text, the first reason boardreport gives, whether the schema refuses)
REFUSED = [
    ("not_json", "hello\n", "not JSON: parse error at line 1, column 1: syntax error while "
     "parsing value - invalid literal; last read: 'h'", True),
    ("cut_short", '{"version": 2, "tests": [', "not JSON: parse error at line 1, column 26: "
     "syntax error while parsing value - unexpected end of input; expected '[', '{', or a "
     "literal", True),
    ("newer", _bad(_set(["version"], 4)), "version 4 is newer than this boardreport reads "
     "(1 to 3)", True),
    ("no_unit", _bad(_set(["tests", 6, "measurements", 0, "unit"], KeyError)),
     "/tests/6/measurements/0: 'unit' is missing", True),
    ("bad_verdict", _bad(_set(["tests", 0, "verdict"], "maybe")),
     "/tests/0/verdict: 'maybe' is not pass, fail, skip, timeout or error", True),
    ("bad_id", _bad(_set(["id"], "42")), "/id: '42' is not a random UUID", True),
    ("local_time", _bad(_set(["start"], "2026-12-14T16:03:51+01:00")),
     "/start: '2026-12-14T16:03:51+01:00' is not a UTC time such as 2026-12-14T16:03:51Z", True),
    ("unknown_limit", _bad(_set(["tests", 6, "measurements", 0, "limits"], {"least": 3300})),
     "/tests/6/measurements/0/limits: unknown limit 'least'", True),
    ("met_as_text", _bad(_set(["tests", 6, "measurements", 0, "met"], "yes")),
     "/tests/6/measurements/0/met: a text where a boolean belongs", True),
    ("no_met", _bad(_set(["tests", 6, "measurements", 0, "met"], KeyError)),
     "/tests/6/measurements/0: 'met' is missing", True),
    # GPS's count of satellites has no limits: it is only read.
    ("met_without_limits", _bad(_set(["tests", 2, "measurements", 0, "met"], True)),
     "/tests/2/measurements/0/met: a reading without limits is only read, neither met nor "
     "missed", True),
    ("empty_dut", _bad(_set(["dut"], "")), "/dut: '' is not 1 to 128 printable characters", True),
    ("no_station", _bad(_set(["station"], KeyError)), "the record: 'station' is missing", True),
    # The schema cannot say that numbers are unique; the database's key would refuse it.
    ("number_twice", _bad(_set(["tests", 1, "number"], 1)),
     "/tests/1/number: 1 is the number of an earlier test too", False),
]


def case_refused(folder):
    """Each record that does not validate is refused with its file name and first reason, the
    schema (checked by python3-jsonschema) refuses it too, and nothing of it is kept; the good
    records given with it are kept whole."""
    v = lib.validator()
    # The newest version and version 2, which says "met" of every reading.
    good = [lib.record("SN%d" % i, "st1", 1765699200 + i, lib.automatic_tests(), version=3 - i)
            for i in range(2)]
    for r in good:
        check(not lib.schema_errors(v, r), "the fixture does not validate")
    db = os.path.join(folder, "line.db")
    for name, data, reason, schema_refuses in REFUSED:
        path = lib.write(folder, name + ".json", data if isinstance(data, str) else json.dumps(data))
        if isinstance(data, str):
            try:
                json.loads(data)
                raise lib.Failure(name + ": the fixture is JSON")
            except ValueError:
                pass
        else:
            check(bool(lib.schema_errors(v, data)) == schema_refuses,
                  "{}: the schema {} it".format(name, "accepts" if schema_refuses else "refuses"))
        files = [lib.write(folder, "good%d.json" % i, r) for i, r in enumerate(good)]
        first = not os.path.exists(db)
        done = report("add", "--db", db, files[0], path, files[1])
        expect_run(done, "2 added, 0 already kept\n" if first else "0 added, 2 already kept\n", "boardreport: {}: {}\n".format(path, reason), 1,
                   name)
        check(counts(db) == rows_of(good), "{}: kept {}".format(name, counts(db)))


# --- The database's faults ------------------------------------------------------------------------

def case_database_faults(folder):
    """A locked database, a read-only one, one of a newer schema and a PostgreSQL server that is
    not there: one line each, status 2, nothing kept."""
    recs = [lib.record("SN%d" % i, "st1", 1765699200 + i, lib.automatic_tests()) for i in range(3)]
    files = [lib.write(folder, "r%d.json" % i, r) for i, r in enumerate(recs)]
    db = os.path.join(folder, "line.db")
    expect_run(report("add", "--db", db, files[0]), "1 added, 0 already kept\n", "", 0, "first")

    # Another writer holds the database longer than add waits.
    holder = sqlite3.connect(db, isolation_level=None)
    holder.execute("BEGIN EXCLUSIVE")
    holder.execute("INSERT INTO boardreport_schema (version) VALUES (99)")
    try:
        expect_run(report("add", "--db", db, "--wait", "0.5", files[1], files[2]),
                   "0 added, 0 already kept\n",
                   "boardreport: {}: database is locked\n".format(db), 2, "locked")
    finally:
        holder.execute("ROLLBACK")
        holder.close()
    check(counts(db) == rows_of(recs[:1]), "locked: kept {}".format(counts(db)))

    # A fresh file that another writer holds as add switches it to WAL: SQLite does not call
    # its busy handler there (each side would wait for the other); add waits all the same.
    fresh = os.path.join(folder, "fresh.db")
    writer = sqlite3.connect(fresh, isolation_level=None)
    writer.execute("CREATE TABLE x (a)")
    writer.execute("BEGIN IMMEDIATE")
    writer.execute("INSERT INTO x VALUES (1)")
    adder = subprocess.Popen([BOARDREPORT, "add", "--db", fresh, "--wait", "30", files[1]],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        # The adder is waiting (or would have failed at once) after 0.5 s.
        try:
            adder.wait(timeout=0.5)
        except subprocess.TimeoutExpired:
            pass
        writer.execute("COMMIT")
        out, err = adder.communicate(timeout=60)
    finally:
        adder.kill()
        adder.wait()
        writer.close()
    check((out, err, adder.returncode) == ("1 added, 0 already kept\n", "", 0),
          "a fresh file held by a writer: {!r} {!r} {}".format(out, err, adder.returncode))

    # The database on a file system mounted read-only, in a mount namespace of this test's own.
    ro = os.path.join(folder, "ro")
    os.makedirs(ro)
    shutil.copy(db, ro)
    script = ('{ mount --bind "$1" "$1" && mount -o remount,bind,ro "$1"; } || '
              '{ echo "fixture: no read-only mount"; exit 125; }; '
              'if touch "$1/probe" 2>/dev/null; then echo "fixture: still writable"; exit 125; fi; '
              'exec "$2" add --db "$1/line.db" "$3"')
    done = lib.run(["unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh", ro,
                    BOARDREPORT, files[1]])
    check(done.returncode != 125 and "fixture" not in done.stdout,
          "read-only: the fixture (unshare -m, a read-only bind mount) failed: " + done.stdout +
          done.stderr)
    expect_run(done, "", "boardreport: cannot open {}/line.db: unable to open database file "
               "(Read-only file system)\n".format(ro), 2, "read-only")

    # A database written by a newer boardreport.
    newer = os.path.join(folder, "newer.db")
    shutil.copy(db, newer)
    with sqlite3.connect(newer) as c:
        c.execute("UPDATE boardreport_schema SET version = 9")
    expect_run(report("add", "--db", newer, files[1]), "",
               "boardreport: {}: its schema (version 9) is newer than this boardreport's (4)\n"
               .format(newer), 2, "newer schema")
    check(counts(newer) == rows_of(recs[:1]), "newer schema: kept {}".format(counts(newer)))

    # No server: a port nobody listens on.
    port = lib.free_port()
    url = "postgresql://postgres:secret@127.0.0.1:{}/line".format(port)
    expect_run(report("add", "--db", url, files[1]), "",
               'boardreport: cannot connect to postgresql://postgres@127.0.0.1:{0}/line: '
               'connection to server at "127.0.0.1", port {0} failed: Connection refused\n'
               .format(port), 2, "server down")
    # No part of a password is shown, however it is given; a key=value connection is
    # PostgreSQL's (it made an SQLite file named after the password).
    where = "postgresql://postgres@127.0.0.1:{}/line".format(port)
    refused = ('boardreport: cannot connect to {}: connection to server at "127.0.0.1", port {} '
               'failed: Connection refused\n'.format(where, port))
    for given, err in (
            ("postgresql://postgres@127.0.0.1:{}/line?password=s3cr3t".format(port), refused),
            ("host=127.0.0.1 port={} user=postgres password=s3cr3t dbname=line".format(port),
             refused),
            ("postgresql://postgres:s3@cr3t@127.0.0.1:{}/line".format(port),
             "boardreport: cannot connect: the PostgreSQL URL's user or password holds a '@' "
             "(write it %40)\n"),
            ("", "boardreport: --db '' keeps nothing: give a file or a postgresql:// URL\n"),
            (":memory:",
             "boardreport: --db ':memory:' keeps nothing: give a file or a postgresql:// URL\n")):
        expect_run(report("add", "--db", given, files[1]), "", err, 2, "--db " + given)
        check(not [n for n in os.listdir(".") if "cr3t" in n], "--db {}: made a file".format(given))
    # A server that accepts and says nothing: connecting gives up after --wait.
    with socket.socket() as silent:
        silent.bind(("127.0.0.1", 0))
        silent.listen(8)
        url = "postgresql://postgres@127.0.0.1:{}/line".format(silent.getsockname()[1])
        expect_run(lib.run([BOARDREPORT, "add", "--db", url, "--wait", "2", files[1]], timeout=60),
                   "", 'boardreport: cannot connect to {}: connection to server at "127.0.0.1", '
                   'port {} failed: timeout expired\n'.format(url, silent.getsockname()[1]), 2,
                   "a silent server")
    # A report from a read-only copy of the WAL database.
    wanted = report("summary", "--db", db)
    check(wanted.returncode == 0 and not os.path.exists(db + "-wal"), "the summary, or a -wal left: " + wanted.stderr)
    done = lib.run(["unshare", "-m", "--propagation", "private", "sh", "-c", script.replace(
        'exec "$2" add --db "$1/line.db" "$3"', 'exec "$2" summary --db "$1/line.db"'), "sh", ro,
        BOARDREPORT])
    check(done.returncode != 125 and "fixture" not in done.stdout,
          "read-only copy: the fixture failed: " + done.stdout + done.stderr)
    expect_run(done, wanted.stdout, "", 0, "a summary from a read-only copy")

    # Nor does a report come from a database that is not there.
    missing = os.path.join(folder, "missing.db")
    expect_run(report("summary", "--db", missing), "",
               "boardreport: cannot open {}: unable to open database file\n".format(missing), 2,
               "missing")
    check(not os.path.exists(missing), "summary made " + missing)


# --- SQLite and PostgreSQL ------------------------------------------------------------------------

def add_concurrently(db, files, adders=8):
    """Several stations add at once, each the whole lot in its own order: each record is kept
    once."""
    procs = []
    for k in range(adders):
        mine = files[k::adders] + files
        procs.append(subprocess.Popen([BOARDREPORT, "add", "--db", db] + mine,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True))
    added = 0
    for p in procs:
        out, err = p.communicate(timeout=300)
        check(p.returncode == 0 and err == "", "an adder failed: {} {}".format(p.returncode, err))
        added += int(out.split()[0])
    check(added == len(files), "{} added in all, {} records".format(added, len(files)))


def case_sqlite_postgres(folder):
    """The same records, added by four stations at once, give the same overview from SQLite and
    from a private PostgreSQL cluster; the figures are those computed here."""
    recs = lib.line_records()
    # A NUL in a reason and a line: PostgreSQL's text cannot hold it, so both keep U+FFFD.
    recs[0]["tests"][6].update(verdict="fail", reason="battery\u0000gone")
    recs[0]["tests"][6]["lines"][0]["text"] = "[BATTERY]\u0000"
    v = lib.validator()
    for r in recs:
        check(not lib.schema_errors(v, r), "a fixture record does not validate")
    files = [lib.write(folder, "r%03d.json" % i, r) for i, r in enumerate(recs)]
    sqlite_db = os.path.join(folder, "line.db")
    add_concurrently(sqlite_db, files)
    check(counts(sqlite_db) == rows_of(recs), "SQLite kept {}".format(counts(sqlite_db)))
    pg = lib.Postgres()
    try:
        url = pg.createdb("line")
        add_concurrently(url, files)
        # Another station's transaction holds the schema's lock: add waits --wait seconds.
        holder = subprocess.Popen([lib.pg_bin("psql"), "-X", "-q", "-h", "127.0.0.1", "-p",
                                   str(pg.port), "-U", "postgres", "-d", "line", "-c",
                                   "BEGIN; SELECT pg_advisory_xact_lock(7142); SELECT pg_sleep(60)"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            for _ in range(100):
                if "7142" in pg.psql("line", "SELECT objid FROM pg_locks WHERE locktype ="
                                     " 'advisory' AND granted"):
                    break
                subprocess.run(["sleep", "0.1"])
            else:
                raise lib.Failure("the fixture's psql never took the advisory lock")
            expect_run(lib.run([BOARDREPORT, "add", "--db", url, "--wait", "1", files[0]],
                               timeout=60), "0 added, 0 already kept\n",
                       "boardreport: {}: canceling statement due to lock timeout\n".format(url),
                       2, "the advisory lock held")
        finally:
            holder.kill()
            holder.wait()
        kept = pg.psql("line", "SELECT (SELECT count(*) FROM records), (SELECT count(*) FROM tests),"
                       " (SELECT count(*) FROM measurements)")
        check(tuple(int(x) for x in kept.strip().split("|")) == rows_of(recs),
              "PostgreSQL kept " + kept)
        outputs = {}
        for name, db in (("sqlite", sqlite_db), ("postgres", url)):
            summary = report("summary", "--db", db)
            check(summary.returncode == 0, name + ": " + summary.stderr)
            html = os.path.join(folder, name + ".html")
            done = report("html", "--db", db, "-o", html)
            check(done.returncode == 0 and done.stderr == "", name + ": " + done.stderr)
            board = os.path.join(folder, name + "-board.html")
            done = report("html", "--db", db, "--dut", recs[0]["dut"], "-o", board)
            check(done.returncode == 0, name + ": " + done.stderr)
            since = report("summary", "--db", db, "--since", "2025-12-15", "--station", "rework")
            with open(html) as f, open(board) as g:
                outputs[name] = (summary.stdout, f.read(), g.read(), since.stdout)
        for i, what in enumerate(("summary", "overview", "board page", "filtered summary")):
            check(outputs["sqlite"][i] == outputs["postgres"][i],
                  "the {} differs between SQLite and PostgreSQL".format(what))
        o = lib.overview(recs)
        summary = outputs["sqlite"][0]
        boards, first, final = o["overall"]
        expected = "overall      {:6d} boards  first pass {:>6} ({})  final {:>6} ({})\n".format(
            boards, lib.percent(first, boards), first, lib.percent(final, boards), final)
        check(expected in summary, "no line {!r} in\n{}".format(expected, summary))
        for count, test, reason in o["reasons"]:
            line = "{:6d}  {}: {}\n".format(count, test, reason.replace("\x00", "\ufffd"))
            check(line in summary, "no line {!r} in\n{}".format(line, summary))
        filtered = [r for r in recs if r["station"] == "rework" and r["start"] >= "2025-12-15"]
        fo = lib.overview(filtered)
        check("\n{} boards, {} records,".format(fo["boards"], fo["records"]) in outputs["sqlite"][3],
              "the filtered summary:\n" + outputs["sqlite"][3])
        # The schema's migration left the same tables in both.
        tables = pg.psql("line", "SELECT tablename FROM pg_tables WHERE schemaname = 'public'"
                         " ORDER BY 1").split()
        with sqlite3.connect(sqlite_db) as c:
            mine = sorted(r[0] for r in c.execute("SELECT name FROM sqlite_master WHERE type='table'"))
        check(tables == mine, "tables: PostgreSQL {} SQLite {}".format(tables, mine))
    finally:
        pg.stop()


# --- The report in a browser ----------------------------------------------------------------------

def png_pixels(path):
    """(width, height, rows of (r, g, b)) of an 8-bit RGB or RGBA PNG, as Chromium writes."""
    with open(path, "rb") as f:
        data = f.read()
    check(data[:8] == b"\x89PNG\r\n\x1a\n", path + " is not a PNG")
    at, idat, width = 8, b"", 0
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", body[:10])
            check(depth == 8 and colour in (2, 6), "PNG of depth {} colour {}".format(depth, colour))
            channels = 3 if colour == 2 else 4
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, previous = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for x in range(stride):
            a = line[x - channels] if x >= channels else 0
            b = previous[x]
            c = previous[x - channels] if x >= channels else 0
            if kind == 1:
                line[x] = (line[x] + a) & 255
            elif kind == 2:
                line[x] = (line[x] + b) & 255
            elif kind == 3:
                line[x] = (line[x] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[x] = (line[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append([tuple(line[i:i + 3]) for i in range(0, stride, channels)])
        previous = line
    return width, height, rows


PASS_GREEN, FAIL_RED = (0x1a, 0x7f, 0x37), (0xcf, 0x22, 0x2e)


def page_checks(folder, page):
    """Opens the page: its DOM as rendered; no request left it, no script error."""
    dom, log, net = lib.chromium(folder, page, "--dump-dom")
    errors = lib.console_errors(log)
    check(not errors, "{} logged: {}".format(page, errors))
    requests = lib.requests_made(net)
    check(not requests, "{} asked for {}".format(page, requests))
    return dom


def case_browser(folder):
    """The overview and a board's page opened in headless Chromium: the rendered page shows the
    yields computed here, the failure reasons with their counts, and a GPS chart with one bar per
    satellite; the screenshot shows the verdicts' colours; nothing is requested, nothing logged."""
    # The fixture's detectors first: a page that requests and fails must be caught.
    bad = lib.write(folder, "bad.html", '<!DOCTYPE html><img src="http://127.0.0.1:{}/x.png">'
                    '<script>missing();</script>'.format(lib.free_port()))
    _, log, net = lib.chromium(folder, bad, "--dump-dom")
    check(lib.console_errors(log), "the fixture saw no script error on a page that has one")
    check(lib.requests_made(net), "the fixture saw no request from a page that makes one")

    recs = lib.line_records()
    # One board with everything a page draws: a touch test and the operator's answer.
    touch = [lib._m("samples", 20, "", True, {"min": 20})]
    for n in range(1, 21):
        touch += [lib._m("touch_x", 20 * n, "px", True, sample=n),
                  lib._m("touch_y", 30 * n, "px", True, sample=n),
                  lib._m("touch_pressure", 200, "", True, sample=n),
                  lib._m("touch_time", 0.05 * n, "s", True, sample=n)]
    tests = lib.automatic_tests(cns=(45, 47, 38, 50, 41, 46, 30, 49, 52))
    tests.append(lib._test(8, "TOUCHPANEL", "pass", "", ["[TOUCHPANEL] start test"], {"samples": 20},
                           touch))
    tests.append(lib._test(9, "LCD", "fail", "the operator answered no", ["[LCD] show red"], {},
                           [lib._m("operator_answer", "no", "", False, {"expect": "yes"})]))
    # boardrun's bounded capture kept the first and last parts of a flood.
    tests[1]["left_out"] = {"stdout": {"bytes": 70000, "lines": 900},
                            "stderr": {"bytes": 0, "lines": 0}}
    recs.append(lib.record("SN-PAGE", "line1-a", 1765699200 + 99000, tests))
    # A board whose GPS heard nothing above the line.
    recs.append(lib.record("SN-WEAKGPS", "line1-a", 1765699200 + 99100,
                           lib.automatic_tests(cns=(30, 41, 38))))
    files = [lib.write(folder, "r%03d.json" % i, r) for i, r in enumerate(recs)]
    db = os.path.join(folder, "line.db")
    check(report("add", "--db", db, *files).returncode == 0, "add failed")

    overview_page = os.path.join(folder, "overview.html")
    check(report("html", "--db", db, "-o", overview_page).returncode == 0, "html failed")
    dom = page_checks(folder, overview_page)
    o = lib.overview(recs)
    boards, first, final = o["overall"]
    for figure, value in (("boards", str(boards)), ("first-pass-yield", lib.percent(first, boards)),
                          ("final-yield", lib.percent(final, boards)),
                          ("retests", str(o["retests"]))):
        check('id="{}">{}<'.format(figure, value) in dom, "{} is not {} in the page".format(
            figure, value))
    for name, (counted, first, final) in o["tests"].items():
        row = '<th scope="row">{}</th>'.format(name)
        at = dom.find(row)
        check(at >= 0, "no row for " + name)
        cells = dom[at:dom.find("</tr>", at)]
        check(lib.percent(first, counted) in cells and lib.percent(final, counted) in cells,
              "{}'s yields {} {} not in {}".format(name, first, final, cells))
    table = dom[dom.find('id="reasons"'):]
    for rank, (count, test, reason) in enumerate(o["reasons"], 1):
        row = ('<tr><td class="n">{}</td><td>{}</td><td>{}</td><td class="n">{}</td></tr>'
               .format(rank, test, html.escape(reason, quote=False), count))
        check(row in table, "no reason row " + row)
    for b in o["failed_boards"]:
        check('">{}</a>'.format(b) in dom, "no link to the failed board " + b)

    shot = os.path.join(folder, "overview.png")
    lib.chromium(folder, overview_page, "--screenshot=" + shot)
    check_colours(shot, {PASS_GREEN, FAIL_RED})

    board_page = os.path.join(folder, "board.html")
    pictures = os.path.join(folder, "pictures")
    os.makedirs(pictures)
    with open(os.path.join(pictures, "lcd-1.png"), "wb") as f:
        f.write(tiny_png((255, 0, 0)))
    done = report("html", "--db", db, "--dut", "SN-PAGE", "--pictures", pictures, "-o", board_page)
    check(done.returncode == 0, "html --dut failed: " + done.stderr)
    dom = page_checks(folder, board_page)
    svg = dom[dom.find('<svg class="gps"'):]
    svg = svg[:svg.find("</svg>")]
    bars = svg.count('<rect class="bar')
    check(bars == 9, "the GPS chart has {} bars for 9 satellites".format(bars))
    check(svg.count('class="bar missed"') == 3, "not three satellites under the line")
    check('class="limit"' in svg and "44 dB-Hz" in svg, "no 44 dB-Hz line")
    touch_svg = dom[dom.find('<svg class="touch"'):]
    check(touch_svg[:touch_svg.find("</svg>")].count('<circle class="touch"') == 20,
          "the panel does not show 20 samples")
    check('alt="The panel\'s picture lcd-1.png' in dom, "no picture with its alt text")
    check('<td class="missed">missed</td>' in dom, "the operator's no is not shown as missed")
    # A reading without limits (GPS's satellites) is read, neither met nor missed.
    row = dom[dom.find('<th scope="row">satellites</th>'):]
    row = row[:row.find("</tr>")]
    check(row.endswith("<td>read</td>"), "the satellites' row is not read: " + row)
    check("4 lines kept, 900 left out in the middle" in dom, "RTC's lines left out are not shown")
    shot = os.path.join(folder, "board.png")
    lib.chromium(folder, board_page, "--screenshot=" + shot, size="1280,2400")
    check_colours(shot, {PASS_GREEN, FAIL_RED})

    # A failed GPS: its best CN missed the line the record carries, its count of satellites is
    # only read.
    weak_page = os.path.join(folder, "weak.html")
    done = report("html", "--db", db, "--dut", "SN-WEAKGPS", "-o", weak_page)
    check(done.returncode == 0, "html --dut SN-WEAKGPS failed: " + done.stderr)
    dom = page_checks(folder, weak_page)
    for name, cell in (("best_cn", '<td class="missed">missed</td>'), ("satellites", "<td>read</td>")):
        row = dom[dom.find('<th scope="row">{}</th>'.format(name)):]
        row = row[:row.find("</tr>")]
        check(row.endswith(cell), "the failed GPS's {} row: {}".format(name, row))


def tiny_png(rgb):
    raw = b"".join(b"\x00" + bytes(rgb) * 8 for _ in range(8))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(
            ">I", zlib.crc32(kind + body) & 0xffffffff)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 8, 8, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def check_colours(shot, wanted):
    width, height, rows = png_pixels(shot)
    seen = {}
    for row in rows:
        for p in row:
            seen[p] = seen.get(p, 0) + 1
    for colour in wanted:
        check(seen.get(colour, 0) >= 200, "{}: the colour #{:02x}{:02x}{:02x} covers {} pixels"
              .format(shot, *colour, seen.get(colour, 0)))
    white = seen.get((255, 255, 255), 0)
    check(white < width * height * 0.97, "{}: blank ({} of {} pixels white)".format(
        shot, white, width * height))


# --- JUnit and version 1 ----------------------------------------------------------------------

def case_junit_and_version1(folder):
    """JUnit XML has one test suite per record with the failures and skips; a version 1 record
    is read (its id made from its text: the same file twice is kept once)."""
    recs = lib.line_records(boards=6)
    v1 = {"version": 1, "boardtest": "/usr/bin/boardtest", "tests": [], "passed": 0, "failed": 1,
          "skipped": 0}
    for t in lib.automatic_tests(battery_mv=3000):
        t = copy.deepcopy(t)
        del t["measurements"]
        v1["tests"].append(t)
    v1["passed"] = 6
    files = [lib.write(folder, "r%d.json" % i, r) for i, r in enumerate(recs)]
    old = lib.write(folder, "old.json", v1)
    os.utime(old, (1765800000, 1765800000))
    db = os.path.join(folder, "line.db")
    expect_run(report("add", "--db", db, old, *files, old), "{} added, 1 already kept\n".format(
        len(recs) + 1), "", 0, "add")
    xml = os.path.join(folder, "junit.xml")
    expect_run(report("junit", "--db", db, "-o", xml), "", "", 0, "junit")
    suites = ET.parse(xml).getroot()
    check(len(suites) == len(recs) + 1, "{} suites for {} records".format(len(suites), len(recs) + 1))
    by_id = {s.get("id"): s for s in suites}
    for r in recs:
        s = by_id[r["id"]]
        failed = [c.get("name") for c in s if c.find("failure") is not None]
        check(failed == [t["name"] for t in r["tests"] if t["verdict"] in lib.FAILED],
              "suite {}: failures {}".format(r["id"], failed))
        check(s.get("name") == r["dut"] and s.get("hostname") == r["station"], "suite's name")
    old_suite = [s for s in suites if s.get("name", "").startswith("record ")]
    check(len(old_suite) == 1, "the version 1 record is not one suite without a board")
    s = old_suite[0]
    check(s.get("timestamp") == "2025-12-15T12:00:00Z" or s.get("timestamp") < "2025-12-15T12:00:00Z",
          "timestamp " + str(s.get("timestamp")))
    failure = [c.find("failure") for c in s if c.get("name") == "BATTERY"][0]
    check(failure.get("message") == "battery 3000 mV outside 3300..4250 mV", "v1 reason")
    page = os.path.join(folder, "old.html")
    expect_run(report("html", "--db", db, "--dut", s.get("name"), "-o", page), "", "", 0, "html v1")
    with open(page) as f:
        text = f.read()
    check("<th scope=\"row\">battery</th><td class=\"n\">3000</td><td>mV</td>" in text,
          "the version 1 battery reading is not shown")



# --- Hostile records and inputs -------------------------------------------------------------------

def _text(change):
    """A good record's text, changed as text (a number JSON holds but no double or int does)."""
    return change(json.dumps(_bad(lambda r: None)))


def _values(count):
    r = _bad(lambda r: None)
    r["tests"][0]["lines"] = [{"time": 0, "stream": "stdout", "text": ""}] * count
    return json.dumps(r)


# (name, the file's text or a maker of the path, the reason boardreport gives)
HOSTILE = [
    ("duration_1e400", _text(lambda t: t.replace('"duration": 0.5', '"duration": 1e400', 1)),
     "out of range: number overflow parsing '1e400'"),
    ("version_wraps", _text(lambda t: t.replace('"version": 3', '"version": 4294967299')),
     "version 4294967299 is newer than this boardreport reads (1 to 3)"),
    ("status_wraps", _text(lambda t: t.replace('"status": 0', '"status": 10000000000', 1)),
     "/tests/0/status: 10000000000 is above 2147483647"),
    ("number_wraps", _text(lambda t: t.replace('"number": 1', '"number": 4294967297', 1)),
     "/tests/0/number: 4294967297 is above 2147483647"),
    # 27 MB of empty lines: 2.4 million values, some 400 MB once read; refused before.
    ("too_many_values", _values(600000), "more than 2000000 values: too large to read"),
    ("fifo", lambda path: os.mkfifo(path), "not a regular file"),
    ("too_large", lambda path: os.truncate(open(path, "w").name, 65 << 20), "larger than 64 MiB"),
]


def case_hostile_records(folder):
    """A record out of range, too large for memory, a FIFO: each refused with its reason, at
    once, under a memory limit of 400 MB; the good records beside it are kept."""
    good = [lib.record("SN%d" % i, "st1", 1765699200 + i, lib.automatic_tests()) for i in range(2)]
    files = [lib.write(folder, "good%d.json" % i, r) for i, r in enumerate(good)]
    db = os.path.join(folder, "line.db")
    for name, data, reason in HOSTILE:
        path = os.path.join(folder, name + ".json")
        if callable(data):
            data(path)
        else:
            lib.write(folder, name + ".json", data)
        first = not os.path.exists(db)
        done = lib.run(["prlimit", "--as=400000000", BOARDREPORT, "add", "--db", db, files[0],
                        path, files[1]], timeout=60)
        expect_run(done, "2 added, 0 already kept\n" if first else "0 added, 2 already kept\n",
                   "boardreport: {}: {}\n".format(path, reason), 1, name)
        check(counts(db) == rows_of(good), "{}: kept {}".format(name, counts(db)))
    # A picture that is a FIFO, and pictures larger than 32 MiB in all.
    pictures = os.path.join(folder, "pictures")
    os.makedirs(pictures)
    os.mkfifo(os.path.join(pictures, "lcd-1.png"))
    page = os.path.join(folder, "board.html")
    expect_run(report("html", "--db", db, "--dut", "SN0", "--pictures", pictures, "-o", page), "",
               "boardreport: cannot read the picture {}/lcd-1.png: not a regular file\n".format(
                   pictures), 2, "a FIFO as a picture")
    os.remove(os.path.join(pictures, "lcd-1.png"))
    for n in range(1, 6):
        with open(os.path.join(pictures, "lcd-%d.png" % n), "wb") as f:
            f.write(tiny_png((255, 0, 0)) + bytes(7 << 20))
    expect_run(report("html", "--db", db, "--dut", "SN0", "--pictures", pictures, "-o", page), "",
               "boardreport: the pictures in {} are larger than 32 MiB in all\n".format(pictures),
               2, "pictures beyond their bound")
    check(not os.path.exists(page), "a page was written")


# --- Output files -----------------------------------------------------------------------------

def _device(path):
    os.mknod(path, 0o666 | stat.S_IFCHR, os.makedev(1, 3))  # as /dev/null


def case_output_files(folder):
    """html, junit and summary -o write as sort -o does: a device, a FIFO or a link is written
    through and stays; a regular file is replaced whole, keeping its mode, never through a
    planted FILE.part."""
    recs = lib.line_records(boards=4)
    db = os.path.join(folder, "line.db")
    check(report("add", "--db", db, *[lib.write(folder, "r%d.json" % i, r)
                                      for i, r in enumerate(recs)]).returncode == 0, "add")
    for command in ("html", "junit", "summary"):
        # What the command writes, from a fresh path.
        fresh = os.path.join(folder, command + ".out")
        expect_run(report(command, "--db", db, "-o", fresh), "", "", 0, command + " -o")
        with open(fresh, "rb") as f:
            wanted = f.read()
        check(len(wanted) > 100, command + " wrote " + repr(wanted[:100]))
        os.remove(fresh)
        # (what is at the path, what must hold after)
        out = os.path.join(folder, "out")
        target = os.path.join(folder, "target")
        for kind in ("device", "fifo", "link", "planted_part", "mode_0600"):
            for p in (out, target, out + ".part"):
                if os.path.lexists(p):
                    os.remove(p)
            reader = None
            if kind == "device":
                _device(out)
            elif kind == "fifo":
                os.mkfifo(out)
                reader = subprocess.Popen(["cat", out], stdout=subprocess.PIPE)
            elif kind == "link":
                lib.write(folder, "target", "old")
                os.symlink(target, out)
            elif kind == "planted_part":
                lib.write(folder, "target", "old")
                os.symlink(target, out + ".part")
                lib.write(folder, "out", "old")
            elif kind == "mode_0600":
                lib.write(folder, "out", "old")
                os.chmod(out, 0o600)
            done = report(command, "--db", db, "-o", out)
            expect_run(done, "", "", 0, "{} -o onto a {}".format(command, kind))
            what = "{} -o onto a {}".format(command, kind)
            mode = os.lstat(out).st_mode
            if kind == "device":
                check(stat.S_ISCHR(mode), what + ": the device was replaced")
            elif kind == "fifo":
                got = reader.communicate(timeout=60)[0]
                check(stat.S_ISFIFO(mode) and got == wanted, what + ": read " + repr(got[:60]))
            elif kind == "link":
                check(stat.S_ISLNK(mode) and open(target, "rb").read() == wanted,
                      what + ": the link was replaced or not written through")
            elif kind == "planted_part":
                check(open(target).read() == "old", what + ": written through the planted link")
                check(open(out, "rb").read() == wanted, what + ": not written")
            else:
                check(stat.S_IMODE(mode) == 0o600 and open(out, "rb").read() == wanted,
                      "{}: mode {:o}".format(what, stat.S_IMODE(mode)))
            leftovers = [n for n in os.listdir(folder) if n.startswith(".out.")]
            check(not leftovers, what + ": left " + str(leftovers))


# --- Text for terminals and XML -------------------------------------------------------------------

def case_terminal_and_xml(folder):
    """The summary shows a record's escape sequences, NUL and other control characters as '?',
    each reason on its line however long; its output failing is an error; JUnit is well-formed
    with U+FFFF in a field, carries each test's measurements and the run's wall time."""
    tests = lib.automatic_tests(battery_mv=3100)
    long_reason = "battery " + "x" * 600
    tests[6]["reason"] = "\x1b]0;owned\x07\x1b[2J" + long_reason + "\x00tail\u0085"
    tests[2]["reason"] = "no satellite \uffff"
    tests[2]["verdict"] = "fail"
    tests[2]["lines"][0]["text"] = "bad \uffff\ufffe"
    r = lib.record("SN1", "st\x1b[31m", 1765699200, tests)
    r["end"] = "2025-12-14T08:01:40.5Z"
    db = os.path.join(folder, "line.db")
    expect_run(report("add", "--db", db, lib.write(folder, "r.json", r)),
               "1 added, 0 already kept\n", "", 0, "add")
    done = report("summary", "--db", db)
    check(done.returncode == 0, "summary: " + done.stderr)
    for line in ("     1  BATTERY: ?]0;owned??[2J" + long_reason + "\ufffdtail?\n",
                 "     1  GPS: no satellite \uffff\n",
                 "  st?[31m           1 boards  first pass   0.0% (0)  final   0.0% (0)\n"):
        check(line in done.stdout, "no line {!r} in\n{}".format(line, done.stdout))
    check(not any(c in done.stdout for c in "\x1b\x00\x07\x85"), "a control character is shown")
    full = subprocess.run([BOARDREPORT, "summary", "--db", db], stdout=open("/dev/full", "w"),
                          stderr=subprocess.PIPE, text=True, timeout=60)
    check((full.returncode, full.stderr) == (
        2, "boardreport: cannot write the summary: No space left on device\n"),
          "summary > /dev/full: {} {!r}".format(full.returncode, full.stderr))
    xml = os.path.join(folder, "junit.xml")
    expect_run(report("junit", "--db", db, "-o", xml), "", "", 0, "junit")
    suite = ET.parse(xml).getroot()[0]
    check(suite.get("time") == "100.5", "the suite's time is " + str(suite.get("time")))
    battery = [c for c in suite if c.get("name") == "BATTERY"][0]
    props = [(p.get("name"), p.get("value")) for p in battery.iter("property")]
    check(props == [("battery", "3100 mV")], "BATTERY's properties: {}".format(props))
    gps = [c for c in suite if c.get("name") == "GPS"][0]
    props = dict((p.get("name"), p.get("value")) for p in gps.iter("property"))
    check(props.get("satellite_cn prn 3") == "45 dB-Hz", "GPS's properties: {}".format(props))
    check(gps.find("system-out").text.startswith("bad \ufffd\ufffd"), "U+FFFF in a line")


def case_filters_match_nothing(folder):
    """A filter that matches no record says so and ends with 1, as grep does; no file."""
    recs = lib.line_records(boards=3)
    db = os.path.join(folder, "line.db")
    check(report("add", "--db", db, *[lib.write(folder, "r%d.json" % i, r)
                                      for i, r in enumerate(recs)]).returncode == 0, "add")
    out = os.path.join(folder, "out")
    for args, words in ((["html", "--dut", "SN-NOPE", "-o", out], "--dut SN-NOPE"),
                        (["html", "--station", "nope", "-o", out], "--station nope"),
                        (["summary", "--station", "nope"], "--station nope"),
                        (["junit", "--since", "2099-01-01", "-o", out],
                         "--since 2099-01-01T00:00:00Z"),
                        (["summary", "--dut", recs[0]["dut"], "--station", "nope"],
                         "--dut {} --station nope".format(recs[0]["dut"]))):
        expect_run(report(*args, "--db", db), "",
                   "boardreport: no record matches {}\n".format(words), 1, " ".join(args))
        check(not os.path.exists(out), " ".join(args) + ": wrote a file")
    # A filter that matches gives the figures of its records only.
    done = report("summary", "--db", db, "--dut", recs[0]["dut"])
    check(done.returncode == 0 and "\n1 boards, " in done.stdout, "--dut: " + done.stdout)


# --- boardrun's own records ------------------------------------------------------------------

def case_boardrun_records(folder, boards, boardrun, simboard):
    """boardrun runs the automatic plan on three simulated boards (healthy, a flat battery, no
    backlight) with --dut; the records follow the schema, and SQLite and PostgreSQL give the same
    overview, the one computed here from the records."""
    # An identity a record cannot hold is refused before anything runs.
    expect_run(lib.run([boardrun, "--dut", "SN 1", "--json", os.path.join(folder, "x.json")]), "",
               "boardrun: bad --dut 'SN 1' (1 to 128 printable characters, no blank)\n", 2,
               "boardrun --dut with a blank")
    done = lib.run([boards, boardrun, folder], timeout=560)
    check(done.returncode == 0, "the boards' runs:\n" + done.stdout[-4000:] + done.stderr[-2000:])
    v = lib.validator()
    recs = {}
    for dut in ("SN-HEALTHY", "SN-FLAT", "SN-DARK"):
        with open(os.path.join(folder, dut + ".json")) as f:
            r = json.load(f)
        errors = lib.schema_errors(v, r)
        check(not errors, "{}'s record does not follow the schema: {}".format(dut, errors[:3]))
        check(r["dut"] == dut and r["version"] == 3, "{}: dut {}".format(dut, r["dut"]))
        check(r["start"] <= r["end"], dut + ": ends before it starts")
        recs[dut] = r
    check(len({r["id"] for r in recs.values()}) == 3, "the records' ids are not three")
    verdicts = {dut: {t["name"]: t["verdict"] for t in r["tests"]} for dut, r in recs.items()}
    check(set(verdicts["SN-HEALTHY"].values()) == {"pass"}, "healthy: {}".format(verdicts))
    check([n for n, x in verdicts["SN-FLAT"].items() if x != "pass"] == ["BATTERY"],
          "flat battery: {}".format(verdicts["SN-FLAT"]))
    check([n for n, x in verdicts["SN-DARK"].items() if x != "pass"] == ["BACKLIGHT"],
          "no backlight: {}".format(verdicts["SN-DARK"]))
    battery = [t for t in recs["SN-FLAT"]["tests"] if t["name"] == "BATTERY"][0]
    check(battery["measurements"] == [{"name": "battery", "value": 3100, "unit": "mV",
                                       "limits": {"min": 3300, "max": 4250}, "met": False}],
          "the flat battery's measurement: {}".format(battery["measurements"]))
    gps = [t for t in recs["SN-HEALTHY"]["tests"] if t["name"] == "GPS"][0]
    sats = [m for m in gps["measurements"] if m["name"] == "satellite_cn"]
    heard = {int(line["text"].split()[1].rstrip(",")) for line in gps["lines"]
             if line["text"].startswith("PRN= ")}
    check(sats and sorted(m["prn"] for m in sats) == sorted(heard) and
          all(m["unit"] == "dB-Hz" and m["limits"] == {"above": 44} and "prn" in m for m in sats),
          "GPS's satellites: {}".format(gps["measurements"]))

    files = [os.path.join(folder, dut + ".json") for dut in recs]
    sqlite_db = os.path.join(folder, "line.db")
    expect_run(report("add", "--db", sqlite_db, *files), "3 added, 0 already kept\n", "", 0,
               "add to SQLite")
    pg = lib.Postgres()
    try:
        url = pg.createdb("line")
        expect_run(report("add", "--db", url, *files), "3 added, 0 already kept\n", "", 0,
                   "add to PostgreSQL")
        summaries = [report("summary", "--db", db).stdout for db in (sqlite_db, url)]
        check(summaries[0] == summaries[1], "SQLite and PostgreSQL differ:\n{}\n{}".format(
            *summaries))
        pages = []
        for db in (sqlite_db, url):
            page = os.path.join(folder, "overview.html")
            expect_run(report("html", "--db", db, "-o", page), "", "", 0, "html")
            with open(page) as f:
                pages.append(f.read())
        check(pages[0] == pages[1], "the overviews differ between SQLite and PostgreSQL")
    finally:
        pg.stop()
    o = lib.overview(list(recs.values()))
    check(o["overall"] == (3, 1, 1) and o["failed_boards"] == ["SN-DARK", "SN-FLAT"],
          "the overview computed here: {}".format(o))
    summary = summaries[0]
    for line in ("3 boards, 3 records, 0 retests (0 boards), 0 tests run again\n",
                 "overall           3 boards  first pass  33.3% (1)  final  33.3% (1)\n",
                 "     1  BACKLIGHT: exit status 255: the backlight's brightness could not be read\n",
                 "     1  BATTERY: battery 3100 mV outside 3300..4250 mV\n",
                 "  SN-DARK (line1-b, {}): BACKLIGHT\n".format(recs["SN-DARK"]["start"])):
        check(line in summary, "no line {!r} in the summary:\n{}".format(line, summary))

    # The healthy board's page with the panel's pictures from simboard.
    pictures = os.path.join(folder, "pictures")
    done = lib.run([simboard, "--pictures", pictures, "LCD"], timeout=120)
    check(done.returncode == 0 and os.listdir(pictures), "simboard --pictures: " + done.stderr)
    page = os.path.join(folder, "SN-HEALTHY.html")
    expect_run(report("html", "--db", sqlite_db, "--dut", "SN-HEALTHY", "--pictures", pictures,
                      "-o", page), "", "", 0, "the board's page")
    dom = page_checks(folder, page)
    svg = dom[dom.find('<svg class="gps"'):]
    check(svg[:svg.find("</svg>")].count('<rect class="bar') == len(sats),
          "the GPS chart has not one bar for each of {} satellites".format(len(sats)))
    check(dom.count("<img ") == len(os.listdir(pictures)), "not every picture is on the page")
    keep = os.environ.get("REPORT_KEEP")
    if keep:
        shutil.copy(page, keep)


def main():
    global BOARDREPORT
    BOARDREPORT, parent, case = sys.argv[1], sys.argv[2], sys.argv[3]
    os.makedirs(parent, exist_ok=True)
    folder = tempfile.mkdtemp(prefix=case + "-", dir=parent)
    try:
        globals()["case_" + case](folder, *sys.argv[4:])
    except lib.Failure as e:
        print("FAIL {}: {}".format(case, e))
        return 1
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    print("ok " + case)
    return 0


if __name__ == "__main__":
    sys.exit(main())
