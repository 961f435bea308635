#!/usr/bin/env python3
"""Count the calls between the platform's rooms and check they point down.

Where include_graph.py reads the includes, this reads what the built
objects use of each other: every symbol an object of src/ needs (nm's
"U") that another object defines is an arrow from the first object's
place to the second's.  A place is a subsystem of src/ (platform, ui, log,
walk, dups, purge, control) and, within the platform, a room of it
(platform/names, host, console, tree, ahead, files).  The layers are
include_graph.py's: an arrow may stay within its place or point down;
sideways or up fails, and with it any circle between places.

A symbol defined by more than one object (an inline function or a
template emitted where it is used) belongs to a header, not to an object,
and is left to the include graph.  A call through a function pointer (a
step a room registers) is no arrow: that is how a room is told of what
happens above it without calling up.

Exit status 0 when every arrow points down, 1 otherwise, 2 when the
objects are not there.  Usage: call_graph.py BUILD_DIR [SRC_DIR]
"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from include_graph import RANK, ROOM_RANK  # noqa: E402

OBJECT_DIR = os.path.join("CMakeFiles", "untwine_core.dir")


def place(rel):
    """The subsystem of a source path below src/, or its room."""
    parts = rel.split("/")
    if parts[0] == "platform" and len(parts) > 2:
        return "platform/" + parts[1]
    return parts[0]


def rank(name):
    """(layer, room layer): rooms sit inside the platform's layer."""
    if name.startswith("platform/"):
        return (RANK["platform"], ROOM_RANK[name.split("/", 1)[1]])
    return (RANK[name], -1)


def objects(build, src):
    """{source path below src: its object file} for every source built."""
    found = {}
    for root, _, names in os.walk(src):
        for name in names:
            if not name.endswith(".cpp"):
                continue
            rel = os.path.relpath(os.path.join(root, name), src)
            obj = os.path.join(build, OBJECT_DIR, "src", rel + ".o")
            if os.path.exists(obj):
                found[rel] = obj
    return found


def symbols(obj):
    """(defined, needed) global symbols of one object, as nm names them."""
    out = subprocess.run(["nm", "-P", obj], capture_output=True, text=True, check=True).stdout
    defined, needed = set(), set()
    for line in out.splitlines():
        fields = line.split()
        if len(fields) < 2:
            continue
        sym, kind = fields[0], fields[1]
        if kind == "U":
            needed.add(sym)
        elif kind in "TDBRVWuGS":
            defined.add(sym)
    return defined, needed


def arrows(objs):
    """{(from place, to place): number of symbols used}."""
    owner, needs = {}, {}
    for rel, obj in objs.items():
        defined, needed = symbols(obj)
        needs[rel] = needed
        for sym in defined:
            owner.setdefault(sym, set()).add(rel)
    counted = {}
    for rel, needed in needs.items():
        for sym in needed:
            defs = owner.get(sym)
            if not defs or len(defs) != 1:
                continue
            (target,) = defs
            key = (place(rel), place(target))
            counted[key] = counted.get(key, 0) + 1
    return counted


def main():
    if len(sys.argv) < 2:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    build = sys.argv[1]
    src = sys.argv[2] if len(sys.argv) > 2 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "src")
    objs = objects(build, src)
    if not objs:
        print("call graph: no objects of src/ below " + build, file=sys.stderr)
        return 2
    counted = arrows(objs)
    bad = []
    for (a, b), n in sorted(counted.items()):
        if a == b:
            continue
        ra, rb = rank(a), rank(b)
        # down a layer; within the platform's layer, down a room
        ok = rb[0] < ra[0] if ra[0] != rb[0] else -1 < rb[1] < ra[1]
        print("  %-18s -> %-18s %4d%s" % (a, b, n, "" if ok else "   <- points up or sideways"))
        if not ok:
            bad.append((a, b))
    if bad:
        print("call graph: %d arrow(s) do not point down" % len(bad))
        return 1
    print("call graph: every call points down")
    return 0


if __name__ == "__main__":
    sys.exit(main())
