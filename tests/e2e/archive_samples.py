"""Containers for the archive suites, made in memory with the standard library: the test file
in every supported format and nesting, the classic bombs and damaged archives."""
import bz2
import gzip
import io
import lzma
import struct
import tarfile
import zipfile
import zlib

# The standard anti-virus test file, kept in two pieces like the program keeps it.
TEST_FILE = b"X5O!P%@AP[4\\PZX54(P^)7CC)7}$EIC" + b"AR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"


def zip_bytes(members, method=zipfile.ZIP_DEFLATED, zip64=False):
    """A zip of (name, bytes) members."""
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", method) as z:
        for name, data in members:
            info = zipfile.ZipInfo(name, date_time=(2020, 1, 1, 0, 0, 0))
            info.compress_type = method
            with z.open(info, "w", force_zip64=zip64) as f:
                f.write(data)
    return out.getvalue()


def tar_bytes(members, fmt=tarfile.PAX_FORMAT, compression=""):
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w:" + compression, format=fmt) as t:
        for name, data in members:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mtime = 1577836800
            t.addfile(info, io.BytesIO(data))
    return out.getvalue()


def zstd_frame(data):
    """A zstd frame of raw (stored) blocks: valid zstd without a compressor."""
    out = bytearray(b"\x28\xb5\x2f\xfd")
    # Frame header: single segment, 8-byte content size.
    out += bytes([0xE0]) + struct.pack("<Q", len(data))
    chunks = [data[i:i + 65536] for i in range(0, len(data), 65536)] or [b""]
    for i, chunk in enumerate(chunks):
        last = 1 if i == len(chunks) - 1 else 0
        header = (len(chunk) << 3) | (0 << 1) | last  # raw block
        out += struct.pack("<I", header)[:3] + chunk
    return bytes(out)


def compress(data, kind):
    return {"gz": lambda d: gzip.compress(d, mtime=0), "bz2": bz2.compress, "xz": lzma.compress,
            "zst": zstd_frame}[kind](data)


def formats():
    """(file name, bytes, expected member chain) with the test file inside."""
    inner_tgz = tar_bytes([("dir/eicar.com", TEST_FILE)], compression="gz")
    samples = [
        ("deflated.zip", zip_bytes([("a.txt", b"hello"), ("dir/eicar.com", TEST_FILE)]),
         ["dir/eicar.com"]),
        ("zip64.zip", zip_bytes([("eicar.com", TEST_FILE)], zip64=True), ["eicar.com"]),
        ("ustar.tar", tar_bytes([("eicar.com", TEST_FILE)], tarfile.USTAR_FORMAT), ["eicar.com"]),
        ("pax.tar", tar_bytes([("d/" + "n" * 120 + "/eicar.com", TEST_FILE)], tarfile.PAX_FORMAT),
         ["d/" + "n" * 120 + "/eicar.com"]),
        ("gnu.tar", tar_bytes([("g" * 150 + ".com", TEST_FILE)], tarfile.GNU_FORMAT),
         ["g" * 150 + ".com"]),
        ("inner.tar.gz", inner_tgz, ["dir/eicar.com"]),
        ("e.tar.bz2", tar_bytes([("eicar.com", TEST_FILE)], compression="bz2"), ["eicar.com"]),
        ("e.tar.xz", tar_bytes([("eicar.com", TEST_FILE)], compression="xz"), ["eicar.com"]),
        ("e.tar.zst", zstd_frame(tar_bytes([("eicar.com", TEST_FILE)])), ["eicar.com"]),
        ("eicar.com.gz", compress(TEST_FILE, "gz"), ["eicar.com"]),
        ("eicar.com.bz2", compress(TEST_FILE, "bz2"), ["eicar.com"]),
        ("eicar.com.xz", compress(TEST_FILE, "xz"), ["eicar.com"]),
        ("eicar.com.zst", compress(TEST_FILE, "zst"), ["eicar.com"]),
        # A .tar.gz inside a zip inside a zip: depth 3.
        ("nested.zip", zip_bytes([("middle.zip", zip_bytes([("inner.tar.gz", inner_tgz)]))]),
         ["middle.zip", "inner.tar.gz", "dir/eicar.com"]),
        ("gz-in-tar.tar", tar_bytes([("x/eicar.com.gz", compress(TEST_FILE, "gz"))]),
         ["x/eicar.com.gz", "eicar.com"]),
    ]
    return samples


# --- bombs -------------------------------------------------------------------------------------

def _deflate_zeros(size):
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    block = bytes(1 << 20)
    parts = [c.compress(block) for _ in range(size >> 20)]
    parts.append(c.flush())
    return b"".join(parts)


