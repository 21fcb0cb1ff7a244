#!/usr/bin/env python3
"""Checks that each folder includes only its own headers and those of the folders below it.

scripts/layer-check.py [-v] [TREE...]   (TREE: desktop or p11; all of them when none is given)

A folder's sources, tools and tests may include headers of their own folder and of lower
layers; folders of one layer do not include each other. Tests may also include the dialog
driver's folder (desktop/ui/shot), which is linked by the tests and zedka-shot only. An
include is found next to the including file first, else by its path's end anywhere in the
tree; one found nowhere is taken for an outside header. Prints each pair of folders that
breaks the order with its count (-v: every include too); exits 1 when there is one, or when
a folder of sources has no layer.
"""
import collections
import os
import re
import sys

# Lowest layer first; the folders of one entry stand side by side.
LAYERS = {
    "desktop": [
        ["desktop/foundation"],
        ["desktop/certlib"],
        ["desktop/model"],
        ["desktop/ui/kit"],
        ["desktop/ui/token"],
        ["desktop/ui/certificates", "desktop/enrol", "desktop/integration"],
        ["desktop/ui/window"],
        ["desktop/ui/shot", "desktop/ui/app"],
    ],
    # p11/core is one library whose sub-folders are layers of their own; its tests
    # (p11/core/tests) sit above all of them.
    "p11": [
        ["p11/platform"],
        ["p11/objects"],
        ["p11/card"],
        ["p11/auth"],
        ["p11/profiles"],
        ["p11/core/slots"],
        ["p11/core/sessions", "p11/core/certstores"],
        ["p11/core/cardtoken"],
        ["p11/core/registrars"],
        ["p11/core/entry"],
        ["p11/core"],
        ["p11"],
    ],
}
# Folders whose headers every folder's tests may include.
TEST_KIT = {"desktop": {"desktop/ui/shot"}}

SOURCE = (".h", ".hpp", ".cpp", ".cc", ".c")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def folder_of(path, folders):
    best = None
    for f in folders:
        if path.startswith(f + "/") and (best is None or len(f) > len(best)):
            best = f
    return best


def check(root, tree, verbose):
    rank = {f: n for n, layer in enumerate(LAYERS[tree]) for f in layer}
    files = []
    for d, _, names in os.walk(os.path.join(root, tree)):
        files += [os.path.relpath(os.path.join(d, n), root) for n in names if n.endswith(SOURCE)]
    by_name = collections.defaultdict(list)
    for p in files:
        by_name[os.path.basename(p)].append(p)

    def resolve(p, inc):
        beside = os.path.normpath(os.path.join(os.path.dirname(p), inc))
        if beside in by_name.get(os.path.basename(inc), []):
            return beside
        tail = "/" + re.sub(r"^(\.\./)+", "", inc)
        found = [c for c in by_name.get(os.path.basename(inc), []) if ("/" + c).endswith(tail)]
        return found[0] if len(found) == 1 else None

    bad = collections.Counter()
    lines = []
    unplaced = set()
    for p in sorted(files):
        own = folder_of(p, rank)
        if own is None:
            unplaced.add(os.path.dirname(p))
            continue
        is_test = "/tests/" in p[len(own):]
        for inc in INCLUDE.findall(open(os.path.join(root, p), errors="replace").read()):
            target = resolve(p, inc)
            other = folder_of(target, rank) if target else None
            if other is None or other == own or rank[other] < rank[own]:
                continue
            if is_test and other in TEST_KIT.get(tree, ()):
                continue
            bad[(own, other)] += 1
            lines.append(f"{p}: {inc} ({other})")
    for (own, other), n in sorted(bad.items()):
        print(f"{n:4d} {own} -> {other}")
    if verbose and lines:
        print("\n".join(lines))
    for d in sorted(unplaced):
        print(f"{d}: a folder of sources with no layer")
    return not bad and not unplaced


def main():
    args = [a for a in sys.argv[1:] if a != "-v"]
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    ok = True
    for tree in args or sorted(LAYERS):
        ok = check(root, tree, "-v" in sys.argv) and ok
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
