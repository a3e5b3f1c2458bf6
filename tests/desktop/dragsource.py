"""A window that offers files for dragging: dragsource.py X Y PATH...

It says what happens on standard output, a line each, so that the pointer is moved
only once the drag can follow it: "ready" once the window is on screen, "begin" when
a drag has started, "accepted" when the window under the pointer has answered that
it would take a drop (and "refused" when it no longer would), and "end" when the
drag is over (after the target has taken the files, or after a refusal)."""
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, Gio, Gtk  # noqa: E402


def say(*words):
    print(*words, flush=True)


def on_begin(widget, context):
    context.connect("action-changed", lambda _, action: say("accepted" if action else "refused"))
    say("begin")


x, y, paths = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3:]
window = Gtk.Window(title="drag source")
window.set_default_size(160, 100)
window.move(x, y)
box = Gtk.EventBox()
box.add(Gtk.Label(label="drag me"))
box.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [Gtk.TargetEntry.new("text/uri-list", 0, 0)], Gdk.DragAction.COPY)
box.connect("drag-data-get", lambda w, ctx, data, info, time: data.set_uris([Gio.File.new_for_path(p).get_uri() for p in paths]))
box.connect("drag-begin", on_begin)
# A refused drop ends at once, without the animation back to the source.
box.connect("drag-failed", lambda *_: True)
box.connect("drag-end", lambda *_: say("end"))
window.add(box)
window.connect("destroy", Gtk.main_quit)
window.connect("map-event", lambda *_: say("ready"))
window.show_all()
Gtk.main()
