#!/usr/bin/python3
"""A native Wayland window for the delivery tests: one text entry with the
keyboard focus. It prints "ready" once the compositor has made it the active
window, writes the entry's text to --out after every change, and, with
--claim, puts that text on the clipboard itself once something was pasted,
as an application that copies on paste would."""
import argparse
import os
import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", required=True)
    parser.add_argument("--app-id", default="org.kelo.TestWindow")
    parser.add_argument("--claim")
    args = parser.parse_args()

    GLib.set_prgname(args.app_id)
    Gtk.init(sys.argv[:1])
    window = Gtk.Window(title="Kelo test window")
    window.set_default_size(400, 80)
    entry = Gtk.Entry()
    window.add(entry)
    claimed = [False]

    def changed(widget):
        tmp = args.out + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            f.write(widget.get_text())
        os.replace(tmp, args.out)
        if args.claim and not claimed[0] and widget.get_text():
            claimed[0] = True
            clipboard = Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD)
            clipboard.set_text(args.claim, -1)
            clipboard.store()

    def active(widget, _param):
        if widget.is_active():
            print("ready", flush=True)

    entry.connect("changed", changed)
    window.connect("notify::is-active", active)
    window.connect("destroy", Gtk.main_quit)
    window.show_all()
    entry.grab_focus()
    Gtk.main()


if __name__ == "__main__":
    main()
