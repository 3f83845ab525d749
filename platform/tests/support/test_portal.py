#!/usr/bin/python3
"""A stand-in desktop portal for the tests, on the bus given as the first
argument: it owns org.freedesktop.portal.Desktop and answers
org.freedesktop.portal.GlobalShortcuts (CreateSession, BindShortcuts, with
the Request objects' Response signals) as a desktop would, binding every
shortcut with its preferred trigger, and org.freedesktop.portal.RemoteDesktop
(CreateSession, SelectDevices, Start, NotifyKeyboardKeysym/Keycode) for the
keyboard alone: Start grants it with a restore token; a Start that brings a
token it issued is restored without "asking" (a real desktop would show its
dialog otherwise). With --keyboard PROGRAM (support's
platform_wayland_test_keyboard) the keys go on through that program into the
Wayland compositor of the portal's environment, as a real portal types
through its compositor; the program runs from the start, as the desk's
keyboard.

Tests drive it through org.kelo.TestPortal on the same object:
  SetMode(s)     "bind" (the default), "refuse" (every request answers 2),
                 "silent" (requests are never answered), "first" (binds
                 only the first shortcut of each binding), "once" (a second
                 BindShortcuts in a session fails, as in portals that bind
                 once per session)
  SetShortcutsVersion(u) the GlobalShortcuts version answered (default 1;
                 2 has ConfigureShortcuts)
  ChangeTrigger(s, s)    the desktop gives a shortcut other keys (its dialog,
                 its settings): ShortcutsChanged with the bound set
  Configured() -> u      how many times ConfigureShortcuts was called
  Press(s), Release(s)   emit Activated / Deactivated for a shortcut id of
                 the last bound session
  Bound() -> a(ss)       the last binding's (id, preferred trigger)
  Sessions() -> u        how many sessions were created
  SetKeyboardMode(s)  "grant" (the default), "refuse" (Start answers 2),
                 "cancel" (Start answers 1, the user said no), "silent"
                 (Start is never answered)
  Dialogs() -> u         how many Starts would have shown the consent dialog
  Keys() -> a(iu)        the keysyms typed so far (keysym, pressed)
  RevokeKeyboard()       the desktop closes the remote-desktop session
  SetClipboardMode(s)  "grant" (the default), "refuse" (Start enables no
                 clipboard), "silent" (SetSelection and SelectionRead are
                 never answered), "failing" (SetSelection answers an error)
  Transfers() -> u       how many SelectionTransfers were served with bytes
  AskSession(s)          ask the session for the bytes of a type whoever
                 owns the clipboard, as a desktop's request that crossed a
                 change of hands
  Asked() -> s           what the session answered the last AskSession: ""
                 while pending, "failed", else "bytes:" and the bytes
  OwnerChanges() -> u    how many SelectionOwnerChanged were sent
  HoldKeys(b)            key presses are held unanswered (true) until
                 released (false), as a desktop busy with them
  Held() -> u            how many key presses are held now, with every
                 clipboard call "silent" left unanswered so far
  Quit()                 leave the bus at once (the portal goes away)
It prints "ready" once it owns the name.
Usage: test_portal.py BUS_ADDRESS [--keyboard PROGRAM] [--selection PROGRAM]"""
import os
import subprocess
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
    <method name="ConfigureShortcuts">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
    </method>
    <signal name="ShortcutsChanged">
      <arg type="o"/><arg type="a(sa{sv})"/>
    </signal>
    <signal name="Activated">
      <arg type="o"/><arg type="s"/><arg type="t"/><arg type="a{sv}"/>
    </signal>
    <signal name="Deactivated">
      <arg type="o"/><arg type="s"/><arg type="t"/><arg type="a{sv}"/>
    </signal>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.RemoteDesktop">
    <method name="CreateSession">
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="SelectDevices">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="Start">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="NotifyKeyboardKeysym">
      <arg type="o" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="i" direction="in"/><arg type="u" direction="in"/>
    </method>
    <method name="NotifyKeyboardKeycode">
      <arg type="o" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="i" direction="in"/><arg type="u" direction="in"/>
    </method>
    <property name="version" type="u" access="read"/>
    <property name="AvailableDeviceTypes" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.Clipboard">
    <method name="RequestClipboard">
      <arg type="o" direction="in"/><arg type="a{sv}" direction="in"/>
    </method>
    <method name="SetSelection">
      <arg type="o" direction="in"/><arg type="a{sv}" direction="in"/>
    </method>
    <method name="SelectionWrite">
      <arg type="o" direction="in"/><arg type="u" direction="in"/><arg type="h" direction="out"/>
    </method>
    <method name="SelectionWriteDone">
      <arg type="o" direction="in"/><arg type="u" direction="in"/><arg type="b" direction="in"/>
    </method>
    <method name="SelectionRead">
      <arg type="o" direction="in"/><arg type="s" direction="in"/><arg type="h" direction="out"/>
    </method>
    <signal name="SelectionOwnerChanged"><arg type="o"/><arg type="a{sv}"/></signal>
    <signal name="SelectionTransfer"><arg type="o"/><arg type="s"/><arg type="u"/></signal>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.Session">
    <method name="Close"/>
    <signal name="Closed"><arg type="a{sv}"/></signal>
    <method name="Close"/>
  </interface>
  <interface name="org.kelo.TestPortal">
    <method name="SetMode"><arg type="s" direction="in"/></method>
    <method name="Press"><arg type="s" direction="in"/></method>
    <method name="Release"><arg type="s" direction="in"/></method>
    <method name="Bound"><arg type="a(ss)" direction="out"/></method>
    <method name="Sessions"><arg type="u" direction="out"/></method>
    <method name="SetKeyboardMode"><arg type="s" direction="in"/></method>
    <method name="SetShortcutsVersion"><arg type="u" direction="in"/></method>
    <method name="ChangeTrigger"><arg type="s" direction="in"/><arg type="s" direction="in"/></method>
    <method name="Configured"><arg type="u" direction="out"/></method>
    <method name="Dialogs"><arg type="u" direction="out"/></method>
    <method name="Keys"><arg type="a(iu)" direction="out"/></method>
    <method name="RevokeKeyboard"/>
    <method name="SetClipboardMode"><arg type="s" direction="in"/></method>
    <method name="Transfers"><arg type="u" direction="out"/></method>
    <method name="OwnerChanges"><arg type="u" direction="out"/></method>
    <method name="AskSession"><arg type="s" direction="in"/></method>
    <method name="Asked"><arg type="s" direction="out"/></method>
    <method name="HoldKeys"><arg type="b" direction="in"/></method>
    <method name="Held"><arg type="u" direction="out"/></method>
    <method name="Quit"/>
  </interface>
