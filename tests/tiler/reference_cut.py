#!/usr/bin/env python3
"""Recomputes a small cut from the formulas and compares it, bit for bit, with the PNG
tiles that the engine writes.

The image is a few pixels with varied colours and alphas; the cut spans three zoom levels
whose tiles meet around (0, 0), so that seams and four-tile corners occur at every level.
Usage: reference_cut.py PATH/TO/tiler_cut_tool
"""

import json
import math
import os
import shutil
import subprocess
import sys
import tempfile

from PIL import Image

T = 256
PLANE = 40075016.68557849
HALF = 20037508.342789244
RADIUS = 6378137.0
PI = 3.141592653589793
DEG = 0.017453292519943295


def round_half_away(v):
    if v != v:
        return 0
    t = math.floor(abs(v))
    if abs(v) - t >= 0.5:
        t += 1
    return int(math.copysign(t, v))


def to_byte(v):
    r = round_half_away(v)
    return 0 if r < 0 else 255 if r > 255 else r


def plan(west, south, east, north, zmin, zmax):
    def clamp(lo, hi, n):
        lo, hi = min(lo, hi), max(lo, hi)
        hi2 = min(max(hi, 0), n - 1)
        if lo > hi2:
            return None
        return max(lo, 0), hi2

    levels = []
    for z in range(zmin, zmax + 1):
        n = float(2 ** z)
        col = lambda lon: math.floor(((lon + 180.0) / 360.0) * n)
        row = lambda lat: math.floor(((1.0 - math.asinh(math.tan(lat * DEG)) / PI) * 0.5) * n)
        xs = clamp(col(west), col(east), 2 ** z)
        ys = clamp(row(north), row(south), 2 ** z)
        tiles = []
        if xs and ys:
            tiles = [(x, y) for x in range(xs[0], xs[1] + 1) for y in range(ys[0], ys[1] + 1)]
        levels.append((z, tiles))
    return list(reversed(levels))


def render(img, w, h, aff, z, x, y):
    a, b, c, d, e, f = aff
    det = a * e - b * d
    s = float(T) * float(2 ** z)
    out = [(0, 0, 0, 0)] * (T * T)
    kept = False

    def px_at(xx, yy):
        if xx < 0 or yy < 0 or xx >= w or yy >= h:
            return (0, 0, 0, 0)
        return img[yy * w + xx]

    for j in range(T):
        ty = ((float(y) * float(T) + j) + 0.5) / s
        my = HALF - ty * PLANE
        lat = math.atan(math.sinh(my / RADIUS)) * 180.0 / PI
        for i in range(T):
            tx = ((float(x) * float(T) + i) + 0.5) / s
            mx = tx * PLANE - HALF
            lon = mx / HALF * 180.0
            u = lon - c
            v = lat - f
            px = (e * u - b * v) / det
            py = (a * v - d * u) / det
            if px < -0.5 or py < -0.5 or px > w - 0.5 or py > h - 0.5:
                continue
            x0 = math.floor(px)
            y0 = math.floor(py)
            fx = px - x0
            fy = py - y0
            p00, p10, p01, p11 = px_at(x0, y0), px_at(x0 + 1, y0), px_at(x0, y0 + 1), px_at(x0 + 1, y0 + 1)
            v4 = tuple(to_byte(p00[k] * (1 - fx) * (1 - fy) + p10[k] * fx * (1 - fy)
                               + p01[k] * (1 - fx) * fy + p11[k] * fx * fy) for k in range(4))
            if v4[3] == 0:
                continue
            out[j * T + i] = v4
            kept = True
    return out if kept else None


def downsample(above, x, y):
    kids = [above.get((2 * x, 2 * y)), above.get((2 * x + 1, 2 * y)),
            above.get((2 * x, 2 * y + 1)), above.get((2 * x + 1, 2 * y + 1))]
    if all(k is None for k in kids):
        return None

    def canvas(cx, cy):
        k = kids[(1 if cx >= T else 0) + (2 if cy >= T else 0)]
        if k is None:
            return (0, 0, 0, 0)
        return k[(cy % T) * T + (cx % T)]

    out = [(0, 0, 0, 0)] * (T * T)
    stored = False
    for yy in range(T):
        for xx in range(T):
            p = [canvas(2 * xx, 2 * yy), canvas(2 * xx + 1, 2 * yy), canvas(2 * xx, 2 * yy + 1),
                 canvas(2 * xx + 1, 2 * yy + 1)]
            w = [q[3] / 255.0 for q in p]
            s = ((w[0] + w[1]) + w[2]) + w[3]
            if s <= 1e-6:
                continue
            inv = 1.0 / s
            rgb = [to_byte((((w[0] * p[0][k] + w[1] * p[1][k]) + w[2] * p[2][k]) + w[3] * p[3][k]) * inv)
                   for k in range(3)]
            alpha = min(round_half_away(min(s * 0.25, 1.0) * 255.0), 255)
            out[yy * T + xx] = (rgb[0], rgb[1], rgb[2], alpha)
            stored = True
    return out if stored else None


