#!/usr/bin/python3
"""Build-time assets of the desktop program, all made from the web app's logo.

  assets.py page TEMPLATE LOGO_SVG OUT_HTML   the window's page with the logo written into it
  assets.py icons LOGO_SVG OUT_DIR            the bundle icons: 32x32.png, 128x128.png,
                                              128x128@2x.png, icon.icns, icon.ico (and the PNG
                                              sizes a Linux icon theme takes)

PNGs are drawn by rsvg-convert; the ICNS and ICO containers are written here, each holding PNG
images (both formats accept PNG entries). Outputs are rewritten only when their bytes change, so
that an unchanged logo does not relink the program.
"""
import os
import struct
import subprocess
import sys
import tempfile


def write_if_changed(path, data):
    try:
        with open(path, "rb") as f:
            if f.read() == data:
                return
    except OSError:
        pass
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def page(template, logo, out):
    with open(template, encoding="utf-8") as f:
        html = f.read()
    with open(logo, encoding="utf-8") as f:
        svg = f.read().strip()
    if svg.startswith("<?xml"):
        svg = svg[svg.index("?>") + 2 :].strip()
    if html.count("@LOGO@") != 1:
        sys.exit("assets.py: the page template needs exactly one @LOGO@")
    write_if_changed(out, html.replace("@LOGO@", svg).encode("utf-8"))


def render(logo, size):
    with tempfile.TemporaryDirectory() as tmp:
        png = os.path.join(tmp, "icon.png")
        subprocess.run(["rsvg-convert", "-w", str(size), "-h", str(size), "-o", png, logo], check=True)
        with open(png, "rb") as f:
            return f.read()


def icns(images):
    # Each entry: a four-letter type, its length including the 8-byte entry header, the PNG.
    types = [("icp4", 16), ("icp5", 32), ("icp6", 64), ("ic07", 128), ("ic08", 256), ("ic09", 512),
             ("ic11", 32), ("ic12", 64), ("ic13", 256), ("ic14", 512), ("ic10", 1024)]
    body = b"".join(t.encode() + struct.pack(">I", 8 + len(images[s])) + images[s] for t, s in types)
    return b"icns" + struct.pack(">I", 8 + len(body)) + body


def ico(images):
    sizes = [16, 24, 32, 48, 64, 128, 256]
    header = struct.pack("<HHH", 0, 1, len(sizes))
    offset = 6 + 16 * len(sizes)
    entries, data = b"", b""
    for s in sizes:
        png = images[s]
        # Width and height 0 stand for 256.
        entries += struct.pack("<BBBBHHII", s % 256, s % 256, 0, 0, 1, 32, len(png), offset + len(data))
        data += png
    return header + entries + data


def icons(logo, out_dir):
    os.makedirs(out_dir, exist_ok=True)
    images = {s: render(logo, s) for s in (16, 24, 32, 48, 64, 128, 256, 512, 1024)}
    write_if_changed(os.path.join(out_dir, "32x32.png"), images[32])
    write_if_changed(os.path.join(out_dir, "128x128.png"), images[128])
    write_if_changed(os.path.join(out_dir, "128x128@2x.png"), images[256])
    write_if_changed(os.path.join(out_dir, "icon.icns"), icns(images))
    write_if_changed(os.path.join(out_dir, "icon.ico"), ico(images))
    for s in (48, 256, 512):
        write_if_changed(os.path.join(out_dir, f"{s}x{s}.png"), images[s])


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "page":
        page(*sys.argv[2:])
    elif len(sys.argv) == 4 and sys.argv[1] == "icons":
        icons(*sys.argv[2:])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
