"""Runs the built kelo program as a user does, on a desktop of its own.

A Desktop is one private X server, session bus and sound server, started for
one scenario and ended with it, so scenarios never share a clipboard, a
keyboard focus, a bus name or a microphone. A Program is one run of the kelo
binary on that desktop with a home folder of its own (HOME and every XDG_*
folder), so nothing touches the real user's data. The steps a user takes
(start the program, press the dictation chord, wait for the paste, pick a
tray entry, drive a page) are functions here, so a benchmark can time them
with the same code.

Only the standard library, Debian's python3-selenium (WebDriver through
WebKitWebDriver) and python3-gi (GDBus for the tray host) are used.
"""

from __future__ import annotations

import json
import os
import re
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import threading
import time
from pathlib import Path
from typing import Callable, Optional

BUNDLE_ID = "com.fernwick.kelo"
# The dictation chords of a new install, as xdotool names them (Cmd is Super).
TOGGLE_CHORD = "super+shift+space"


# A session bus with no service directories: nothing is started on demand.
# (The listen address stands in for --address, which replaces it.)
BUS_WITHOUT_SERVICES = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default"><allow send_destination="*"/><allow receive_sender="*"/><allow own="*"/></policy>
</busconfig>
"""


class HarnessError(AssertionError):
    """A step of a scenario did not happen; the message says which."""


def wait_for(what: str, check: Callable[[], object], timeout: float = 30.0, every: float = 0.1):
    """Polls `check` until it returns something true; returns it, or fails naming `what`."""
    deadline = time.monotonic() + timeout
    last_error: Optional[BaseException] = None
    while True:
        try:
            value = check()
            if value:
                return value
        except HarnessError:
            raise
        except Exception as error:  # the thing polled is not there yet
            last_error = error
        if time.monotonic() > deadline:
            detail = f" (last error: {last_error})" if last_error else ""
            raise HarnessError(f"timed out after {timeout:.0f} s waiting for {what}{detail}")
        time.sleep(every)


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ---- the desktop: X server, session bus, sound server ---------------------------------------


class Desktop:
    """A private X server (Xvfb, 1920 x 1080, no window manager), session bus
    and PulseAudio server, the same servers scripts/test-services starts for
    the other integration tests, here one set per scenario. The sound
    server's default source plays `speech` (a WAV file) in a loop, as a user
    speaking would; without it the source is silent."""

    SCREEN = (1920, 1080)

    def __init__(self, root: Path, speech: Optional[Path] = None, activation: bool = True):
        self.root = root
        self.services = root / "services"
        self.speech = speech
        # False: the bus starts none of the computer's D-Bus services (no
        # xdg-desktop-portal), so only what a scenario runs is on it.
        self.activation = activation
        self.display = ""
        self.bus = ""
        self.pulse_server = ""
        self._procs: list[subprocess.Popen] = []

    def __enter__(self) -> "Desktop":
        self.services.mkdir(parents=True, exist_ok=True)
        try:
            self._start_x()
            self._start_bus()
            self._start_pulse()
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *exc) -> None:
        # Each service leads its own process group (a player loop has children).
        for proc in reversed(self._procs):
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGTERM)
                try:
                    proc.wait(10)
                except subprocess.TimeoutExpired:
                    os.killpg(proc.pid, signal.SIGKILL)
                    proc.wait()
        self._procs.clear()

    def _spawn(self, argv: list[str], **kwargs) -> subprocess.Popen:
        kwargs.setdefault("stdin", subprocess.DEVNULL)
        kwargs.setdefault("stdout", subprocess.DEVNULL)
        kwargs.setdefault("stderr", subprocess.DEVNULL)
        proc = subprocess.Popen(argv, start_new_session=True, **kwargs)
        self._procs.append(proc)
        return proc

    def _start_x(self) -> None:
        read, write = os.pipe()
        log = open(self.services / "xvfb.log", "wb")
        self._spawn(["Xvfb", "-displayfd", str(write), "-screen", "0", f"{self.SCREEN[0]}x{self.SCREEN[1]}x24",
                     "-nolisten", "tcp", "-noreset", "+extension", "XTEST", "+extension", "XFIXES"],
                    pass_fds=(write,), stderr=log)
        os.close(write)
        log.close()
        with os.fdopen(read) as f:
            number = f.readline().strip()
        if not number.isdigit():
            raise HarnessError(f"Xvfb did not come up (see {self.services / 'xvfb.log'})")
        self.display = f":{number}"

    def _start_bus(self) -> None:
        read, write = os.pipe()
        config = ["--session"]
        if not self.activation:
            path = self.services / "bus.conf"
            path.write_text(BUS_WITHOUT_SERVICES)
            config = [f"--config-file={path}"]
        self._spawn(["dbus-daemon", *config, "--nofork", "--nosyslog",
                     f"--address=unix:path={self.services / 'bus'}", f"--print-address={write}"], pass_fds=(write,))
        os.close(write)
        with os.fdopen(read) as f:
            self.bus = f.readline().strip()
        if not self.bus:
            raise HarnessError("the session bus did not come up")

    def _start_pulse(self) -> None:
        pulse = self.services / "pulse"
        (pulse / "runtime").mkdir(parents=True, exist_ok=True)
        (pulse / "home").mkdir(parents=True, exist_ok=True)
        os.chmod(pulse / "runtime", 0o700)
        native = pulse / "native"
        env = dict(os.environ, XDG_RUNTIME_DIR=str(pulse / "runtime"), HOME=str(pulse / "home"))
        self._spawn(
            ["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
             "--disable-shm=yes", "--log-level=warning", f"--log-target=file:{pulse / 'daemon.log'}",
             "-L", f"module-native-protocol-unix socket={native} auth-anonymous=1",
             "-L", "module-null-sink sink_name=kelo_test_sink rate=48000 channels=1 "
                   "sink_properties=device.description=Kelo-Test-Output",
             "-L", "module-remap-source master=kelo_test_sink.monitor source_name=kelo_test_mic "
                   "source_properties=device.description=Kelo-Test-Microphone"],
            env=env)
        self.pulse_server = f"unix:{native}"
        wait_for("the sound server", lambda: subprocess.run(
            ["pactl", "-s", self.pulse_server, "info"], stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL).returncode == 0, timeout=20)
        subprocess.run(["pactl", "-s", self.pulse_server, "set-default-source", "kelo_test_mic"], check=True)
        if self.speech:
            # The speech over and over, with a short breath between.
            self._spawn(["bash", "-c", 'while paplay -s "$1" -d kelo_test_sink "$2"; do sleep 0.2; done',
                         "feeder", self.pulse_server, str(self.speech)])

    def run(self, *argv: str, check: bool = True) -> subprocess.CompletedProcess:
        """A command on this desktop (xdotool, xwininfo, import ...)."""
        env = dict(os.environ, DISPLAY=self.display, DBUS_SESSION_BUS_ADDRESS=self.bus)
        return subprocess.run(list(argv), env=env, check=check, text=True, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE)

    # ---- keyboard and windows

    def press(self, chord: str) -> None:
        """Presses and releases a chord, as the user does (xdotool key names)."""
        self.run("xdotool", "key", "--clearmodifiers", chord)

    def windows(self) -> list[dict]:
        """The top-level windows: id, title, width, height, x, y, mapped."""
        tree = self.run("xwininfo", "-root", "-children").stdout
        found = []
        for line in tree.splitlines():
            m = re.match(r'\s*(0x[0-9a-f]+) "(.*)": \(.*\)\s+(\d+)x(\d+)\+(-?\d+)\+(-?\d+)', line)
            if not m:
                continue
            wid = m.group(1)
            info = self.run("xwininfo", "-id", wid, check=False).stdout
            found.append({"id": wid, "title": m.group(2), "width": int(m.group(3)), "height": int(m.group(4)),
                          "x": int(m.group(5)), "y": int(m.group(6)), "mapped": "IsViewable" in info})
        return found

    def window(self, title: str, mapped: Optional[bool] = True,
               size: Optional[tuple[int, int]] = None) -> Optional[dict]:
        for w in self.windows():
            if w["title"] == title and (mapped is None or w["mapped"] == mapped) and \
                    (size is None or (w["width"], w["height"]) == size):
                return w
        return None

    def resize(self, window: str, width: int, height: int) -> dict:
        """Resizes a top-level window (there is no window manager, so it
        takes the size at once), moves it where it is wholly on the screen,
        and returns it once it has that size there."""
        self.run("xdotool", "windowsize", "--sync", window, str(width), str(height), check=False)
        now = next((w for w in self.windows() if w["id"] == window), None)
        if now:
            x = max(0, min(now["x"], self.SCREEN[0] - width))
            y = max(0, min(now["y"], self.SCREEN[1] - height))
            if (x, y) != (now["x"], now["y"]):
                self.run("xdotool", "windowmove", "--sync", window, str(x), str(y), check=False)
        return wait_for(f"window {window} to be {width} x {height} on the screen", lambda: next(
            (w for w in self.windows() if w["id"] == window and (w["width"], w["height"]) == (width, height)
             and w["x"] + width <= self.SCREEN[0] and w["y"] + height <= self.SCREEN[1]), None), timeout=10)

    def answer_file_dialog(self, title: str, path: Optional[Path], timeout: float = 30) -> dict:
        """Answers GTK's own file dialog titled `title` as a user does: puts
        `path` in its location field (Ctrl+L) and presses Enter, or, with no
        path, closes it with Escape. Returns the dialog's window. The
        clipboard then holds the path."""
        dialog = wait_for(f"the file dialog {title!r}", lambda: self.window(title), timeout)
        self.run("xdotool", "windowfocus", "--sync", dialog["id"])
        time.sleep(0.5)  # the dialog lists its folder
        if path is None:
            self.press("Escape")
        else:
            # The dialog opens on its recent files, where a typed location
            # is not taken: Alt+Home goes to browsing folders first. The path
            # is pasted whole: typed, the field's completions would take keys.
            env = dict(os.environ, DISPLAY=self.display)
            subprocess.run(["xclip", "-selection", "clipboard"], input=str(path).encode(), env=env, check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.press("alt+Home")
            time.sleep(0.3)
            self.press("ctrl+l")
            time.sleep(0.2)
            self.press("ctrl+a")
            self.press("ctrl+v")
            time.sleep(0.7)
            for _ in range(2):
                self.press("Return")
                try:
                    wait_for(f"the file dialog {title!r} to close", lambda: self.window(title) is None, 2)
                    return dialog
                except HarnessError:
                    pass
        wait_for(f"the file dialog {title!r} to close", lambda: self.window(title) is None, 10)
        return dialog

    def screenshot(self, path: Path, window: Optional[str] = None) -> Path:
        """The whole screen, or one window by id, as a PNG: what the screen
        shows where the window is. (A window read on its own leaves out the
        web view's pixels, which sit in a child window of another depth.)"""
        path.parent.mkdir(parents=True, exist_ok=True)
        crop: list[str] = []
        if window:
            info = self.run("xwininfo", "-id", window).stdout
            field = {k: int(re.search(rf"{k}:\s+(-?\d+)", info).group(1))
                     for k in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height")}
            crop = ["-crop", f"{field['Width']}x{field['Height']}+{field['Absolute upper-left X']}"
                             f"+{field['Absolute upper-left Y']}", "+repage"]
        self.run("import", "-window", "root", *crop, str(path))
        return path

    def name_owned(self, name: str) -> bool:
        """Whether a client owns `name` on the session bus (kelo holds its bundle id while it runs)."""
        done = self.run("gdbus", "call", "--address", self.bus, "--dest", "org.freedesktop.DBus",
                        "--object-path", "/org/freedesktop/DBus", "--method",
                        "org.freedesktop.DBus.NameHasOwner", name, check=False)
        return "true" in done.stdout

    def name_owner_pid(self, name: str) -> Optional[int]:
        """The process that owns `name` on the session bus, or None when nobody does."""
        done = self.run("gdbus", "call", "--address", self.bus, "--dest", "org.freedesktop.DBus",
                        "--object-path", "/org/freedesktop/DBus", "--method",
                        "org.freedesktop.DBus.GetConnectionUnixProcessID", name, check=False)
        found = re.search(r"uint32 (\d+)", done.stdout)
        return int(found.group(1)) if done.returncode == 0 and found else None

    def clipboard(self) -> str:
        done = self.run("xclip", "-o", "-selection", "clipboard", check=False)
        return done.stdout if done.returncode == 0 else ""


# ---- the program -----------------------------------------------------------------------------


class Program:
    """The kelo binary on a desktop, with a home of its own under `home`."""

    def __init__(self, desktop: Desktop, kelo: Path, home: Path):
        self.desktop = desktop
        self.kelo = kelo
        self.home = home
        self.proc: Optional[subprocess.Popen] = None
        self.runs = 0
        self._log_start = 0
        for sub in ("config", "share", "state", "cache", "runtime"):
            (home / sub).mkdir(parents=True, exist_ok=True)
        os.chmod(home / "runtime", 0o700)

    # ---- where the program keeps things

    @property
    def data_dir(self) -> Path:
        return self.home / "share" / BUNDLE_ID

    @property
    def log_file(self) -> Path:
        return self.home / "state" / BUNDLE_ID / "logs" / "kelo.log"

    @property
    def settings_file(self) -> Path:
        return self.data_dir / "settings.json"

    def settings(self) -> dict:
        return json.loads(self.settings_file.read_text())

    def env(self) -> dict:
        keep = {k: v for k, v in os.environ.items() if k in ("PATH", "LANG", "LC_ALL", "TZ")}
        return dict(keep,
                    HOME=str(self.home), XDG_CONFIG_HOME=str(self.home / "config"),
                    XDG_DATA_HOME=str(self.home / "share"), XDG_STATE_HOME=str(self.home / "state"),
                    XDG_CACHE_HOME=str(self.home / "cache"), XDG_RUNTIME_DIR=str(self.home / "runtime"),
                    DISPLAY=self.desktop.display, DBUS_SESSION_BUS_ADDRESS=self.desktop.bus,
                    PULSE_SERVER=self.desktop.pulse_server, GDK_BACKEND="x11", NO_AT_BRIDGE="1",
                    KELO_LOG="debug", ASAN_OPTIONS="detect_leaks=0")

    def install_model(self, model: Path, model_id: str) -> None:
        """Puts a model where a finished download of `model_id` lands."""
        target = self.data_dir / "models" / model_id / "model.bin"
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(model, target)

    def write_settings(self, settings: dict) -> None:
        self.settings_file.parent.mkdir(parents=True, exist_ok=True)
        self.settings_file.write_text(json.dumps(settings, indent=2))

    def log(self) -> str:
        try:
            return self.log_file.read_text(errors="replace")
        except FileNotFoundError:
            return ""

    def output(self) -> str:
        try:
            return (self.home / f"run{self.runs}.out").read_text(errors="replace")
        except FileNotFoundError:
            return ""

    # ---- starting and ending

    def start(self) -> None:
        """Starts the program as the desktop's launcher does and waits until it is up."""
        self.runs += 1
        self._log_start = len(self.log())
        out = open(self.home / f"run{self.runs}.out", "wb")
        self.proc = subprocess.Popen([str(self.kelo)], env=self.env(), stdin=subprocess.DEVNULL, stdout=out,
                                     stderr=subprocess.STDOUT)
        out.close()
        self.wait_until_up()

    def wait_until_up(self, timeout: float = 90) -> None:
        """Up: the socket server listens, the last step of the start-up composition."""
        def up():
            if self.proc and self.proc.poll() is not None:
                raise HarnessError(f"kelo ended at start-up with status {self.proc.returncode}:\n"
                                   f"{self.output()[-4000:]}")
            return "kelo socket listening at" in self.log()[self._log_start:]
        wait_for("kelo to start (its socket)", up, timeout)

    def wait_log(self, pattern: str, timeout: float = 30, after: int = 0) -> re.Match:
        """The first log line after offset `after` that matches `pattern`."""
        return wait_for(f"the log line /{pattern}/",
                        lambda: re.search(pattern, self.log()[after:], re.MULTILINE), timeout)

    def wait_exit(self, timeout: float = 30) -> int:
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise HarnessError(f"kelo did not end within {timeout:.0f} s")

    def kill(self) -> None:
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    # ---- the library

    def database_file(self) -> Optional[Path]:
        return next(self.home.rglob("vault.sqlite3"), None)

    def database(self) -> sqlite3.Connection:
        """The library's database, read-only."""
        path = self.database_file()
        if path is None:
            raise HarnessError("the program made no library")
        return sqlite3.connect(f"file:{path}?mode=ro", uri=True, timeout=5)

    def library(self) -> list[dict]:
        """The dictations in the library, oldest first, with their current text."""
        if self.database_file() is None:
            return []
        db = self.database()
        try:
            rows = db.execute(
                "SELECT r.id, r.kind, r.duration_ms, r.audio_filepath, v.cleaned_transcript, v.model_used "
                "FROM recordings r LEFT JOIN transcript_versions v ON v.id = r.current_version_id "
                "ORDER BY r.created_at").fetchall()
        finally:
            db.close()
        folder = self.database_file().parent
        return [{"id": r[0], "kind": r[1], "duration_ms": r[2], "audio": folder / r[3],
                 "text": r[4], "model": r[5]} for r in rows]


# ---- the paste target: a text window of another application ----------------------------------


class PasteTarget:
    """A small GTK window with a text view, in a process of its own, that
    writes what it holds to a file whenever that changes; it has the
    keyboard focus, as the application the user dictates into would."""

    SCRIPT = Path(__file__).with_name("paste_target.py")

    def __init__(self, desktop: Desktop, folder: Path):
        self.desktop = desktop
        self.file = folder / "pasted.txt"
        self.file.write_text("")
        env = dict(os.environ, DISPLAY=desktop.display, DBUS_SESSION_BUS_ADDRESS=desktop.bus,
                   GDK_BACKEND="x11", NO_AT_BRIDGE="1")
        self.proc = subprocess.Popen(["/usr/bin/python3", str(self.SCRIPT), str(self.file)], env=env,
                                     stdin=subprocess.DEVNULL)
        self.window = wait_for("the paste target window",
                               lambda: desktop.window("kelo paste target"), timeout=30)
        self.focus()

    def focus(self) -> None:
        self.desktop.run("xdotool", "windowfocus", "--sync", self.window["id"])

    def text(self) -> str:
        return self.file.read_text()

    def close(self) -> None:
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)


# ---- services on the private bus: the tray's StatusNotifier host -------------------------------


class BusService:
    """One object with one interface under a well-known name on the
    desktop's bus, served from a thread and main context of its own, as a
    desktop's service is. Subclasses give NAME, PATH and XML and answer in
    _on_call and _on_property."""

    NAME = PATH = XML = ""

    def __init__(self, desktop: Desktop):
        import gi
        gi.require_version("Gio", "2.0")
        from gi.repository import Gio, GLib
        self.Gio, self.GLib = Gio, GLib
        self._context = GLib.MainContext.new()
        self._loop = GLib.MainLoop.new(self._context, False)
        self._ready = threading.Event()
        self._problem: Optional[str] = None
        self._bus = None
        self._thread = threading.Thread(target=self._serve, args=(desktop.bus,), daemon=True)
        self._thread.start()
        if not self._ready.wait(20) or self._problem:
            raise HarnessError(f"{self.NAME} could not start on the bus: {self._problem or 'no answer'}")

    def _serve(self, address: str) -> None:
        Gio, GLib = self.Gio, self.GLib
        self._context.push_thread_default()
        try:
            self._bus = Gio.DBusConnection.new_for_address_sync(
                address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT |
                Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
            info = Gio.DBusNodeInfo.new_for_xml(self.XML).interfaces[0]
            self._bus.register_object(self.PATH, info, self._on_call, self._on_property, None)
            owned = self._bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                        "RequestName", GLib.Variant("(su)", (self.NAME, 4)),
                                        GLib.VariantType("(u)"), Gio.DBusCallFlags.NONE, 5000, None)
            if owned.unpack()[0] != 1:
                self._problem = f"another client owns {self.NAME}"
        except Exception as error:
            self._problem = str(error)
        self._ready.set()
        if not self._problem:
            self._loop.run()
        if self._bus:
            self._bus.close_sync(None)
        self._context.pop_thread_default()

    def _on_call(self, connection, sender, path, interface, method, params, invocation):
        raise NotImplementedError

    def _on_property(self, connection, sender, path, interface, name):
        return None

    def close(self) -> None:
        """Leaves the bus."""
        self._context.invoke_full(self.GLib.PRIORITY_DEFAULT, lambda *a: self._loop.quit() or False)
        self._thread.join(5)


class TrayHost(BusService):
    """Registers as org.kde.StatusNotifierWatcher on the desktop's bus, as a
    panel does, takes the program's indicator when it registers, reads its
    menu over com.canonical.dbusmenu and clicks entries."""

    NAME = "org.kde.StatusNotifierWatcher"
    PATH = "/StatusNotifierWatcher"
    XML = """
<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
</interface></node>"""

    def __init__(self, desktop: Desktop):
        self.items: list[tuple[str, str]] = []  # (bus name, object path)
        self._lock = threading.Lock()
        super().__init__(desktop)
        Gio = self.Gio
        # The calls to the indicator go over a connection of their own.
        self.client = Gio.DBusConnection.new_for_address_sync(
            desktop.bus, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT |
            Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)

    def _on_call(self, connection, sender, path, interface, method, params, invocation):
        GLib = self.GLib
        if method == "RegisterStatusNotifierItem":
            service = params.unpack()[0]
            item = (sender, service) if service.startswith("/") else (service, "/StatusNotifierItem")
            with self._lock:
                if item not in self.items:
                    self.items.append(item)
            connection.emit_signal(None, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                   "StatusNotifierItemRegistered", GLib.Variant("(s)", (item[0] + item[1],)))
        invocation.return_value(None)

    def _on_property(self, connection, sender, path, interface, name):
        GLib = self.GLib
        if name == "RegisteredStatusNotifierItems":
            with self._lock:
                return GLib.Variant("as", [b + p for b, p in self.items])
        if name == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        if name == "ProtocolVersion":
            return GLib.Variant("i", 0)
        return None

    # ---- the indicator and its menu

    def _call(self, bus: str, path: str, interface: str, method: str, args=None, reply: Optional[str] = None):
        Gio, GLib = self.Gio, self.GLib
        result = self.client.call_sync(bus, path, interface, method, args,
                                       GLib.VariantType(reply) if reply else None, Gio.DBusCallFlags.NONE,
                                       10000, None)
        return result.unpack() if result is not None else None

    def item(self, timeout: float = 30) -> tuple[str, str]:
        """The program's indicator, once it has registered."""
        def registered():
            with self._lock:
                return self.items[-1] if self.items else None
        return wait_for("the tray icon to register with the panel", registered, timeout)

    def item_property(self, name: str):
        bus, path = self.item()
        GLib = self.GLib
        return self._call(bus, path, "org.freedesktop.DBus.Properties", "Get",
                          GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", name)), "(v)")[0]

    def menu(self) -> dict:
        """The whole menu as a tree: {"id", "label", "enabled", "visible", "type",
        "toggle_state", "children"}; labels without GTK's mnemonic underscores."""
        bus, _ = self.item()
        path = self.item_property("Menu")
        GLib = self.GLib
        # Submenus are filled when they are about to be shown, as a panel shows them.
        layout = self._layout(bus, path)
        for node in _walk(layout):
            if node["children"] or node.get("submenu"):
                try:
                    self._call(bus, path, "com.canonical.dbusmenu", "AboutToShow",
                               GLib.Variant("(i)", (node["id"],)), "(b)")
                except Exception:
                    pass
        return self._layout(bus, path)

    def _layout(self, bus: str, path: str) -> dict:
        GLib = self.GLib
        _, layout = self._call(bus, path, "com.canonical.dbusmenu", "GetLayout",
                               GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
        return _node(layout)

    def find(self, label: str) -> dict:
        """The visible entry with this label (exact, mnemonics removed)."""
        for node in _walk(self.menu()):
            if node["label"] == label and node["visible"]:
                return node
        raise HarnessError(f"the tray menu has no entry {label!r}:\n{render_menu(self.menu())}")

    def click(self, label: str) -> None:
        """Picks an entry, as a click in the panel's menu does."""
        node = self.find(label)
        if not node["enabled"]:
            raise HarnessError(f"the tray entry {label!r} is disabled")
        bus, _ = self.item()
        path = self.item_property("Menu")
        GLib = self.GLib
        self._call(bus, path, "com.canonical.dbusmenu", "Event",
                   GLib.Variant("(isvu)", (node["id"], "clicked", GLib.Variant("i", 0), int(time.time()))))


# ---- a file-chooser portal on the private bus ----------------------------------------------


class FilePortal(BusService):
    """Owns org.freedesktop.portal.Desktop on the desktop's bus with the
    FileChooser interface, as xdg-desktop-portal does, and answers each
    OpenFile or SaveFile with the next of `answers` (a path, or None for a
    dialog the user cancelled) through the request's Response signal. The
    calls it got are in `calls`: {"method", "title", "options"}. Closed, it
    leaves the bus: the desktop has no portal again."""

    NAME = "org.freedesktop.portal.Desktop"
    PATH = "/org/freedesktop/portal/desktop"
    XML = """
<node><interface name="org.freedesktop.portal.FileChooser">
  <method name="OpenFile"><arg type="s" direction="in"/><arg type="s" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
  <method name="SaveFile"><arg type="s" direction="in"/><arg type="s" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
  <property name="version" type="u" access="read"/>
</interface></node>"""

    def __init__(self, desktop: Desktop, answers: list[Optional[Path]]):
        self.answers = list(answers)
        self.calls: list[dict] = []
        super().__init__(desktop)

    def _on_call(self, connection, sender, path, interface, method, params, invocation):
        GLib = self.GLib
        _, title, options = params.unpack()
        self.calls.append({"method": method, "title": title, "options": options})
        token = options.get("handle_token", f"t{len(self.calls)}")
        request = f"/org/freedesktop/portal/desktop/request/{sender[1:].replace('.', '_')}/{token}"
        invocation.return_value(GLib.Variant("(o)", (request,)))
        answer = self.answers.pop(0) if self.answers else None
        results = {} if answer is None else {"uris": GLib.Variant("as", [Path(answer).as_uri()])}
        connection.emit_signal(sender, request, "org.freedesktop.portal.Request", "Response",
                               GLib.Variant("(ua{sv})", (1 if answer is None else 0, results)))

    def _on_property(self, connection, sender, path, interface, name):
        return self.GLib.Variant("u", 4) if name == "version" else None


def _node(raw) -> dict:
    ident, props, children = raw
    label = props.get("label", "")
    # GTK menu labels mark their access key with "_"; a doubled one is a real underscore.
    label = re.sub(r"_(.)", r"\1", label.replace("__", "\0")).replace("\0", "_")
    return {"id": ident, "label": label, "enabled": props.get("enabled", True),
            "visible": props.get("visible", True), "type": props.get("type", "standard"),
            "submenu": props.get("children-display") == "submenu",
            "toggle_state": props.get("toggle-state", -1),
            "children": [_node(c) for c in children]}


def _walk(node: dict):
    yield node
    for child in node["children"]:
        yield from _walk(child)


def render_menu(node: dict, depth: int = 0) -> str:
    """The menu as a panel would draw it, one entry a line."""
    lines = []
    for child in node["children"]:
        if not child["visible"]:
            continue
        if child["type"] == "separator":
            text = "────────"
        else:
            mark = {1: "✓ ", 0: "  "}.get(child["toggle_state"], "")
            text = mark + child["label"] + ("  ▸" if child["children"] or child["submenu"] else "")
            if not child["enabled"]:
                text += "   (disabled)"
        lines.append("    " * depth + text)
        if child["children"]:
            lines.append(render_menu(child, depth + 1))
    return "\n".join(line for line in lines if line)


# ---- the pages, through WebKitGTK's WebDriver --------------------------------------------------


class PageSession:
    """The program started by WebKitWebDriver with --automation-mode; the
    session drives the main window's page in the program's own web view."""

    MIN_SIZE = (640, 480)  # the main window's minimum
    LARGE_SIZE = (1680, 1050)

    def __init__(self, program: Program, timeout: float = 90):
        from selenium import webdriver
        from selenium.webdriver.remote.remote_connection import RemoteConnection
        from selenium.webdriver.webkitgtk.options import Options
        from selenium.webdriver.webkitgtk.service import Service

        self.program = program
        program.runs += 1
        program.proc = None  # WebKitWebDriver starts it
        program._log_start = len(program.log())
        options = Options()
        options.binary_location = str(program.kelo)
        options.add_argument("--automation-mode")
        options.set_capability("browserName", "kelo")
        self.driver_log = program.home / f"run{program.runs}.webdriver.log"
        # WebKitWebDriver starts the program with its own environment.
        self.service = Service(executable_path=shutil.which("WebKitWebDriver") or "WebKitWebDriver",
                               port=free_port(), log_path=str(self.driver_log), env=program.env())
        self.service.start()
        # No command, the session's start included, waits longer than this.
        RemoteConnection.set_timeout(timeout)
        try:
            self.driver = webdriver.Remote(command_executor=self.service.service_url, options=options)
        except BaseException:
            self.service.stop()
            raise
        self.driver.set_script_timeout(30)
        program.wait_until_up(timeout)

    def close(self) -> None:
        """Ends the session and the program it drove. Deleting the session
        leaves the program running (WebKitWebDriver answers "no such window":
        the main window's view stays when asked to close, as kelo lives on
        without its window), and whether it ends with the driver then is up
        to WebKit, which now and then leaves it running; so the program is
        asked to end as a user's is, by a termination request, and is gone
        once it gives up its bus name."""
        pid = self.program.desktop.name_owner_pid(BUNDLE_ID)
        try:
            self.driver.quit()
        except Exception as error:
            print(f"the WebDriver session did not end cleanly: {error!r}", file=sys.stderr, flush=True)
        if pid is not None:
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            wait_for("the program the page session drove to end (its bus name released)",
                     lambda: not self.program.desktop.name_owned(BUNDLE_ID), 30)
        self.service.stop()

    # ---- finding and clicking

    def script(self, source: str, *args):
        return self.driver.execute_script(source, *args)

    def wait_text(self, text: str, timeout: float = 30):
        """An element whose own text is `text`, once it is shown."""
        return wait_for(f"{text!r} on the page", lambda: self._visible_with_text(text), timeout)

    def _visible_with_text(self, text: str):
        from selenium.webdriver.common.by import By
        # The innermost element whose whole text reads `text`.
        t = _xpath_literal(text)
        for e in self.driver.find_elements(By.XPATH, f"//*[normalize-space(.)={t} and not(*[normalize-space(.)={t}])]"):
            if e.is_displayed():
                return e
        return None

    def click_button(self, text: str, timeout: float = 30) -> None:
        """Clicks the enabled button that reads `text`, once there is one."""
        from selenium.webdriver.common.by import By

        def enabled_button():
            for b in self.driver.find_elements(By.XPATH, f"//button[normalize-space()={_xpath_literal(text)}]"):
                if b.is_displayed() and b.is_enabled() and b.get_attribute("aria-busy") != "true":
                    return b
            return None
        wait_for(f"an enabled button {text!r}", enabled_button, timeout).click()

    def sidebar(self, label: str, timeout: float = 30) -> None:
        """Clicks the main window's sidebar entry that reads `label`."""
        wait_for(f"the sidebar entry {label!r}", lambda: self.script(
            "const b = [...document.querySelectorAll('nav.sidebar button')]"
            ".find(b => b.querySelector('.label')?.textContent.trim() === arguments[0]);"
            "if (b) b.click(); return !!b;", label), timeout)

    # ---- the main window's size and screenshots of named states

    def main_window(self) -> dict:
        """The main window as the X server has it (the largest shown window
        titled "kelo"; the pill is the small one)."""
        def shown():
            mains = [w for w in self.program.desktop.windows() if w["title"] == "kelo" and w["mapped"]]
            return max(mains, key=lambda w: w["width"] * w["height"]) if mains else None
        return wait_for("the main window to be shown", shown)

    def resize_main(self, width: int, height: int) -> dict:
        """Resizes the main window (MIN_SIZE is the smallest it allows) and
        returns once the page has laid itself out at the new width."""
        window = self.program.desktop.resize(self.main_window()["id"], width, height)
        wait_for(f"the page to be {width} px wide", lambda: self.script("return window.innerWidth") == width, 10)
        self.painted()
        return window

    def press(self, chord: str) -> None:
        """Presses a chord (xdotool names: "ctrl+a", "super+shift+space") in
        the main window as the keyboard does: GTK gets the key events and
        hands them to the view (its accelerators first), not WebDriver."""
        self.program.desktop.run("xdotool", "windowfocus", "--sync", self.main_window()["id"])
        self.program.desktop.press(chord)

    def click_in_view(self, selector: str, text: Optional[str] = None) -> None:
        """Clicks the middle of the first shown element that `selector`
        matches (and whose text is `text`, when given) with the pointer, as a
        mouse does: X button events through GTK to the view, not WebDriver's.
        The view fills the main window below its menu bar."""
        left, top, width, height = wait_for(f"{selector} {text or ''} on the page", lambda: self.script(
            "const e = [...document.querySelectorAll(arguments[0])].find(e => e.getClientRects().length &&"
            " (arguments[1] === null || e.textContent.trim() === arguments[1]));"
            "if (!e) return null; const r = e.getBoundingClientRect();"
            "return [r.left + r.width / 2, r.top + r.height / 2, window.innerWidth, window.innerHeight];",
            selector, text))
        window = self.main_window()
        x = window["x"] + (window["width"] - width) + left
        y = window["y"] + (window["height"] - height) + top
        self.program.desktop.run("xdotool", "mousemove", "--sync", str(round(x)), str(round(y)), "click", "1")

    def shot_in_state(self, path: Path, state: str, *args, window: Optional[str] = None,
                      timeout: float = 30) -> Path:
        """A screenshot that shows the state it is named for. `state` is a
        JavaScript expression over `arguments` that is true in that state on
        the page of the current window handle: waits for it, lets the page
        draw, takes the screenshot and takes it again unless the state still
        held afterwards. Without `window`, the picture is the view's own
        rendering of the page (WebKit draws it when asked, so it shows the
        page as it is); with a window id, it is what the screen shows there
        once two pictures in a row agree (the screen can lag behind a window
        just shown)."""
        deadline = time.monotonic() + timeout
        holds = lambda: self.script(f"return !!({state});", *args)  # noqa: E731
        while True:
            wait_for(f"the state {state!r} for {path.name}", holds, max(deadline - time.monotonic(), 0.5))
            self.painted()
            if window:
                self.settled_screenshot(path, window)
            else:
                path.parent.mkdir(parents=True, exist_ok=True)
                path.write_bytes(self.driver.get_screenshot_as_png())
            if holds():
                return path
            if time.monotonic() > deadline:
                raise HarnessError(f"the state {state!r} never held through a screenshot for {path.name}")

    def settled_screenshot(self, path: Path, window: Optional[str] = None, tries: int = 10) -> Path:
        """The screen (or `window`) once two pictures in a row agree, at most
        `tries` more than one apart, since the screen can lag behind a
        window's page."""
        desktop = self.program.desktop
        pixels = lambda: desktop.run("identify", "-format", "%#", str(path)).stdout  # noqa: E731
        desktop.screenshot(path, window)
        last = pixels()
        for _ in range(tries):
            time.sleep(0.3)
            desktop.screenshot(path, window)
            now = pixels()
            if now == last:
                break
            last = now
        return path

    def painted(self) -> None:
        """Returns once the page has drawn what its document holds now: two
        animation frames, then a moment for the view to reach the screen.
        A page that is not shown draws no frames; a second ends the wait."""
        self.driver.execute_async_script(
            "const done = arguments[arguments.length - 1]; setTimeout(done, 1000);"
            "requestAnimationFrame(() => requestAnimationFrame(() => done()));")
        time.sleep(0.3)


def _xpath_literal(text: str) -> str:
    if "'" not in text:
        return f"'{text}'"
    return 'concat(' + ', "\'", '.join(f"'{part}'" for part in text.split("'")) + ')'


# ---- whole steps, for scenarios and benchmarks -------------------------------------------------


def dictate(desktop: Desktop, program: Program, target: PasteTarget, seconds: float = 3.0) -> dict:
    """One take by the toggle chord into `target`: press, speak for `seconds`,
    press again; returns the log offset at the start, the time of the second
    press and the time its xdotool run ended, for whoever waits on what
    follows."""
    target.focus()
    start = len(program.log())
    desktop.press(TOGGLE_CHORD)
    time.sleep(seconds)
    released = time.monotonic()
    desktop.press(TOGGLE_CHORD)
    return {"log_offset": start, "released": released, "sent": time.monotonic()}


def wait_for_paste(target: PasteTarget, timeout: float = 60) -> str:
    return wait_for("the take's text in the paste target", lambda: target.text().strip(), timeout)


def wait_for_library(program: Program, count: int, timeout: float = 60) -> list[dict]:
    def stored():
        rows = program.library()
        return rows if len(rows) >= count and all(r["text"] is not None for r in rows) else None
    return wait_for(f"{count} dictation(s) with text in the library", stored, timeout)


def make_speech(folder: Path, sentence: str) -> Path:
    """A spoken sentence (espeak-ng) as a WAV file."""
    path = folder / "speech.wav"
    subprocess.run(["espeak-ng", "-s", "150", "-w", str(path), sentence], check=True)
    return path


def fail(message: str) -> None:
    raise HarnessError(message)


if __name__ == "__main__":
    sys.exit("kelo_program.py is a library; run program_test.py")
