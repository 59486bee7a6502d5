#!/usr/bin/env python3
"""check_lock_rule.py finds every plain std::shared_mutex in code and nothing else: each case is
a small source tree and the findings it must give.

Usage: check_lock_rule_test.py
"""
import os
import pathlib
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_lock_rule  # noqa: E402

CASES = [
    ("a member in a header and a local in a source, in folders the rule covers",
     {"sdk/runtime/registry.h": "class R {\n  mutable std::shared_mutex mutex_;\n};\n",
      "tools/sim/main.cpp": "int main() {\n\n  static std::shared_mutex m;\n}\n"},
     ["sdk/runtime/registry.h:2", "tools/sim/main.cpp:3"]),
    ("the two wrappers may name it",
     {"src/common/shared_mutex.h": "class SharedMutex : public std::shared_mutex {};\n",
      "sdk/runtime/shared_mutex.h": "class SharedMutex : public std::shared_mutex {};\n"},
     []),
    ("a comment, the header's name, a longer name and the wrapper are no plain lock",
     {"src/a/b.h": "// std::shared_mutex is not safe here\n#include <shared_mutex>\n"
                   "std::shared_mutex_like x;\ncommon::SharedMutex m;  // not a std::shared_mutex\n"},
     []),
    ("folders outside the code and other file kinds are not read",
     {"docs/x.h": "std::shared_mutex m;\n", "src/notes.md": "std::shared_mutex\n"},
     []),
]


def main():
    failures = 0
    for name, files, expected in CASES:
        with tempfile.TemporaryDirectory() as root:
            for path, text in files.items():
                target = pathlib.Path(root, path)
                target.parent.mkdir(parents=True, exist_ok=True)
                target.write_text(text)
            found = [f.split(": ", 1)[0] for f in check_lock_rule.findings(pathlib.Path(root).resolve())]
        if found != expected:
            failures += 1
            print(f"FAIL {name}: {found} != {expected}")
    print(f"{len(CASES) - failures} of {len(CASES)} cases passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
