#!/usr/bin/env python3
"""Draws the pictures and writes the documents that the stand-in server serves.

Everything is made here from scratch: PNG pictures drawn pixel by pixel, a PDF written by hand,
a short motion-JPEG AVI whose frames are drawn here (JPEG encoding by ImageMagick's convert) and a
short tune synthesised with sox and encoded with lame. Run it from any directory; it writes below
devserver/data/files/. The results are kept in the repository, so a build needs none of these tools.
"""
import math
import os
import struct
import subprocess
import sys
import tempfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(os.path.dirname(HERE), "files")
CONVERT = "/usr/bin/convert"


def png_bytes(width, height, pixel):
    """pixel(x, y) -> (r, g, b); returns the bytes of an 8-bit RGB PNG."""
    rows = bytearray()
    for y in range(height):
        rows.append(0)
        for x in range(width):
            r, g, b = pixel(x, y)
            rows += bytes((clamp(r), clamp(g), clamp(b)))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(bytes(rows), 9)) + chunk(b"IEND", b""))


def clamp(v):
    return max(0, min(255, int(round(v))))


def mix(a, b, t):
    return tuple(a[i] + (b[i] - a[i]) * t for i in range(3))


def hexcolour(text):
    text = text.lstrip("#")
    return tuple(int(text[i:i + 2], 16) for i in (0, 2, 4))


def coverage(distance):
    """Anti-aliased edge: 1 inside, 0 outside, linear over one pixel."""
    return max(0.0, min(1.0, 0.5 - distance))


def rounded_square_distance(x, y, size, radius):
    cx = cy = (size - 1) / 2
    half = size / 2 - 2
    qx = abs(x - cx) - (half - radius)
    qy = abs(y - cy) - (half - radius)
    outside = math.hypot(max(qx, 0), max(qy, 0))
    inside = min(max(qx, qy), 0)
    return outside + inside - radius


# Glyphs are signed-distance functions over a 0..1 square (negative inside).
def glyph_circle(cx, cy, r):
    return lambda u, v: math.hypot(u - cx, v - cy) - r


def glyph_ring(cx, cy, r, w):
    return lambda u, v: abs(math.hypot(u - cx, v - cy) - r) - w


def glyph_box(x0, y0, x1, y1):
    def f(u, v):
        qx = max(x0 - u, u - x1)
        qy = max(y0 - v, v - y1)
        return math.hypot(max(qx, 0), max(qy, 0)) + min(max(qx, qy), 0)
    return f


def glyph_union(*parts):
    return lambda u, v: min(p(u, v) for p in parts)


def glyph_triangle(ax, ay, bx, by, cx, cy):
    def edge(px, py, x0, y0, x1, y1):
        ex, ey = x1 - x0, y1 - y0
        length = math.hypot(ex, ey)
        return ((px - x0) * ey - (py - y0) * ex) / length
    def f(u, v):
        d = max(edge(u, v, ax, ay, bx, by), edge(u, v, bx, by, cx, cy), edge(u, v, cx, cy, ax, ay))
        return d
    return f


def icon(path, top, bottom, glyph, size=128):
    top, bottom = hexcolour(top), hexcolour(bottom)
    white = (255, 255, 255)
    page = (246, 247, 250)

    def pixel(x, y):
        background = mix(top, bottom, y / (size - 1))
        inside = coverage(rounded_square_distance(x, y, size, size * 0.22))
        colour = mix(page, background, inside)
        mark = coverage(glyph(x / size, y / size) * size)
        return mix(colour, white, mark * inside)

    write(path, png_bytes(size, size, pixel))


def wallpaper(path, sky_top, sky_bottom, ground, sun, width=1280, height=800, waves=3):
    sky_top, sky_bottom, ground, sun = map(hexcolour, (sky_top, sky_bottom, ground, sun))

    def pixel(x, y):
        colour = mix(sky_top, sky_bottom, y / (height - 1))
        d = math.hypot(x - width * 0.7, y - height * 0.35) - height * 0.12
        colour = mix(colour, sun, coverage(d) * 0.9 + (0.1 * math.exp(-max(d, 0) / 60.0)))
        for i in range(waves):
            base = height * (0.62 + 0.11 * i)
            crest = base + math.sin(x / (140.0 + 40 * i) + i * 1.7) * 18
            shade = mix(ground, (0, 0, 0), 0.18 * i)
            colour = mix(colour, shade, coverage(crest - y))
        return colour

    write(path, png_bytes(width, height, pixel))


