#!/usr/bin/env python3
"""Writes two builds of an application-like tree for the patch benchmarks:

    bench_builds.py <size MiB> <old dir> <new dir>

<old dir>/App.app holds about <size> MiB of text and binary resources;
<new dir>/App.app is a copy with scattered edits (a few bytes in 60 files),
insertions and deletions inside 8 files, one file added and one removed.
The same arguments always give the same bytes.
"""
import os
import random
import shutil
import sys


def main():
    size = int(sys.argv[1]) << 20
    old, new = sys.argv[2], sys.argv[3]
    rng = random.Random(20240601)
    files = []
    made = 0
    i = 0
    while made < size:
        n = rng.choice([4096, 65536, 262144, 1 << 20, 3 << 20])
        kind = "bin" if i % 2 else "txt"
        d = f"{old}/App.app/Contents/Resources/part{i % 16:02d}"
        os.makedirs(d, exist_ok=True)
        path = f"{d}/file{i:04d}.{kind}"
        if kind == "bin":
            data = rng.randbytes(n)
        else:
            words = [b"alpha", b"bravo", b"charlie", b"delta", b"echo", b"foxtrot", b"golf"]
            parts = []
            total = 0
            while total < n:
                line = b" ".join(rng.choice(words) for _ in range(8)) + b" %d\n" % rng.randrange(10**6)
                parts.append(line)
                total += len(line)
            data = b"".join(parts)[:n]
        with open(path, "wb") as f:
            f.write(data)
        files.append(os.path.relpath(path, old))
        made += n
        i += 1

    shutil.copytree(old, new, symlinks=True)
    rng = random.Random(7)
    newfiles = [os.path.join(new, p) for p in files]
    # Scattered edits: a few bytes in many files.
    for p in rng.sample(newfiles, min(60, len(newfiles))):
        b = bytearray(open(p, "rb").read())
        for _ in range(rng.randrange(1, 6)):
            at = rng.randrange(max(1, len(b) - 16))
            b[at:at + 8] = rng.randbytes(8)
        open(p, "wb").write(b)
    # Insertions and deletions inside files.
    for p in rng.sample(newfiles, min(8, len(newfiles))):
        b = bytearray(open(p, "rb").read())
        at = rng.randrange(len(b))
        if rng.random() < 0.5:
            b[at:at] = rng.randbytes(rng.randrange(100, 20000))
        else:
            del b[at:at + rng.randrange(100, 20000)]
        open(p, "wb").write(b)
    # A new file and a removed one.
    open(f"{new}/App.app/Contents/Resources/added.bin", "wb").write(rng.randbytes(500000))
    os.remove(rng.choice(newfiles))


if __name__ == "__main__":
    main()
