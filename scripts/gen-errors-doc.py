#!/usr/bin/env python3
"""Makes docs/errors.md from src/platform/error_names.def.

    scripts/gen-errors-doc.py           # writes docs/errors.md
    scripts/gen-errors-doc.py --check   # fails when a name has no line or the document is stale

Every `X(Name)` line of the list carries its explanation after `//` on the same
line, so a name and its line have one home; a `//` line between names starts a
section of the document.
"""

import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
DEF = ROOT / "src/platform/error_names.def"
DOC = ROOT / "docs/errors.md"

INTRO = """# Error names

<!-- Made by scripts/gen-errors-doc.py from src/platform/error_names.def; edit the lines there. -->

A run that fails exits with status 1 and writes `error: <Name>` as its last stderr line. The same
names appear inside warning lines as `error.<Name>`, in the `message` of an apply result, and in
the lines "Delta preparation unavailable (<Name>); streaming the full update." and "Could not
remove obsolete update archives: <Name>". These are all the names, with when each happens and what
the user or the integrator can do. The records they refer to: update-records.md.
"""


def parse(text):
    """Returns [(section, [(name, line or None)])] and the names in order."""
    sections = []
    current = None
    seen_name = False
    for raw in text.splitlines():
        line = raw.strip()
        m = re.fullmatch(r"X\((\w+)\)\s*(?://\s*(.*))?", line)
        if m:
            if current is None:
                current = ("General", [])
                sections.append(current)
            seen_name = True
            explanation = (m.group(2) or "").strip() or None
            current[1].append((m.group(1), explanation))
        elif line.startswith("//") and seen_name:
            current = (line[2:].strip(), [])
            sections.append(current)
    return [s for s in sections if s[1]]


def render(sections):
    out = [INTRO]
    for title, names in sections:
        out.append(f"\n## {title[0].upper() + title[1:]}\n\n| name | when it happens, and what to do |\n|---|---|\n")
        for name, explanation in names:
            out.append(f"| `{name}` | {explanation.replace('|', chr(92) + '|')} |\n")
    return "".join(out)


def main(argv):
    check = argv[1:] == ["--check"]
    if argv[1:] not in ([], ["--check"]):
        print(__doc__, file=sys.stderr)
        return 2
    sections = parse(DEF.read_text())
    missing = [name for _, names in sections for name, explanation in names if explanation is None]
    if missing:
        for name in missing:
            print(f"{DEF.relative_to(ROOT)}: {name} has no line: add '// <when it happens, what to do>' after it",
                  file=sys.stderr)
        return 1
    text = render(sections)
    if check:
        if not DOC.exists() or DOC.read_text() != text:
            print(f"{DOC.relative_to(ROOT)} is not what {DEF.relative_to(ROOT)} makes: run scripts/gen-errors-doc.py",
                  file=sys.stderr)
            return 1
        return 0
    DOC.write_text(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
