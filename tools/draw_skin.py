#!/usr/bin/env python3
"""Draws the pictures of Kestrune's window skin, its two player buttons and its icon.

Pure Python (zlib and struct only), so the pictures can be redrawn on any machine:

    python3 tools/draw_skin.py            # writes resources/skin, resources/buttons, resources/icon

Shapes are described by signed distance functions (negative inside, in pixels) and
filled with 1-pixel anti-aliasing; colours are blended "over" in straight RGBA.
The output is deterministic, so redrawing without changes leaves the PNGs identical.
"""

import math
import os
import struct
import sys
import zlib

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "resources")

# The skin's palette. The window face and the player panel colour are also in skin.ini;
# edges of the pictures are blended onto them so that they sit cleanly on the window.
FACE = (0xE4, 0xE8, 0xEE)
PANEL = (0xF0, 0xF0, 0xF0)   # the light rounded panel behind the player buttons
FRAME_DARK = (0x3B, 0x4A, 0x5E)
GLYPH = (0x24, 0x36, 0x4D)


def hexrgb(text):
    text = text.lstrip("#")
    return tuple(int(text[i:i + 2], 16) for i in (0, 2, 4))


def mix(a, b, t):
    t = max(0.0, min(1.0, t))
    return tuple(a[i] + (b[i] - a[i]) * t for i in range(len(a)))


def gradient(stops):
    """stops: [(position 0..1, rgb)] -> function t -> rgb."""
    def at(t):
        if t <= stops[0][0]:
            return stops[0][1]
        for (p0, c0), (p1, c1) in zip(stops, stops[1:]):
            if t <= p1:
                return mix(c0, c1, (t - p0) / (p1 - p0) if p1 > p0 else 1.0)
        return stops[-1][1]
    return at


class Canvas:
    def __init__(self, w, h, fill=(0, 0, 0, 0)):
        self.w, self.h = w, h
        self.px = [list(fill) for _ in range(w * h)]

    def blend(self, x, y, rgb, alpha):
        if alpha <= 0.0 or not (0 <= x < self.w and 0 <= y < self.h):
            return
        dst = self.px[y * self.w + x]
        a_src = alpha
        a_dst = dst[3] / 255.0
        a_out = a_src + a_dst * (1.0 - a_src)
        if a_out <= 0.0:
            return
        for i in range(3):
            dst[i] = (rgb[i] * a_src + dst[i] * a_dst * (1.0 - a_src)) / a_out
        dst[3] = a_out * 255.0

    def fill(self, sdf, color, alpha=1.0, box=None):
        """Fills the shape sdf(x, y) < 0; color is an rgb tuple or a function (x, y) -> rgb."""
        x0, y0, x1, y1 = box if box else (0, 0, self.w, self.h)
        for y in range(max(0, y0), min(self.h, y1)):
            for x in range(max(0, x0), min(self.w, x1)):
                cx, cy = x + 0.5, y + 0.5
                cover = max(0.0, min(1.0, 0.5 - sdf(cx, cy)))
                if cover > 0.0:
                    c = color(cx, cy) if callable(color) else color
                    self.blend(x, y, c, cover * alpha)

    def rect(self, x0, y0, x1, y1, color, alpha=1.0):
        """Pixel-exact rectangle [x0, x1) x [y0, y1)."""
        for y in range(max(0, y0), min(self.h, y1)):
            for x in range(max(0, x0), min(self.w, x1)):
                c = color(x + 0.5, y + 0.5) if callable(color) else color
                self.blend(x, y, c, alpha)

    def save(self, path):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        raw = bytearray()
        for y in range(self.h):
            raw.append(0)
            for x in range(self.w):
                p = self.px[y * self.w + x]
                raw.extend(int(round(max(0.0, min(255.0, v)))) for v in p)

        def chunk(tag, data):
            body = tag + data
            return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

        png = b"\x89PNG\r\n\x1a\n"
        png += chunk(b"IHDR", struct.pack(">IIBBBBB", self.w, self.h, 8, 6, 0, 0, 0))
        png += chunk(b"IDAT", zlib.compress(bytes(raw), 9))
        png += chunk(b"IEND", b"")
        with open(path, "wb") as f:
            f.write(png)