def blend(p, q):
    if p[3] == 0:
        return q
    if q[3] == 0:
        return p
    s = p[3] + q[3]
    return tuple(min((p[k] * p[3] + q[k] * q[3]) // s, 255) for k in range(3)) + ((s + 1) // 2,)


def blend_seams(tiles):
    for (x, y) in sorted(tiles):  # x-major, the order of the plan
        tile = tiles[(x, y)]
        east = tiles.get((x + 1, y))
        if east is not None:
            for i in range(T):
                c = blend(tile[i * T + T - 1], east[i * T])
                tile[i * T + T - 1] = c
                east[i * T] = c
        south = tiles.get((x, y + 1))
        if south is not None:
            for i in range(T):
                c = blend(tile[(T - 1) * T + i], south[i])
                tile[(T - 1) * T + i] = c
                south[i] = c


def main():
    tool = sys.argv[1]
    work = tempfile.mkdtemp(prefix="quorvelin_reference_")
    try:
        w, h = 5, 4
        pixels = []
        for yy in range(h):
            for xx in range(w):
                k = yy * w + xx
                alpha = [255, 200, 0, 90, 255, 1, 255, 130][k % 8]
                pixels.append(((k * 53 + 7) % 256, (k * 97 + 31) % 256, (xx * 60 + yy * 17) % 256, alpha))
        image = Image.new("RGBA", (w, h))
        image.putdata(pixels)
        image_path = os.path.join(work, "source.png")
        image.save(image_path)
        out_dir = os.path.join(work, "out")
        west, south, east, north = -0.1, -0.06, 0.07, 0.09
        zmin, zmax = 10, 12
        request = {
            "points": [],
            "bounds": {"swLat": south, "swLon": west, "neLat": north, "neLon": east},
            "options": {"imagePath": image_path, "outputDir": out_dir, "minZoom": zmin, "maxZoom": zmax,
                        "tileSize": 256, "format": "png", "jpegQuality": 90, "pathTemplate": ""},
        }
        request_path = os.path.join(work, "request.json")
        with open(request_path, "w") as fh:
            json.dump(request, fh)
        run = subprocess.run([tool, request_path], capture_output=True, text=True)
        if run.returncode != 0:
            print("cut failed:", run.stderr)
            return 1
        result = json.loads(run.stdout)

        aff = ((east - west) / float(w), 0.0, west, 0.0, (south - north) / float(h), north)
        expected_files = {}
        above = None
        for z, coords in plan(west, south, east, north, zmin, zmax):
            tiles = {}
            for (x, y) in coords:
                t = render(pixels, w, h, aff, z, x, y) if above is None else downsample(above, x, y)
                if t is not None:
                    tiles[(x, y)] = t
            blend_seams(tiles)
            for (x, y), t in tiles.items():
                expected_files["%d/%d_%d.png" % (z, x, y)] = t
            above = tiles

        tiles_dir = os.path.join(out_dir, "tiles")
        written = sorted(os.path.relpath(os.path.join(d, f), tiles_dir)
                         for d, _, files in os.walk(tiles_dir) for f in files)
        failures = 0
        if written != sorted(expected_files):
            print("files differ:\n  engine:   %s\n  expected: %s" % (written, sorted(expected_files)))
            failures += 1
        if result["tilesWritten"] != len(expected_files):
            print("tilesWritten", result["tilesWritten"], "expected", len(expected_files))
            failures += 1
        seams = 0
        for name, pixels_expected in sorted(expected_files.items()):
            path = os.path.join(tiles_dir, name)
            if not os.path.exists(path):
                continue
            got = Image.open(path)
            if got.mode != "RGBA" or got.size != (T, T):
                print(name, "is", got.mode, got.size)
                failures += 1
                continue
            data = list(got.getdata())
            bad = [i for i in range(T * T) if data[i] != pixels_expected[i]]
            if bad:
                i = bad[0]
                print("%s: %d pixels differ, first at (%d, %d): engine %s, expected %s"
                      % (name, len(bad), i % T, i // T, data[i], pixels_expected[i]))
                failures += 1
            seams += sum(1 for i in range(T) if pixels_expected[i * T][3] or pixels_expected[i][3])
        levels = {name.split("/")[0] for name in expected_files}
        if len(levels) != 3 or len(expected_files) < 8 or seams == 0:
            print("the fixture no longer covers three levels with seams:", sorted(expected_files))
            failures += 1
        print("%d tiles over %d levels compared, %d failures" % (len(expected_files), len(levels), failures))
        return 1 if failures else 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
