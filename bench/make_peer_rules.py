#!/usr/bin/python3
"""Turns the benchmark rule file into equivalent rules for the peer tools.

usage: make_peer_rules.py RULES_JSON OUT_DIR

OUT_DIR/db/bench.ndb    body signatures, one per literal: Name:0:*:HEX (any file, any offset)
OUT_DIR/db/bench.hsb    SHA-256 hash signatures: sha256:*:Name:73 (any size)
OUT_DIR/bench.yar       one rule per literal (hex string) and per digest (hash module)
OUT_DIR/names.tsv       peer name -> rule ID
Names are short (L<n>, D<n>) because the signature loader reads lines of at most 8 KiB, and a
4 KiB literal already takes 8 KiB of hex digits.
"""
import base64
import json
import os
import sys


def main() -> None:
    rules = json.load(open(sys.argv[1]))["rules"]
    out = sys.argv[2]
    os.makedirs(f"{out}/db", exist_ok=True)
    with open(f"{out}/db/bench.ndb", "w") as ndb, open(f"{out}/db/bench.hsb", "w") as hsb, \
            open(f"{out}/bench.yar", "w") as yar, open(f"{out}/names.tsv", "w") as names:
        yar.write('import "hash"\n\n')
        for number, rule in enumerate(rules):
            name = f"{'L' if rule['kind'] == 'literal' else 'D'}{number}"
            names.write(f"{name}\t{rule['id']}\n")
            if rule["kind"] == "literal":
                data = base64.b64decode(rule["value"])
                line = f"{name}:0:*:{data.hex()}"
                if len(line) >= 8190:
                    sys.exit(f"literal {rule['id']} is too long for a body signature line")
                ndb.write(line + "\n")
                hexed = " ".join(f"{b:02X}" for b in data)
                yar.write(f"rule {name} {{\n  strings:\n    $a = {{ {hexed} }}\n"
                          f"  condition:\n    $a\n}}\n\n")
            else:
                digest = rule["value"].lower()
                hsb.write(f"{digest}:*:{name}:73\n")
                yar.write(f"rule {name} {{\n  condition:\n"
                          f"    hash.sha256(0, filesize) == \"{digest}\"\n}}\n\n")


if __name__ == "__main__":
    main()