# --- signed distance functions -------------------------------------------------------

def circle(cx, cy, r):
    return lambda x, y: math.hypot(x - cx, y - cy) - r


def rrect(x0, y0, x1, y1, r):
    """Rounded rectangle with corners of radius r."""
    cx, cy = (x0 + x1) / 2.0, (y0 + y1) / 2.0
    hx, hy = (x1 - x0) / 2.0 - r, (y1 - y0) / 2.0 - r

    def d(x, y):
        qx, qy = abs(x - cx) - hx, abs(y - cy) - hy
        out = math.hypot(max(qx, 0.0), max(qy, 0.0))
        return out + min(max(qx, qy), 0.0) - r
    return d


def polygon(points):
    """Convex polygon, points in clockwise order on screen (y down)."""
    edges = []
    n = len(points)
    for i in range(n):
        (ax, ay), (bx, by) = points[i], points[(i + 1) % n]
        ex, ey = bx - ax, by - ay
        length = math.hypot(ex, ey)
        # Outward normal of a clockwise (screen) polygon.
        edges.append((ax, ay, ey / length, -ex / length))

    def d(x, y):
        return max((x - ax) * nx + (y - ay) * ny for ax, ay, nx, ny in edges)
    return d


def segment(ax, ay, bx, by, width):
    def d(x, y):
        px, py = x - ax, y - ay
        ex, ey = bx - ax, by - ay
        t = max(0.0, min(1.0, (px * ex + py * ey) / (ex * ex + ey * ey)))
        return math.hypot(px - ex * t, py - ey * t) - width / 2.0
    return d


def ring_arc(cx, cy, r, width, a_mid, a_half):
    """Arc of a ring around angle a_mid (radians, y down) spanning +-a_half, round ends."""
    ends = [(cx + r * math.cos(a_mid + s * a_half), cy + r * math.sin(a_mid + s * a_half)) for s in (-1, 1)]

    def d(x, y):
        ang = math.atan2(y - cy, x - cx)
        diff = math.atan2(math.sin(ang - a_mid), math.cos(ang - a_mid))
        if abs(diff) <= a_half:
            return abs(math.hypot(x - cx, y - cy) - r) - width / 2.0
        return min(math.hypot(x - ex, y - ey) for ex, ey in ends) - width / 2.0
    return d


def union(*fs):
    return lambda x, y: min(f(x, y) for f in fs)


def subtract(a, b):
    return lambda x, y: max(a(x, y), -b(x, y))


def vgrad(y0, y1, stops):
    g = gradient(stops)
    return lambda x, y: g((y - y0) / float(y1 - y0))


def out(*parts):
    return os.path.join(ROOT, *parts)


# --- the window frame ----------------------------------------------------------------

CAPTION_H = 30   # the frame's top margin: caption plus top border
BORDER = 4


def draw_frame(active):
    w, h = 96, CAPTION_H + 32
    c = Canvas(w, h, FACE + (255,))
    if active:
        cap = vgrad(1, CAPTION_H - 1, [(0.0, hexrgb("#f7f9fc")), (0.45, hexrgb("#dce5f0")),
                                       (0.55, hexrgb("#cfdbe9")), (1.0, hexrgb("#b4c6da"))])
        side = [hexrgb("#3b4a5e"), hexrgb("#e9eff6"), hexrgb("#c3d1e0"), hexrgb("#8c9db2")]
        sep = hexrgb("#8c9db2")
    else:
        cap = vgrad(1, CAPTION_H - 1, [(0.0, hexrgb("#f6f6f6")), (0.5, hexrgb("#e3e3e3")),
                                       (1.0, hexrgb("#cfcfcf"))])
        side = [hexrgb("#6f7378"), hexrgb("#f2f2f2"), hexrgb("#d9d9d9"), hexrgb("#a6a6a6")]
        sep = hexrgb("#a6a6a6")
    c.rect(0, 0, w, CAPTION_H, cap)
    # The four border rings, outermost first; the innermost one meets the client area.
    for i, col in enumerate(side):
        c.rect(i, CAPTION_H if i else 0, i + 1, h - i, col)            # left
        c.rect(w - 1 - i, CAPTION_H if i else 0, w - i, h - i, col)    # right
        c.rect(i, h - 1 - i, w - i, h - i, col)                        # bottom
    c.rect(0, 0, w, 1, side[0])
    c.rect(1, 1, w - 1, 2, hexrgb("#ffffff"), 0.8)                     # top highlight
    c.rect(BORDER - 1, CAPTION_H - 1, w - BORDER + 1, CAPTION_H, sep)  # caption / client edge
    c.save(out("skin", "frame_active.png" if active else "frame_inactive.png"))


