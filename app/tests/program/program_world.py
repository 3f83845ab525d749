"""What every program scenario works with: the World (a scenario's folders,
its desktop and its run of kelo), the program's windows as the desktop lists
them, and the checks and waits the scenarios share.
"""

from __future__ import annotations

import contextlib
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import traceback
from pathlib import Path

from kelo_program import (
    Desktop, FilePortal, PageSession, PasteTarget, Program, TrayHost, fail, make_speech, wait_for)


# The model a new install starts with; the tests put their tiny model where
# its download would land.
MODEL_ID = "whisper-large-v3-turbo-q5_k_m"
SENTENCE = "Please write this sentence into the document."
MAIN_SIZE = (1160, 760)
PILL_SIZE = (400, 176)


class World:
    """What a scenario works with: its folders, a desktop, the program."""

    def __init__(self, name: str, args, speech: bool = True, model_size: tuple[int, int] | None = None,
                 activation: bool = True):
        self.name = name
        # Short paths: the program's socket path must fit a sockaddr_un.
        self.root = Path(tempfile.mkdtemp(prefix=f"kelo-{name[:12]}-"))
        self.mounts: list[Path] = []
        # ImageMagick keeps its temporary files here, and with the rest they
        # go: reading an SVG leaves a link in its temporary folder.
        os.environ["MAGICK_TEMPORARY_PATH"] = str(self.root)
        try:
            self.out = Path(args.out) / name
            shutil.rmtree(self.out, ignore_errors=True)
            self.out.mkdir(parents=True)
            self.model = self.root / "model.gguf"
            writer = [args.model_writer, str(self.model)]
            if model_size:
                writer += [str(model_size[0]), str(model_size[1])]
            subprocess.run(writer, check=True)
            self.speech = make_speech(self.root, SENTENCE) if speech else None
        except BaseException:
            self._remove_root()
            raise
        self.desktop = Desktop(self.root, self.speech, activation)
        self.kelo = Path(args.kelo)
        self.wayland_keyboard = args.wayland_keyboard
        self.wayland_selection = args.wayland_selection
        self.program: Program | None = None
        self.closers: list = []
        self.page_session: PageSession | None = None

    def __enter__(self) -> "World":
        try:
            self.desktop.__enter__()
            self.program = Program(self.desktop, self.kelo, self.root / "home")
        except BaseException:
            self.__exit__(*sys.exc_info())
            raise
        return self

    def __exit__(self, kind, value, tb) -> None:
        # Each step runs even when one before it fails or is interrupted (the
        # scenario's time limit may fall here); the folders go last.
        with contextlib.ExitStack() as steps:
            steps.callback(self._remove_root)
            steps.callback(self.desktop.__exit__, kind, value, tb)
            steps.callback(self._end_program)
            for close in self.closers:
                steps.callback(_reporting_errors, close)
            if kind is not None:
                try:
                    self.shot("failure")  # the screen as the failed check left it
                except Exception:
                    pass

    def _end_program(self) -> None:
        if self.program:
            self.program.kill()
            for path in [self.program.log_file, *self.program.home.glob("run[0-9]*")]:
                if path.exists():
                    shutil.copy(path, self.out / path.name)

    def mount_tmpfs(self, folder: Path, size: str) -> None:
        """A small drive at `folder` (made if missing) in the scenario's own
        mount namespace, unmounted when the World ends."""
        folder.mkdir(parents=True, exist_ok=True)
        subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", str(folder)], check=True)
        self.mounts.append(folder)

    def _remove_root(self) -> None:
        # Unmounted lazily: a process on its way out may still hold a file there.
        for folder in reversed(self.mounts):
            subprocess.run(["umount", "--lazy", str(folder)], check=False)
        self.mounts.clear()
        # A WebKit process of the program may still write into its home for
        # a moment after the program ended (its shader cache): try again
        # until the folder is gone.
        for _ in range(50):
            shutil.rmtree(self.root, ignore_errors=True)
            if not self.root.exists():
                return
            time.sleep(0.2)
        print(f"could not remove {self.root}", file=sys.stderr)

    def shot(self, name: str, window: str | None = None) -> Path:
        path = self.out / f"{name}.png"
        if self.page_session:
            try:
                self.page_session.painted()
                return self.page_session.settled_screenshot(path, window)
            except Exception:
                pass  # the page is gone: the screen shows what is left
        return self.desktop.screenshot(path, window)

    def ready(self) -> None:
        """A finished install: the model where its download lands, setup done."""
        self.program.install_model(self.model, MODEL_ID)
        self.program.write_settings(self.ready_settings())

    def ready_settings(self, **fields) -> dict:
        """Settings of a finished setup with two dictation profiles."""
        def profile(pid: str, name: str) -> dict:
            return {"id": pid, "name": name, "audio_chain": [], "model": MODEL_ID, "text_chain": []}
        settings = {"setup_finished": True, "model": MODEL_ID,
                    "profiles": [profile("default", "Default"), profile("meetings", "Meeting notes")],
                    "active_profile_id": "default"}
        settings.update(fields)
        return settings

    def tray(self) -> TrayHost:
        host = TrayHost(self.desktop)
        self.closers.append(host.close)
        return host

    def paste_target(self) -> PasteTarget:
        target = PasteTarget(self.desktop, self.root)
        self.closers.append(target.close)
        return target

    def portal(self, answers: list) -> FilePortal:
        portal = FilePortal(self.desktop, answers)
        self.closers.append(portal.close)
        return portal

    def pages(self) -> PageSession:
        session = PageSession(self.program)
        self.closers.append(session.close)
        self.page_session = session
        return session


def _reporting_errors(close) -> None:
    try:
        close()
    except Exception:
        traceback.print_exc()


def main_window(desktop: Desktop, mapped: bool | None = True) -> dict | None:
    """The main window: titled "kelo" and not the pill."""
    for w in desktop.windows():
        if w["title"] == "kelo" and (w["width"], w["height"]) != PILL_SIZE and \
                (mapped is None or w["mapped"] == mapped):
            return w
    return None


def pill_window(desktop: Desktop) -> dict | None:
    return desktop.window("kelo", mapped=None, size=PILL_SIZE)


def check(condition: bool, message: str) -> None:
    if not condition:
        fail(message)


def wait_program_gone(world: World, timeout: float = 30) -> None:
    wait_for("the program to end (its bus name released)",
             lambda: not world.desktop.name_owned("com.fernwick.kelo"), timeout)


def socket_call(program: Program, method: str, params: dict) -> dict:
    path = re.findall(r"kelo socket listening at (\S+)", program.log())[-1]
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(60)
        s.connect(path)
        s.sendall((json.dumps({"jsonrpc": "2.0", "id": 1, "method": method, "params": params}) + "\n").encode())
        answer = b""
        while not answer.endswith(b"\n"):
            chunk = s.recv(65536)
            if not chunk:
                break
            answer += chunk
    return json.loads(answer)
