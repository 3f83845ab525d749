"""The Wayland side of a scenario's desktop: a headless compositor (sway,
started by scripts/test-services), the stand-in desktop portal on the
scenario's session bus, a native Wayland window that receives pasted text,
and the compositor's clipboard as another application sees it."""

import os
import re
import subprocess
import tempfile
from pathlib import Path
from typing import Optional

from kelo_program import HarnessError, wait_for

REPO = Path(__file__).resolve().parents[3]
SUPPORT = REPO / "platform" / "tests" / "support"


class WaylandSession:
    def __init__(self, bus: str):
        self.bus = bus
        # sway runs as an unprivileged user: its folder must be reachable.
        self.root = Path(tempfile.mkdtemp(prefix="kelo-wl-"))
        os.chmod(self.root, 0o755)
        self.env_script = dict(os.environ, KELO_SERVICES_DIR=str(self.root))
        self.portal: Optional[subprocess.Popen] = None
        self.windows: list[subprocess.Popen] = []
        try:
            subprocess.run([str(REPO / "scripts" / "test-services"), "start", "wayland"], env=self.env_script,
                           check=True, stdout=subprocess.DEVNULL)
            self.display = (self.root / "wayland" / "display").read_text().strip()
            self.client_runtime = self.root / "client-runtime"
            self.client_runtime.mkdir(mode=0o700)
        except BaseException:
            self.close()  # a compositor that did not come up leaves no folder
            raise

    def client_env(self) -> dict:
        env = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
        return dict(env, WAYLAND_DISPLAY=self.display, XDG_RUNTIME_DIR=str(self.client_runtime),
                    GDK_BACKEND="wayland", NO_AT_BRIDGE="1")

    def program_env(self) -> dict:
        """What a program of this Wayland session finds in its environment."""
        return {"WAYLAND_DISPLAY": self.display, "XDG_SESSION_TYPE": "wayland"}

    # ---- the desktop portal

    def start_portal(self, keyboard: str = "", selection: str = "") -> None:
        """The stand-in portal; with `keyboard` (platform_wayland_test_keyboard)
        its remote-desktop keyboard types into this compositor, with
        `selection` (platform_wayland_test_selection) its clipboard is this
        compositor's."""
        command = ["/usr/bin/python3", str(SUPPORT / "test_portal.py"), self.bus]
        if keyboard:
            command += ["--keyboard", keyboard]
        if selection:
            command += ["--selection", selection]
        self.portal = subprocess.Popen(command, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True,
                                       env=self.client_env() if keyboard or selection else None)
        if self.portal.stdout.readline().strip() != "ready":
            raise HarnessError("the stand-in portal did not come up")

    def portal_call(self, method: str, *args: str) -> str:
        out = subprocess.run(["gdbus", "call", "--address", self.bus, "--dest", "org.freedesktop.portal.Desktop",
                              "--object-path", "/org/freedesktop/portal/desktop", "--method",
                              f"org.kelo.TestPortal.{method}", *args],
                             check=True, text=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=10)
        return out.stdout.strip()

    def count(self, method: str) -> int:
        """The number a counting method of the portal answers ("(uint32 N,)")."""
        return int(re.search(r"uint32 (\d+)", self.portal_call(method)).group(1))

    def bound(self) -> list[str]:
        """The ids of the shortcuts the portal bound last, in order."""
        import ast
        answer = self.portal_call("Bound")  # "([('ID', 'TRIGGER'), ...],)"
        return [sid for sid, _ in ast.literal_eval(answer)[0]] if "[" in answer else []

    def press(self, shortcut: str) -> None:
        """A press and release of a bound shortcut, as the desktop reports it."""
        self.portal_call("Press", shortcut)
        self.portal_call("Release", shortcut)

    # ---- windows and the clipboard

    def window(self, folder: Path) -> "WaylandWindow":
        w = WaylandWindow(self, folder)
        self.windows.append(w.proc)
        return w

    def copy(self, text: str) -> None:
        # wl-copy serves from a child left running: it must not hold the test's output open.
        subprocess.run(["wl-copy", "--type", "text/plain;charset=utf-8"], input=text.encode(),
                       env=self.client_env(), check=True, timeout=10, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)

    def clipboard(self) -> str:
        out = subprocess.run(["wl-paste", "--no-newline"], env=self.client_env(), stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, timeout=10)
        return out.stdout.decode(errors="replace") if out.returncode == 0 else ""

    def close(self) -> None:
        for proc in [*self.windows, *([self.portal] if self.portal else [])]:
            if proc.poll() is None:
                proc.terminate()
                proc.wait(10)
        subprocess.run([str(REPO / "scripts" / "test-services"), "stop", "wayland"], env=self.env_script,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run(["rm", "-rf", str(self.root)])


class WaylandWindow:
    """support/wayland_window.py: a native window whose entry has the keyboard focus."""

    def __init__(self, session: WaylandSession, folder: Path):
        self.file = folder / "wayland-pasted.txt"
        self.file.write_text("")
        self.proc = subprocess.Popen(["/usr/bin/python3", str(SUPPORT / "wayland_window.py"), "--out", str(self.file)],
                                     env=session.client_env(), stdout=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                     text=True)
        if self.proc.stdout.readline().strip() != "ready":
            raise HarnessError("the Wayland window never got the keyboard focus")

    def text(self) -> str:
        return self.file.read_text()
