#!/usr/bin/env python3
"""Refuses an include that goes against the layer order.

Each folder under src/ is one layer; a source may include its own layer's
headers and those of the layers it is allowed to use, nothing else. The table
mirrors the libraries' declared dependencies in CMakeLists.txt, so a wrong
include fails here even when the link would happen to succeed.
"""
import pathlib
import re
import sys

# layer -> the layers it may include (besides itself)
ALLOWED = {
    "platform": set(),
    "archive": {"platform"},
    "bridge": {"platform"},
    "install": {"platform", "archive", "bridge"},
    "uninstall": {"platform", "archive", "bridge", "install"},
    "update/prepare": {"platform", "archive", "bridge", "install"},
    "update/apply": {"platform", "archive", "bridge", "install", "update/prepare"},
    "app": {"platform", "archive", "bridge", "install", "uninstall", "update/prepare", "update/apply"},
}
# Headers of another layer that are open to a layer which otherwise may not
# use all of it: update application reads the prepared-update record, and
# removes the leftovers of killed update runs by the same rules, only.
NARROW = {
    ("update/apply", "update/prepare"): {"update/prepare/prepared_record.h", "update/prepare/update_leftovers.h"},
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def layer_of(rel: str):
    for name in sorted(ALLOWED, key=len, reverse=True):
        if rel == name or rel.startswith(name + "/"):
            return name
    return None


def main() -> int:
    root = pathlib.Path(__file__).resolve().parent.parent / "src"
    problems = []
    for path in sorted(root.rglob("*")):
        if path.suffix not in {".h", ".cpp", ".def"}:
            continue
        rel = path.relative_to(root).as_posix()
        own = layer_of(rel)
        if own is None:
            problems.append(f"{rel}: lies in no known layer")
            continue
        for lineno, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            target = m.group(1)
            other = layer_of(target)
            if other is None:
                problems.append(f"src/{rel}:{lineno}: includes \"{target}\", which lies in no layer")
            elif other == own:
                continue
            elif other not in ALLOWED[own]:
                problems.append(f"src/{rel}:{lineno}: {own} may not include {other} (\"{target}\")")
            elif (own, other) in NARROW and target not in NARROW[(own, other)]:
                allowed = ", ".join(sorted(NARROW[(own, other)]))
                problems.append(f"src/{rel}:{lineno}: {own} may include only {allowed} of {other}")
    for p in problems:
        print(p, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
