#!/usr/bin/python3
"""Each folder named is layered: its units (a .cpp with its .hpp) include one another one way
only, so that no include runs back up. Prints every unit that a unit it includes reaches back
to, and fails if there is one.

Usage: include_layers.py TOP FOLDER...
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"/]+)\.hpp"', re.M)


def units(folder):
    """Each unit's name and the units of its folder that its files include."""
    out = {}
    for name in sorted(os.listdir(folder)):
        stem, ext = os.path.splitext(name)
        if ext not in (".cpp", ".hpp") or "test" in stem:
            continue
        with open(os.path.join(folder, name), encoding="utf-8") as f:
            included = set(INCLUDE.findall(f.read()))
        out.setdefault(stem, set()).update(included - {stem})
    for stem in out:
        out[stem] &= set(out)  # headers of other folders are not this folder's units
    return out


def reach(graph, start):
    seen, todo = set(), [start]
    while todo:
        for nxt in graph[todo.pop()]:
            if nxt not in seen:
                seen.add(nxt)
                todo.append(nxt)
    return seen


def main():
    top, folders = sys.argv[1], sys.argv[2:]
    faults = []
    for folder in folders:
        graph = units(os.path.join(top, folder))
        for unit, included in sorted(graph.items()):
            for other in sorted(included):
                if unit in reach(graph, other):
                    faults.append("{}: {} includes {}, which reaches back to {}".format(
                        folder, unit, other, unit))
    for fault in faults:
        print(fault)
    if not folders or faults:
        sys.exit(1)
    print("layered: " + " ".join(folders))


if __name__ == "__main__":
    main()
