#!/usr/bin/env python3
"""Prints the fields of a Windows shell link (.lnk) as NAME=VALUE lines, read from the file
itself as [MS-SHLLINK] lays it out: target (LinkInfo's local path), name, relpath, workdir,
args, icon and icon_index, each that the link holds. Exits non-zero when the file is no shell
link.

    scripts/windows/shell-link-fields.py FILE.lnk
"""
import struct
import sys

LINK_CLSID = bytes.fromhex("0114020000000000c000000000000046")
HAS_TARGET_ID_LIST = 0x1
HAS_LINK_INFO = 0x2
IS_UNICODE = 0x80
STRING_FIELDS = ((0x4, "name"), (0x8, "relpath"), (0x10, "workdir"), (0x20, "args"),
                 (0x40, "icon"))


def link_info_target(data, pos):
    """The local path of the LinkInfo structure at pos, or None."""
    _, info_header, info_flags = struct.unpack_from("<III", data, pos)
    if not info_flags & 0x1:  # VolumeIDAndLocalBasePath
        return None
    if info_header >= 0x24:  # a Unicode local path follows too
        off, = struct.unpack_from("<I", data, pos + 0x1C)
        end = off
        while data[pos + end:pos + end + 2] != b"\0\0":
            end += 2
        return data[pos + off:pos + end].decode("utf-16-le")
    off, = struct.unpack_from("<I", data, pos + 0x10)
    return data[pos + off:data.index(b"\0", pos + off)].decode("cp1252", "replace")


def fields(data):
    header_size, = struct.unpack_from("<I", data, 0)
    if header_size != 0x4C or data[4:20] != LINK_CLSID:
        sys.exit("not a shell link")
    flags, = struct.unpack_from("<I", data, 0x14)
    icon_index, = struct.unpack_from("<i", data, 0x38)
    pos = header_size
    if flags & HAS_TARGET_ID_LIST:
        pos += 2 + struct.unpack_from("<H", data, pos)[0]
    if flags & HAS_LINK_INFO:
        target = link_info_target(data, pos)
        if target is not None:
            yield "target", target
        pos += struct.unpack_from("<I", data, pos)[0]
    width, encoding = (2, "utf-16-le") if flags & IS_UNICODE else (1, "cp1252")
    for bit, name in STRING_FIELDS:
        if flags & bit:
            count, = struct.unpack_from("<H", data, pos)
            pos += 2
            yield name, data[pos:pos + count * width].decode(encoding).rstrip("\0")
            pos += count * width
    yield "icon_index", "%d" % icon_index


def main():
    with open(sys.argv[1], "rb") as f:
        data = f.read()
    for name, value in fields(data):
        print(name + "=" + value)


if __name__ == "__main__":
    main()