# --- caption buttons -----------------------------------------------------------------

def draw_caption_button(kind, state):
    w, h = 21, 19
    c = Canvas(w, h)
    body = rrect(0.5, 0.5, w - 0.5, h - 0.5, 3.5)
    inner = rrect(1.5, 1.5, w - 1.5, h - 1.5, 2.5)
    glyph = GLYPH
    if kind == "close" and state != "normal":
        edge = hexrgb("#8e2a1f")
        fill = vgrad(0, h, [(0, hexrgb("#f19a8e")), (0.5, hexrgb("#d9574a")), (1, hexrgb("#b8352a"))]
                     if state == "hover" else
                     [(0, hexrgb("#a83226")), (1, hexrgb("#d0584b"))])
        glyph = (255, 255, 255)
    elif state == "normal":
        edge = hexrgb("#7d8ea4")
        fill = vgrad(0, h, [(0, hexrgb("#fbfcfe")), (0.5, hexrgb("#e6ecf3")), (1, hexrgb("#cdd8e4"))])
    elif state == "hover":
        edge = hexrgb("#4f78a8")
        fill = vgrad(0, h, [(0, hexrgb("#ffffff")), (0.5, hexrgb("#eaf2fb")), (1, hexrgb("#cfe0f3"))])
    else:
        edge = hexrgb("#3f5f88")
        fill = vgrad(0, h, [(0, hexrgb("#b9cade")), (1, hexrgb("#e1e9f2"))])
    c.fill(body, edge)
    c.fill(inner, fill)
    dy = 1 if state == "pressed" else 0
    mx, my = w / 2.0, h / 2.0 + dy
    if kind == "close":
        shape = union(segment(mx - 3.5, my - 3.5, mx + 3.5, my + 3.5, 2.0),
                      segment(mx - 3.5, my + 3.5, mx + 3.5, my - 3.5, 2.0))
    elif kind == "minimize":
        shape = rrect(mx - 4.5, my + 2.0, mx + 4.5, my + 4.5, 0.6)
    else:  # the window menu: a small chevron
        shape = union(segment(mx - 4.0, my - 1.5, mx, my + 2.5, 2.0),
                      segment(mx, my + 2.5, mx + 4.0, my - 1.5, 2.0))
    c.fill(shape, glyph)
    c.save(out("skin", "caption_%s_%s.png" % (kind, state)))


# --- list header ("resizebutton") ----------------------------------------------------

def draw_header(state):
    w, h = 32, 20
    stops = {
        "normal": [(0, hexrgb("#ffffff")), (0.5, hexrgb("#f0f3f7")), (0.51, hexrgb("#e5eaf0")), (1, hexrgb("#d6dee7"))],
        "hover": [(0, hexrgb("#ffffff")), (0.5, hexrgb("#eef5fd")), (0.51, hexrgb("#deebf9")), (1, hexrgb("#c9dcf1"))],
        "pressed": [(0, hexrgb("#c8d5e4")), (1, hexrgb("#e2e9f1"))],
    }[state]
    c = Canvas(w, h, (255, 255, 255, 255))
    c.rect(0, 0, w, h, vgrad(0, h, stops))
    c.rect(0, h - 1, w, h, hexrgb("#9aa9bb"))
    c.rect(w - 2, 3, w - 1, h - 3, hexrgb("#aab7c6"))
    c.rect(w - 1, 3, w, h - 3, hexrgb("#ffffff"))
    if state == "hover":
        c.rect(0, h - 2, w, h - 1, hexrgb("#6f9fd8"))
    c.save(out("skin", "header_%s.png" % state))


# --- vertical scroll bar ("vscrollbar") ----------------------------------------------

SB_W = 19


