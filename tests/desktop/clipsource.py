"""Owns the clipboard until it is ended: clipsource.py IMAGE, or clipsource.py --text TEXT"""
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GdkPixbuf, Gtk  # noqa: E402

clipboard = Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD)
if sys.argv[1] == "--text":
    clipboard.set_text(sys.argv[2], -1)
else:
    clipboard.set_image(GdkPixbuf.Pixbuf.new_from_file(sys.argv[1]))
# Ready once the X server knows the clipboard's new owner.
Gdk.Display.get_default().sync()
print("ready", flush=True)
Gtk.main()
