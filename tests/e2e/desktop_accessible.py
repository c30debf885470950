"""The screen reader's view: the player's controls and texts through AT-SPI."""


def atspi():
    """pyatspi, imported once the session bus is known."""
    import pyatspi  # noqa: F401  (Debian's python3-pyatspi)
    return pyatspi


def accessible_app(name):
    pa = atspi()
    desktop = pa.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        try:
            if app is not None and app.name.lower() == name.lower():
                return app
        except Exception:
            continue
    return None


def walk(acc, depth=0, limit=12):
    """Every accessible under `acc` (depth first), with its depth."""
    if acc is None or depth > limit:
        return
    yield acc, depth
    try:
        n = acc.childCount
    except Exception:
        return
    for i in range(n):
        try:
            child = acc.getChildAtIndex(i)
        except Exception:
            continue
        yield from walk(child, depth + 1, limit)


def extents(acc):
    """(x, y, w, h) on the screen, as the toolkit believes it."""
    pa = atspi()
    e = acc.queryComponent().getExtents(pa.DESKTOP_COORDS)
    return (e.x, e.y, e.width, e.height)


def text_of(acc):
    """What a screen reader reads for a control: its text, else its name."""
    try:
        t = acc.queryText()
        return t.getText(0, t.characterCount)
    except Exception:
        return acc.name


def showing(acc):
    pa = atspi()
    try:
        return acc.getState().contains(pa.STATE_SHOWING)
    except Exception:
        return False


def dump(acc, limit=8):
    lines = []
    for a, d in walk(acc, limit=limit):
        try:
            lines.append("%s%s %r %s%s" % ("  " * d, a.getRoleName(), a.name, extents(a) if d else "",
                                            "" if showing(a) or not d else " (not showing)"))
        except Exception:
            pass
    return "\n".join(lines)
