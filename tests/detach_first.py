#!/usr/bin/python3
"""Every thread that is never joined starts through startDetached (src/base/detached_thread.h), which
detaches it before its body may run: a std::thread detached afterwards can, with MinGW's thread
library, wipe the record of the next thread started.

    detach_first.py [ROOT]

Exits 1 and lists each `.detach()` in a tracked C++ file other than that header.
"""
import pathlib
import re
import subprocess
import sys

SKIPPED = 77  # ctest's SKIP_RETURN_CODE for this test
HOME = "src/base/detached_thread.h"
DETACH = re.compile(r"\.\s*detach\s*\(\s*\)")


def main() -> int:
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
    listed = subprocess.run(["git", "-C", str(root), "ls-files", "-z", "*.cpp", "*.h", "*.c"],
                            capture_output=True, text=True)
    if listed.returncode != 0:
        print("not a git checkout: nothing to check")
        return SKIPPED
    found = []
    for name in filter(None, listed.stdout.split("\0")):
        if name == HOME or "node_modules/" in name:
            continue
        path = root / name
        if not path.is_file():
            continue
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            if DETACH.search(line):
                found.append(f"{name}:{number}: {line.strip()}")
    for f in found:
        print(f)
    if found:
        print(f"start these threads with startDetached ({HOME}) instead")
        return 1
    print("every detached thread starts through startDetached")
    return 0


if __name__ == "__main__":
    sys.exit(main())
