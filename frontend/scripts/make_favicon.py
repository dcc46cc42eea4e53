#!/usr/bin/env python3
"""Draws public/favicon.png: a 32 x 32 RGBA circular badge in the brand's teal with a small map
sheet, route and pin. Drawn at 8x and reduced, so the edges are smooth.

    /usr/bin/python3 scripts/make_favicon.py
"""
from pathlib import Path

from PIL import Image, ImageDraw

SIZE = 32
SCALE = 8
S = SIZE * SCALE


def lerp(a, b, t):
    return tuple(round(x + (y - x) * t) for x, y in zip(a, b))


def gradient_disc():
    # Diagonal gradient #12918C -> #0E7490 (55 %) -> #155E75, clipped to a circle.
    stops = [(0.0, (0x12, 0x91, 0x8C)), (0.55, (0x0E, 0x74, 0x90)), (1.0, (0x15, 0x5E, 0x75))]
    img = Image.new("RGBA", (S, S))
    px = img.load()
    for y in range(S):
        for x in range(S):
            t = (x + y) / (2 * (S - 1))
            for (t0, c0), (t1, c1) in zip(stops, stops[1:]):
                if t <= t1:
                    px[x, y] = lerp(c0, c1, (t - t0) / (t1 - t0)) + (255,)
                    break
    mask = Image.new("L", (S, S), 0)
    ImageDraw.Draw(mask).ellipse((S * 0.03, S * 0.03, S * 0.97, S * 0.97), fill=255)
    img.putalpha(mask)
    return img


def main():
    img = gradient_disc()
    art = Image.new("RGBA", (S, S), (0, 0, 0, 0))
    d = ImageDraw.Draw(art)
    u = S / 64  # drawing units of the 64 x 64 logo box
    # a soft sheen on the upper left
    d.ellipse((8 * u, 6 * u, 40 * u, 34 * u), fill=(255, 255, 255, 40))
    # map sheet with its grid
    d.rounded_rectangle((15 * u, 17 * u, 49 * u, 47 * u), radius=8 * u,
                        fill=(236, 254, 255, 48), outline=(255, 255, 255, 110), width=round(1.6 * u))
    for x in (26.5, 37.5):
        d.line((x * u, 19 * u, x * u, 45 * u), fill=(236, 254, 255, 120), width=round(1.4 * u))
    for y in (27.5, 36.5):
        d.line((17 * u, y * u, 47 * u, y * u), fill=(236, 254, 255, 120), width=round(1.4 * u))
    # route from the start dot to the pin
    route = [(20.5, 41.5), (25, 35), (30, 32.5), (35, 31.5), (39, 27.5), (43, 22.5)]
    d.line([(x * u, y * u) for x, y in route], fill=(240, 253, 250, 245), width=round(3.6 * u), joint="curve")
    d.line([(x * u, y * u) for x, y in route], fill=(94, 234, 212, 235), width=round(1.8 * u), joint="curve")
    d.ellipse(((20.5 - 3) * u, (41.5 - 3) * u, (20.5 + 3) * u, (41.5 + 3) * u), fill=(94, 234, 212, 255))
    d.ellipse(((44 - 5.6) * u, (21 - 5.6) * u, (44 + 5.6) * u, (21 + 5.6) * u), fill=(240, 253, 250, 255))
    d.ellipse(((44 - 2.8) * u, (21 - 2.8) * u, (44 + 2.8) * u, (21 + 2.8) * u), fill=(15, 118, 110, 255))
    # keep the art inside the disc
    art.putalpha(Image.composite(art.getchannel("A"), Image.new("L", (S, S), 0), img.getchannel("A")))
    img = Image.alpha_composite(img, art)
    out = img.resize((SIZE, SIZE), Image.LANCZOS)
    target = Path(__file__).resolve().parent.parent / "public" / "favicon.png"
    out.save(target, optimize=True)
    print(target, out.size, out.mode)


if __name__ == "__main__":
    main()
