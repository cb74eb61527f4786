#!/usr/bin/python3
"""Compares the ledger in docs/WINDOWS.md with what the built agent calls.

The agent reaches a Win32 entry point in one of two ways: through its call table, which binds the
entry by name (each name is kept in the executable as "vrel-entry:<dll>!<name>"), or as an import
(the binder's own floor and the C and C++ runtime). Every such entry point needs one row in the
ledger, marked "table", "import" or both; a row nobody binds or imports fails as well. msvcrt.dll is
the C library, not Win32, and has no rows.

usage: check_ledger.py AGENT_EXE WINDOWS_MD
"""
import re
import subprocess
import sys

OBJDUMP = "x86_64-w64-mingw32-objdump"


def bound_entries(exe):
    data = open(exe, "rb").read()
    return {(d.decode().lower(), n.decode())
            for d, n in re.findall(rb"vrel-entry:([A-Za-z0-9_]+\.dll)!([A-Za-z0-9_]+)\x00", data)}


def imported_entries(exe):
    out = subprocess.run([OBJDUMP, "-p", exe], check=True, capture_output=True, text=True).stdout
    found, dll = set(), None
    for line in out.splitlines():
        m = re.match(r"\s*DLL Name: (\S+)", line)
        if m:
            dll = m.group(1).lower()
            continue
        if not line.strip():
            dll = None if dll and found else dll
        m = re.match(r"\s+[0-9a-f]+\s+\d+\s+(\w+)\s*$", line)
        if dll and m and dll != "msvcrt.dll":
            found.add((dll, m.group(1)))
    return found


def ledger_rows(md):
    text = open(md, encoding="utf-8").read()
    m = re.search(r"^## The ledger\b.*?$(.*?)(?=^## |\Z)", text, re.M | re.S)
    if not m:
        sys.exit(f"{md}: no section '## The ledger'")
    rows, problems = {}, []
    for line in m.group(1).splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if not line.startswith("|") or len(cells) < 7 or cells[0] in ("Entry point", "") or set(cells[0]) <= set("-: "):
            continue
        name, dll, reached = cells[0].strip("`"), cells[1].lower(), cells[2].lower()
        ways = {w.strip() for w in reached.split(",")}
        if not ways <= {"table", "import"}:
            problems.append(f"row {name}: reached '{cells[2]}' is neither table nor import")
        if any(not c for c in cells[3:7]):
            problems.append(f"row {name}: every column needs a value")
        key = (dll, name)
        if key in rows:
            problems.append(f"row {name} ({dll}) twice")
        rows[key] = ways
    return rows, problems


def main():
    exe, md = sys.argv[1], sys.argv[2]
    bound, imported = bound_entries(exe), imported_entries(exe)
    if not bound or not imported:
        sys.exit(f"{exe}: read {len(bound)} bound and {len(imported)} imported entry points")
    rows, problems = ledger_rows(md)
    for dll, name in sorted(bound):
        if "table" not in rows.get((dll, name), set()):
            problems.append(f"{dll}!{name} is bound through the table but has no 'table' row")
    for dll, name in sorted(imported):
        if "import" not in rows.get((dll, name), set()):
            problems.append(f"{dll}!{name} is imported but has no 'import' row")
    for (dll, name), ways in sorted(rows.items()):
        if "table" in ways and (dll, name) not in bound:
            problems.append(f"row {dll}!{name} says table, but the agent binds no such entry point")
        if "import" in ways and (dll, name) not in imported:
            problems.append(f"row {dll}!{name} says import, but the agent imports no such entry point")
    print(f"{len(bound)} bound, {len(imported)} imported, {len(rows)} rows")
    for p in problems:
        print("  " + p)
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
