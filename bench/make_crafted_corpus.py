#!/usr/bin/python3
"""Writes rule sets and files built to make a literal matcher do the most work per byte.

usage: make_crafted_corpus.py DIR MIB

DIR/runs.json      300 literal rules: runs of 3,797..4,096 "A" bytes
DIR/same.json      2,048 literal rules, all the same 600 "A" bytes
DIR/shared.json    2,048 literal rules of 8 bytes that all begin with the same 4 bytes
DIR/crafted/runs   MIB MiB of 3,796-byte "A" runs separated by "B" (no rule matches)
DIR/crafted/same   MIB MiB of 599-byte "A" runs separated by "B" (no rule matches)
DIR/crafted/shared MIB MiB of those 4 bytes, each time followed by another byte, so that every
                   position begins or continues a near miss of many rules (no rule matches)
DIR/random/data    MIB MiB of random bytes, the baseline
"""
import base64
import json
import os
import random
import sys


def rule(i: int, data: bytes) -> dict:
    return {"id": f"crafted:{i:04d}", "name": f"crafted {i}", "kind": "literal",
            "severity": "low", "description": "crafted benchmark literal", "source": "bench",
            "value": base64.b64encode(data).decode()}


def runs(size: int, run: int) -> bytes:
    unit = b"A" * run + b"B"
    return (unit * (size // len(unit) + 1))[:size]


def main() -> None:
    out, mib = sys.argv[1], int(sys.argv[2])
    size = mib << 20
    for sub in ("crafted", "random"):
        os.makedirs(f"{out}/{sub}", exist_ok=True)
    with open(f"{out}/runs.json", "w") as f:
        json.dump({"rules": [rule(i, b"A" * (3797 + i)) for i in range(300)]}, f)
    with open(f"{out}/same.json", "w") as f:
        json.dump({"rules": [rule(i, b"A" * 600) for i in range(2048)]}, f)
    rng = random.Random(11)
    shared = set()
    while len(shared) < 2048:
        tail = rng.randbytes(4)
        completed = tail[0] == ord("!") or tail[1:] == bytes([tail[0] ^ 1, tail[0] ^ 2, ord("W")])
        if not completed:  # by the data below
            shared.add(b"WXYZ" + tail)
    with open(f"{out}/shared.json", "w") as f:
        json.dump({"rules": [rule(i, data) for i, data in enumerate(sorted(shared))]}, f)
    with open(f"{out}/crafted/runs", "wb") as f:
        f.write(runs(size, 3796))
    with open(f"{out}/crafted/same", "wb") as f:
        f.write(runs(size, 599))
    with open(f"{out}/crafted/shared", "wb") as f:
        unit = b"".join(b"WXYZ!" + bytes([c]) + b"WXYZ" + bytes([c, c ^ 1, c ^ 2]) for c in range(256))
        f.write((unit * (size // len(unit) + 1))[:size])
    with open(f"{out}/random/data", "wb") as f:
        f.write(random.Random(7).randbytes(size))


if __name__ == "__main__":
    main()
