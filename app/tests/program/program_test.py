"""Whole user paths through the built kelo program, one per run:

    program_test.py <scenario> --kelo <binary> --model-writer <binary> --out <folder>

Each scenario gets a desktop and a home of its own (kelo_program.py), and
leaves its screenshots, the program's log and the tray menu as the panel
read it in <folder>/<scenario>/. The exit status is 0 when every check held.
"""

from __future__ import annotations

import _thread
import argparse
import json
import re
import os
import shutil
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import traceback
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))
from kelo_program import (  # noqa: E402
    Desktop, HarnessError, PageSession, PasteTarget, Program, TrayHost, TOGGLE_CHORD, dictate, fail,
    make_speech, render_menu, wait_for, wait_for_library, wait_for_paste)

# The model a new install starts with; the tests put their tiny model where
# its download would land.
MODEL_ID = "whisper-large-v3-turbo-q5_k_m"
SENTENCE = "Please write this sentence into the document."
MAIN_SIZE = (1160, 760)
PILL_SIZE = (400, 180)


class World:
    """What a scenario works with: its folders, a desktop, the program."""

    def __init__(self, name: str, args, speech: bool = True, model_size: tuple[int, int] | None = None):
        self.name = name
        # Short paths: the program's socket path must fit a sockaddr_un.
        self.root = Path(tempfile.mkdtemp(prefix=f"kelo-{name[:12]}-"))
        self.out = Path(args.out) / name
        shutil.rmtree(self.out, ignore_errors=True)
        self.out.mkdir(parents=True)
        self.model = self.root / "model.gguf"
        writer = [args.model_writer, str(self.model)]
        if model_size:
            writer += [str(model_size[0]), str(model_size[1])]
        subprocess.run(writer, check=True)
        self.speech = make_speech(self.root, SENTENCE) if speech else None
        self.desktop = Desktop(self.root, self.speech)
        self.kelo = Path(args.kelo)
        self.program: Program | None = None
        self.closers: list = []
        self.page_session: PageSession | None = None

    def __enter__(self) -> "World":
        self.desktop.__enter__()
        self.program = Program(self.desktop, self.kelo, self.root / "home")
        return self

    def __exit__(self, kind, value, tb) -> None:
        if kind is not None:
            try:
                self.shot("failure")  # the screen as the failed check left it
            except Exception:
                pass
        for close in reversed(self.closers):
            try:
                close()
            except Exception:
                traceback.print_exc()
        if self.program:
            self.program.kill()
            for path in [self.program.log_file, *self.program.home.glob("run[0-9]*")]:
                if path.exists():
                    shutil.copy(path, self.out / path.name)
        self.desktop.__exit__(kind, value, tb)
        shutil.rmtree(self.root, ignore_errors=True)

    def shot(self, name: str, window: str | None = None) -> Path:
        if self.page_session:
            try:
                self.page_session.painted()
            except Exception:
                pass  # the page is gone: the screen shows what is left
        return self.desktop.screenshot(self.out / f"{name}.png", window)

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

    def pages(self) -> PageSession:
        session = PageSession(self.program)
        self.closers.append(session.close)
        self.page_session = session
        return session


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


# ---- scenarios -------------------------------------------------------------------------------


