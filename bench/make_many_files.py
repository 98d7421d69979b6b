#!/usr/bin/python3
"""Writes a tree of many small files for the scale benchmark.

usage: make_many_files.py DIR COUNT

COUNT files of 16..1,024 bytes, 1,000 per directory in directories two levels deep, from a
fixed seed. Written once per benchmark run; the scan must not keep a list of them.
"""
import os
import random
import sys


def main() -> None:
    out, count = sys.argv[1], int(sys.argv[2])
    rng = random.Random(1000000)
    pool = rng.randbytes(1 << 16)
    per_dir = 1000
    for d in range((count + per_dir - 1) // per_dir):
        directory = f"{out}/{d // 100:03d}/{d % 100:02d}"
        os.makedirs(directory, exist_ok=True)
        for k in range(min(per_dir, count - d * per_dir)):
            size = rng.randint(16, 1024)
            start = rng.randrange(len(pool) - size)
            fd = os.open(f"{directory}/f{k:04d}", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
            os.write(fd, pool[start:start + size])
            os.close(fd)


if __name__ == "__main__":
    main()