def avatar(path, backdrop, skin, shirt, size=128):
    backdrop, skin, shirt = map(hexcolour, (backdrop, skin, shirt))

    def pixel(x, y):
        colour = backdrop
        body = math.hypot((x - size / 2) / 1.25, y - size * 1.02) - size * 0.42
        colour = mix(colour, shirt, coverage(body))
        head = math.hypot(x - size / 2, y - size * 0.40) - size * 0.2
        return mix(colour, skin, coverage(head))

    write(path, png_bytes(size, size, pixel))


def pdf(path, title, lines):
    text = ["BT /F1 28 Tf 72 720 Td (%s) Tj ET" % escape_pdf(title)]
    y = 680
    for line in lines:
        text.append("BT /F1 14 Tf 72 %d Td (%s) Tj ET" % (y, escape_pdf(line)))
        y -= 22
    stream = "\n".join(text).encode("latin-1")
    objects = [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
        b"/Resources << /Font << /F1 5 0 R >> >> >>",
        b"<< /Length %d >>\nstream\n" % len(stream) + stream + b"\nendstream",
        b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    ]
    out = bytearray(b"%PDF-1.4\n")
    offsets = []
    for number, body in enumerate(objects, start=1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % number + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n" % (len(objects) + 1)
    out += b"0000000000 65535 f \n"
    for offset in offsets:
        out += b"%010d 00000 n \n" % offset
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    write(path, bytes(out))


def escape_pdf(text):
    return text.replace("\\", "\\\\").replace("(", "\\(").replace(")", "\\)")


def movie(path, width=160, height=120, frames=12, fps=6):
    jpegs = []
    with tempfile.TemporaryDirectory() as tmp:
        for n in range(frames):
            t = n / frames
            cx = width * (0.2 + 0.6 * t)
            cy = height * (0.5 + 0.25 * math.sin(t * 2 * math.pi))
            top, bottom, ball = hexcolour("#1d3557"), hexcolour("#457b9d"), hexcolour("#f1c453")

            def pixel(x, y, cx=cx, cy=cy):
                colour = mix(top, bottom, y / (height - 1))
                return mix(colour, ball, coverage(math.hypot(x - cx, y - cy) - 14))

            frame_png = os.path.join(tmp, "frame%02d.png" % n)
            frame_jpg = os.path.join(tmp, "frame%02d.jpg" % n)
            with open(frame_png, "wb") as f:
                f.write(png_bytes(width, height, pixel))
            subprocess.run([CONVERT, frame_png, "-quality", "80", frame_jpg], check=True)
            with open(frame_jpg, "rb") as f:
                jpegs.append(f.read())
    write(path, avi_mjpeg(jpegs, width, height, fps))


def avi_mjpeg(jpegs, width, height, fps):
    def chunk(fourcc, data):
        pad = b"\x00" if len(data) % 2 else b""
        return fourcc + struct.pack("<I", len(data)) + data + pad

    def lst(kind, data):
        return b"LIST" + struct.pack("<I", len(data) + 4) + kind + data

    biggest = max(len(j) for j in jpegs)
    avih = struct.pack("<IIIIIIIIII4I", 1000000 // fps, biggest * fps, 0, 0x10, len(jpegs), 0, 1,
                       biggest, width, height, 0, 0, 0, 0)
    strh = struct.pack("<4s4sIHHIIIIIIIIhhhh", b"vids", b"MJPG", 0, 0, 0, 0, 1, fps, 0, len(jpegs),
                       biggest, 0xFFFFFFFF, 0, 0, 0, width, height)
    strf = struct.pack("<IiiHH4sIiiII", 40, width, height, 1, 24, b"MJPG", width * height * 3, 0, 0, 0, 0)
    hdrl = lst(b"hdrl", chunk(b"avih", avih) + lst(b"strl", chunk(b"strh", strh) + chunk(b"strf", strf)))
    movi_data = bytearray()
    index = bytearray()
    for jpeg in jpegs:
        offset = 4 + len(movi_data)
        movi_data += chunk(b"00dc", jpeg)
        index += b"00dc" + struct.pack("<III", 0x10, offset, len(jpeg))
    body = b"AVI " + hdrl + lst(b"movi", bytes(movi_data)) + chunk(b"idx1", bytes(index))
    return b"RIFF" + struct.pack("<I", len(body)) + body


def tune(path):
    with tempfile.TemporaryDirectory() as tmp:
        wav = os.path.join(tmp, "tune.wav")
        notes = [523.25, 659.25, 783.99, 1046.5, 783.99, 659.25, 523.25]
        command = ["sox", "-n", "-r", "22050", "-c", "1", wav]
        for i, freq in enumerate(notes):
            if i:
                command.append(":")
            command += ["synth", "0.3", "sine", str(freq), "fade", "0.01", "0.3", "0.05", "vol", "0.5"]
        subprocess.run(command, check=True)
        subprocess.run(["lame", "--quiet", "-b", "48", wav, os.path.join(tmp, "tune.mp3")], check=True)
        with open(os.path.join(tmp, "tune.mp3"), "rb") as f:
            write(path, f.read())


def write(relative, data):
    path = os.path.join(OUT, relative)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    print("%7d  %s" % (len(data), relative))


def main():
    icon("icons/calculator.png", "#4f8df7", "#2a5bd7", glyph_union(
        glyph_box(0.30, 0.24, 0.70, 0.36), glyph_box(0.30, 0.44, 0.44, 0.56), glyph_box(0.56, 0.44, 0.70, 0.56),
        glyph_box(0.30, 0.62, 0.44, 0.76), glyph_box(0.56, 0.62, 0.70, 0.76)))
    icon("icons/atlas.png", "#34c38f", "#1f8a63", glyph_union(
        glyph_ring(0.5, 0.5, 0.24, 0.03), glyph_box(0.26, 0.485, 0.74, 0.515), glyph_box(0.485, 0.26, 0.515, 0.74)))
    icon("icons/paint.png", "#ff8a5b", "#e2553a", glyph_union(
        glyph_circle(0.40, 0.42, 0.09), glyph_circle(0.60, 0.42, 0.09), glyph_circle(0.50, 0.62, 0.09)))
    icon("icons/typing.png", "#8e7cf0", "#5b49c8", glyph_union(
        *[glyph_box(0.24 + 0.13 * i, 0.40, 0.33 + 0.13 * i, 0.49) for i in range(4)],
        glyph_box(0.30, 0.56, 0.70, 0.65)))
    icon("icons/notes.png", "#ffc83d", "#e8a100", glyph_union(
        glyph_box(0.30, 0.30, 0.70, 0.35), glyph_box(0.30, 0.45, 0.70, 0.50), glyph_box(0.30, 0.60, 0.58, 0.65)))
    icon("icons/document.png", "#e5484d", "#b4232a", glyph_union(
        glyph_box(0.32, 0.24, 0.68, 0.76), ))
    icon("icons/picture.png", "#3fb7e8", "#1b86b4", glyph_union(
        glyph_triangle(0.26, 0.72, 0.46, 0.40, 0.66, 0.72), glyph_circle(0.66, 0.36, 0.07)))
    icon("icons/movie.png", "#545b66", "#2f343b", glyph_triangle(0.38, 0.30, 0.38, 0.70, 0.72, 0.50))
    icon("icons/audio.png", "#ff5fa2", "#d42f78", glyph_union(
        glyph_circle(0.40, 0.66, 0.09), glyph_box(0.46, 0.28, 0.50, 0.66), glyph_box(0.46, 0.28, 0.66, 0.34)))
    icon("icons/book.png", "#a1734b", "#7a5234", glyph_union(
        glyph_box(0.26, 0.30, 0.48, 0.72), glyph_box(0.52, 0.30, 0.74, 0.72)))
    avatar("avatars/student.png", "#cde7ff", "#f2c6a0", "#3a7bd5")
    avatar("avatars/teacher.png", "#ffe3c7", "#c98b5e", "#2e9c6a")
    wallpaper("wallpapers/dunes.png", "#fbd3a5", "#f7a86b", "#c7733d", "#fff2c9")
    wallpaper("wallpapers/lagoon.png", "#8fd3fe", "#48a9e6", "#1b6f8f", "#ffffff")
    wallpaper("wallpapers/aurora.png", "#0b1d3a", "#2a4d7a", "#12324f", "#b4f5d2")
    wallpaper("wallpapers/meadow.png", "#d8f3dc", "#95d5b2", "#40916c", "#fff7b3")
    pdf("documents/year-plan.pdf", "Year Plan", [
        "Term 1: September to December", "Term 2: January to March", "Term 3: April to July",
        "Open day: the second Saturday of March"])
    pdf("documents/field-guide.pdf", "Field Guide", [
        "Trees of the school garden", "Birds that visit the playground", "How to keep a nature diary"])
    pdf("documents/reading-list.pdf", "Reading List", ["Ten books for the summer holiday"])
    write("documents/school-map.png", png_bytes(480, 320, lambda x, y: mix(
        hexcolour("#eef3e2"), hexcolour("#7fb069"),
        1.0 if (x // 80 + y // 80) % 2 == 0 and 40 < x < 440 and 40 < y < 280 else 0.0)))
    movie("documents/welcome.avi")
    tune("documents/school-song.mp3")


if __name__ == "__main__":
    sys.exit(main())