def first_run_setup(world: World) -> None:
    """A new install: setup opens by itself, runs from its first page to the
    end, and does not open again at the next start."""
    program = world.program
    program.install_model(world.model, MODEL_ID)  # as if downloaded earlier
    pages = world.pages()
    wait_for("the main window to open on setup", lambda: main_window(world.desktop))
    pages.wait_text("Set up kelo")
    pages.wait_text("Get started")
    world.shot("setup-1-welcome")
    pages.click_button("Get started")

    pages.wait_text("Pick a speech model")
    # The installed model is offered; choosing it needs no download.
    wait_for("the installed model to be listed", lambda: pages.script(
        "return [...document.querySelectorAll('[role=option]')].some(o => /Installed|In use/.test(o.textContent))"))
    pages.script("const o = [...document.querySelectorAll('[role=option]')]"
                 ".find(o => /Installed|In use/.test(o.textContent)); o.click();")
    world.shot("setup-2-model")
    pages.click_button("Continue")

    pages.wait_text("Allow permissions")
    world.shot("setup-3-permissions")
    # The microphone's own row: the sound server answers for it.
    pages.script("const b = [...document.querySelectorAll('button')].find(b => b.textContent.trim() === 'Allow');"
                 "b && b.click();")
    pages.click_button("Continue", timeout=30)

    pages.wait_text("Choose your shortcut")
    world.shot("setup-4-shortcut")
    pages.click_button("Continue")

    pages.wait_text("Try it")
    world.shot("setup-5-try")
    pages.click_button("Finish setup")

    pages.wait_text("kelo is ready")
    world.shot("setup-6-done")
    wait_for("settings.json to record the finished setup",
             lambda: program.settings().get("setup_finished") is True)
    check(program.settings().get("model") == MODEL_ID, f"the chosen model is {program.settings().get('model')}")
    pages.click_button("Open kelo")
    pages.wait_text("Dictations", timeout=30)
    world.shot("library-after-setup")
    pages.close()
    wait_program_gone(world)

    # The next start: no window opens by itself.
    program.start()
    time.sleep(3)  # the first view would open right after start-up
    check(main_window(world.desktop) is None, "the main window opened again at the next start")
    check(program.settings().get("setup_finished") is True, "setup is unfinished after a restart")
    program.proc.terminate()
    check(program.wait_exit() == 0, "kelo did not end cleanly on a termination request")


def settings_take_effect(world: World) -> None:
    """A setting changed on the settings page applies to the next take, with
    no restart: paste at cursor off copies the take instead of pasting it."""
    program = world.program
    world.ready()
    tray = world.tray()
    target = world.paste_target()
    pages = world.pages()

    dictate(world.desktop, program, target)
    first = wait_for_paste(target)
    wait_for_library(program, 1)

    tray.click("Settings…")
    wait_for("the main window", lambda: main_window(world.desktop))
    for section in ("General", "Dictation", "Captures", "Transcription", "Models", "Library", "About"):
        pages.sidebar(section)
        wait_for(f"the {section} section's heading", lambda: pages.script(
            "return [...document.querySelectorAll('h1, h2')].some(h => h.textContent.trim() === arguments[0])",
            section))
        world.shot(f"settings-{section.lower()}")
    pages.sidebar("Dictation")
    switch = wait_for("the paste at cursor switch", lambda: pages.script(
        "return document.querySelector('[role=switch][aria-label=\"Paste at cursor\"]')"))
    check(switch.get_attribute("aria-checked") == "true", "paste at cursor is not on to begin with")
    switch.click()
    wait_for("the switch to turn off", lambda: switch.get_attribute("aria-checked") == "false")
    wait_for("settings.json to hold paste_at_cursor off",
             lambda: program.settings().get("paste_at_cursor") is False)

    before = target.text()
    # The random model may hear nothing in a take; another take then has text.
    second = ""
    for takes in range(2, 5):
        dictate(world.desktop, program, target)
        second = wait_for_library(program, takes)[-1]["text"]
        if second:
            break
    check(bool(second), "three takes after the change had no text")
    wait_for("the second take on the clipboard", lambda: world.desktop.clipboard() == second)
    time.sleep(1)  # a paste would have landed by now
    check(target.text() == before,
          f"the take was pasted although pasting is off: {target.text()!r} after {before!r}")
    check(first.strip() != "", "the first take pasted nothing")

    # The two takes in the library, and one of them opened.
    pages.sidebar("Back")
    pages.sidebar("Dictations")
    wait_for("two rows in the library list",
             lambda: pages.script("return document.querySelectorAll('button.row').length") >= 2)
    time.sleep(0.5)
    world.shot("library-dictations")
    pages.script("document.querySelector('button.row').click()")
    time.sleep(1)
    world.shot("library-detail")


