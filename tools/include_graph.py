#!/usr/bin/env python3
"""Print the include graph of src/ between subsystems and check its layers.

Every #include "..." of every file below src/ is an arrow from the file's
subsystem (its directory) to the included file's.  The layers, lowest
first:

    platform <- ui <- log, walk <- dups, purge <- control

An arrow may point into its own subsystem or down to a lower layer; one
between two subsystems of the same layer, or up, fails the check, and so
does any circle among the files themselves.

The platform is itself made of rooms (its subdirectories), checked the
same way, lowest first:

    platform/names <- host <- console <- tree <- ahead <- files

platform.h and platform_test.h, beside the rooms, are the seam: what the
rest of src/ includes of the platform.  Any room may include them, they
include no room, and nothing outside the platform includes a room.

Exit status 0 when the graph holds, 1 otherwise.
Usage: include_graph.py [SRC_DIR]
"""
import os
import re
import sys

LAYERS = [["platform"], ["ui"], ["log", "walk"], ["dups", "purge"], ["control"]]
RANK = {name: i for i, layer in enumerate(LAYERS) for name in layer}
ROOMS = [["names"], ["host"], ["console"], ["tree"], ["ahead"], ["files"]]
ROOM_RANK = {name: i for i, layer in enumerate(ROOMS) for name in layer}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def read_includes(src):
    """{file: [included file]}, paths relative to src."""
    graph = {}
    for root, _, names in os.walk(src):
        for name in sorted(names):
            if not name.endswith((".h", ".cpp")):
                continue
            path = os.path.relpath(os.path.join(root, name), src)
            here = os.path.dirname(path)
            targets = []
            with open(os.path.join(src, path), encoding="utf-8") as f:
                for line in f:
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    inc = m.group(1)
                    # a bare name lies beside the including file
                    targets.append(inc if "/" in inc else os.path.join(here, inc))
            graph[path] = targets
    return graph


def subsystem(path):
    return path.split("/", 1)[0] if "/" in path else ""


def room(path):
    """The platform room of a file, "" for the seam, None outside it."""
    parts = path.split("/")
    if parts[0] != "platform":
        return None
    return parts[1] if len(parts) > 2 else ""


def check_rooms(graph, faults):
    """The arrows between rooms, {(a, b): [arrow]}; faults appended."""
    arrows = {}
    for path, targets in sorted(graph.items()):
        a = room(path)
        if a and a not in ROOM_RANK:
            faults.append(f"{path}: no room of the platform's layers")
        for target in targets:
            b = room(target)
            if b is None or b == a:
                continue
            if a is None:
                if b:
                        faults.append(f"{path} includes {target}: past the seam into platform/{b}")
            elif a == "":
                faults.append(f"{path} includes {target}: the seam includes a room")
            elif b and a in ROOM_RANK and b in ROOM_RANK:
                arrows.setdefault((a, b), []).append(f"{path} -> {target}")
                if ROOM_RANK[b] >= ROOM_RANK[a]:
                    way = "up" if ROOM_RANK[b] > ROOM_RANK[a] else "sideways"
                    faults.append(
                        f"{path} includes {target}: platform/{a} -> platform/{b} points {way}")
    return arrows


def find_circle(graph):
    """One circle of the graph as a list of its nodes, or None."""
    state = {}  # 1 on the current path, 2 done

    def visit(node, trail):
        state[node] = 1
        trail.append(node)
        for nxt in graph.get(node, []):
            if state.get(nxt) == 1:
                return trail[trail.index(nxt):] + [nxt]
            if nxt not in state:
                found = visit(nxt, trail)
                if found:
                    return found
        trail.pop()
        state[node] = 2
        return None

    for node in sorted(graph):
        if node not in state:
            found = visit(node, [])
            if found:
                return found
    return None


def main():
    src = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "src")
    graph = read_includes(src)
    arrows = {}
    faults = []
    for path, targets in sorted(graph.items()):
        for target in targets:
            a, b = subsystem(path), subsystem(target)
            for name, file in ((a, path), (b, target)):
                if name not in RANK:
                    faults.append(f"{file}: no subsystem of the layers")
            if a == b or a not in RANK or b not in RANK:
                continue
            arrows.setdefault((a, b), []).append(f"{path} -> {target}")
            if RANK[b] >= RANK[a]:
                way = "up" if RANK[b] > RANK[a] else "sideways"
                faults.append(f"{path} includes {target}: {a} -> {b} points {way}")

    print("layers, lowest first: " + " <- ".join(", ".join(l) for l in LAYERS))
    for name in (n for layer in reversed(LAYERS) for n in layer):
        below = sorted({b for (a, b) in arrows if a == name}, key=lambda n: -RANK[n])
        print(f"  {name:8} -> {', '.join(below) if below else '(nothing)'}")
    room_arrows = check_rooms(graph, faults)
    print("platform rooms, lowest first: " + " <- ".join(", ".join(l) for l in ROOMS))
    for name in (n for layer in reversed(ROOMS) for n in layer):
        below = sorted({b for (a, b) in room_arrows if a == name}, key=lambda n: -ROOM_RANK[n])
        print(f"  {name:8} -> {', '.join(below) if below else '(nothing)'}")
    # a circle between subsystems, between rooms, and among the files
    between = {}
    for a, b in arrows:
        between.setdefault(a, []).append(b)
    rooms = {}
    for a, b in room_arrows:
        rooms.setdefault(a, []).append(b)
    for kind, g in (("subsystems", between), ("rooms", rooms), ("files", graph)):
        circle = find_circle(g)
        if circle:
            faults.append(f"a circle of {kind}: " + " -> ".join(circle))
    for fault in sorted(set(faults)):
        print("FAIL " + fault)
    if faults:
        return 1
    print("include graph: every arrow points down")
    return 0


if __name__ == "__main__":
    sys.exit(main())