def draw_scrollbar():
    # Track: a soft groove, stretched vertically.
    c = Canvas(SB_W, 16)
    g = gradient([(0, hexrgb("#d3dae3")), (0.5, hexrgb("#eef1f5")), (1, hexrgb("#d3dae3"))])
    c.rect(0, 0, SB_W, 16, lambda x, y: g(x / SB_W))
    c.rect(0, 0, 1, 16, hexrgb("#b3bfcc"))
    c.rect(SB_W - 1, 0, SB_W, 16, hexrgb("#b3bfcc"))
    c.save(out("skin", "vscroll_track.png"))

    for state in ("normal", "hover", "pressed"):
        # Thumb: a rounded bar, drawn 19 x 40 and stretched between 7-pixel caps.
        t = Canvas(SB_W, 40)
        body = rrect(1.5, 0.5, SB_W - 1.5, 39.5, 4.0)
        inner = rrect(2.5, 1.5, SB_W - 2.5, 38.5, 3.0)
        if state == "normal":
            edge, stops = hexrgb("#6d819a"), [(0, hexrgb("#e3eaf3")), (0.5, hexrgb("#c4d2e2")), (1, hexrgb("#a9bcd2"))]
        elif state == "hover":
            edge, stops = hexrgb("#4f78a8"), [(0, hexrgb("#eef5fd")), (0.5, hexrgb("#cfe0f3")), (1, hexrgb("#b2cbe8"))]
        else:
            edge, stops = hexrgb("#3f5f88"), [(0, hexrgb("#9fb6d1")), (1, hexrgb("#c5d6ea"))]
        gx = gradient(stops)
        t.fill(body, edge)
        t.fill(inner, lambda x, y: gx((x - 2.5) / (SB_W - 5)))
        t.save(out("skin", "vscroll_thumb_%s.png" % state))

        # Arrow buttons.
        for kind in ("up", "down"):
            b = Canvas(SB_W, SB_W)
            body = rrect(0.5, 0.5, SB_W - 0.5, SB_W - 0.5, 3.0)
            inner = rrect(1.5, 1.5, SB_W - 1.5, SB_W - 1.5, 2.0)
            if state == "normal":
                edge, fill = hexrgb("#8e9fb4"), [(0, hexrgb("#fbfcfe")), (1, hexrgb("#d3dce7"))]
            elif state == "hover":
                edge, fill = hexrgb("#4f78a8"), [(0, hexrgb("#ffffff")), (1, hexrgb("#cfe0f3"))]
            else:
                edge, fill = hexrgb("#3f5f88"), [(0, hexrgb("#b9cade")), (1, hexrgb("#e1e9f2"))]
            b.fill(body, edge)
            b.fill(inner, vgrad(1, SB_W - 1, fill))
            m = SB_W / 2.0 + (0.5 if state == "pressed" else 0.0)
            if kind == "up":
                tri = polygon([(m - 4.5, m + 2.5), (m, m - 2.5), (m + 4.5, m + 2.5)])
            else:
                tri = polygon([(m - 4.5, m - 2.5), (m + 4.5, m - 2.5), (m, m + 2.5)])
            b.fill(tri, GLYPH)
            b.save(out("skin", "vscroll_%s_%s.png" % (kind, state)))

    # Grip lines in the middle of the thumb, drawn over it unstretched.
    grip = Canvas(9, 7)
    for i in range(3):
        grip.rect(0, i * 3, 9, i * 3 + 1, hexrgb("#5d7089"))
        grip.rect(0, i * 3 + 1, 9, i * 3 + 2, hexrgb("#ffffff"), 0.7)
    grip.save(out("skin", "vscroll_grip.png"))


# --- tree branches ("treeview") ------------------------------------------------------

def draw_branches():
    for state in ("closed", "open"):
        c = Canvas(19, 19)
        m = 9.5
        if state == "closed":
            tri = polygon([(m - 2.0, m - 4.0), (m + 3.0, m), (m - 2.0, m + 4.0)])
        else:
            tri = polygon([(m - 4.0, m - 2.0), (m + 4.0, m - 2.0), (m, m + 3.0)])
        c.fill(tri, hexrgb("#4b5d75"))
        c.save(out("skin", "tree_%s.png" % state))


