"""Options and collection for test_boardrun.py: one pytest test per test of the board's plan."""

import os
import re

HERE = os.path.dirname(os.path.abspath(__file__))


def pytest_addoption(parser):
    group = parser.getgroup("boardrun")
    group.addoption("--boardrun-plan", default=os.path.join(HERE, "healthy.plan"),
                    help="plan file (on this machine) that boardrun runs on the board")
    group.addoption("--boardrun-options", default="--no-operator",
                    help="further boardrun options, e.g. '--no-operator -j 2'")
    group.addoption("--boardrun-dir", default="",
                    help="folder on the board to run boardrun in (default: the shell's own)")
    group.addoption("--boardrun-timeout", type=float, default=900.0,
                    help="seconds the whole plan may take")
    group.addoption("--boardrun-dut", default="",
                    help="the board's identity (serial number) for boardrun's record")
    group.addoption("--boardrun-record", default="",
                    help="file (on this machine) for boardrun's report with its record framed"
                         " at the end; `boardreport add FILE` keeps the record")


def plan_names(path):
    """The test names of a plan file, in order: the first word of each line, comments dropped."""
    names = []
    with open(path, encoding="utf-8") as plan:
        for line in plan:
            words = re.sub(r"#.*", "", line).split()
            if words:
                names.append(words[0])
    return names


def pytest_generate_tests(metafunc):
    if "board_test" in metafunc.fixturenames:
        names = plan_names(metafunc.config.getoption("boardrun_plan"))
        metafunc.parametrize("board_test", list(enumerate(names, 1)),
                             ids=names)