def tray_menu(world: World) -> None:
    """The tray as a panel shows it: Open shows the main window, a profile
    entry switches the profile, Quit ends the program with status 0."""
    program = world.program
    world.ready()
    tray = world.tray()
    program.start()
    tray.item()
    menu = wait_for("the profile entries", lambda: (lambda m: m if "Meeting notes" in render_menu(m) else None)(
        tray.menu()))
    text = render_menu(menu)
    (world.out / "tray-menu.txt").write_text(text + "\n")
    # The menu drawn as text, to look at beside the screenshots.
    subprocess.run(["convert", "-background", "white", "-fill", "black", "-font", "DejaVu-Sans", "-pointsize",
                    "15", "-border", "12", "-bordercolor", "white", f"label:{text}",
                    str(world.out / "tray-menu.png")], check=False)
    for label in ("Start recording", "Transcription profile", "Open kelo", "Settings…", "Quit kelo"):
        check(label in text, f"the tray menu lacks {label!r}:\n{text}")
    check(tray.find("Default")["toggle_state"] == 1, f"the active profile is not checked:\n{text}")
    check(tray.find("Meeting notes")["toggle_state"] != 1, f"two profiles are checked:\n{text}")

    check(main_window(world.desktop) is None, "the main window is open before Open was chosen")
    tray.click("Open kelo")
    window = wait_for("Open kelo to show the main window", lambda: main_window(world.desktop))
    hints = world.desktop.run("xprop", "-id", window["id"], "WM_NORMAL_HINTS", "_NET_WM_ICON").stdout
    check("minimum size: 640 by 480" in hints, f"the main window has no 640 x 480 minimum:\n{hints[:400]}")
    # xprop draws an icon as "Icon (32 x 32):", older ones list "32, 32, ...".
    check(re.search(r"_NET_WM_ICON\(CARDINAL\)[^\n]*(= 32, 32,|Icon \(32 x 32\))", hints) is not None,
          f"the main window has no 32 x 32 icon:\n{hints[:400]}")
    screen_w, screen_h = Desktop.SCREEN

    def centred() -> dict | None:
        # The shell places the window as it maps; the first look may come before.
        w = main_window(world.desktop)
        if w is None:
            return None
        centre = (w["x"] + w["width"] / 2, w["y"] + w["height"] / 2)
        return w if abs(centre[0] - screen_w / 2) <= 2 and abs(centre[1] - screen_h / 2) <= 40 else None
    window = wait_for("the main window to be centred", centred, timeout=5)
    time.sleep(2)  # the page draws
    world.shot("main-window", window["id"])
    # As small as a window manager lets the user make it.
    world.desktop.run("xdotool", "windowsize", "--sync", window["id"], "640", "480", check=False)
    time.sleep(1)
    world.shot("main-window-minimum", window["id"])

    tray.click("Meeting notes")
    wait_for("the profile switch to be saved",
             lambda: program.settings().get("active_profile_id") == "meetings", timeout=60)
    wait_for("the check mark to move to the chosen profile",
             lambda: tray.find("Meeting notes")["toggle_state"] == 1 and tray.find("Default")["toggle_state"] != 1)

    tray.click("Quit kelo")
    status = program.wait_exit()
    check(status == 0, f"Quit ended kelo with status {status}")


def dictation(world: World) -> None:
    """A take by the global chord: the pill shows armed, recording and
    transcribing; the text lands in the window in front and in the library."""
    program = world.program
    world.ready()
    target = world.paste_target()
    pages = world.pages()
    main = pages.driver.current_window_handle
    pill = wait_for("the pill's page", lambda: next(
        (h for h in pages.driver.window_handles if h != main), None))
    pages.driver.switch_to.window(pill)
    # Every state the pill's card takes, in order, with the time it took it.
    pages.script("""
        window.__states = [];
        const note = () => { const c = document.querySelector('.card');
            const s = c && c.dataset.state;
            if (s && window.__states[window.__states.length - 1] !== s) window.__states.push(s); };
        new MutationObserver(note).observe(document.body, {subtree: true, attributes: true, childList: true});
        note();""")

    take = dictate(world.desktop, program, target, seconds=4)
    states = []
    shot = set()
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and not target.text().strip():
        states = pages.script("return window.__states")
        for state in states:
            window = pill_window(world.desktop)
            if state not in shot and window and window["mapped"]:
                shot.add(state)
                world.shot(f"pill-{state}", window["id"])
        time.sleep(0.05)
    text = wait_for_paste(target, timeout=5)
    states = pages.script("return window.__states")
    for state in ("recording", "transcribing"):
        check(state in states, f"the pill never showed {state!r}; it showed {states}")
    order = [s for s in states if s in ("armed", "recording", "transcribing")]
    check(order.index("recording") < order.index("transcribing"), f"the pill's states came in the order {states}")
    check("armed" in states, f"the pill never showed 'armed'; it showed {states}")
    rows = wait_for_library(program, 1)
    check(rows[-1]["text"] == text.strip(), f"the library holds {rows[-1]['text']!r}, the window got {text!r}")
    check(rows[-1]["audio"].exists(), "the take's audio file is missing")
    check(rows[-1]["duration_ms"] >= 2000, f"the take lasted only {rows[-1]['duration_ms']} ms")
    (world.out / "pill-states.txt").write_text(" → ".join(states) + "\n")
    del take


