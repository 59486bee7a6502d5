#!/usr/bin/env python3
"""Fails when a source holds a plain std::shared_mutex.

mingw-w64's reader-writer lock is set up on its first use, and of two threads that use a new one
at once, one may go on without holding it. common::SharedMutex (sdk::SharedMutex in the SDK
runtime, which shares no code with its hosts) takes the lock once while only its maker sees it;
only their two headers may name the standard type. The build runs this on every source.

Usage: scripts/check_lock_rule.py [source root]   (default: the repository)
"""
import pathlib
import re
import sys

ALLOWED = {"src/common/shared_mutex.h", "sdk/runtime/shared_mutex.h"}
FOLDERS = ("src", "sdk", "tools", "tests", "bench", "fuzz")
PLAIN = re.compile(r"\bstd::shared_mutex\b")


def findings(root):
    for folder in FOLDERS:
        for path in sorted((root / folder).rglob("*")):
            if path.suffix not in (".h", ".cpp") or not path.is_file():
                continue
            name = path.relative_to(root).as_posix()
            if name in ALLOWED:
                continue
            text = path.read_text(encoding="utf-8", errors="replace")
            for number, line in enumerate(text.splitlines(), 1):
                # A mention in a comment is no lock.
                code = line.split("//", 1)[0]
                if PLAIN.search(code):
                    yield f"{name}:{number}: {line.strip()}"


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parent.parent)
    found = list(findings(root.resolve()))
    for line in found:
        print(line, file=sys.stderr)
    if found:
        print("a plain std::shared_mutex: use common::SharedMutex (sdk::SharedMutex in sdk/)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