def _raw_zip(entries):
    """A zip from (name, local header offset or None, method, compressed, crc, size) entries:
    entries with an offset of None get a local header of their own; others point at the
    local header of an earlier one (overlapping files)."""
    out = bytearray()
    central = bytearray()
    offsets = []
    for name, share, method, data, crc, size in entries:
        name = name.encode()
        if share is None:
            offset = len(out)
            out += struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, method, 0, 0x21, crc, len(data),
                               size, len(name), 0) + name + data
        else:
            offset = offsets[share]
        offsets.append(offset)
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0, method, 0, 0x21, crc,
                               len(data), size, len(name), 0, 0, 0, 0, 0, offset) + name
    start = len(out)
    out += central
    out += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(entries), len(entries), len(central),
                       start, 0)
    return bytes(out)


def petabyte_bomb():
    """Zips of zips, 16 to a level, five levels deep, the leaves claiming 4 GiB of zeros each
    (16^5 leaves: petabytes if anything unpacked it all). Kept small by leaves whose deflate
    stream holds only their first 16 MiB: every bound stops long before a leaf ends."""
    leaf_data = _deflate_zeros(16 << 20)
    leaf = _raw_zip([(f"{i}.txt", None, 8, leaf_data, 0, 0xFFFFFFFE) for i in range(16)])
    level = leaf
    for depth in range(4):
        level = zip_bytes([(f"{i}.zip", level) for i in range(16)])
    return level


def overlapping_bomb(count=100):
    """Overlapping files: every entry has a local header of its own, and its data is a stored
    deflate block quoting the next entry's local header followed by the next entry's data, down
    to one shared kernel of zeros. Each entry unpacks to the whole kernel again."""
    kernel = _deflate_zeros(16 << 20)
    kernel_size = 16 << 20
    names = [f"f{i:03d}".encode() for i in range(count)]

    def local_header(i, data, size):
        return struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 8, 0, 0x21, 0, len(data), size,
                           len(names[i]), 0) + names[i]

    datas, sizes, headers = [None] * count, [0] * count, [None] * count
    datas[-1], sizes[-1] = kernel, kernel_size
    headers[-1] = local_header(count - 1, kernel, kernel_size)
    for i in range(count - 2, -1, -1):
        quoted = headers[i + 1]
        datas[i] = struct.pack("<BHH", 0, len(quoted), 0xFFFF ^ len(quoted)) + quoted + datas[i + 1]
        sizes[i] = len(quoted) + sizes[i + 1]
        headers[i] = local_header(i, datas[i], sizes[i])
    body = headers[0] + datas[0]
    offsets, offset = [], 0
    for i in range(count):
        offsets.append(offset)
        offset += len(headers[i]) + 5
    central = bytearray()
    for i in range(count):
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0, 8, 0, 0x21, 0,
                               len(datas[i]), sizes[i], len(names[i]), 0, 0, 0, 0, 0,
                               offsets[i]) + names[i]
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, count, count, len(central), len(body), 0)
    return body + bytes(central) + end


def ratio_bomb():
    """One member of 64 MiB of zeros deflated to about 64 KiB."""
    return zip_bytes([("zeros.bin", bytes(64 << 20))])


def deep_nesting(levels=10):
    """The test file wrapped in a zip, that zip in another, ten times over: what a zip quine
    does to a reader that follows it (every level holds the next)."""
    data = zip_bytes([("eicar.com", TEST_FILE)])
    for i in range(levels):
        data = zip_bytes([(f"level{i}.zip", data)])
    return data


def many_empty_members(count=20000):
    """A compressed tar with more empty members than the bound."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w:gz", format=tarfile.USTAR_FORMAT) as t:
        for i in range(count):
            info = tarfile.TarInfo(f"e{i}")
            t.addfile(info)
    return out.getvalue()


# --- damaged -----------------------------------------------------------------------------------

def damaged():
    """(file name, bytes, words expected in the issue message)."""
    good_zip = zip_bytes([("a.txt", b"hello " * 2000), ("eicar.com", TEST_FILE)])
    tgz = tar_bytes([("a.txt", bytes(range(256)) * 400)], compression="gz")
    corrupt = bytearray(good_zip)
    corrupt[60:80] = b"\xff" * 20  # inside the first member's deflate stream
    encrypted = bytearray(zip_bytes([("secret.txt", b"x" * 100)], method=zipfile.ZIP_STORED))
    # The encryption flag in the local header and in the central directory.
    encrypted[6] |= 1
    central = encrypted.find(b"PK\x01\x02")
    encrypted[central + 8] |= 1
    return [
        ("truncated.zip", good_zip[: len(good_zip) // 2], "damaged"),
        ("truncated.tar.gz", tgz[: len(tgz) // 2], "damaged"),
        ("corrupt.zip", bytes(corrupt), "damaged"),
        ("garbage.gz", b"\x1f\x8b" + b"\x00garbage" * 50, ""),
        ("encrypted.zip", bytes(encrypted), "encrypted"),
    ]