# --- player bevel ("bevel") ----------------------------------------------------------

def draw_bevel():
    w = h = 24
    c = Canvas(w, h, FACE + (255,))
    c.fill(rrect(0.5, 0.5, w - 0.5, h - 0.5, 5.0), hexrgb("#93a5ba"))
    c.fill(rrect(1.5, 1.5, w - 1.5, h - 1.5, 4.0), hexrgb("#ffffff"))
    c.fill(rrect(2.5, 2.5, w - 1.5, h - 1.5, 3.5),
           vgrad(2, h - 2, [(0, hexrgb("#f3f6f9")), (1, hexrgb("#e6ebf1"))]))
    c.save(out("skin", "bevel.png"))


# --- volume slider ("slider") --------------------------------------------------------

def draw_slider():
    # The ruler: an inset groove, stretched horizontally between 4-pixel caps.
    w, h = 24, 7
    c = Canvas(w, h)
    c.fill(rrect(0.5, 0.5, w - 0.5, h - 0.5, 3.0), hexrgb("#7d8ea4"))
    c.fill(rrect(1.5, 1.5, w - 1.5, h - 1.5, 2.0),
           vgrad(1, h - 1, [(0, hexrgb("#b8c5d4")), (1, hexrgb("#f4f7fa"))]))
    c.save(out("skin", "slider_ruler.png"))

    # The filled part of the ruler, left of the thumb.
    c = Canvas(w, h)
    c.fill(rrect(0.5, 0.5, w - 0.5, h - 0.5, 3.0), hexrgb("#35608f"))
    c.fill(rrect(1.5, 1.5, w - 1.5, h - 1.5, 2.0),
           vgrad(1, h - 1, [(0, hexrgb("#4f8bd0")), (1, hexrgb("#8fbbe9"))]))
    c.save(out("skin", "slider_fill.png"))

    # The thumb: a small shield pointing down at the ticks.
    tw, th = 11, 19
    for state in ("normal", "hover", "pressed"):
        t = Canvas(tw, th)
        outline = polygon([(0.5, 1.5), (1.5, 0.5), (tw - 1.5, 0.5), (tw - 0.5, 1.5),
                           (tw - 0.5, th - 6.0), (tw / 2.0, th - 0.5), (0.5, th - 6.0)])
        inner = polygon([(1.5, 2.0), (2.0, 1.5), (tw - 2.0, 1.5), (tw - 1.5, 2.0),
                         (tw - 1.5, th - 6.4), (tw / 2.0, th - 2.0), (1.5, th - 6.4)])
        if state == "normal":
            edge, stops = hexrgb("#4a5f7a"), [(0, hexrgb("#ffffff")), (0.5, hexrgb("#dfe7f0")), (1, hexrgb("#b7c7d9"))]
        elif state == "hover":
            edge, stops = hexrgb("#2f5d94"), [(0, hexrgb("#ffffff")), (0.5, hexrgb("#e3eefb")), (1, hexrgb("#b4d0f0"))]
        else:
            edge, stops = hexrgb("#24476f"), [(0, hexrgb("#a9c0da")), (1, hexrgb("#d9e5f2"))]
        t.fill(outline, edge)
        t.fill(inner, vgrad(1, th - 2, stops))
        for gy in (6, 8, 10):
            t.rect(3, gy, tw - 3, gy + 1, hexrgb("#7a8ca3"))
        t.save(out("skin", "slider_thumb_%s.png" % state))


# --- the two player buttons ----------------------------------------------------------

BTN_W, BTN_H = 200, 37
DISC_CX, DISC_CY, DISC_R = 26.5, 18.5, 15.5   # columns 11..41, rows 3..33


