#!/usr/bin/python3
"""The overview at a glance in headless Chromium: failure modes as a Pareto chart, each
measurement against its limits, the first-pass yield by hour, and each failed board's page.

    glance_test.py BOARDREPORT FOLDER

On 48 boards made here over a day and a half (the battery judged against 3400..4200 mV, limits
the records carry, not boardrun's default), with retests at the rework station."""

import html
import os
import random
import re
import shutil
import sys
import tempfile
import urllib.parse

import recordlib as lib
import report_test as rt
from recordlib import check

LOW, HIGH = 3400, 4200


def judge_battery(tests, mv):
    """The BATTERY test of `tests` read `mv` against LOW..HIGH."""
    for t in tests:
        if t["name"] == "BATTERY":
            ok = LOW <= mv <= HIGH
            t["verdict"], t["reason"] = ("pass", "") if ok else (
                "fail", "battery %d mV outside %d..%d mV" % (mv, LOW, HIGH))
            t["lines"][1]["text"] = "[BATTERY] %d mV" % mv
            t["values"] = {"battery_mv": mv}
            t["measurements"] = [lib._m("battery", mv, "mV", ok, {"min": LOW, "max": HIGH})]
    return tests


def line_records():
    """48 boards: the battery fails most (7 low, 2 high, every reading different), Bluetooth
    next (5), then the backlight and GPS; most failed boards are tested again at the rework
    station an hour or two later and mended; one low battery stays low (and its backlight breaks):
    (its board, its readings) is returned with the records."""
    kinds = ["good"] * 30 + ["low"] * 7 + ["high"] * 2 + ["bt"] * 5 + ["dark"] * 2 + ["gps"] * 2
    rng = random.Random(30)
    rng.shuffle(kinds)
    recs, first_low, seen = [], None, {}
    start = 1765699200 + 5 * 3600
    for n, kind in enumerate(kinds):
        dut = "SN%05d" % (1000 + n)
        station = ("line1-a", "line1-b")[n % 2]
        at = start + n * 2400 + rng.randrange(600)
        seen[kind] = seen.get(kind, -1) + 1
        mv = {"low": 3150 + 17 * seen[kind], "high": 4250 + 13 * seen[kind]}.get(
            kind, 3600 + rng.randrange(500))
        args = {"bt": {"bt_devices": 0}, "dark": {"brightness": None},
                "gps": {"cns": (40, 38, 41)}}.get(kind, {})
        recs.append(lib.record(dut, station, at, judge_battery(lib.automatic_tests(**args), mv)))
        if kind != "good" and n % 3 != 1:
            again, args = 3900, {}
            if kind == "low" and first_low is None:
                # The rework did not help, and broke the backlight.
                first_low, again, args = (dut, mv, mv - 5), mv - 5, {"brightness": None}
            recs.append(lib.record(dut, "rework", at + 3600 + rng.randrange(3600),
                                   judge_battery(lib.automatic_tests(**args), again)))
    return recs, first_low


def first_records(recs):
    boards = {}
    for r in sorted(recs, key=lambda r: (r["start"], r["id"])):
        boards.setdefault(r["dut"], r)
    return boards


def passed(r):
    return not any(t["verdict"] in lib.FAILED for t in r["tests"])


def svg_of(dom, svg_id):
    at = dom.find('id="{}"'.format(svg_id))
    check(at >= 0, "no chart " + svg_id)
    return dom[dom.rfind("<svg", 0, at):dom.find("</svg>", at)]


def table_rows(dom, table_id):
    at = dom.find('id="{}"'.format(table_id))
    check(at >= 0, "no table " + table_id)
    table = dom[dom.rfind("<table", 0, at):dom.find("</table>", at)]
    return [[html.unescape(re.sub(r"<[^>]*>", "", c)) for c in
             re.findall(r"<t[hd][^>]*>(.*?)</t[hd]>", row)]
            for row in re.findall(r"<tr>(.*?)</tr>", table, re.S)][1:]


