#!/usr/bin/python3
"""A stand-in desktop portal for the tests, on the bus given as the first
argument: it owns org.freedesktop.portal.Desktop and answers
org.freedesktop.portal.GlobalShortcuts (CreateSession, BindShortcuts, with
the Request objects' Response signals) as a desktop would, binding every
shortcut with its preferred trigger.

Tests drive it through org.kelo.TestPortal on the same object:
  SetMode(s)     "bind" (the default), "refuse" (every request answers 2),
                 "silent" (requests are never answered), "first" (binds
                 only the first shortcut of each binding)
  Press(s), Release(s)   emit Activated / Deactivated for a shortcut id of
                 the last bound session
  Bound() -> a(ss)       the last binding's (id, preferred trigger)
  Sessions() -> u        how many sessions were created
  Quit()                 leave the bus at once (the portal goes away)
It prints "ready" once it owns the name."""
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

XML = """
<node>
  <interface name="org.freedesktop.portal.GlobalShortcuts">
    <method name="CreateSession">
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="BindShortcuts">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a(sa{sv})" name="shortcuts" direction="in"/>
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <signal name="Activated">
      <arg type="o"/><arg type="s"/><arg type="t"/><arg type="a{sv}"/>
    </signal>
    <signal name="Deactivated">
      <arg type="o"/><arg type="s"/><arg type="t"/><arg type="a{sv}"/>
    </signal>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.Session">
    <method name="Close"/>
  </interface>
  <interface name="org.kelo.TestPortal">
    <method name="SetMode"><arg type="s" direction="in"/></method>
    <method name="Press"><arg type="s" direction="in"/></method>
    <method name="Release"><arg type="s" direction="in"/></method>
    <method name="Bound"><arg type="a(ss)" direction="out"/></method>
    <method name="Sessions"><arg type="u" direction="out"/></method>
    <method name="Quit"/>
  </interface>
</node>"""

PATH = "/org/freedesktop/portal/desktop"
SHORTCUTS = "org.freedesktop.portal.GlobalShortcuts"


class Portal:
    def __init__(self, address: str):
        self.loop = GLib.MainLoop()
        self.mode = "bind"
        self.bound: list[tuple[str, str]] = []
        self.session = ""
        self.sessions = 0
        self.bus = Gio.DBusConnection.new_for_address_sync(
            address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT |
            Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
        self.info = Gio.DBusNodeInfo.new_for_xml(XML)
        for iface in (self.info.interfaces[0], self.info.interfaces[2]):
            self.bus.register_object(PATH, iface, self.on_call, self.on_property, None)
        owned = self.bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                   "RequestName", GLib.Variant("(su)", ("org.freedesktop.portal.Desktop", 4)),
                                   GLib.VariantType("(u)"), Gio.DBusCallFlags.NONE, 5000, None)
        if owned.unpack()[0] != 1:
            raise SystemExit("another portal owns the name")
        print("ready", flush=True)

    @staticmethod
    def token(sender: str, options: dict, key: str, default: str) -> str:
        return options.get(key, default)

    def respond(self, sender: str, token: str, results: dict) -> str:
        path = f"{PATH}/request/{sender[1:].replace('.', '_')}/{token}"
        if self.mode == "silent":
            return path
        code = 2 if self.mode == "refuse" else 0

        def send():
            self.bus.emit_signal(sender, path, "org.freedesktop.portal.Request", "Response",
                                 GLib.Variant("(ua{sv})", (code, results if code == 0 else {})))
            return False
        GLib.idle_add(send)
        return path

    def on_call(self, connection, sender, path, interface, method, params, invocation):
        args = params.unpack()
        if method == "CreateSession":
            options = args[0]
            self.sessions += 1
            self.session = f"{PATH}/session/{sender[1:].replace('.', '_')}/" + \
                options.get("session_handle_token", f"s{self.sessions}")
            self.bus.register_object(self.session, self.info.interfaces[1], self.on_call, None, None)
            handle = self.respond(sender, options.get("handle_token", "t"),
                                  {"session_handle": GLib.Variant("s", self.session)})
            invocation.return_value(GLib.Variant("(o)", (handle,)))
        elif method == "BindShortcuts":
            session, shortcuts, _parent, options = args
            wanted = [(sid, props.get("preferred_trigger", "")) for sid, props in shortcuts]
            if self.mode == "first":
                wanted = wanted[:1]
            if self.mode in ("bind", "first"):
                self.bound = wanted
            results = {"shortcuts": GLib.Variant("a(sa{sv})", [
                (sid, {"description": GLib.Variant("s", sid),
                       "trigger_description": GLib.Variant("s", trigger)}) for sid, trigger in wanted])}
            handle = self.respond(sender, options.get("handle_token", "b"), results)
            invocation.return_value(GLib.Variant("(o)", (handle,)))
        elif method == "Close":
            if path == self.session:
                self.bound = []
            invocation.return_value(None)
        elif method == "SetMode":
            self.mode = args[0]
            invocation.return_value(None)
        elif method in ("Press", "Release"):
            signal = "Activated" if method == "Press" else "Deactivated"
            self.bus.emit_signal(None, PATH, SHORTCUTS, signal,
                                 GLib.Variant("(osta{sv})", (self.session, args[0], 0, {})))
            invocation.return_value(None)
        elif method == "Bound":
            invocation.return_value(GLib.Variant("(a(ss))", (self.bound,)))
        elif method == "Sessions":
            invocation.return_value(GLib.Variant("(u)", (self.sessions,)))
        elif method == "Quit":
            invocation.return_value(None)
            self.bus.flush_sync(None)
            self.loop.quit()
        else:
            invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)

    def on_property(self, connection, sender, path, interface, name):
        if name == "version":
            return GLib.Variant("u", 1)
        return None


def main():
    portal = Portal(sys.argv[1])
    portal.loop.run()


if __name__ == "__main__":
    main()