</node>"""

PATH = "/org/freedesktop/portal/desktop"
SHORTCUTS = "org.freedesktop.portal.GlobalShortcuts"
REMOTE = "org.freedesktop.portal.RemoteDesktop"
CLIPBOARD = "org.freedesktop.portal.Clipboard"
KEYBOARD = 1


class Portal:
    def __init__(self, address: str, keyboard: str = "", selection: str = ""):
        self.loop = GLib.MainLoop()
        self.keyboard_mode = "grant"
        self.shortcuts_version = 1
        self.configured = 0
        self.bound_sessions: set[str] = set()
        self.remote = ""           # the remote-desktop session
        self.remote_devices = 0    # the devices its SelectDevices asked for
        self.remote_token = ""     # the restore token it brought
        self.remote_started = False
        self.tokens: set[str] = set()
        self.dialogs = 0
        self.keys: list[tuple[int, int]] = []
        self.hold_keys = False
        self.held_keys: list[Gio.DBusMethodInvocation] = []
        self.typist = None
        if keyboard:
            self.typist = subprocess.Popen([keyboard], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            if self.typist.stdout.readline().strip() != "ready":
                raise SystemExit("the desk's keyboard did not come up")
        # The clipboard: the desk's data-control client, what the seat's
        # clipboard holds (whether it is the session's, its types), the
        # transfers under way (serial -> the client's transfer number, the bytes).
        self.clipboard_mode = "grant"
        self.clip_asked = ""       # the session that asked RequestClipboard before Start
        self.clip_enabled = False
        self.clip_owner = ""       # the unique name the session's signals go to
        self.seat_selection: tuple[bool, list[str]] = (False, [])
        self.serial = 0
        self.transfers: dict[int, dict] = {}
        self.transferred = 0
        self.owner_changes = 0
        self.asked = ""
        self.readers: list[subprocess.Popen] = []
        self.unanswered: list[Gio.DBusMethodInvocation] = []
        self.offering: list[Gio.DBusMethodInvocation] = []  # SetSelections the seat has not taken yet
        self.selector = None
        # What the desk's clipboard said that is not a whole line yet. Its
        # lines come in bursts: each wakeup takes all of them, and a buffered
        # reader would keep some back until the next burst.
        self.selector_said = b""
        if selection:
            self.selector = subprocess.Popen([selection], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            first = self.selector_lines(block=True) or []
            if first[:1] != ["ready"]:
                raise SystemExit("the desk's clipboard did not come up")
            # What came with "ready" (the seat's present clipboard) is told to no session yet.
            self.obey_selector(first[1:])
            GLib.io_add_watch(self.selector.stdout.fileno(), GLib.IO_IN | GLib.IO_HUP, self.on_selector)
        self.mode = "bind"
        self.bound: list[tuple[str, str]] = []
        self.session = ""
        self.sessions = 0
        self.bus = Gio.DBusConnection.new_for_address_sync(
            address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT |
            Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
        self.info = Gio.DBusNodeInfo.new_for_xml(XML)
        exported = [self.info.lookup_interface(name) for name in (SHORTCUTS, REMOTE, "org.kelo.TestPortal")]
        if self.selector:
            exported.append(self.info.lookup_interface(CLIPBOARD))
        for iface in exported:
            self.bus.register_object(PATH, iface, self.on_call, self.on_property, None)
        self.session_iface = self.info.lookup_interface("org.freedesktop.portal.Session")
        owned = self.bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                   "RequestName", GLib.Variant("(su)", ("org.freedesktop.portal.Desktop", 4)),
                                   GLib.VariantType("(u)"), Gio.DBusCallFlags.NONE, 5000, None)
        if owned.unpack()[0] != 1:
            raise SystemExit("another portal owns the name")
        print("ready", flush=True)

    @staticmethod
    def token(sender: str, options: dict, key: str, default: str) -> str:
        return options.get(key, default)

    def respond(self, sender: str, token: str, results: dict, mode: str = "") -> str:
        path = f"{PATH}/request/{sender[1:].replace('.', '_')}/{token}"
        mode = mode or self.mode
        if mode == "silent":
            return path
        code = {"refuse": 2, "cancel": 1}.get(mode, 0)

        def send():
            self.bus.emit_signal(sender, path, "org.freedesktop.portal.Request", "Response",
                                 GLib.Variant("(ua{sv})", (code, results if code == 0 else {})))
            return False
        GLib.idle_add(send)
        return path

    def on_remote(self, sender, path, method, args, invocation):
        if method == "CreateSession":
            options = args[0]
            self.sessions += 1
            self.remote = f"{PATH}/session/{sender[1:].replace('.', '_')}/" + \
                options.get("session_handle_token", f"r{self.sessions}")
            self.remote_started = False
            self.bus.register_object(self.remote, self.session_iface, self.on_call, None, None)
            handle = self.respond(sender, options.get("handle_token", "t"),
                                  {"session_handle": GLib.Variant("s", self.remote)})
            invocation.return_value(GLib.Variant("(o)", (handle,)))
        elif method == "SelectDevices":
            session, options = args
            if session != self.remote:
                return invocation.return_dbus_error("org.freedesktop.DBus.Error.AccessDenied", "no such session")
            self.remote_devices = options.get("types", 7)
            self.remote_token = options.get("restore_token", "")
            handle = self.respond(sender, options.get("handle_token", "d"), {})
            invocation.return_value(GLib.Variant("(o)", (handle,)))
        elif method == "Start":
            session, _parent, options = args
            if session != self.remote:
                return invocation.return_dbus_error("org.freedesktop.DBus.Error.AccessDenied", "no such session")
            restored = self.remote_token in self.tokens
            if not restored:
                self.dialogs += 1
            mode = "grant" if restored else self.keyboard_mode
            results = {}
            if mode == "grant":
                self.remote_started = True
                token = f"kelo-test-token-{len(self.tokens) + 1}"
                self.tokens.add(token)
                results = {"devices": GLib.Variant("u", self.remote_devices & KEYBOARD),
                           "restore_token": GLib.Variant("s", token)}
                if self.clip_asked == session:
                    self.clip_enabled = self.clipboard_mode != "refuse"
                    self.clip_owner = sender
                    results["clipboard_enabled"] = GLib.Variant("b", self.clip_enabled)
            handle = self.respond(sender, options.get("handle_token", "s"), results, mode)
            invocation.return_value(GLib.Variant("(o)", (handle,)))
            if self.clip_enabled:
                # What the clipboard holds when the session gets it.
                GLib.idle_add(lambda: self.tell_selection() and False)
        elif method in ("NotifyKeyboardKeysym", "NotifyKeyboardKeycode"):
            session, _options, key, state = args
            if session != self.remote or not self.remote_started or not self.remote_devices & KEYBOARD:
                return invocation.return_dbus_error("org.freedesktop.DBus.Error.AccessDenied",
                                                    "the keyboard was not granted")
            if self.hold_keys:
                self.held_keys.append(invocation)
                return
            self.keys.append((key, state))
            if self.typist and method == "NotifyKeyboardKeysym":
                self.typist.stdin.write(f"{key} {state}\n")
                self.typist.stdin.flush()
                self.typist.stdout.readline()
            invocation.return_value(None)
        else:
            invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)

    # ---- the clipboard, relayed to the desk's compositor

    def tell(self, line: str) -> None:
        self.selector.stdin.write(line + "\n")
        self.selector.stdin.flush()

    def tell_selection(self) -> None:
        if not self.clip_enabled or not self.remote:
            return
        mine, types = self.seat_selection
        self.owner_changes += 1
        self.bus.emit_signal(self.clip_owner, PATH, CLIPBOARD, "SelectionOwnerChanged", GLib.Variant("(oa{sv})", (
            self.remote, {"mime_types": GLib.Variant("as", types), "session_is_owner": GLib.Variant("b", mine)})))

    def selector_lines(self, block: bool = False) -> list[str] | None:
        """The whole lines the desk's clipboard has said since last asked; None at its end."""
        fd = self.selector.stdout.fileno()
        while True:
            chunk = os.read(fd, 65536)
            if not chunk:
                return None
            self.selector_said += chunk
            if not block or b"\n" in self.selector_said:
                break
        *lines, self.selector_said = self.selector_said.split(b"\n")
        return [line.decode() for line in lines]

    def on_selector(self, fd, condition) -> bool:
        lines = self.selector_lines()
        if lines is None:
            return False
        self.obey_selector(lines)
        return True

    def obey_selector(self, lines: list[str]) -> None:
        for line in lines:
            self.obey_line(line.split("\t"))

    def obey_line(self, fields: list[str]) -> None:
        if fields[0] == "offered":
            # As a desktop's SetSelection, answered once the seat holds the offer.
            if self.offering:
                self.offering.pop(0).return_value(None)
        elif fields[0] == "selection":
            self.seat_selection = (fields[1] == "1", fields[2:])
            self.tell_selection()
        elif fields[0] == "send":
            if not self.clip_enabled or not self.remote:
                self.tell(f"fail\t{fields[1]}")
                return
            self.serial += 1
            self.transfers[self.serial] = {"n": fields[1], "bytes": b"", "eof": False, "done": None}
            self.bus.emit_signal(self.clip_owner, PATH, CLIPBOARD, "SelectionTransfer",
                                 GLib.Variant("(osu)", (self.remote, fields[2], self.serial)))

    def finish_transfer(self, serial: int) -> None:
        t = self.transfers.get(serial)
        if not t or t["done"] is None or (t["done"] and not t["eof"]):
            return
        del self.transfers[serial]
        if t["n"] is None:
            self.asked = "bytes:" + t["bytes"].decode() if t["done"] else "failed"
            return
        if t["done"]:
            self.transferred += 1
            self.tell(f"data\t{t['n']}\t{t['bytes'].hex()}")
        else:
            self.tell(f"fail\t{t['n']}")

    def on_clipboard(self, sender, method, args, invocation):
        session = args[0]
        if method == "RequestClipboard":
            if session != self.remote or self.remote_started:
                return invocation.return_dbus_error("org.freedesktop.DBus.Error.AccessDenied",
                                                    "the clipboard is asked for before Start")
            self.clip_asked = session
            return invocation.return_value(None)
        if session != self.remote or not self.clip_enabled:
            return invocation.return_dbus_error("org.freedesktop.DBus.Error.AccessDenied",
                                                "the clipboard was not enabled")
        if self.clipboard_mode == "silent" and method in ("SetSelection", "SelectionRead"):
            self.unanswered.append(invocation)  # held, so the caller waits its limit out
            return
        if self.clipboard_mode == "failing" and method == "SetSelection":
            return invocation.return_dbus_error("org.freedesktop.DBus.Error.Failed", "the selection was not set")
        if method == "SetSelection":
            types = args[1].get("mime_types", [])
            self.offering.append(invocation)
            self.tell("\t".join(["offer", *types]))
        elif method == "SelectionWrite":
            serial = args[1]
            if serial not in self.transfers:
                return invocation.return_dbus_error("org.freedesktop.DBus.Error.InvalidArgs", "no such transfer")
            r, w = os.pipe()

            def on_bytes(fd, condition, serial=serial):
                chunk = os.read(fd, 65536) if condition & GLib.IO_IN else b""
                t = self.transfers.get(serial)
                if chunk and t is not None:
                    t["bytes"] += chunk
                    return True
                os.close(fd)
                if t is not None:
                    t["eof"] = True
                    self.finish_transfer(serial)
                return False
            GLib.unix_fd_add_full(GLib.PRIORITY_DEFAULT, r, GLib.IO_IN | GLib.IO_HUP, on_bytes)
            invocation.return_value_with_unix_fd_list(GLib.Variant("(h)", (0,)), Gio.UnixFDList.new_from_array([w]))
        elif method == "SelectionWriteDone":
            serial, ok = args[1], args[2]
            if serial in self.transfers:
                self.transfers[serial]["done"] = bool(ok)
                self.finish_transfer(serial)
            invocation.return_value(None)
        elif method == "SelectionRead":
            r, w = os.pipe()
            self.readers = [p for p in self.readers if p.poll() is None]
            self.readers.append(subprocess.Popen(["wl-paste", "--no-newline", "--type", args[1]], stdout=w,
                                                 stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL))
            os.close(w)
            invocation.return_value_with_unix_fd_list(GLib.Variant("(h)", (0,)), Gio.UnixFDList.new_from_array([r]))
        else:
            invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)

    def end_remote(self) -> None:
        self.remote, self.remote_started = "", False
        self.clip_asked, self.clip_enabled = "", False

    def on_call(self, connection, sender, path, interface, method, params, invocation):
        args = params.unpack()
        if interface == REMOTE:
            return self.on_remote(sender, path, method, args, invocation)
        if interface == CLIPBOARD:
            return self.on_clipboard(sender, method, args, invocation)
        if method == "CreateSession":
            options = args[0]
            self.sessions += 1
            self.session = f"{PATH}/session/{sender[1:].replace('.', '_')}/" + \
                options.get("session_handle_token", f"s{self.sessions}")
            self.bus.register_object(self.session, self.session_iface, self.on_call, None, None)
            handle = self.respond(sender, options.get("handle_token", "t"),
                                  {"session_handle": GLib.Variant("s", self.session)})
            invocation.return_value(GLib.Variant("(o)", (handle,)))
        elif method == "BindShortcuts":
            session, shortcuts, _parent, options = args
            if self.mode == "once" and session in self.bound_sessions:
                return invocation.return_dbus_error("org.freedesktop.DBus.Error.Failed", "Invalid state")
            self.bound_sessions.add(session)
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
            if path == self.remote:
                self.end_remote()
            invocation.return_value(None)
        elif method == "ConfigureShortcuts":
            if self.shortcuts_version < 2:
                return invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)
            self.configured += 1
            invocation.return_value(None)
        elif method == "SetShortcutsVersion":
            self.shortcuts_version = args[0]
            invocation.return_value(None)
        elif method == "ChangeTrigger":
            self.bound = [(sid, args[1] if sid == args[0] else trigger) for sid, trigger in self.bound]
            self.bus.emit_signal(None, PATH, SHORTCUTS, "ShortcutsChanged", GLib.Variant("(oa(sa{sv}))", (
                self.session, [(sid, {"description": GLib.Variant("s", sid),
                                      "trigger_description": GLib.Variant("s", trigger)})
                               for sid, trigger in self.bound])))
            invocation.return_value(None)
        elif method == "Configured":
            invocation.return_value(GLib.Variant("(u)", (self.configured,)))
        elif method == "SetKeyboardMode":
            self.keyboard_mode = args[0]
            invocation.return_value(None)
        elif method == "Dialogs":
            invocation.return_value(GLib.Variant("(u)", (self.dialogs,)))
        elif method == "Keys":
            invocation.return_value(GLib.Variant("(a(iu))", (self.keys,)))
        elif method == "RevokeKeyboard":
            if self.remote:
                self.bus.emit_signal(None, self.remote, "org.freedesktop.portal.Session", "Closed",
                                     GLib.Variant("(a{sv})", ({},)))
                self.end_remote()
            invocation.return_value(None)
        elif method == "SetClipboardMode":
            self.clipboard_mode = args[0]
            invocation.return_value(None)
        elif method == "Transfers":
            invocation.return_value(GLib.Variant("(u)", (self.transferred,)))
        elif method == "OwnerChanges":
            invocation.return_value(GLib.Variant("(u)", (self.owner_changes,)))
        elif method == "AskSession":
            self.asked = ""
            self.serial += 1
            self.transfers[self.serial] = {"n": None, "bytes": b"", "eof": False, "done": None}
            self.bus.emit_signal(self.clip_owner, PATH, CLIPBOARD, "SelectionTransfer",
                                 GLib.Variant("(osu)", (self.remote, args[0], self.serial)))
            invocation.return_value(None)
        elif method == "Asked":
            invocation.return_value(GLib.Variant("(s)", (self.asked,)))
        elif method == "HoldKeys":
            self.hold_keys = args[0]
            if not self.hold_keys:
                # The held presses are answered as taken; what they would type is dropped.
                for held in self.held_keys:
                    held.return_value(None)
                self.held_keys = []
            invocation.return_value(None)
        elif method == "Held":
            invocation.return_value(GLib.Variant("(u)", (len(self.held_keys) + len(self.unanswered),)))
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
            return GLib.Variant("u", {REMOTE: 2, CLIPBOARD: 1}.get(interface, self.shortcuts_version))
        if name == "AvailableDeviceTypes":
            return GLib.Variant("u", 7)
        return None


def main():
    args = sys.argv[1:]
    programs = {}
    for flag in ("--keyboard", "--selection"):
        if flag in args:
            at = args.index(flag)
            programs[flag[2:]] = args[at + 1]
            del args[at:at + 2]
    portal = Portal(args[0], **programs)
    portal.loop.run()


if __name__ == "__main__":
    main()
