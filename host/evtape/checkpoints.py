"""Checkpoints on the laptop: the lines a recording made with them holds
(what the screen showed before a gesture, as a small grid of grey levels),
the phone player's report of a wait that timed out, and the two pictures
saved beside FILE then: the screen as recorded (the signature, enlarged)
and as it was (the phone's screencap). PNG written with zlib and struct."""

import os
import re
import struct
import zlib

from .beside import file_write_whole
from .failure import Failure
from .recording import read


# The phone player's report of a wait that timed out: the line it shows,
# then its last sample of the screen in a checkpoint line's own form.
TIMEOUT = re.compile(r"^checkpoint (\d+) \[\s*\d+\.\d{6}\]: .*; replay stopped$")
SCREEN = re.compile(r"^screen \[\s*\d+\.\d{6}\] (\S+)")
TIMEOUT_STATUS = 3  # the phone player's exit status after such a wait


class Signature:
    """A grid of grey levels: columns, rows, and a byte per cell, row by row."""

    def __init__(self, width, height, grey):
        self.width, self.height, self.grey = width, height, grey


def signature_parse(text):
    """The Signature of "WxH HEX [more]" (a checkpoint's text after its
    stamp, as recording.read gives it), else None."""
    m = re.match(r"(\d+)x(\d+)[ \t]+([0-9a-fA-F]+)(?:[ \t]|$)", text.strip())
    if not m:
        return None
    width, height, digits = int(m.group(1)), int(m.group(2)), m.group(3)
    if not (1 <= width <= 64 and 1 <= height <= 64) or len(digits) != 2 * width * height:
        return None
    return Signature(width, height, bytes.fromhex(digits))


def screen_line_signature(line):
    """The Signature of the phone player's "screen [stamp] WxH HEX" line,
    else None."""
    m = SCREEN.match(line.strip())
    return signature_parse(line.strip()[m.start(1):]) if m else None


def checkpoints_counted(path):
    """How many checkpoints the record file `path` holds (0 where it cannot
    be read: its summary says the rest)."""
    try:
        return len(read(path).checkpoints)
    except Failure:
        return 0


def timeout_number(line):
    """N of the phone player's line saying checkpoint N's wait timed out,
    else None."""
    m = TIMEOUT.match(line.strip())
    return int(m.group(1)) if m else None


def png_bytes(width, height, pixels, channels):
    """A PNG of 8-bit grey (1 channel), RGB (3) or RGBA (4) pixels, row by row."""
    kind = {1: 0, 3: 2, 4: 6}[channels]
    stride = width * channels
    raw = b"".join(b"\0" + pixels[y * stride:(y + 1) * stride] for y in range(height))

    def chunk(tag, data):
        return (struct.pack(">I", len(data)) + tag + data +
                struct.pack(">I", zlib.crc32(tag + data) & 0xFFFFFFFF))
    return (b"\x89PNG\r\n\x1a\n" +
            chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, kind, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b""))


def signature_picture(sig, cell=16):
    """(width, height, grey pixels) of the signature, each cell `cell` pixels
    square."""
    rows = []
    for y in range(sig.height):
        row = b"".join(bytes([sig.grey[y * sig.width + x]]) * cell for x in range(sig.width))
        rows.append(row * cell)
    return sig.width * cell, sig.height * cell, b"".join(rows)


# screencap's raw pixel formats: bytes per pixel, and the pixels as RGB.
def _rgba(data, n):
    return data[:n * 4], 4


