"""Pictures of the screen and the pointer, for the players' windows."""

import hashlib
import subprocess
import time

import desktop as dk


class Screen:
    """Pictures of parts of the screen, straight from the X server."""

    def __init__(self):
        from Xlib import X, display as xdisplay
        self.X = X
        self.dpy = xdisplay.Display()
        self.root = self.dpy.screen().root

    def grab(self, rect):
        x, y, w, h = rect
        img = self.root.get_image(x, y, w, h, self.X.ZPixmap, 0xFFFFFFFF)
        return img.data

    def digest(self, rect):
        return hashlib.sha1(self.grab(rect)).digest()

    def colours(self, rect):
        data = self.grab(rect)
        return len({data[i:i + 3] for i in range(0, len(data), 4 * 7)})

    def settled(self, rect, since, quiet=1.0, timeout=30.0, min_colours=1):
        """Polls a rectangle until it has not changed for `quiet` seconds; returns the
        time of its last change (or `since` when it never changed)."""
        last_digest = self.digest(rect)
        last_change = since
        deadline = time.monotonic() + timeout * dk.SCALE
        while True:
            now = time.monotonic()
            d = self.digest(rect)
            if d != last_digest:
                last_digest, last_change = d, now
            elif now - last_change >= quiet and self.colours(rect) >= min_colours:
                return last_change
            if now > deadline:
                raise dk.Failure("the screen at %s did not settle" % (rect,))
            time.sleep(0.005)


def xdotool(env, *args):
    subprocess.run(["xdotool"] + [str(a) for a in args], env=env, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
