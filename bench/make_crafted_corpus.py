#!/usr/bin/python3
"""Writes rule sets and files built to make a literal matcher do the most work per byte.

usage: make_crafted_corpus.py DIR MIB

For each set NAME below: DIR/NAME.json (its rules) and DIR/crafted/NAME (MIB MiB that no rule
of the set matches, made to cost it the most); DIR/random/data is MIB MiB of random bytes, the
baseline every set is also run over. DIR/sets.tsv lists the sets, one "NAME<TAB>label" a line.

runs       300 literals: runs of 3,797..4,096 "A"; over 3,796-byte runs of "A" separated by "B"
same       2,048 literals, all the same 600 "A"; over 599-byte runs of "A" separated by "B"
shared     2,048 literals of 8 bytes that all begin with the same 4 bytes; over those 4 bytes,
           each time followed by another byte, so that every position begins or continues a
           near miss of many rules
two        "aaab" and "aaaab"; over "a" only
prefixed   a^k b for k = 1..2,048; over "a" only
mixed      a^k b for k = 401..1,424 and a^m x for m = 1..1,024; over a^400 b repeated
suffixed   b a^k for k = 401..2,448; over b a^400 repeated
middle     x a^k y for k = 1..2,048; over x a^400 z repeated
periodic   2,048 literals (ab)^j c, each followed by its own number; over "ab" repeated
repeated   the same with a 16-byte unit (abcdefghijklmnop)^j X; over the unit repeated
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


def repeated(unit: bytes, size: int) -> bytes:
    return (unit * (size // len(unit) + 1))[:size]


def shared_literals() -> list:
    rng = random.Random(11)
    shared = set()
    while len(shared) < 2048:
        tail = rng.randbytes(4)
        completed = tail[0] == ord("!") or tail[1:] == bytes([tail[0] ^ 1, tail[0] ^ 2, ord("W")])
        if not completed:  # by the data below
            shared.add(b"WXYZ" + tail)
    return sorted(shared)


SETS = {
    "runs": ("300 runs of 3,797..4,096 A",
             lambda: [b"A" * (3797 + i) for i in range(300)],
             lambda size: repeated(b"A" * 3796 + b"B", size)),
    "same": ("2,048 x the same 600 A",
             lambda: [b"A" * 600] * 2048,
             lambda size: repeated(b"A" * 599 + b"B", size)),
    "shared": ("2,048 behind one 4-byte window",
               shared_literals,
               lambda size: repeated(b"".join(b"WXYZ!" + bytes([c]) + b"WXYZ" +
                                              bytes([c, c ^ 1, c ^ 2]) for c in range(256)), size)),
    "two": ("aaab and aaaab over a",
            lambda: [b"aaab", b"aaaab"],
            lambda size: b"a" * size),
    "prefixed": ("2,048 a^k b over a",
                 lambda: [b"a" * k + b"b" for k in range(1, 2049)],
                 lambda size: b"a" * size),
    "mixed": ("a^k b and a^m x over a^400 b",
              lambda: [b"a" * k + b"b" for k in range(401, 1425)] +
                      [b"a" * m + b"x" for m in range(1, 1025)],
              lambda size: repeated(b"a" * 400 + b"b", size)),
    "suffixed": ("2,048 b a^k over b a^400",
                 lambda: [b"b" + b"a" * k for k in range(401, 2449)],
                 lambda size: repeated(b"b" + b"a" * 400, size)),
    "middle": ("2,048 x a^k y over x a^400 z",
               lambda: [b"x" + b"a" * k + b"y" for k in range(1, 2049)],
               lambda size: repeated(b"x" + b"a" * 400 + b"z", size)),
    "periodic": ("2,048 (ab)^j c over ab",
                 lambda: [b"ab" * (20 + i % 64) + b"c" + str(i).encode() for i in range(2048)],
                 lambda size: repeated(b"ab", size)),
    "repeated": ("2,048 (16-byte unit)^j X over the unit",
                 lambda: [repeated(b"abcdefghijklmnop", 40 + i % 64) + b"X" + str(i).encode()
                          for i in range(2048)],
                 lambda size: repeated(b"abcdefghijklmnop", size)),
}


def main() -> None:
    out, mib = sys.argv[1], int(sys.argv[2])
    size = mib << 20
    for sub in ("crafted", "random"):
        os.makedirs(f"{out}/{sub}", exist_ok=True)
    with open(f"{out}/sets.tsv", "w") as sets:
        for name, (label, literals, data) in SETS.items():
            with open(f"{out}/{name}.json", "w") as f:
                json.dump({"rules": [rule(i, l) for i, l in enumerate(literals())]}, f)
            with open(f"{out}/crafted/{name}", "wb") as f:
                f.write(data(size))
            sets.write(f"{name}\t{label}\n")
    with open(f"{out}/random/data", "wb") as f:
        f.write(random.Random(7).randbytes(size))


if __name__ == "__main__":
    main()
