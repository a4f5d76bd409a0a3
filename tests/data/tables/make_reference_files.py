#!/usr/bin/env python3
"""Writes the reference table file and minute file used by the table file tests.

The byte layout is spelled out here field by field from the row format (offsets, widths,
little-endian), independently of the C++ records, so that a layout fault in the code shows
up as a test failure instead of being repeated by the test data. Run it from this folder;
it writes table_three_rows.log.gz and minutes_three_rows.tlg.gz.
"""
import gzip
import struct

ROWS = 40002
ROW_SIZE = 348
MINUTE_ROW = 192


def short_string(text: bytes, capacity: int) -> bytes:
    assert len(text) <= capacity
    return bytes([len(text)]) + text + bytes(capacity - len(text))


def put(image: bytearray, row: int, offset: int, data: bytes) -> None:
    at = row * ROW_SIZE + offset
    image[at:at + len(data)] = data


def row_fields(image, row, **f):
    layout = {
        "IDD": (0, "<q"), "Use": (8, "<B"), "Ver": (9, "<i"), "RSSI": (65, "<B"),
        "ConnectTime": (151, "<d"), "DisconnectTime": (169, "<d"), "PacketType": (177, "<I"),
        "TrafficIn": (181, "<I"), "TrafficAllIn": (185, "<I"), "TrafficOut": (189, "<I"),
        "TrafficAllOut": (193, "<I"), "Disconnect": (197, "<i"), "OnWork": (205, "<i"),
        "Row": (209, "<H"), "PortUse1": (212, "<B"), "PortNum1": (213, "<H"),
        "PortSocket": (215, "<i"), "PortUse2": (219, "<B"), "PortNum2": (220, "<H"),
        "PortSocket2": (222, "<i"),
    }
    strings = {"Oper": (13, 20), "IMEI": (34, 30), "ID": (66, 20), "Info1": (226, 20),
               "Info2": (247, 100)}
    for name, value in f.items():
        if name in layout:
            offset, fmt = layout[name]
            put(image, row, offset, struct.pack(fmt, value))
        else:
            offset, capacity = strings[name]
            put(image, row, offset, short_string(value, capacity))


def table_three_rows() -> bytes:
    image = bytearray(ROWS * ROW_SIZE)
    row_fields(image, 0, Row=3)
    row_fields(image, 40001, Row=3)
    # A connected gateway saved with a description in Info1, no month marker and a channel
    # port listener that was open when it was saved.
    row_fields(image, 1, IDD=0x12345678, Use=1, Ver=-12, Oper="МТС".encode("cp1251"),
               IMEI=b"861234567890123", RSSI=25, ID=b"ICCID: 8970", ConnectTime=44260.5,
               PacketType=1, TrafficIn=100, TrafficAllIn=1000, TrafficOut=200,
               TrafficAllOut=2000, Disconnect=3, OnWork=1, Row=1, PortUse1=1, PortNum1=20000,
               PortSocket=57, Info1="Описание".encode("cp1251"))
    # March marker: counters stay; Info1 stays because Info2 is not empty.
    row_fields(image, 2, IDD=0x22222222, Use=1, Ver=11, TrafficIn=11, TrafficAllIn=12,
               TrafficOut=13, TrafficAllOut=14, Disconnect=15, OnWork=1, Row=2,
               Info1=b"desc", Info2=b"note")
    # A fixed-port Ethernet row with a full note.
    row_fields(image, 3, IDD=0x90020000, Ver=91, Row=3, Disconnect=14, PortUse2=1,
               PortNum2=20001, PortSocket2=58, Info2=b"N" * 100)
    return bytes(image)


def minutes_three_rows() -> bytes:
    image = bytearray(ROWS * MINUTE_ROW)

    def word(entry: int, index: int, value: int) -> None:
        at = entry * MINUTE_ROW + 8 + index * 8
        image[at:at + 8] = struct.pack("<Q", value)

    for entry, idd in ((1, 0x12345678), (2, 0x22222222), (3, 0x90020000)):
        image[entry * MINUTE_ROW:entry * MINUTE_ROW + 8] = struct.pack("<q", idd)
    word(1, 0, 1)            # 00:00
    word(1, 22, 1 << 31)     # 23:59
    word(2, 1, 1)            # 01:04
    return bytes(image)


def write_gz(name: str, data: bytes) -> None:
    # mtime 0 keeps the committed files reproducible.
    with open(name, "wb") as raw, gzip.GzipFile(fileobj=raw, mode="wb", mtime=0) as out:
        out.write(data)


if __name__ == "__main__":
    write_gz("table_three_rows.log.gz", table_three_rows())
    write_gz("minutes_three_rows.tlg.gz", minutes_three_rows())
