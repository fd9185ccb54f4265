#!/usr/bin/python3
"""The record boardrun writes for each of every rule's cases follows the record's schema, and
boardreport keeps it: rule_records prints them, one a line.

    rule_records_schema.py RULE_RECORDS BOARDREPORT FOLDER
"""
import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "records"))
import recordlib as lib  # noqa: E402


def main():
    rule_records, boardreport, parent = sys.argv[1:4]
    out = subprocess.run([rule_records], capture_output=True, text=True, timeout=60, check=True)
    validator = lib.validator()
    os.makedirs(parent, exist_ok=True)
    failures, files = [], []
    with tempfile.TemporaryDirectory(dir=parent) as folder:
        for line in out.stdout.splitlines():
            label, text = line.split("\t", 1)
            record = json.loads(text)
            failures += ["{}: {}".format(label, e) for e in lib.schema_errors(validator, record)]
            files.append(os.path.join(folder, label + ".json"))
            with open(files[-1], "w") as f:
                f.write(text)
        if len(files) < 30:
            failures.append("only {} cases".format(len(files)))
        added = subprocess.run([boardreport, "add", "--db", os.path.join(folder, "line.db")] +
                               files, capture_output=True, text=True, timeout=120)
        if (added.returncode, added.stderr) != (0, "") or \
                added.stdout != "{} added, 0 already kept\n".format(len(files)):
            failures.append("boardreport add: status {}: {}{}".format(
                added.returncode, added.stdout, added.stderr))
    if failures:
        print("FAIL\n" + "\n".join(failures))
        return 1
    print("{} rule cases: every record follows the schema and boardreport keeps it".format(
        len(files)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