def quit_while_transcribing(world: World) -> None:
    """Quit from the tray while a take is being transcribed: the take is in
    the library when the program has ended, and the program ends with 0."""
    program = world.program
    world.ready()
    tray = world.tray()
    target = world.paste_target()
    program.start()
    tray.item()
    take = dictate(world.desktop, program, target, seconds=4)
    program.wait_log(r"recording stopped — transcribing", after=take["log_offset"])
    log = program.log()[take["log_offset"]:]
    check("dictation timing" not in log,
          "the take was transcribed before Quit could be chosen; the test model is too fast")
    tray.click("Quit kelo")
    status = program.wait_exit(60)
    log = program.log()[take["log_offset"]:]
    check(status == 0, f"kelo ended with status {status}")
    check(log.find("dictation timing") == -1 or log.find("recording stopped — transcribing") <
          log.find("dictation timing"), "the log is out of order")
    rows = program.library()
    check(len(rows) == 1, f"the library holds {len(rows)} takes after the quit:\n{log[-3000:]}")
    check(bool(rows[0]["text"]), "the stored take has no text")
    check(rows[0]["audio"].exists(), "the stored take's audio file is missing")


def killed_while_transcribing(world: World) -> None:
    """kill -9 while a take is being transcribed: its audio is in the library
    already, and the next start transcribes it."""
    program = world.program
    world.ready()
    target = world.paste_target()
    program.start()
    take = dictate(world.desktop, program, target, seconds=4)
    program.wait_log(r"recording stopped — transcribing", after=take["log_offset"])
    program.wait_log(r"recording archived: ", after=take["log_offset"])
    check("dictation timing" not in program.log()[take["log_offset"]:],
          "the take was transcribed before the kill; the test model is too fast")
    program.kill()
    rows = program.library()
    check(len(rows) == 1, f"the library holds {len(rows)} takes after the kill")
    check(rows[0]["text"] is None, f"the killed take has a text already: {rows[0]['text']!r}")
    check(rows[0]["audio"].exists(), "the killed take's audio file is missing")
    check(rows[0]["duration_ms"] >= 2000, f"the killed take lasts only {rows[0]['duration_ms']} ms")
    check(not target.text().strip(), "the killed take was pasted")

    program.start()
    program.wait_log(r"re-queued interrupted transcription job")
    rows = wait_for_library(program, 1, timeout=120)
    check(len(rows) == 1, f"the library holds {len(rows)} takes after the restart")
    check(bool(rows[0]["text"]), "the recovered take was transcribed to no text")
    def jobs():
        db = program.database()
        try:
            return db.execute("SELECT state FROM jobs WHERE recording_id = ?", (rows[0]["id"],)).fetchall()
        finally:
            db.close()
    wait_for("the recovered take's job to be done", lambda: jobs() == [("done",)], timeout=30)


