#!/usr/bin/env python3
"""Draws the large sizes of the player's icon for the desktop's icon theme.

The window uses 16 to 64 pixels (resources/icon); menus, docks and software centres
also ask for 128 and 256. They are drawn the same way as the small ones, by the skin
drawing script's icon painter, so every size is the same picture:

    python3 packaging/draw_icons.py          # writes packaging/icons/kestrune_128.png, _256.png

The output is deterministic: redrawing leaves the files identical.
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))

import draw_skin  # noqa: E402

SIZES = (128, 256)


def main():
    draw_skin.out = lambda *parts: os.path.join(HERE, "icons", parts[-1])
    for size in SIZES:
        draw_skin.draw_icon(size)
    return 0


if __name__ == "__main__":
    sys.exit(main())
