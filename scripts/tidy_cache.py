#!/usr/bin/env python3
"""A cache of clang-tidy's output per source, outside the checkout, so a clone that checks the
same code again (CI right after a local run) reads the findings instead of recomputing them.

A source's key hashes everything its result depends on: clang-tidy's version, .clang-tidy, the
header filter and the compile command (the checkout's folder replaced by a placeholder), and the
path and content of every file the build recorded as its input (ninja's dependency log). A
source the build has not compiled yet has no dependency record and is never cached.

  tidy_cache.py keys DB BUILD_DIR ROOT SALT_FILE SOURCE...  prints "SOURCE KEY" (KEY "-": none)
  tidy_cache.py get  CACHE_DIR KEY ROOT OUT_LOG            exit 0 and writes OUT_LOG on a hit
  tidy_cache.py put  CACHE_DIR KEY ROOT LOG                stores LOG under KEY
"""
import hashlib
import json
import os
import shlex
import subprocess
import sys
import tempfile

PLACEHOLDER = "@MRA_ROOT@"


def file_digest(path, memo):
    if path not in memo:
        h = hashlib.sha256()
        try:
            with open(path, "rb") as f:
                for chunk in iter(lambda: f.read(1 << 20), b""):
                    h.update(chunk)
            memo[path] = h.hexdigest()
        except OSError:
            memo[path] = "missing"
    return memo[path]


def object_of(command):
    args = shlex.split(command)
    for i, arg in enumerate(args[:-1]):
        if arg == "-o":
            return args[i + 1]
    return None


def ninja_deps(build_dir, objects):
    """Maps each object to the files ninja recorded as its inputs."""
    if not objects:
        return {}
    out = subprocess.run(["ninja", "-C", build_dir, "-t", "deps", *objects],
                         capture_output=True, text=True, check=False).stdout
    deps, current = {}, None
    for line in out.splitlines():
        if not line.strip():
            current = None
        elif not line.startswith(" "):
            name = line.split(":", 1)[0]
            # "#deps N, deps mtime M (VALID|STALE)": a stale record may not match the source.
            current = name if "(VALID)" in line else None
            if current:
                deps[current] = []
        elif current:
            deps[current].append(line.strip())
    return deps


def keys(db, build_dir, root, salt_file, sources):
    root = os.path.realpath(root)
    with open(salt_file, "rb") as f:
        salt = f.read().replace(root.encode(), PLACEHOLDER.encode())
    entries = {os.path.relpath(e["file"], root): e for e in json.load(open(db))}
    objects = {}
    for source in sources:
        entry = entries.get(source)
        obj = object_of(entry["command"]) if entry else None
        if obj:
            objects[source] = obj
    deps = ninja_deps(build_dir, sorted(set(objects.values())))
    memo = {}
    for source in sources:
        inputs = deps.get(objects.get(source))
        if not inputs:
            print(source, "-")
            continue
        h = hashlib.sha256(salt)
        h.update(entries[source]["command"].replace(root, PLACEHOLDER).encode())
        for dep in inputs:
            path = dep if os.path.isabs(dep) else os.path.join(build_dir, dep)
            path = os.path.realpath(path)
            h.update(b"\0" + path.replace(root, PLACEHOLDER).encode() + b"\0")
            h.update(file_digest(path, memo).encode())
        print(source, h.hexdigest())


def get(cache_dir, key, root, out_log):
    path = os.path.join(cache_dir, key[:2], key + ".log")
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read()
    except OSError:
        return 1
    with open(out_log, "w", encoding="utf-8") as f:
        f.write(text.replace(PLACEHOLDER, os.path.realpath(root)))
    return 0


def put(cache_dir, key, root, log):
    folder = os.path.join(cache_dir, key[:2])
    os.makedirs(folder, exist_ok=True)
    with open(log, encoding="utf-8", errors="replace") as f:
        text = f.read().replace(os.path.realpath(root), PLACEHOLDER)
    # Written aside and renamed, so a run that is stopped never leaves half a record.
    fd, tmp = tempfile.mkstemp(dir=folder)
    with os.fdopen(fd, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, os.path.join(folder, key + ".log"))
    return 0


def main(argv):
    if len(argv) >= 6 and argv[1] == "keys":
        keys(argv[2], argv[3], argv[4], argv[5], argv[6:])
        return 0
    if len(argv) == 6 and argv[1] == "get":
        return get(*argv[2:])
    if len(argv) == 6 and argv[1] == "put":
        return put(*argv[2:])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
