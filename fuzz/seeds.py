#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target into fuzz/corpus/<target>/.

The targets read their input through libFuzzer's FuzzedDataProvider: integers, choices and booleans are taken
from the END of the input, byte strings from the FRONT. Seed keeps both streams and joins them, so that each
seed below reads in the order its target consumes it.  Run: python3 fuzz/seeds.py
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


class Seed:
    def __init__(self):
        self.front = bytearray()
        self.back = bytearray()  # in the order consumed; reversed when joined

    # -- taken from the end --
    def rng(self, lo, hi, v):
        """ConsumeIntegralInRange(lo, hi) == v."""
        span, x, nbytes = hi - lo, v - lo, 0
        while nbytes < 8 and (span >> (8 * nbytes)) > 0:
            nbytes += 1
        for k in reversed(range(nbytes)):
            self.back.append((x >> (8 * k)) & 0xFF)
        return self

    def integral(self, bits, signed, v):
        """ConsumeIntegral<intN_t / uintN_t>() == v."""
        x = v + (1 << (bits - 1)) if signed else v
        for k in reversed(range(bits // 8)):
            self.back.append((x >> (8 * k)) & 0xFF)
        return self

    def boolean(self, v):
        self.back.append(1 if v else 0)
        return self

    # -- taken from the front --
    def raw(self, b):
        self.front += b
        return self

    def string(self, s):
        """ConsumeRandomLengthString: backslashes doubled, ended by a backslash and another character."""
        self.front += s.replace(b"\\", b"\\\\") + b"\\n"
        return self

    def doubles(self, *vs):
        self.front += struct.pack("<%dd" % len(vs), *vs)
        return self

    def bytes(self):
        return bytes(self.front) + bytes(reversed(self.back))


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


# ---- korvo_command: steps 0 command, 1 control, 2 board byte, 3 button event, 4 control byte, 5 poll ----

def command(s, text):
    slot = struct.pack("<i", -1) + text.ljust(180, b"\0")
    return s.rng(0, 5, 0).raw(slot)


def control(s, code, kind=1):
    body = struct.pack("<4xii", code, kind).ljust(208, b"\0")
    return s.rng(0, 5, 1).raw(body)


def board(s, offset, value, hold=True):
    return s.rng(0, 5, 2).rng(0, 31, offset).integral(8, False, value).boolean(hold)


def button(s, event):
    return s.rng(0, 5, 3).integral(8, True, event)


def poll(s, n=1):
    for _ in range(n):
        s.rng(0, 5, 5)
    return s


def command_seeds():
    s = Seed()
    command(s, b"x07M54")          # contacts reported, probe on
    poll(s, 4)
    board(s, 26, 1)                # trigger captured
    poll(s, 2)
    write("korvo_command", "probe-point", s.bytes())

    s = Seed()
    command(s, b"x0f")             # operator hit posts a point
    poll(s)
    button(s, 1)
    poll(s)
    command(s, b"x0b")             # board id
    command(s, b"x08")             # seated?
    poll(s, 2)
    write("korvo_command", "hit-and-id", s.bytes())

    s = Seed()
    command(s, b"x12")             # scan start
    poll(s)
    for v in (1, 7, 40, 200):
        board(s, 16, v, hold=True)
        poll(s)
    command(s, b"x13")             # scan stop
    poll(s, 2)
    write("korvo_command", "scan", s.bytes())

    s = Seed()
    control(s, -89)                # pause: commands wait
    command(s, b"x04")
    poll(s)
    control(s, -90)                # resume
    poll(s)
    control(s, -91)                # idle
    poll(s)
    control(s, -92)                # wake
    control(s, -88)                # re-initialise
    control(s, 12345)              # unknown code
    control(s, -89, kind=7)        # not a control kind
    poll(s, 4)
    write("korvo_command", "control", s.bytes())

    s = Seed()
    board(s, 24, 0x70)             # every error bit on the selected axis
    poll(s, 2)
    command(s, b"\xff\xff\xff")    # no digits at all
    command(s, b"xZZZZ")
    command(s, b"x5FM55")          # probe off, no contacts
    command(s, b"x6a")             # the one-second pause
    poll(s, 4)
    write("korvo_command", "errors-and-garbage", s.bytes())

    s = Seed()
    for i in range(80):            # more than the ring accepts at once
        command(s, b"x%02x" % (i % 32))
    poll(s, 6)
    write("korvo_command", "burst", s.bytes())


# ---- korvo_linedb: the whole file, then lookups (number, kind, ...) ----

def linedb_seeds():
    def table(count, text):
        return struct.pack("<i", count) + text

    for name, data in [
        ("three-lines", table(3, b"first\nsecond\nthird\n")),
        ("crlf", table(4, b"one\r\ntwo\r\n")),
        ("count-too-large", table(1000, b"only\n")),
        ("count-negative", table(-5, b"a\nb\n")),
        ("no-final-newline", table(2, b"a\nlast")),
        ("zero-bytes", table(3, b"a\0b\0c")),
    ]:
        s = Seed().string(data)
        for n in (-1, -2, -200, -113, -6, -322, -1001):
            s.integral(16, True, n).rng(0, 3, 0)
        s.integral(16, True, -2).rng(0, 3, 1).string(b"override").integral(16, True, 98)
        s.integral(16, True, -3).rng(0, 3, 2).string(b"detail").boolean(True)
        s.integral(16, True, 0).rng(0, 3, 3)
        write("korvo_linedb", name, s.bytes())


# ---- korvo_dbservo: texts, records, then a text for SetServoError ----

def dbservo_seeds():
    texts = struct.pack("<i", 3) + b"Following error\nDrive fault\nLimit switch\n"
    recs = b"".join(struct.pack("<8h", *r) for r in [
        (1, 2, 3, 4, 10, 1, 1, 1),      # "X Following error"
        (5, 6, 7, 8, 11, 2, -3, 2),     # "Drive fault 3"
        (0, 0, 0, 0, 12, 7, 0, 0),      # no text: "TF12 B7"
        (0, 0, 0, 0, 0, 0, 4, 999),     # a line the table does not hold
    ])
    s = Seed().string(texts).string(recs).string(b"custom").integral(32, True, 7)
    write("korvo_dbservo", "records", s.bytes())
    s = Seed().string(texts).string(recs[:20])  # a partial last record
    write("korvo_dbservo", "partial-record", s.bytes())


# ---- korvo_sysgen: first file, second file ----

def sysgen_seeds():
    def rec(b):
        return b.ljust(64, b"\0")

    first = rec(struct.pack("<i", 1)) + rec(b"TEXT WITH BLANKS      ") + rec(b"A" * 64) + rec(struct.pack("<d", 2.5))
    s = Seed().string(first).raw(rec(struct.pack("<i", 2)) * 3)
    write("korvo_sysgen", "mixed", s.bytes())
    s = Seed().string(rec(struct.pack("<i", 9999)) * 120).raw(b"")
    write("korvo_sysgen", "large-language", s.bytes())


# ---- korvo_syspar: the whole file ----

def syspar_seeds():
    words = [0] * 300
    words[38], words[93], words[94] = 1000, 200, 2000
    write("korvo_syspar", "defaults", struct.pack("<300i", *words))
    words[38] = 0
    write("korvo_syspar", "zero-resolution", struct.pack("<300i", *words))
    words[38] = -20000
    write("korvo_syspar", "short-negative", struct.pack("<40i", *words[:40]) + b"\1\2")


# ---- korvo_scanrate: rate length, removed?, rate bytes, then samples (state change?, 3 doubles) ----

def scanrate_seeds():
    for name, deltas in [("per-axis", (0.5, 0.5, 0.5)), ("distance", (-1.0, 0.0, 0.0)),
                         ("nan", (float("nan"), 1.0, 1.0))]:
        rate = struct.pack("<3d", *deltas)
        s = Seed().rng(0, 32, len(rate)).boolean(False).raw(rate)
        for i in range(40):
            if i == 10:
                s.rng(0, 7, 0).integral(16, True, 33)   # the application holds the scan
            elif i == 15:
                s.rng(0, 7, 0).integral(16, True, 34)   # and resumes it
            else:
                s.rng(0, 7, 1)
            s.doubles(i * 0.3, -i * 0.7, 1.0)
        write("korvo_scanrate", name, s.bytes())


# ---- korvo_compreply: align, comp_vec, comp_mode, on?, then (op, reply size, reply, a, b, ...) ----

def compreply_seeds():
    align = struct.pack("<i4x3d9d", 1, 10.0, 20.0, 30.0, 1, 0, 0, 0, 1, 0, 0, 0, 1)
    reply = bytearray(512)
    struct.pack_into("<i", reply, 12, 0)
    struct.pack_into("<4d", reply, 20, 1.5, 2.5, 3.5, 0.0)
    struct.pack_into("<3d", reply, 52, 0.1, 0.2, 0.3)
    struct.pack_into("<h", reply, 506, 0)
    s = Seed().raw(align).doubles(0.0, 0.0, 0.0).integral(16, True, 0).boolean(True)
    for op in (0, 1, 3, 4, 7):
        s.rng(0, 12, op).rng(0, 640, 512).raw(bytes(reply)).doubles(1, 2, 3).doubles(4, 5, 6)
        if op in (0, 1):
            s.doubles(0.0)
        if op == 7:
            s.boolean(True)
    write("korvo_compreply", "answers", s.bytes())
    s = Seed().raw(align).doubles(0.0, 0.0, 0.0).integral(16, True, 0).boolean(True)
    s.rng(0, 12, 0).rng(0, 640, 600).raw(bytes(600)).doubles(1, 2, 3).doubles(4, 5, 6).doubles(0.0)
    s.rng(0, 12, 8).rng(0, 640, 8).raw(bytes(8)).doubles(1, 2, 3).doubles(4, 5, 6).integral(32, True, 1)
    write("korvo_compreply", "too-long-and-short", s.bytes())


# ---- korvo_arena: (op, pick, ...) ----

def arena_seeds():
    s = Seed()
    for n in (10, 100, 1000, 24, 0, 39990):
        s.rng(0, 5, 0)
        if n <= 40:
            s.rng(0, 3, 0).rng(0, 40, n)
        elif n <= 400:
            s.rng(0, 3, 1).rng(0, 400, n)
        elif n <= 4000:
            s.rng(0, 3, 2).rng(0, 4000, n)
        else:
            s.rng(0, 3, 3).boolean(False).rng(0, 24, n - 39984)
    # the live list now holds 6 blocks; picks index into it
    s.rng(0, 5, 1).rng(0, 5, 1)                      # FreeIt block 1
    s.rng(0, 5, 3).rng(0, 4, 0).rng(0, 9, 8)         # an address inside block 0
    s.rng(0, 5, 4).rng(0, 4, 0).string(b"hello").string(b"world, longer")
    s.rng(0, 5, 5).rng(0, 5, 5).rng(0, 12, 3)        # a tail of the text just made
    s.rng(0, 5, 2).rng(0, 5, 0)                      # FreeItPtr block 0
    write("korvo_arena", "mixed", s.bytes())


# ---- korvo_ringpoint: (area, ...) ----

def ringpoint_seeds():
    s = Seed()
    for _ in range(5):
        s.rng(0, 3, 2).rng(0, 6, 0)                  # PutNext
    s.rng(0, 3, 2).rng(0, 6, 1)                      # GetNext
    s.rng(0, 3, 0).rng(0, 7, 3).rng(0, 2, 0).rng(-2, 362, 200)  # end_slot out of range
    s.rng(0, 3, 2).rng(0, 6, 0)
    s.rng(0, 3, 2).rng(0, 6, 6)                      # ResetAll
    s.rng(0, 3, 2).rng(0, 6, 2).rng(-3, 153, 0)      # SetGetIndex
    for _ in range(4):
        s.rng(0, 3, 3).rng(0, 5, 0)                  # PutPoint
    s.rng(0, 3, 1).rng(0, 7, 6).rng(0, 2, 1).integral(32, True, -7)  # to_be_read negative
    s.rng(0, 3, 3).rng(0, 5, 1)                      # GetPoint
    s.rng(0, 3, 3).rng(0, 5, 3)                      # ClearLastHit
    s.rng(0, 3, 3).rng(0, 5, 2).rng(-3, 363, 361)    # ReadPoint past the end
    write("korvo_ringpoint", "corrupted", s.bytes())


# ---- kvdme_line: the raw byte stream of a connection (no FuzzedDataProvider) ----

def kvdme_line_seeds():
    def lines(*ls):
        return b"".join(l + b"\r\n" for l in ls)

    write("kvdme_line", "session", lines(
        b"00001 StartSession()",
        b"00009 SetCsyTransformation(PartCsy, 10, 20,30, 0, 0, 0)",
        b"00010 SetCoordSystem(PartCsy)",
        b"00011 GoTo(X(100),Y(150),Z(200))",
        b"00014 OnPtMeasReport(X(),Y(),Z(),Tool.A())",
        b"00015 PtMeas(X(200),Y(250),Z(300),IJK(0,0,1))",
        b"00016 EndSession()"))
    write("kvdme_line", "properties", lines(
        b"00014 EnumProp(Tool.PtMeasPar())",
        b"00015 GetProp(Tool.PtMeasPar.Speed(), Tool.PtMeasPar.Retract())",
        b"00016 FindTool(\"Probe1\")",
        b"00017 GetProp(FoundTool.PtMeasPar.Speed())",
        b"00018 SetProp(Tool.PtMeasPar.Speed(100))"))
    write("kvdme_line", "events-and-scan", lines(
        b"E0553 OnMoveReportE(Time(1),Dis(20),X(), Y(), Z())",
        b"00049 StopDaemon(E0553)",
        b"E0053 AbortE()",
        b"00014 OnScanReport(X(),Y(),Z(),Q())",
        b"00015 ScanOnCircleHint (0.01, 0.001)",
        b"00016 ScanOnCircle (100, 0, -3, 120, 0, -3, 0, 0, 1, 360, 180, 0.5)",
        b"00017 GoTo(X(-.5e-3), Y(+5.), Z(1E+05))"))
    write("kvdme_line", "faults",
          b"0001 Home()\r\n00002Home()\r\n00003 Home() \r\n00004 GoTo(X(1e))\r\n"
          b"00005 FindTool(\"abc)\r\n00006 Ho\rme()\r\n00007 Home()\n00008 X()\r\nE0009 Home()\r\n"
          b"00010 Get(X(\xe9))\r\n00011 StartSession\r\n")


if __name__ == "__main__":
    command_seeds()
    linedb_seeds()
    dbservo_seeds()
    sysgen_seeds()
    syspar_seeds()
    scanrate_seeds()
    compreply_seeds()
    arena_seeds()
    ringpoint_seeds()
    kvdme_line_seeds()
