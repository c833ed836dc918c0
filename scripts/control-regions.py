#!/usr/bin/env python3
"""Writes the regions of the controls a running Pictorel shows, for contrast.py.

    scripts/control-regions.py SCREENSHOT THEME >> regions.txt

Reads the application's accessibility tree over AT-SPI (start the
application with QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 on a session bus that
has the accessibility bus, at-spi-bus-launcher), and prints one line per
named control on screen: its text region, and for check boxes, buttons,
pickers and fields a thin strip across its left edge (its boundary against
what lies outside). STATE is "enabled" or "disabled". Take SCREENSHOT with
`import -window root` while the controls are as listed. Needs python3-pyatspi
(a developer tool; nothing in the build or the tests uses it).
"""
import sys

import pyatspi

TEXT_ROLES = {"push button", "check box", "combo box", "label", "toggle button", "text", "menu item", "link"}
EDGE_ROLES = {"push button", "check box", "combo box", "text", "toggle button", "slider"}
# Buttons drawn without a boundary (their symbol or text is what shows them),
# and the checkable segments of the segmented pickers (not check boxes).
BORDERLESS = {"Recent", "Clear", "Open Images Folder", "Delete All Images", "support@tolvane.com", "1:1"}
SEGMENTS = {"Create", "Gallery", "Newest", "Oldest"}
# Buttons that show a symbol only: the symbol is measured as an indicator.
SYMBOLS = {"More information", "Zoom in", "Zoom out", "Delete image", "Add LoRA", "Remove LoRA",
           "Reset to the model downloaded by Vorn 2"}


def controls(node, found, parent_role=""):
    states = node.getState()
    if not states.contains(pyatspi.STATE_SHOWING):
        return
    role = node.getRoleName()
    if node.name and role in TEXT_ROLES | EDGE_ROLES:
        ext = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        if ext.width > 0 and ext.height > 0:
            enabled = states.contains(pyatspi.STATE_ENABLED)
            found.append((node.name, role, enabled, parent_role, (ext.x, ext.y, ext.width, ext.height)))
    for i in range(node.childCount):
        child = node.getChildAtIndex(i)
        if child is not None:
            controls(child, found, role)


def main():
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    shot, theme = sys.argv[1], sys.argv[2]
    desktop = pyatspi.Registry.getDesktop(0)
    found = []
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        if app is not None and app.name == "Pictorel":
            controls(app, found)
    for name, role, enabled, parent_role, (x, y, w, h) in found:
        label = (name.replace(" ", "_")[:30] + ":" + role.replace(" ", "_"))
        state = "enabled" if enabled else "disabled"
        if name in SYMBOLS:
            print(shot, label, theme, state, "edge", x, y, w, h)
            continue
        if role in TEXT_ROLES and role != "text":
            print(shot, label, theme, state, "text", x, y, w, h)
        # Links ("• …"), picture cells, the toolbar's plain actions and the
        # text editors inside their boxes have no boundary of their own.
        borderless = (name in BORDERLESS or name.startswith("•") or name.startswith("Open generated image")
                      or (parent_role == "tool bar" and name != "Generate") or role == "text")
        if role in EDGE_ROLES and x >= 6 and not borderless:
            if role == "check box" and name not in SEGMENTS:
                # The indicator square at the left of the box.
                print(shot, label + "/indicator", theme, state, "edge", x, y, min(h, w), h)
            elif role != "slider":
                print(shot, label + "/edge", theme, state, "edge", x - 5, y + h // 2 - 3, 7, 6)


if __name__ == "__main__":
    main()
