#!/usr/bin/python3
"""Writes the pictures of the guest browser tests into a folder.

    /usr/bin/python3 web/e2e/guest_fixtures.py OUT_DIR

Faces are drawn the way the generated test face models see them (scripts/make_test_models.py):
a disc of radius 2 x stride, centred on a grid corner (col x stride, row x stride) of the
640 x 640 model input, its four quarters in strongly saturated colours (the "person"), with five
dark dots at the alignment keypoints, on colourless grey noise. Every picture here is at most
640 pixels on its long side, so the engine does not scale it and image pixels are model pixels.

Files (JPEG, 4:4:4 chroma so that the colours survive at the disc edges):
  photo-1.jpg .. photo-6.jpg   640 x 480; red in 1, 2 and 5, green in 1 and 3, blue in 3, 4 and 5,
                               nobody in 6
  extra-1.jpg .. extra-4.jpg   640 x 480, green or blue faces, uploaded while the gallery is open
  selfie-red.jpg               640 x 640, the red person alone
  no-face.jpg                  640 x 640 grey noise
  camera.y4m                   1280 x 720 video for Chromium's fake camera: the red person in the
                               middle, so that the 720 x 720 centre square taken by the shutter
                               shows it on a grid corner of the model input
"""

import os
import subprocess
import sys

import numpy as np

TEMPLATE = np.array([[38.2946, 51.6963], [73.5318, 51.5014], [56.0252, 71.7366],
                     [41.5493, 92.3655], [70.7299, 92.2041]])
DOT = (20, 20, 20)
RED, GREEN, BLUE = (230, 30, 30), (30, 230, 30), (30, 30, 230)
PERSONS = {"red": [RED] * 4, "green": [GREEN] * 4, "blue": [BLUE] * 4}


def background(width, height, seed):
    rng = np.random.RandomState(seed)
    grey = rng.randint(90, 150, size=(height, width), dtype=np.uint8)
    return np.repeat(grey[:, :, None], 3, axis=2)


def fill_disc(img, cx, cy, r, colour_of):
    h, w, _ = img.shape
    ys, xs = np.mgrid[0:h, 0:w]
    dx = xs + 0.5 - cx
    dy = ys + 0.5 - cy
    inside = dx * dx + dy * dy <= r * r
    for q in range(4):
        sel = inside & ((dx >= 0) == bool(q & 1)) & ((dy >= 0) == bool(q & 2))
        img[sel] = colour_of(q)


def draw_face(img, cx, cy, r, person):
    quarters = PERSONS[person]
    fill_disc(img, cx, cy, r, lambda q: quarters[q])
    for k in range(5):
        ux = (TEMPLATE[k][0] - 56.0) / 56.0
        uy = (TEMPLATE[k][1] - 56.0) / 56.0
        fill_disc(img, cx + ux * r, cy + uy * r, 0.1 * r, lambda q: DOT)


def face_at(img, person, col, row, stride=32, scale=1.0):
    """A face on grid corner (col, row) of the model input; `scale` is image pixels per input pixel."""
    draw_face(img, col * stride * scale, row * stride * scale, 2 * stride * scale, person)


def write_jpeg(img, path):
    h, w, _ = img.shape
    ppm = b"P6 %d %d 255\n" % (w, h) + img.tobytes()
    subprocess.run(["convert", "ppm:-", "-quality", "95", "-sampling-factor", "1x1", "jpeg:" + path],
                   input=ppm, check=True)


def write_y4m(frame, path, frames=5):
    """Raw 4:2:0 video (BT.601 studio range), the form Chromium's fake camera reads."""
    h, w, _ = frame.shape
    rgb = frame.astype(np.float64)
    r, g, b = rgb[:, :, 0], rgb[:, :, 1], rgb[:, :, 2]
    y = 16 + 0.257 * r + 0.504 * g + 0.098 * b
    u = 128 - 0.148 * r - 0.291 * g + 0.439 * b
    v = 128 + 0.439 * r - 0.368 * g - 0.071 * b
    sub = lambda c: c.reshape(h // 2, 2, w // 2, 2).mean(axis=(1, 3))
    planes = [np.clip(np.round(p), 0, 255).astype(np.uint8).tobytes() for p in (y, sub(u), sub(v))]
    with open(path + ".tmp", "wb") as f:
        f.write(b"YUV4MPEG2 W%d H%d F10:1 Ip A1:1 C420jpeg\n" % (w, h))
        for _ in range(frames):
            f.write(b"FRAME\n")
            for p in planes:
                f.write(p)
    os.replace(path + ".tmp", path)


# (file, seed, faces as (person, col, row)) with two faces at least three radii apart.
PHOTOS = [
    ("photo-1.jpg", 11, [("red", 5, 7), ("green", 14, 7)]),
    ("photo-2.jpg", 12, [("red", 10, 7)]),
    ("photo-3.jpg", 13, [("green", 5, 7), ("blue", 14, 7)]),
    ("photo-4.jpg", 14, [("blue", 10, 7)]),
    ("photo-5.jpg", 15, [("blue", 5, 7), ("red", 14, 7)]),
    ("photo-6.jpg", 16, []),
    ("extra-1.jpg", 21, [("green", 6, 7)]),
    ("extra-2.jpg", 22, [("green", 10, 7)]),
    ("extra-3.jpg", 23, [("green", 14, 7)]),
    ("extra-4.jpg", 24, [("blue", 10, 7)]),
]


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: guest_fixtures.py OUT_DIR")
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for name, seed, faces in PHOTOS:
        img = background(640, 480, seed)
        for person, col, row in faces:
            face_at(img, person, col, row)
        write_jpeg(img, os.path.join(out, name))

    selfie = background(640, 640, 31)
    face_at(selfie, "red", 10, 10)
    write_jpeg(selfie, os.path.join(out, "selfie-red.jpg"))
    write_jpeg(background(640, 640, 32), os.path.join(out, "no-face.jpg"))

    # The shutter takes the middle 720 x 720 square and the engine fits it into 640 x 640, so
    # corner (10, 10) of the model input lies at the middle of the frame, 720/640 larger.
    frame = background(1280, 720, 33)
    scale = 720 / 640
    draw_face(frame, 640, 360, 2 * 32 * scale, "red")
    write_y4m(frame, os.path.join(out, "camera.y4m"))
    print(out)


if __name__ == "__main__":
    main()
