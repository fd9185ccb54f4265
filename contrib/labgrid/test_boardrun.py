"""boardrun on a board reached through labgrid: logs in on the console, runs the plan once and
reports each KTAP result as its own pytest result (pass; fail with the reason; skip), so that
`pytest-3 --junitxml` gives one JUnit case per board test.

    LG_CONSOLE=/dev/ttyUSB0 pytest-3 --lg-env local.yaml --junitxml=board.xml test_boardrun.py

With --boardrun-dut SERIAL --boardrun-record FILE, the record names the board and arrives in
FILE (framed at the report's end); `boardreport add FILE` keeps it.
"""

import re
import shlex

import pytest

RESULT = re.compile(r"^(not ok|ok) (\d+) (\S+)(?: # (.*))?$")
PLAN = re.compile(r"^1\.\.(\d+)$")


def parse_ktap(lines):
    """KTAP v1 from boardrun: {number: (ok, name, directive, diagnostics)} and the plan's count.
    Lines that are neither results, the plan nor `# ` diagnostics (console noise) are ignored;
    the diagnostics collected before a result belong to it."""
    results, count, notes = {}, None, []
    for raw in lines:
        line = raw.rstrip("\r\n ")
        match = RESULT.match(line)
        if match:
            ok, number, name, directive = match.groups()
            results[int(number)] = (ok == "ok", name, directive or "", notes)
            notes = []
        elif PLAN.match(line):
            count = int(PLAN.match(line).group(1))
        elif line.startswith("# "):
            notes.append(line[2:])
    return results, count


@pytest.fixture(scope="session")
def shell(target):
    return target.get_driver("ShellDriver")


@pytest.fixture(scope="session")
def ktap(shell, pytestconfig):
    """Runs the whole plan once on the board; every test of the plan reads its result here."""
    with open(pytestconfig.getoption("boardrun_plan"), encoding="utf-8") as f:
        plan = f.read().splitlines()
    board_plan = shell.run_check("mktemp")[0].strip()
    try:
        shell.run_check("printf '%s\\n' " + " ".join(shlex.quote(l) for l in plan)
                        + " > " + shlex.quote(board_plan))
        command = "boardrun {} --plan {}".format(pytestconfig.getoption("boardrun_options"),
                                                shlex.quote(board_plan))
        dut = pytestconfig.getoption("boardrun_dut")
        if dut:
            command += " --dut " + shlex.quote(dut)
        record = pytestconfig.getoption("boardrun_record")
        if record:
            command += " --json -"
        folder = pytestconfig.getoption("boardrun_dir")
        if folder:
            command = "cd {} && {}".format(shlex.quote(folder), command)
        lines, _, status = shell.run(command, timeout=pytestconfig.getoption("boardrun_timeout"))
    finally:
        shell.run("rm -f " + shlex.quote(board_plan))
    if record:
        # The report as the console carried it: boardreport reads the framed record in it.
        with open(record, "w", encoding="utf-8") as f:
            f.write("".join(line + "\n" for line in lines))
    results, count = parse_ktap(lines)
    if status not in (0, 1) or count is None:
        pytest.fail("boardrun failed (status {}):\n{}".format(status, "\n".join(lines)))
    return results, count


def test_board(board_test, ktap):
    number, name = board_test
    results, count = ktap
    assert count >= number, "boardrun planned {} tests".format(count)
    assert number in results, "boardrun gave no result for {} {}".format(number, name)
    ok, reported, directive, notes = results[number]
    assert reported == name, "result {} is {}, not {}".format(number, reported, name)
    if ok and directive.upper().startswith("SKIP"):
        pytest.skip(directive[4:].strip() or "skipped")
    if not ok:
        pytest.fail("{}\n{}".format(directive or "failed", "\n".join(notes)), pytrace=False)