def capture_then_quit(world: World) -> None:
    """A capture of the microphone and of what the computer plays, ended by
    Quit: both tracks start together, and the capture is finished and queued
    for transcription, not left to be found interrupted at the next start."""
    program = world.program
    world.ready()
    tray = world.tray()
    program.start()
    tray.item()
    # The speech plays on the test output all along: the microphone and the
    # output's monitor both hear it from the first moment.
    tray.click("Microphone + system audio · Kelo-Test-Microphone, System audio")
    wait_for("the tray to offer Stop recording", lambda: "Stop recording" in render_menu(tray.menu()), timeout=30)
    time.sleep(5)
    tray.click("Quit kelo")
    status = program.wait_exit(90)
    check(status == 0, f"Quit during a capture ended kelo with status {status}")

    db = program.database()
    sessions = db.execute("SELECT id, state FROM capture_sessions").fetchall()
    check(len(sessions) == 1, f"the library holds {len(sessions)} captures")
    session_id, state = sessions[0]
    check(state == "complete", f"the capture was left {state!r} by Quit")
    tracks = db.execute("SELECT source, start_offset_ms, duration_ms FROM audio_tracks WHERE session_id = ? "
                        "ORDER BY source", (session_id,)).fetchall()
    (world.out / "tracks.txt").write_text("\n".join(map(str, tracks)) + "\n")
    check(len(tracks) == 2, f"the capture has {len(tracks)} tracks: {tracks}")
    starts = [t[1] for t in tracks]
    check(max(starts) - min(starts) <= 1000, f"the tracks start {starts} ms into the capture")
    for source, start, duration in tracks:
        check(3000 <= duration <= 60000, f"the {source} track lasts {duration} ms after about 5 s of recording")
    jobs = db.execute("SELECT kind, state FROM jobs WHERE recording_id = ?", (session_id,)).fetchall()
    check(len(jobs) == 1, f"the capture has jobs {jobs}, not one transcription")
    db.close()


def fill(folder: Path) -> Path:
    """Takes every free byte of the file system holding `folder`."""
    filler = folder / "filler"
    with open(filler, "wb", buffering=0) as f:
        block = b"x" * 65536
        try:
            while True:
                f.write(block)
        except OSError:
            pass
        small = b"x" * 512
        try:
            while True:
                f.write(small)
        except OSError:
            pass
    return filler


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


def capture_on_full_disk(world: World) -> None:
    """A capture whose library's drive fills up (a tmpfs in this test's own
    mount namespace): the stop answers that it could not be saved, the audio
    stays, and once there is room again the capture is finished and queued
    for transcription without a relaunch."""
    program = world.program
    disk = world.root / "disk"
    disk.mkdir()
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=32m", "tmpfs", str(disk)], check=True)
    world.ready()
    program.write_settings(world.ready_settings(vault={"location": {"chosen": str(disk)}}))
    program.start()
    library = disk / "kelo"
    started = socket_call(program, "trigger_capture", {"mode": "start"})
    check("result" in started, f"the capture did not start: {started}")
    capture_id = started["result"]["id"]
    time.sleep(4)
    filler = fill(disk)

    stopped = socket_call(program, "trigger_capture", {"mode": "stop"})
    (world.out / "stop-answer.json").write_text(json.dumps(stopped, indent=2) + "\n")
    check("error" in stopped, f"the stop on a full disk answered success: {stopped}")
    message = stopped.get("error", {}).get("message", "")
    check("isn't saved yet" in message and "drive holding the library is full" in message,
          f"the stop said: {message!r}")
    tracks = list((library / "captures" / capture_id).glob("*.*"))
    check(len(tracks) >= 1 and all(t.stat().st_size > 0 for t in tracks),
          f"the capture's audio is not kept: {tracks}")
    status = socket_call(program, "status", {})
    check("capture" not in status.get("result", {}), f"kelo still says it records: {status}")

    filler.unlink()

    def database() -> sqlite3.Connection:
        return sqlite3.connect(f"file:{library / 'vault.sqlite3'}?mode=ro", uri=True, timeout=5)

    def finished():
        db = database()
        try:
            state = db.execute("SELECT state FROM capture_sessions WHERE id = ?", (capture_id,)).fetchone()
            jobs = db.execute("SELECT kind FROM jobs WHERE recording_id = ?", (capture_id,)).fetchall()
        finally:
            db.close()
        # Its tracks could not be written on either once the drive was full,
        # so the capture may end failed; what it recorded is kept and queued.
        return state in (("complete",), ("failed",)) and jobs == [("transcribe_capture",)]
    wait_for("the capture to be finished and queued once there is room", finished, timeout=30)
    check(program.proc.poll() is None, "kelo ended")
    db = database()
    durations = [r[0] for r in db.execute("SELECT duration_ms FROM audio_tracks WHERE session_id = ?",
                                          (capture_id,)).fetchall()]
    db.close()
    # What reached the drive before it filled: the encoder holds back its last second or two.
    check(durations and all(d >= 1000 for d in durations), f"the tracks last {durations} ms after 4 s")


