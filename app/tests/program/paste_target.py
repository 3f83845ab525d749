"""A stand-in for the application the user dictates into: one window with a
text view that writes what it holds to the file named by the first argument
whenever that changes."""

import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import Gtk  # noqa: E402


def main() -> None:
    out = sys.argv[1]
    window = Gtk.Window(title="kelo paste target")
    window.set_default_size(480, 200)
    view = Gtk.TextView()
    view.set_wrap_mode(Gtk.WrapMode.WORD_CHAR)
    window.add(view)

    def save(buffer):
        with open(out, "w") as f:
            f.write(buffer.get_text(buffer.get_start_iter(), buffer.get_end_iter(), True))

    view.get_buffer().connect("changed", save)
    window.connect("destroy", Gtk.main_quit)
    window.show_all()
    view.grab_focus()
    Gtk.main()


if __name__ == "__main__":
    main()
