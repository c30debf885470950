"""The X server, watched: every client window the window manager takes on, with its
name, type and size, as it happens."""

import threading
import time

from script_base import SCALE, log


class XWindow:
    def __init__(self, wid):
        self.id = wid
        self.name = None
        self.wm_class = None
        self.types = []
        self.size = None
        self.managed = []  # times the window manager took the window on (a map request)
        self.mapped = []   # times it was mapped directly on the root (override-redirect)

    def describe(self):
        return "0x%x %r %s %s %s" % (self.id, self.name, self.wm_class, self.size,
                                     ",".join(t.replace("_NET_WM_WINDOW_TYPE_", "") for t in self.types))

    @property
    def is_dialog(self):
        return "_NET_WM_WINDOW_TYPE_DIALOG" in self.types


class XWatcher:
    """Records every top-level client window as it appears, from the X server's own
    events (its own connection and thread), so that a window shown even for an
    instant is seen.

    Under a reparenting window manager a client's map request is turned into a
    reparent into the manager's frame, which the root's SubstructureNotify reports;
    override-redirect windows (menus, tooltips) are mapped on the root directly."""

    _instance = None

    @classmethod
    def instance(cls):
        if cls._instance is None:
            cls._instance = cls()
        return cls._instance

    def __init__(self):
        from Xlib import X, display as xdisplay
        self.X = X
        self.lock = threading.Lock()
        self.windows = {}
        self.dpy = xdisplay.Display()
        self.root = self.dpy.screen().root
        self.root.change_attributes(event_mask=X.SubstructureNotifyMask | X.PropertyChangeMask)
        self.atoms = {}
        self.dpy.sync()
        self.query = xdisplay.Display()  # for questions from the test's thread
        self.thread = threading.Thread(target=self._loop, name="x-watcher", daemon=True)
        self.thread.start()

    def _atom(self, dpy, name):
        return dpy.intern_atom(name)

    def _read(self, dpy, w):
        from Xlib import Xatom
        win = dpy.create_resource_object("window", w.id)
        try:
            name = win.get_full_property(self._atom(dpy, "_NET_WM_NAME"), self._atom(dpy, "UTF8_STRING"))
            w.name = name.value.decode("utf-8", "replace") if name else (win.get_wm_name() or w.name)
            if isinstance(w.name, bytes):
                w.name = w.name.decode("latin-1")
            w.wm_class = win.get_wm_class() or w.wm_class
            types = win.get_full_property(self._atom(dpy, "_NET_WM_WINDOW_TYPE"), Xatom.ATOM)
            if types:
                w.types = [dpy.get_atom_name(a) for a in types.value]
            g = win.get_geometry()
            w.size = (g.width, g.height)
        except Exception:
            pass  # gone already: keep what the creation told us

    def _loop(self):
        while True:
            try:
                ev = self.dpy.next_event()
            except Exception as e:
                log("X watcher: the connection ended: %r" % (e,))
                return
            try:
                self._handle(ev, time.monotonic())
            except Exception as e:  # one odd event must not end the watching
                log("X watcher: %r" % (e,))

    def _handle(self, ev, now):
        X = self.X
        if ev.type == X.CreateNotify and ev.parent == self.root and not ev.override:
            with self.lock:
                w = self.windows.setdefault(ev.window.id, XWindow(ev.window.id))
                w.size = (ev.width, ev.height)
        elif ev.type == X.ReparentNotify and ev.event == self.root:
            with self.lock:
                w = self.windows.get(ev.window.id)
            if w is not None and ev.parent.id != self.root.id:
                self._read(self.dpy, w)
                with self.lock:
                    w.managed.append(now)
        elif ev.type == X.MapNotify and ev.event == self.root:
            with self.lock:
                w = self.windows.get(ev.window.id)
                if w is None and ev.override:
                    w = self.windows.setdefault(ev.window.id, XWindow(ev.window.id))
            if w is not None:
                self._read(self.dpy, w)
                with self.lock:
                    w.mapped.append(now)

    def popups(self):
        """Override-redirect top-level windows on the screen now (menus, tooltips),
        asked of the X server directly."""
        from Xlib import X
        out = []
        for c in self.query.screen().root.query_tree().children:
            try:
                a = c.get_attributes()
                if a.override_redirect and a.map_state == X.IsViewable:
                    out.append(c.id)
            except Exception:
                continue
        return out

    def snapshot(self):
        """Every window seen, with its properties read again now where it still exists."""
        with self.lock:
            wins = list(self.windows.values())
        for w in wins:
            self._read(self.query, w)
        return wins

    def shown(self, since=0.0):
        """Windows the window manager took on (or mapped directly) after `since`."""
        return [w for w in self.snapshot() if any(t >= since for t in w.managed + w.mapped)]

    def viewable(self, wid):
        from Xlib import X
        try:
            win = self.query.create_resource_object("window", wid)
            return win.get_attributes().map_state == X.IsViewable
        except Exception:
            return False

    def geometry(self, wid):
        """The window's place on the screen and its size: (x, y, w, h)."""
        win = self.query.create_resource_object("window", wid)
        g = win.get_geometry()
        pos = win.translate_coords(self.root, 0, 0)
        return (-pos.x, -pos.y, g.width, g.height)

    def client_list(self):
        """The windows the window manager lists for taskbars (_NET_CLIENT_LIST)."""
        from Xlib import Xatom
        prop = self.query.screen().root.get_full_property(self.query.intern_atom("_NET_CLIENT_LIST"),
                                                          Xatom.WINDOW)
        return list(prop.value) if prop else []

    def tray_owner(self):
        sel = self.query.get_selection_owner(self.query.intern_atom("_NET_SYSTEM_TRAY_S0"))
        return sel.id if sel and sel.id else 0

    def tray_icons(self):
        """Windows embedded in the tray host (each an icon), with their places."""
        owner = self.tray_owner()
        if not owner:
            return []
        # trayer's selection window is not where icons go; its top-level is the one
        # named "panel", whose descendants hold the embedded icon windows.
        icons = []
        for w in self._descendants(self.root):
            try:
                cls = w.get_wm_class()
            except Exception:
                continue
            if cls and cls[1].lower() == "trayer":
                for d in self._descendants(w):
                    try:
                        if d.get_full_property(self.query.intern_atom("_XEMBED_INFO"), 0) is not None:
                            icons.append(d.id)
                    except Exception:
                        pass
        return icons

    def _descendants(self, win):
        out = []
        try:
            children = win.query_tree().children
        except Exception:
            return out
        for c in children:
            out.append(c)
            out.extend(self._descendants(c))
        return out


def clipboard_text(timeout=10.0):
    """What the X clipboard (CLIPBOARD) holds as UTF-8 text, asked of its owner as a
    program that pastes asks; None when nobody owns it or the owner does not answer."""
    from Xlib import X, display as xdisplay
    dpy = xdisplay.Display()
    try:
        clipboard = dpy.intern_atom("CLIPBOARD")
        owner = dpy.get_selection_owner(clipboard)
        if not owner or not getattr(owner, "id", owner):
            return None
        win = dpy.screen().root.create_window(0, 0, 1, 1, 0, X.CopyFromParent)
        target = dpy.intern_atom("KESTRUNE_E2E_PASTE")
        win.convert_selection(clipboard, dpy.intern_atom("UTF8_STRING"), target, X.CurrentTime)
        dpy.flush()
        end = time.monotonic() + timeout * SCALE
        while time.monotonic() < end:
            while dpy.pending_events():
                ev = dpy.next_event()
                if ev.type == X.SelectionNotify and ev.selection == clipboard:
                    if ev.property == X.NONE:
                        return None
                    data = win.get_full_property(target, X.AnyPropertyType)
                    return data.value.decode("utf-8", "replace") if data is not None else None
            time.sleep(0.05)
        return None
    finally:
        dpy.close()
