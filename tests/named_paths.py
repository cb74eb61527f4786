#!/usr/bin/python3
"""Every path into the repository that a tracked text names (docs, README, comments, scripts, build
files) must exist: a file moved or removed leaves no pointer to nowhere behind.

    named_paths.py [ROOT]

A path counts when it starts at one of the tree's top folders (src/, tests/, docs/, ...), possibly
after "../"; it is looked up from the root and from the naming file's own folder. Paths under
build/, with a wildcard, or with a placeholder in braces are patterns, not names, and are passed
over. Exits 1 and lists each missing path with the file and line that names it.
"""
import pathlib
import re
import subprocess
import sys

TOPS = ("src", "tests", "scripts", "bench", "fuzz", "docs", "tools", "cmake", r"\.ci")
NAMED = re.compile(r"(?<![\w./-])((?:\.\./)*(?:" + "|".join(TOPS) + r")/[\w./*{}<>$-]*[\w*}>])")
BINARY = {".png", ".gif", ".ico", ".ppm", ".exe"}


SKIPPED = 77  # ctest's SKIP_RETURN_CODE for this test


def missing(root, files):
    for name in files:
        path = root / name
        if path.suffix in BINARY or "/corpus/" in name or not path.is_file():
            continue
        try:
            text = path.read_text()
        except UnicodeDecodeError:
            continue
        for number, line in enumerate(text.splitlines(), 1):
            for match in NAMED.finditer(line):
                named = match.group(1).rstrip(".")
                if any(c in named for c in "*{}<>$"):
                    continue
                bare = re.sub(r"^(\.\./)+", "", named)
                if bare.startswith("build/"):
                    continue
                if not ((root / bare).exists() or (path.parent / named).exists()):
                    yield f"{name}:{number}: {named}"


def main(argv):
    root = pathlib.Path(argv[1] if len(argv) > 1 else pathlib.Path(__file__).resolve().parents[1])
    listed = subprocess.run(["git", "-C", str(root), "ls-files", "-z"], capture_output=True, text=True)
    if listed.returncode != 0:
        print(f"not a git checkout, so no list of what the repository holds: {listed.stderr.strip()}")
        return SKIPPED
    found = list(missing(root.resolve(), filter(None, listed.stdout.split("\0"))))
    for line in found:
        print(f"names a path the repository lacks: {line}")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
