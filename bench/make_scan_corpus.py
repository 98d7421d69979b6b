#!/usr/bin/python3
"""Writes the scanner benchmark corpus and rule file, deterministically from a fixed seed.

usage: make_scan_corpus.py DIR LARGE_FILES SMALL_FILES

DIR/large: LARGE_FILES files of 16 MiB; DIR/small: SMALL_FILES files of 1..64 KiB spread
over 200 directories; DIR/rules.json: 1,536 literal rules of 8..4,096 bytes (lengths spread
log-uniformly) and 512 digest rules. A few literals are planted in the corpus, some across
1 MiB boundaries, and a few digest rules match small files. DIR/expected.txt lists the
planted (path, rule id) pairs.
"""
import base64
import hashlib
import json
import math
import os
import random
import sys

SEED = 20261214
MIB = 1 << 20


def main() -> None:
    out, large_files, small_files = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    rng = random.Random(SEED)
    rules = []
    literals = []
    for i in range(1536):
        length = int(round(math.exp(rng.uniform(math.log(8), math.log(4096)))))
        data = rng.randbytes(length)
        literals.append(data)
        rules.append({"id": f"bench:literal-{i:04d}", "name": f"literal {i}", "kind": "literal",
                      "severity": "medium", "description": "benchmark literal", "source": "bench",
                      "value": base64.b64encode(data).decode()})

    expected = []
    os.makedirs(f"{out}/large", exist_ok=True)
    # Plants: (file index, literal index, offset); offsets straddle 1 MiB boundaries.
    large_plants = {}
    for k in range(min(large_files, 6)):
        index = rng.randrange(len(literals))
        length = len(literals[index])
        boundary = rng.randrange(1, 16) * MIB
        large_plants[k] = (index, boundary - length // 2)
    for k in range(large_files):
        data = bytearray(rng.randbytes(16 * MIB))
        if k in large_plants:
            index, offset = large_plants[k]
            data[offset:offset + len(literals[index])] = literals[index]
            expected.append((f"large/f{k:03d}.bin", rules[index]["id"]))
        with open(f"{out}/large/f{k:03d}.bin", "wb") as f:
            f.write(data)

    small_digests = []
    for k in range(small_files):
        directory = f"{out}/small/d{k % 200:03d}"
        os.makedirs(directory, exist_ok=True)
        data = bytearray(rng.randbytes(rng.randint(1024, 64 * 1024)))
        if k % 997 == 5:
            index = rng.randrange(len(literals))
            lit = literals[index]
            if len(lit) <= len(data):
                offset = rng.randrange(len(data) - len(lit) + 1)
                data[offset:offset + len(lit)] = lit
                expected.append((f"small/d{k % 200:03d}/f{k:05d}", rules[index]["id"]))
        name = f"{directory}/f{k:05d}"
        with open(name, "wb") as f:
            f.write(data)
        if k % 4999 == 7:
            small_digests.append((name[len(out) + 1:], hashlib.sha256(data).hexdigest()))

    for i in range(512):
        if i < len(small_digests):
            digest = small_digests[i][1]
            expected.append((small_digests[i][0], f"bench:digest-{i:04d}"))
        else:
            digest = rng.randbytes(32).hex()
        rules.append({"id": f"bench:digest-{i:04d}", "name": f"digest {i}", "kind": "sha256",
                      "severity": "high", "description": "benchmark digest", "source": "bench",
                      "value": digest})

    with open(f"{out}/rules.json", "w") as f:
        json.dump({"rules": rules}, f)
    with open(f"{out}/expected.txt", "w") as f:
        for path, rule_id in sorted(expected):
            f.write(f"{path} {rule_id}\n")


if __name__ == "__main__":
    main()