def _rgb565(data, n):
    out = bytearray(n * 3)
    for i, (v,) in enumerate(struct.iter_unpack("<H", data[:n * 2])):
        out[i * 3:i * 3 + 3] = bytes(((v >> 11) * 255 // 31, (v >> 5 & 63) * 255 // 63,
                                      (v & 31) * 255 // 31))
    return bytes(out), 3


def _bgra(data, n):
    out = bytearray(data[:n * 4])
    out[0::4], out[2::4] = data[2:n * 4:4], data[0:n * 4:4]
    return bytes(out), 4


FORMATS = {1: (4, _rgba), 2: (4, _rgba), 3: (3, lambda d, n: (d[:n * 3], 3)), 4: (2, _rgb565),
           5: (4, _bgra)}


def screencap_picture(data):
    """(width, height, pixels, channels) of screencap's raw output: a header
    of 32-bit little-endian words (width, height, format, and on newer
    releases the colour space), told apart by the size, then the pixels.
    A Failure names what is wrong with it."""
    if len(data) < 12:
        raise Failure(f"screencap gave {len(data)} bytes, not a screen")
    width, height, fmt = struct.unpack("<3I", data[:12])
    if fmt not in FORMATS:
        raise Failure(f"screencap's pixel format {fmt} is not one this tool reads")
    size = FORMATS[fmt][0] * width * height
    if not (0 < width <= 16384 and 0 < height <= 16384) or len(data) - size not in (12, 16):
        raise Failure(f"screencap gave {len(data)} bytes, not a {width}x{height} screen")
    pixels, channels = FORMATS[fmt][1](data[len(data) - size:], width * height)
    # A rotated or transparent surface still shows as it looked.
    if channels == 4:
        opaque = bytearray(pixels)
        opaque[3::4] = b"\xff" * (width * height)
        pixels = bytes(opaque)
    return width, height, pixels, channels


def pictures_names(file, serial, number):
    """The two pictures of checkpoint `number` of a play of `file` on
    `serial`, beside it: (as recorded, as it was)."""
    stem = os.path.splitext(file)[0]
    phone = re.sub(r"[^A-Za-z0-9._-]", "_", str(serial))
    base = f"{stem}.{phone}.checkpoint-{number}"
    return base + ".recorded.png", base + ".screen.png"


def pictures_save(file, serial, number, recorded, screen_raw, last_sample=None):
    """Writes the pictures of a wait that timed out: checkpoint `number` of
    `file` as recorded (a Signature), the screen as it was (screencap's raw
    bytes, else the player's last sample). Returns (recorded path, screen
    path, why the screen is the last sample or None); a Failure names what
    could not be written."""
    as_recorded, as_was = pictures_names(file, serial, number)
    file_write_whole(as_recorded, png_bytes(*signature_picture(recorded), 1))
    picture, why = None, "no screencap"
    if screen_raw is not None:
        try:
            picture, why = png_bytes(*screencap_picture(screen_raw)), None
        except Failure as err:
            why = str(err)
    if picture is None:
        if last_sample is None:
            raise Failure(f"the screen as it was: {why}")
        picture = png_bytes(*signature_picture(last_sample), 1)
    file_write_whole(as_was, picture)
    return as_recorded, as_was, why


def timeout_pictures(adb, serial, file, number, last_sample):
    """After checkpoint `number` of `file` timed out on `serial`: the two
    pictures saved beside `file`, and the line that names them."""
    try:
        found = read(file).checkpoints
    except Failure as err:
        return f"checkpoint {number}: no pictures: {err}"
    recorded = signature_parse(found[number - 1].text) if 0 < number <= len(found) else None
    if recorded is None:
        return f"checkpoint {number}: no pictures: {file} has no such checkpoint"
    screen, fetch_why = None, None
    try:
        screen = adb.output(serial, ["screencap"], timeout=60)
    except Failure as err:
        fetch_why = str(err)
    try:
        as_recorded, as_was, why = pictures_save(file, serial, number, recorded, screen,
                                                 last_sample)
    except Failure as err:
        return f"checkpoint {number}: no pictures: {err}"
    if why:
        return (f"checkpoint {number}: the screen as recorded in {as_recorded}, as the player "
                f"saw it last in {as_was} (screencap: {fetch_why or why})")
    return f"checkpoint {number}: the screen as recorded in {as_recorded}, as it was in {as_was}"
