#!/usr/bin/python3
"""Prints, as one JSON document, the accessible tree that a process shows on the AT-SPI bus.

Usage: atspi_tree.py PID
Each node: role (AT-SPI role name), name, description, states (names), children. Only what the
application itself puts on the bus is read; nothing is changed.
"""
import json
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

MAX_DEPTH = 40


def node(accessible, depth):
    states = accessible.get_state_set()
    entry = {
        "role": accessible.get_role_name(),
        "name": accessible.get_name() or "",
        "description": accessible.get_description() or "",
        "states": sorted(Atspi.StateType(s).value_nick for s in states.get_states()),
        "children": [],
    }
    if depth < MAX_DEPTH:
        for i in range(accessible.get_child_count()):
            child = accessible.get_child_at_index(i)
            if child is not None:
                entry["children"].append(node(child, depth + 1))
    return entry


def main():
    pid = int(sys.argv[1])
    desktop = Atspi.get_desktop(0)
    apps = []
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is not None and app.get_process_id() == pid:
            apps.append(node(app, 0))
    json.dump(apps, sys.stdout)
    return 0


if __name__ == "__main__":
    sys.exit(main())