def draw_player_button(kind, state):
    c = Canvas(BTN_W, BTN_H, PANEL + (255,))
    box = (9, 1, 44, 36)
    ring = circle(DISC_CX, DISC_CY, DISC_R)
    bezel = circle(DISC_CX, DISC_CY, DISC_R - 1.6)
    face = circle(DISC_CX, DISC_CY, DISC_R - 3.0)
    top, bottom = DISC_CY - DISC_R, DISC_CY + DISC_R
    c.fill(ring, vgrad(top, bottom, [(0, hexrgb("#7e8ea3")), (1, hexrgb("#2f3c4d"))]), box=box)
    c.fill(bezel, vgrad(top, bottom, [(0, hexrgb("#ffffff")), (1, hexrgb("#9fb0c4"))]), box=box)
    if state == "normal":
        stops = [(0, hexrgb("#fdfefe")), (0.5, hexrgb("#e3eaf2")), (0.52, hexrgb("#d3dde8")), (1, hexrgb("#bfcddd"))]
        glyph = GLYPH
    elif state == "hover":
        stops = [(0, hexrgb("#ffffff")), (0.5, hexrgb("#e8f1fb")), (0.52, hexrgb("#d3e4f6")), (1, hexrgb("#b6d1ee"))]
        glyph = hexrgb("#1d5fae") if kind == "play" else hexrgb("#b2372b")
    else:
        stops = [(0, hexrgb("#a9bbd0")), (1, hexrgb("#dbe4ee"))]
        glyph = hexrgb("#173e6e") if kind == "play" else hexrgb("#8e2a1f")
    c.fill(face, vgrad(DISC_CY - DISC_R + 3, DISC_CY + DISC_R - 3, stops), box=box)
    dy = 1.0 if state == "pressed" else 0.0
    if kind == "play":
        # Optically centred: a triangle's weight sits left of its box centre.
        sym = polygon([(DISC_CX - 4.0, DISC_CY - 6.5 + dy), (DISC_CX + 6.5, DISC_CY + dy),
                       (DISC_CX - 4.0, DISC_CY + 6.5 + dy)])
    else:
        sym = rrect(DISC_CX - 5.5, DISC_CY - 5.5 + dy, DISC_CX + 5.5, DISC_CY + 5.5 + dy, 1.2)
    c.fill(sym, glyph, box=box)
    c.save(out("buttons", "%s_%s.png" % (kind, state)))


def draw_player_mask():
    """Black where the button is, white elsewhere; a pixel belongs to the disc when its centre does."""
    c = Canvas(BTN_W, BTN_H, (255, 255, 255, 255))
    for y in range(BTN_H):
        for x in range(BTN_W):
            if math.hypot(x + 0.5 - DISC_CX, y + 0.5 - DISC_CY) <= DISC_R:
                c.px[y * BTN_W + x] = [0, 0, 0, 255]
    c.save(out("buttons", "mask.png"))


# --- the application icon ------------------------------------------------------------

def draw_icon(size):
    s = size / 32.0
    c = Canvas(size, size)
    m = size / 2.0
    c.fill(circle(m, m, 15.5 * s), hexrgb("#1d3f6b"))
    c.fill(circle(m, m, 14.5 * s), vgrad(m - 14.5 * s, m + 14.5 * s,
                                         [(0, hexrgb("#79aee8")), (0.55, hexrgb("#3a78c2")), (1, hexrgb("#1f4f8f"))]))
    # A gloss on the upper half.
    c.fill(subtract(circle(m, m - 3.0 * s, 12.0 * s), circle(m, m + 9.0 * s, 16.0 * s)),
           (255, 255, 255), 0.25)
    white = (255, 255, 255)
    c.fill(circle(m, m, 2.6 * s), white)
    lw = max(1.4, 2.0 * s)
    for r in (6.0, 10.0):
        c.fill(ring_arc(m, m, r * s, lw, 0.0, 0.75), white)
        c.fill(ring_arc(m, m, r * s, lw, math.pi, 0.75), white)
    c.save(out("icon", "kestrune_%d.png" % size))


def main():
    draw_frame(True)
    draw_frame(False)
    for kind in ("menu", "minimize", "close"):
        for state in ("normal", "hover", "pressed"):
            draw_caption_button(kind, state)
    for state in ("normal", "hover", "pressed"):
        draw_header(state)
    draw_scrollbar()
    draw_branches()
    draw_bevel()
    draw_slider()
    for kind in ("play", "stop"):
        for state in ("normal", "hover", "pressed"):
            draw_player_button(kind, state)
    draw_player_mask()
    for size in (16, 32, 48, 64):
        draw_icon(size)
    return 0


if __name__ == "__main__":
    sys.exit(main())
