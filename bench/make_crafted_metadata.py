#!/usr/bin/python3
"""Writes quarantine entries whose metadata.json is made to cost its reader the most.

usage: make_crafted_metadata.py STATE_DIR SHAPE COUNT [BYTES]

Makes COUNT entry directories below STATE_DIR/quarantine/entries, each holding the same
metadata file (hard links: COUNT entries take the disk space of one), BYTES long (default
16,777,216, the reader's byte bound). The first entry's id is the one the document names, so
it is read as far as the reader goes; the others fail the identity test after the whole
document is read. Shapes, all of the legacy entry format with every member but the one padded:

  zeros    "matches" holds 0, 0, 0, ... (two bytes a value: the most values bytes can hold)
  arrays   "matches" holds [], [], [], ...
  objects  "matches" holds {}, {}, {}, ...
  members  "matches" holds one object of members "0": 0, "1": 0, ... (every key is new)
  nested   "matches" holds arrays nested 500 deep, again and again
  string   "matches" holds one string of "p" (few values, the most bytes: listed as valid)
  escapes  "matches" holds one string of "\u0001" escapes, each read one at a time (listed)
"""
import os
import sys

LEGACY_SCHEMA = "pellor.tessel.quarantine.v1"


def head(entry_id: str) -> str:
    return ('{"schema":"%s","id":"%s","state":"quarantined","original_path":"/crafted",'
            '"sha256":"%s","size":0,"original_mode":420,"original_modified_ns":0,'
            '"created_at":"2025-01-31T23:59:07Z","quarantined_at":"2025-01-31T23:59:07Z",'
            '"restore_history":[],"matches":' % (LEGACY_SCHEMA, entry_id, "0" * 64))


def repeated(first: str, unit: str, room: int, close: str, filler: str = " ") -> str:
    """first, then as many of unit as fit, then close, padded with filler to room bytes."""
    count = max(0, (room - len(first) - len(close)) // len(unit))
    body = first + unit * count
    return body + filler * (room - len(body) - len(close)) + close


def document(shape: str, entry_id: str, size: int) -> bytes:
    start = head(entry_id)
    room = size - len(start) - 1  # the closing brace of the document
    if shape == "zeros":
        body = repeated("[0", ",0", room, "]")
    elif shape == "arrays":
        body = repeated("[[]", ",[]", room, "]")
    elif shape == "objects":
        body = repeated("[{}", ",{}", room, "]")
    elif shape == "members":
        parts, used, n = ["{"], 1, 0
        while True:
            member = ('"%d":0' if n == 0 else ',"%d":0') % n
            if used + len(member) + 1 > room:
                break
            parts.append(member)
            used += len(member)
            n += 1
        body = "".join(parts) + " " * (room - used - 1) + "}"
    elif shape == "nested":
        unit = "[" * 500 + "]" * 500
        body = repeated("[" + unit, "," + unit, room, "]")
    elif shape == "string":
        body = '["' + "p" * (room - 4) + '"]'
    elif shape == "escapes":
        body = repeated('["', "\\u0001", room, '"]', "p")
    else:
        raise SystemExit(f"unknown shape {shape}")
    text = (start + body + "}").encode()
    assert len(text) == size, (shape, len(text), size)
    return text


def main() -> None:
    state, shape, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
    size = int(sys.argv[4]) if len(sys.argv) > 4 else 16777216
    entries = os.path.join(state, "quarantine", "entries")
    os.makedirs(entries, exist_ok=True)
    ids = [f"{i:08x}-0000-4000-8000-{i:012x}" for i in range(count)]
    first = None
    for entry_id in ids:
        folder = os.path.join(entries, entry_id)
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, "metadata.json")
        if first is None:
            with open(path, "wb") as f:
                f.write(document(shape, entry_id, size))
            first = path
        else:
            os.link(first, path)


if __name__ == "__main__":
    main()