def second_instance(world: World) -> None:
    """A second start hands over to the running kelo, which shows its window,
    and ends; where it cannot reach the first (no session bus) it ends with a
    message. The first runs on undisturbed."""
    program = world.program
    world.ready()
    program.start()
    check(main_window(world.desktop) is None, "the main window opened by itself at start")

    def start_again(env: dict) -> subprocess.CompletedProcess:
        return subprocess.run([str(program.kelo)], env=env, stdin=subprocess.DEVNULL, capture_output=True,
                              text=True, timeout=60)
    second = start_again(program.env())
    check(second.returncode == 0, f"the second start ended with {second.returncode}:\n{second.stderr[-2000:]}")
    wait_for("the first kelo to show its window", lambda: main_window(world.desktop))
    world.shot("handed-over")

    no_bus = dict(program.env(), DBUS_SESSION_BUS_ADDRESS=f"unix:path={world.root / 'no-bus'}")
    third = start_again(no_bus)
    check(third.returncode == 1, f"a start that cannot reach the first ended with {third.returncode}")
    check("kelo is already running" in third.stderr, f"it said:\n{third.stderr[-2000:]}")

    check(program.proc.poll() is None, "the first kelo ended")
    log = program.log()
    check(log.count("kelo socket listening at") == 1, "a second kelo came up beside the first")
    program.proc.terminate()
    check(program.wait_exit() == 0, "kelo did not end cleanly on a termination request")


SCENARIOS = {
    "first_run_setup": (first_run_setup, {}),
    "settings_take_effect": (settings_take_effect, {}),
    "tray_menu": (tray_menu, {}),
    "dictation": (dictation, {"model_size": (256, 4)}),
    # Big enough that transcription outlasts the Quit click, small enough
    # that it ends within the exit's wait for a take in flight (10 s).
    "quit_while_transcribing": (quit_while_transcribing, {"model_size": (192, 3)}),
    # Slow enough that the kill lands while the engine runs.
    "killed_while_transcribing": (killed_while_transcribing, {"model_size": (256, 4)}),
    "capture_then_quit": (capture_then_quit, {}),
    "capture_on_full_disk": (capture_on_full_disk, {}),
    "second_instance": (second_instance, {"speech": False}),
}


# Scenarios run in a mount namespace of their own.
OWN_MOUNTS = {"capture_on_full_disk"}


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("scenario", choices=sorted(SCENARIOS))
    parser.add_argument("--kelo", required=True)
    parser.add_argument("--model-writer", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--limit", type=float, default=340, help="seconds before the scenario is abandoned")
    args = parser.parse_args()
    run, options = SCENARIOS[args.scenario]
    if args.scenario in OWN_MOUNTS and os.environ.get("KELO_TEST_OWN_MOUNTS") != "1":
        # The scenario mounts what it needs where only it (and the kelo it
        # starts) sees it, and the mounts go with it.
        if os.geteuid() != 0:
            print(f"skipped {args.scenario}: mounting needs root", file=sys.stderr)
            return 77
        env = dict(os.environ, KELO_TEST_OWN_MOUNTS="1")
        os.execvpe("unshare", ["unshare", "--mount", "--propagation", "private", sys.executable,
                               *sys.argv], env)
    # A scenario that hangs is interrupted well inside CTest's limit, so the
    # desktop and the program are still ended on the way out.
    watchdog = threading.Timer(args.limit, _thread.interrupt_main)
    watchdog.daemon = True
    watchdog.start()
    try:
        with World(args.scenario, args, **options) as world:
            run(world)
    except (HarnessError, KeyboardInterrupt) as error:
        reason = str(error) if isinstance(error, HarnessError) else f"no end after {args.limit:.0f} s"
        traceback.print_exc()
        print(f"FAILED {args.scenario}: {reason}", file=sys.stderr)
        print(f"(log, outputs and screenshots in {Path(args.out) / args.scenario})", file=sys.stderr)
        return 1
    finally:
        watchdog.cancel()
    print(f"passed {args.scenario}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
