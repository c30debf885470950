"""The player's main window as the end-to-end runs find their way around it.

Controls are found by where the layout puts them (role and top-left corner within
the client area), not by their accessible names, which are the window's to choose
and change; genre and station rows are found by their text. Places on the screen
come from the screen-reader bus relative to the window, plus where the X server
has the window: the toolkit's own idea of its window's place can lag behind the
window manager.
"""

import desktop as dk

CLIENT_SIZE = (837, 374)

# name: (accessible role, left, top within the client area[, width, height])
LAYOUT = {
    "TreeView1": ("tree", 8, 8, 224, 360),
    "ListView1": ("table", 263, 7, 547, 137),
    "Memo1": ("text", 264, 159, 544, 60),
    "Label4": ("label", 313, 231),        # the station line
    "Label5": ("label", 313, 247),        # the bit-rate line
    "Label3": ("label", 313, 262),        # the song line
    "PlayButton": ("push button", 275, 309, 200, 37),
    "StopButton": ("push button", 308, 309, 200, 37),
    "VolumeStatic": ("label", 455, 298),
    "spSkinSlider1": ("slider", 400, 313, 137, 27),
}
# The round buttons' disc: columns 11..41, rows 3..33 of the button's picture.
DISC_CENTRE = ((11 + 41) // 2, (3 + 33) // 2)
# The status lines start at x 313 and may grow up to the player frame's inside.
STATUS_RIGHT = 808


def is_main(w):
    """An X window that is the player's main window."""
    return (w.wm_class is not None and w.wm_class[0] == "kestrune" and not w.is_dialog
            and w.name == "Kestrune" and w.size is not None
            and w.size[0] >= CLIENT_SIZE[0] and w.size[1] >= CLIENT_SIZE[1])


class PlayerWindow:
    def __init__(self, watcher, xwindow):
        self.watcher = watcher
        self.xwindow = xwindow

    def app(self):
        return dk.accessible_app("kestrune")

    def frame(self):
        app = self.app()
        for i in range(app.childCount if app is not None else 0):
            top = app.getChildAtIndex(i)
            try:
                if top is not None and top.getRoleName() != "alert" and dk.showing(top) \
                        and dk.extents(top)[2:] == tuple(self.watcher.geometry(self.xwindow.id)[2:]):
                    return top
            except Exception:
                continue
        raise dk.Failure("the main window is not on the screen-reader bus")

    def relative(self, acc, frame=None):
        """A control's rectangle within the window."""
        x, y, w, h = dk.extents(acc)
        fx, fy, _, _ = dk.extents(frame or self.frame())
        return x - fx, y - fy, w, h

    def client(self):
        """The client area's accessible and its place in the window."""
        frame = self.frame()
        for acc, _ in dk.walk(frame, limit=1):
            if acc is not frame:
                r = self.relative(acc, frame)
                if r[2:] == CLIENT_SIZE:
                    return acc, r[:2]
        raise dk.Failure("no %dx%d client area in the main window" % CLIENT_SIZE)

    def control(self, name):
        """A control of LAYOUT by its place, else any showing control by its accessible
        name; None when there is none (yet)."""
        frame = self.frame()
        if name in LAYOUT:
            role, x, y = LAYOUT[name][:3]
            client, (cx, cy) = self.client()
            for acc, _ in dk.walk(client, limit=1):
                try:
                    if acc is client or acc.getRoleName() != role or not dk.showing(acc):
                        continue
                    ax, ay, _, _ = self.relative(acc, frame)
                    if abs(ax - cx - x) <= 1 and abs(ay - cy - y) <= 1:
                        return acc
                except Exception:
                    continue
            return None
        for acc, _ in dk.walk(frame):
            try:
                if acc.name == name and dk.showing(acc):
                    return acc
            except Exception:
                continue
        return None

    def wait_control(self, name, timeout=30):
        return dk.wait_for("%s on the screen-reader bus" % name, lambda: self.control(name), timeout=timeout)

    def origin(self):
        x, y, _, _ = self.watcher.geometry(self.xwindow.id)
        return x, y

    def on_screen(self, acc):
        x, y, w, h = self.relative(acc)
        ox, oy = self.origin()
        return x + ox, y + oy, w, h

    def client_point(self, x, y):
        _, (cx, cy) = self.client()
        ox, oy = self.origin()
        return ox + cx + x, oy + cy + y

    def disc(self, button):
        """The centre of a round button's disc on the screen, from the layout."""
        _, bx, by = LAYOUT[button][:3]
        return self.client_point(bx + DISC_CENTRE[0], by + DISC_CENTRE[1])

    def spoken(self, acc, control_name):
        """What the screen-reader bus gives as a label's text: its text, else its
        name; None when it gives only the control's own name."""
        try:
            t = acc.queryText()
            return t.getText(0, t.characterCount)
        except Exception:
            pass
        name = acc.name
        return None if name in ("", control_name) else name