def case_glance(folder):
    recs, (low_board, low_mv, again_mv) = line_records()
    v = lib.validator()
    for r in recs:
        check(not lib.schema_errors(v, r), "the fixture does not follow the schema")
    files = [lib.write(folder, "r%03d.json" % i, r) for i, r in enumerate(recs)]
    db = os.path.join(folder, "line.db")
    check(rt.report("add", "--db", db, *files).returncode == 0, "add failed")
    out = os.path.join(folder, "out")
    os.makedirs(out)
    page = os.path.join(out, "overview.html")
    rt.expect_run(rt.report("html", "--db", db, "-o", page, "--boards",
                            os.path.join(folder, "boards")), "", "", 0, "html --boards")
    dom = rt.page_checks(folder, page)
    firsts = first_records(recs)
    check(len(firsts) >= 40, "the fixture has {} boards".format(len(firsts)))

    # The Pareto's first bar: the test that failed most, its most frequent side of the limits.
    failures = {}
    for r in recs:
        for t in r["tests"]:
            if t["verdict"] in lib.FAILED:
                failures[t["name"]] = failures.get(t["name"], 0) + 1
    worst = max(failures, key=failures.get)
    check(sorted(failures.values())[-1] > sorted(failures.values())[-2],
          "the fixture has no one worst test: {}".format(failures))
    lows = sum(1 for r in recs for t in r["tests"] if t["name"] == "BATTERY" and
               t["verdict"] == "fail" and t["measurements"][0]["value"] < LOW)
    bars = re.findall(r'<rect class="bar pareto"[^>]*data-test="([^"]*)" data-count="(\d+)"',
                      svg_of(dom, "pareto"))
    check(bars and bars[0] == (worst, str(lows)),
          "the Pareto's bars are {}; the worst test is {} ({} low readings)".format(
              bars, worst, lows))
    check([int(c) for _, c in bars] == sorted((int(c) for _, c in bars), reverse=True),
          "the Pareto's bars are not ranked: {}".format(bars))
    modes = table_rows(dom, "failure-modes")
    check(modes[0][1:4] == [worst, "battery <{0} mV outside {0}..{1} mV".format(LOW, HIGH),
                            str(lows)] and
          ["BATTERY", "battery >{1} mV outside {0}..{1} mV".format(LOW, HIGH)] in
          [m[1:3] for m in modes], "the failure modes: {}".format(modes))
    check(modes[-1][4] == "100.0%", "the running share ends at {}".format(modes[-1][4]))
    # The summary groups them alike.
    summary = rt.report("summary", "--db", db).stdout
    listed = summary[summary.find("Failure modes (readings taken out):\n"):]
    listed = listed[:listed.find("\n\n")].splitlines()[1:]
    check(listed == ["{:>6}  {}: {}".format(m[3], m[1], m[2]) for m in modes],
          "the summary's failure modes:\n{}\nthe page's: {}".format("\n".join(listed), modes))

    # The battery's histogram: its limits as lines, every board's first reading once.
    at = dom.find("BATTERY: battery (mV) against {}..{} mV".format(LOW, HIGH))
    check(at >= 0, "no battery histogram against the records' limits")
    svg_id = re.search(r'<svg class="histogram" id="([^"]+)"', dom[at:]).group(1)
    svg = svg_of(dom, svg_id)
    check(re.findall(r'<line class="limit"[^>]*data-limit="(\w+)"', svg) == ["min", "max"] and
          ">min {}<".format(LOW) in svg and ">max {}<".format(HIGH) in svg,
          "the battery histogram's limit lines: {}".format(re.findall(r"<line[^>]*>", svg)))
    shown = {cls: sum(int(n) for n in re.findall(
        r'<rect class="bar {}"[^>]*data-boards="(\d+)"'.format(cls), svg)) for cls in ("met",
                                                                                  "missed")}
    readings = [t["measurements"][0]["value"] for r in firsts.values() for t in r["tests"]
                if t["name"] == "BATTERY"]
    outside = sum(not LOW <= mv <= HIGH for mv in readings)
    check(shown == {"met": len(readings) - outside, "missed": outside},
          "the battery histogram shows {}, the records {} boards ({} outside)".format(
              shown, len(readings), outside))
    rows = table_rows(dom, svg_id + "-table")
    check(sum(int(r[1]) for r in rows) == len(readings), "the histogram's table: {}".format(rows))

    # The first-pass yield by hour, as computed here.
    hours = {}
    for r in firsts.values():
        h = hours.setdefault(r["start"][:13], [0, 0])
        h[0] += 1
        h[1] += passed(r)
    want = [["{} {}:00".format(h[:10], h[11:13]), str(b), str(p), lib.percent(p, b)]
            for h, (b, p) in sorted(hours.items())]
    got = table_rows(dom, "yield-by-hour")
    check(got == want, "yield by hour:\n{}\ncomputed:\n{}".format(got, want))
    check(svg_of(dom, "yield-by-hour-chart").count('<rect class="bar trend"') == len(want),
          "the chart has not one bar for each of {} hours".format(len(want)))

    # A failed board's link, followed: its page, the latest record first, what changed.
    lasts = {r["dut"]: r for r in sorted(recs, key=lambda r: (r["start"], r["id"]))}
    failed = sorted(b for b, r in lasts.items() if not passed(r))
    check(low_board in failed, "the fixture's retested low battery {} did not fail".format(
        low_board))
    for board in failed:
        href = re.search(r'<a href="([^"]+)">{}</a>'.format(board), dom)
        check(href, "no link to the failed board " + board)
    href = html.unescape(re.search(r'<a href="([^"]+)">{}</a>'.format(low_board), dom).group(1))
    target = urllib.parse.unquote(urllib.parse.urljoin("file://" + page, href))[len("file://"):]
    check(os.path.isfile(target), "{}'s link {} leads nowhere".format(low_board, href))
    board_dom = rt.page_checks(folder, target)
    check("<h1>Board {}</h1>".format(low_board) in board_dom, "the link reaches another page")
    mine = sorted((r for r in recs if r["dut"] == low_board), key=lambda r: r["start"])
    starts = re.findall(r'<section class="record" id="record-[^"]+"><h2>([^ ]+) at', board_dom)
    check(starts == [r["start"] for r in reversed(mine)],
          "the records on the page: {}, latest first should be {}".format(
              starts, [r["start"] for r in reversed(mine)]))
    changes = table_rows(board_dom, "changes")
    check(["BATTERY", "battery", "{} \u2192 {} mV".format(low_mv, again_mv)] in
          [c[1:] for c in changes] and
          ["BACKLIGHT", "verdict", "pass \u2192 fail"] in [c[1:] for c in changes],
          "what changed: {}".format(changes))
    back = re.search(r'<a id="overview" href="([^"]+)"', board_dom).group(1)
    check(urllib.parse.urljoin("file://" + target, back) == "file://" + page,
          "the page's link back is " + back)

    rt.expect_run(rt.report("html", "--db", db, "--dut", low_board, "-o", page, "--boards",
                            os.path.join(folder, "boards")), "",
                  "boardreport: --boards goes with html (the overview), not with --dut\n", 2,
                  "html --dut --boards")

    shot = os.path.join(folder, "overview.png")
    lib.chromium(folder, page, "--screenshot=" + shot, size="1280,1800")
    rt.check_colours(shot, {rt.PASS_GREEN, rt.FAIL_RED})
    keep = os.environ.get("REPORT_KEEP")
    if keep:
        shutil.copy(shot, keep)


def main():
    rt.BOARDREPORT, parent = sys.argv[1], sys.argv[2]
    os.makedirs(parent, exist_ok=True)
    folder = tempfile.mkdtemp(prefix="glance-", dir=parent)
    try:
        case_glance(folder)
    except lib.Failure as e:
        print("FAIL glance: {}".format(e))
        return 1
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    print("ok glance")
    return 0


if __name__ == "__main__":
    sys.exit(main())
