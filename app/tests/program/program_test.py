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
import os
import re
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
    Desktop, FilePortal, HarnessError, PageSession, PasteTarget, Program, TrayHost, TOGGLE_CHORD, dictate, fail,
    make_speech, render_menu, wait_for, wait_for_library, wait_for_paste)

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
        self.out = Path(args.out) / name
        shutil.rmtree(self.out, ignore_errors=True)
        self.out.mkdir(parents=True)
        self.model = self.root / "model.gguf"
        writer = [args.model_writer, str(self.model)]
        if model_size:
            writer += [str(model_size[0]), str(model_size[1])]
        subprocess.run(writer, check=True)
        self.speech = make_speech(self.root, SENTENCE) if speech else None
        self.desktop = Desktop(self.root, self.speech, activation)
        self.kelo = Path(args.kelo)
        self.wayland_keyboard = args.wayland_keyboard
        self.wayland_selection = args.wayland_selection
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


# ---- the main window as the user sizes it and types into it ----------------------------------


def focus_window(world: World, window: dict) -> None:
    """Gives `window` the keyboard focus of the X server, where xdotool's keys go."""
    world.desktop.run("xdotool", "windowactivate", "--sync", window["id"], check=False)
    world.desktop.run("xdotool", "windowfocus", "--sync", window["id"], check=False)
    time.sleep(0.3)


def resize_main(world: World, pages: PageSession, width: int, height: int) -> dict:
    """Sizes the main window as a window manager would and waits until the page has its new width."""
    window = main_window(world.desktop)
    world.desktop.run("xdotool", "windowsize", "--sync", window["id"], str(width), str(height), check=False)
    wait_for(f"the page to be {width} px wide", lambda: pages.script("return window.innerWidth") == width)
    pages.painted()
    return main_window(world.desktop)


def press_in(world: World, window: dict, chord: str) -> None:
    """A real key press (X events through xdotool) into `window`, as the user types it."""
    focus_window(world, window)
    world.desktop.press(chord)


# ---- scenarios -------------------------------------------------------------------------------


def first_run_setup(world: World) -> None:
    """A new install: setup opens by itself, runs from its first page to the
    end, and does not open again at the next start. This build downloads no
    model: setup says so and how to get one, and the model put by hand in the
    models folder is found and chosen."""
    program = world.program
    pages = world.pages()
    wait_for("the main window to open on setup", lambda: main_window(world.desktop))
    pages.wait_text("Set up kelo")
    pages.wait_text("Get started")
    world.shot("setup-1-welcome")
    # Starting without a model is how every install begins, not a fault.
    faults = [line for line in program.log().splitlines()
              if re.match(r"\[\S+ (ERROR|WARN)", line) and re.search(r"model|transcri", line)]
    check(not faults, "a start without a model logged a fault:\n" + "\n".join(faults))
    pages.click_button("Get started")

    pages.wait_text("Pick a speech model")
    # Nothing is here and nothing can be fetched: nothing is chosen for the user.
    time.sleep(1)
    check(not pages.script("return !!document.querySelector('[role=option][aria-selected=true]')"),
          "setup preselected a model that nothing can bring")
    pages.script("[...document.querySelectorAll('[role=option]')]"
                 ".find(o => o.textContent.includes('Whisper Large v3 Turbo')).click();")
    note = pages.wait_text("Whisper Large v3 Turbo cannot be downloaded here")
    target = program.data_dir / "models" / MODEL_ID / "model.bin"
    text = pages.script("return document.querySelector('[role=note]').textContent")
    check(str(target) in text, f"the note does not say where the file goes ({target}):\n{text}")
    check("KELO_MODEL_PATH" in text, f"the note does not name KELO_MODEL_PATH:\n{text}")
    pages.wait_text("Continue without a model")
    check(not pages.script("return [...document.querySelectorAll('button')]"
                           ".some(b => b.textContent.includes('Download and continue'))"),
          "setup offers a download this build cannot make")
    world.shot("setup-2-model-no-download")
    del note

    # The file put where the note says, then looked for again.
    program.install_model(world.model, MODEL_ID)
    pages.click_button("Look again")
    wait_for("the model to show as installed", lambda: pages.script(
        "return [...document.querySelectorAll('[role=option]')].some(o => /Installed|In use/.test(o.textContent)"
        " && o.getAttribute('aria-selected') === 'true')"))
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
    # Each section's screenshot once the sidebar marks it and its heading shows.
    section_shown = "document.querySelector('nav.sidebar [aria-current=page] .label')?.textContent.trim() ===" \
                    " arguments[0] && [...document.querySelectorAll('h1, h2')].some(h => h.textContent.trim()" \
                    " === arguments[0])"
    for section in ("General", "Dictation", "Captures", "Transcription", "Models", "Library", "About"):
        pages.sidebar(section)
        pages.shot_in_state(world.out / f"settings-{section.lower()}.png", section_shown, section,
                            window=main_window(world.desktop)["id"])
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
    # A symbolic icon, which the panel draws in its own text colour; here as
    # panels that do not recolour it show it, on a dark and on a light panel.
    icon = str(tray.item_property("IconName"))
    check(icon.endswith("kelo-tray-symbolic.svg") and Path(icon).read_text().startswith("<svg"),
          f"the tray icon is not a symbolic SVG: {icon!r}")
    for panel, colour in (("dark", "#303030"), ("light", "#f0f0f0")):
        subprocess.run(["convert", "-background", colour, "-density", "600", icon, "-resize", "48x48",
                        "-gravity", "center", "-extent", "96x64", str(world.out / f"tray-icon-{panel}-panel.png")],
                       check=False)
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

    # Each screenshot is taken while the pill shows its state. The microphone
    # delivers nothing while its source is suspended, so the take stays armed
    # until it is resumed, as with a microphone slow to start.
    shows = "(() => { const c = document.querySelector('.card');" \
            " return !!c && c.dataset.state === arguments[0] && c.innerText.includes(arguments[1]); })()"
    pactl = ["pactl", "-s", world.desktop.pulse_server, "suspend-source", "kelo_test_mic"]
    target.focus()
    subprocess.run([*pactl, "1"], check=True)
    try:
        world.desktop.press(TOGGLE_CHORD)
        wait_for("the pill to be shown", lambda: (lambda w: w and w["mapped"])(pill_window(world.desktop)), 10)
        pages.shot_in_state(world.out / "pill-armed.png", shows, "armed", "Armed")
    finally:
        subprocess.run([*pactl, "0"], check=True)
    pages.shot_in_state(world.out / "pill-recording.png", shows, "recording", "Recording")
    time.sleep(3)
    world.desktop.press(TOGGLE_CHORD)
    try:
        pages.shot_in_state(world.out / "pill-transcribing.png", shows, "transcribing", "Transcribing",
                            timeout=10)
    except HarnessError as error:  # a quick model can leave the state before a screenshot is taken
        print(f"no pill-transcribing.png: {error}", file=sys.stderr)
    text = wait_for_paste(target)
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
    # The engine heard the take once: the job that stood for its
    # transcription ended with the take, and the job runner's passes since
    # (one every two seconds) never queued it again for a second run.
    time.sleep(5)
    log = program.log()
    check("re-queued interrupted transcription job" not in log, "the take's running job was queued again")
    decodes = log.count("transcribe: final decode of")
    check(decodes == 1, f"the take was decoded {decodes} times")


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


def library_follows_takes(world: World) -> None:
    """What a user sees next: "Settings…" chosen in the tray just after start
    opens the settings; the Models section says this build downloads nothing;
    a take lands in the open library list at once, and one the model could
    not transcribe says so and can be run again; a capture whose audio is
    deleted says so; the tray's icon folder goes with the program, and one an
    earlier run left is swept."""
    program = world.program
    world.ready()
    # The default profile's prompt is nothing the model's tokenizer can encode.
    settings = world.ready_settings()
    settings["profiles"][0]["prompt"] = "\U0001F600 \u65E5\u672C\u8A9E"
    program.write_settings(settings)
    runtime = program.home / "runtime"
    stale = runtime / "kelo-tray-Stale1"
    stale.mkdir()
    (stale / "kelo-tray.png").write_bytes(b"png")
    old = time.time() - 600
    os.utime(stale, (old, old))
    tray = world.tray()
    target = world.paste_target()
    pages = world.pages()
    tray.item()
    tray.click("Settings…")
    wait_for("the settings page", lambda: pages.script(
        "return [...document.querySelectorAll('h1, h2')].some(h => h.textContent.trim() === 'General')"), 30)
    pages.wait_text("Back")  # the settings' own sidebar
    time.sleep(2)  # the window was only now shown: let it draw
    world.shot("settings-after-tray-at-start")
    check(not stale.exists(), "the icon folder an earlier run left is still there")

    pages.sidebar("Models")
    pages.wait_text("Not on this computer")
    pages.wait_text("This build cannot download these")
    downloads = pages.script("return [...document.querySelectorAll('button')]"
                             ".filter(b => b.textContent.trim() === 'Download').length")
    check(downloads == 0, f"the Models section offers {downloads} downloads this build cannot make")
    world.shot("settings-models-no-download")

    pages.sidebar("Back")
    pages.sidebar("Dictations")
    pages.wait_text("No dictations yet")
    dictate(world.desktop, program, target)
    rows = wait_for("the take in the library", lambda: program.library() or None, 60)
    check(rows[0]["text"] is None, f"the failed take was stored with text {rows[0]['text']!r}")
    def failed_job():
        db = program.database()
        try:
            # Its job runs from the moment the audio is stored; it ends with the engine's answer.
            ended = db.execute("SELECT state, error FROM jobs").fetchall()
            return ended if ended and all(state not in ("queued", "running") for state, _ in ended) else None
        finally:
            db.close()
    jobs = wait_for("the take's failed transcription in the library", failed_job, 30)
    check(len(jobs) == 1 and jobs[0][0] == "failed", f"the failed take's jobs: {jobs}")
    # In the list that was open all along, with no change of view.
    wait_for("the take's row in the open list", lambda: pages.script(
        "return [...document.querySelectorAll('button.row')].some(r => r.textContent.includes('Transcription failed'))"), 30)
    world.shot("library-failed-take")
    pages.script("document.querySelector('button.row').click()")
    pages.wait_text("Retry transcription")
    check(pages.script("return document.body.textContent.includes('Transcription failed: ')"),
          "the detail does not say why the transcription failed")
    check(not pages.script("return document.body.textContent.includes('No speech found')"),
          "the failed take is shown as one without speech")
    world.shot("library-failed-take-detail")
    # Run again: the chooser names each profile's model, not its id.
    pages.click_button("Retry transcription")
    chooser = wait_for("the profile chooser", lambda: pages.script(
        "const d = [...document.querySelectorAll('dialog[open], [role=dialog]')].find(d => d.textContent.includes('Transcribe with'));"
        "return d && d.textContent"))
    check("Whisper Large v3 Turbo" in chooser and MODEL_ID not in chooser,
          f"the chooser does not name the model:\n{chooser}")
    world.shot("library-retry-chooser")
    pages.click_button("Cancel")

    # A capture whose audio is deleted: its tracks stay listed, its audio is said to be gone.
    tray.click("Microphone + system audio · Kelo-Test-Microphone, System audio")
    wait_for("the tray to offer Stop recording", lambda: "Stop recording" in render_menu(tray.menu()), timeout=30)
    time.sleep(3)
    tray.click("Stop recording")
    pages.sidebar("Captures")
    wait_for("the capture in the list", lambda: pages.script(
        "const r = document.querySelector('button.row'); if (r) r.click(); return !!r;"), 60)
    audio_fact = ("return [...document.querySelectorAll('aside.rail .fact')]"
                  ".find(f => f.querySelector('dt')?.textContent.trim() === 'Audio')?.querySelector('dd')?.textContent.trim()")
    wait_for("the capture's audio counted", lambda: re.match(r"2 tracks · ", pages.script(audio_fact) or ""), 60)
    pages.click_button("Delete audio, keep transcript")
    pages.click_button("Delete audio")
    wait_for("the rail to say the audio is deleted", lambda: pages.script(audio_fact) == "Deleted", 30)
    world.shot("capture-audio-deleted")

    tray.click("Quit kelo")
    wait_program_gone(world)
    # The folder goes at the very end of the exit, after the bus name.
    try:
        wait_for("the program's icon folder to go", lambda: not any(runtime.glob("kelo-tray-*")), 60)
    except HarnessError:
        left = sorted(p.name for p in runtime.glob("kelo-tray-*"))
        fail(f"the program left its icon folders behind: {left}")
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


def open_empty_dictations(world: World) -> tuple[TrayHost, PasteTarget, PageSession]:
    """Starts kelo with a tray host and a paste target, and opens its empty
    Dictations list from the tray."""
    tray = world.tray()
    target = world.paste_target()
    pages = world.pages()
    tray.item()
    tray.click("Open kelo")
    pages.wait_text("No captures yet")
    pages.sidebar("Dictations")
    pages.wait_text("No dictations yet")
    return tray, target, pages


def dictation_on_full_disk(world: World) -> None:
    """The library in the data folder, on a drive that fills up (a tmpfs in
    this test's own mount namespace): a take is pasted as usual, listed in
    the library as not saved with its text, and the user told why; Quit asks
    before it would drop it; once there is room it is stored by itself. A
    Quit the user insists on keeps a take still held in the session's
    runtime folder, and the next start stores it."""
    program = world.program
    program.data_dir.mkdir(parents=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=48m", "tmpfs", str(program.data_dir)], check=True)
    world.ready()
    tray, target, pages = open_empty_dictations(world)
    filler = fill(program.data_dir)

    take = dictate(world.desktop, program, target)
    text = wait_for_paste(target)
    program.wait_log(r"could not keep the take \S+ aside", after=take["log_offset"], timeout=60)
    told = wait_for("the word that the library can't be written", lambda: world.desktop.window(LIBRARY_UNWRITABLE), 30)
    world.desktop.run("xdotool", "windowfocus", "--sync", told["id"])
    world.desktop.press("Return")
    def listed():
        shown = pages.script("const u = document.querySelector('[data-unsaved-takes]'); return u && u.innerText")
        return shown if shown and text.strip() in shown else None
    shown = wait_for("the unsaved take with its text in the list", listed, 30)
    check("drive holding the library is full" in shown, f"the unsaved take is listed as:\n{shown}")
    world.shot("library-unsaved-take")

    tray.click("Quit kelo")
    asked = wait_for("Quit to ask about the unsaved take", lambda: world.desktop.window("A dictation isn't saved"), 30)
    time.sleep(0.5)
    world.desktop.screenshot(world.out / "quit-with-unsaved-take.png")
    world.desktop.run("xdotool", "windowfocus", "--sync", asked["id"])
    world.desktop.press("Escape")  # "Keep kelo Running"
    time.sleep(2)
    check(world.desktop.name_owned("com.fernwick.kelo"), "kelo ended although the user kept it running")

    def stored() -> list:
        if program.database_file() is None:
            return []
        return [r for r in program.library() if r["text"]]
    filler.unlink()
    rows = wait_for("the held take in the library once there is room", lambda: stored() or None, 30)
    check(rows[0]["text"] == text.strip() and rows[0]["audio"].exists(), f"the library holds {rows}")
    wait_for("the unsaved list to go", lambda: pages.script(
        "return !document.querySelector('[data-unsaved-takes]')"), 30)

    # Full again, and the user quits anyway: the take outlasts kelo in the
    # session's runtime folder and goes into the library at the next start.
    filler = fill(program.data_dir)
    take = dictate(world.desktop, program, target)
    program.wait_log(r"could not keep the take \S+ aside", after=take["log_offset"], timeout=60)
    tray.click("Quit kelo")
    asked = wait_for("Quit to ask again", lambda: world.desktop.window("A dictation isn't saved"), 30)
    world.desktop.run("xdotool", "windowfocus", "--sync", asked["id"])
    world.desktop.press("Return")  # "Quit Anyway"
    wait_program_gone(world, 60)
    kept = list((program.home / "runtime").glob("kelo-unsaved-*/*.json"))
    check(len(kept) == 1, f"the take held in memory was not kept in the runtime folder: {kept}")
    filler.unlink()
    program.start()
    rows = wait_for("both takes in the library after the start", lambda: (lambda r: r if len(r) == 2 else None)(stored()), 60)
    check(all(r["audio"].exists() for r in rows), f"the library holds {rows}")
    check(not list((program.home / "runtime").glob("kelo-unsaved-*/*.json")), "the take is still in the runtime folder")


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


LIBRARY_UNWRITABLE = "Your library can't be written"
LIBRARY_BACK = "Your library is back"


def library_back_while_running(world: World) -> None:
    """The chosen library folder is away at start (renamed, as a drive that
    is not plugged in): a take is kept aside and the user is told; once the
    folder is back the library opens, the take goes into it and shows in
    the open list, with no restart, and no library folder was made
    meanwhile."""
    program = world.program
    world.ready()
    chosen = world.root / "chosen"
    chosen.mkdir()
    program.write_settings(world.ready_settings(vault={"enabled": True, "location": {"chosen": str(chosen)}}))
    program.start()
    check((chosen / "kelo" / "vault.sqlite3").exists(), "kelo made no library in the chosen folder")
    program.proc.terminate()
    status = program.wait_exit(60)
    check(status == 0, f"kelo ended with {status}:\n{program.output()[-3000:]}")
    away = world.root / "away"
    chosen.rename(away)

    _, target, pages = open_empty_dictations(world)
    take = dictate(world.desktop, program, target)
    wait_for_paste(target)
    program.wait_log(r"the take \S+ is kept until it can", after=take["log_offset"])
    told = wait_for("the word that the library can't be written", lambda: world.desktop.window(LIBRARY_UNWRITABLE), 30)
    world.desktop.screenshot(world.out / "library-away-told.png")
    world.desktop.run("xdotool", "windowfocus", "--sync", told["id"])
    world.desktop.press("Return")
    check(not chosen.exists(), "kelo made the library's folder while it was away")
    check(any((program.data_dir / "spool").glob("*.json")), "the take is not kept aside in the data folder")

    offset = len(program.log())
    away.rename(chosen)
    program.wait_log(r"the library at \S+ is back and open", after=offset, timeout=30)
    wait_for("the word that the library is back", lambda: world.desktop.window(LIBRARY_BACK), 30)

    def stored():
        db = sqlite3.connect(f"file:{chosen / 'kelo' / 'vault.sqlite3'}?mode=ro", uri=True, timeout=5)
        try:
            return db.execute("SELECT r.audio_filepath, v.cleaned_transcript FROM recordings r LEFT JOIN "
                              "transcript_versions v ON v.id = r.current_version_id").fetchall()
        finally:
            db.close()
    rows = wait_for("the kept take in the library", lambda: stored() or None, 30)
    check(len(rows) == 1 and rows[0][1], f"the library holds {rows}")
    check((chosen / "kelo" / rows[0][0]).exists(), "the take's audio is not in the library")
    wait_for("the take's row in the open list", lambda: pages.script(
        "return document.querySelectorAll('button.row').length") == 1, 30)
    world.shot("library-back-list")
    check(not any((program.data_dir / "spool").glob("*.json")), "the take is still kept aside")
    check(program.proc is None or program.proc.poll() is None, "kelo ended")


HELD_RETENTION = "Retention is waiting for you"
DAY_MS = 86_400_000


class ClockedLibrary:
    """Takes written into a library kelo made, with the retention pass the
    library last trusted set to any time: a clock that jumped ahead since
    looks, to the library, just like that pass long ago."""

    def __init__(self, program: Program):
        self.folder = program.database_file().parent

    def add(self, age_days: float) -> str:
        import uuid
        import wave
        take = str(uuid.uuid4())
        audio = self.folder / "recordings" / f"{take}.wav"
        audio.parent.mkdir(exist_ok=True)
        with wave.open(str(audio), "wb") as w:
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(16000)
            w.writeframes(b"\0\0" * 16000)
        stamp = int(time.time() * 1000 - age_days * DAY_MS)
        version = str(uuid.uuid4())
        with self.db() as db:
            db.execute("INSERT INTO recordings (id, created_at, duration_ms, audio_filepath) VALUES (?, ?, 1000, ?)",
                       (take, stamp, f"recordings/{take}.wav"))
            db.execute("INSERT INTO transcript_versions (id, recording_id, created_at, kind, model_used, "
                       "raw_transcript, cleaned_transcript) VALUES (?, ?, ?, 'capture', 'tiny', 'a take', 'A take.')",
                       (version, take, stamp))
            db.execute("UPDATE recordings SET current_version_id = ? WHERE id = ?", (version, take))
        return take

    def trusted(self, ago_days: float) -> None:
        with self.db() as db:
            db.execute("INSERT OR REPLACE INTO retention_clock (id, trusted_at, last_row) VALUES "
                       "(1, ?, (SELECT MAX(rowid) FROM recordings))", (int(time.time() * 1000 - ago_days * DAY_MS),))

    def audio(self, take: str) -> bool:
        return (self.folder / "recordings" / f"{take}.wav").exists()

    def rows(self, sql: str) -> list:
        with self.db() as db:
            return db.execute(sql).fetchall()

    def db(self) -> sqlite3.Connection:
        return sqlite3.connect(self.folder / "vault.sqlite3", timeout=5)


def retention_after_clock_jump(world: World) -> None:
    """Retention on a clock the library can trust removes what is due without
    a word; what only a jump of the clock made due is put to the user once,
    in a dialog and in the library settings with exactly what would go:
    keeping it keeps it across starts without asking again, and deleting it
    removes exactly that."""
    program = world.program
    world.ready()
    policy = {"version": 2, "transcripts": {"dictations": "forever", "captures": "forever"},
              "audio": {"dictations": {"days": 3}, "captures": "follow_item"},
              "audio_coupled_to_text": {"dictations": False, "captures": False}}
    program.write_settings(world.ready_settings(vault={"enabled": True, "retention": policy}))
    program.start()
    program.proc.terminate()
    check(program.wait_exit(60) == 0, "kelo did not end cleanly")
    library = ClockedLibrary(program)

    def run_plain() -> int:
        offset = len(program.log())
        program.start()
        return offset

    def stop_plain() -> None:
        program.proc.terminate()
        check(program.wait_exit(60) == 0, "kelo did not end cleanly")

    # A clock the library trusts (its last pass an hour ago): the nine-day-old
    # take's audio goes at start, and nobody is asked.
    due = library.add(9)
    library.trusted(1 / 24)
    offset = run_plain()
    program.wait_log(r"vault retention purged 0 recording\(s\), dropped 0 transcript\(s\), and dropped the audio "
                     r"of 1$", after=offset)
    check(not library.audio(due), "the due take's audio is still there")
    time.sleep(2)
    check(world.desktop.window(HELD_RETENTION) is None, "a correct clock asked before removing what was due")
    stop_plain()

    # The clock jumped: the library last trusted it ten days ago.
    held = [library.add(9), library.add(8)]
    library.trusted(10)
    pages = world.pages()
    dialog = wait_for("the dialog on held retention", lambda: world.desktop.window(HELD_RETENTION), 60)
    time.sleep(0.5)
    world.desktop.screenshot(world.out / "held-retention-dialog.png")
    check(all(library.audio(t) for t in held), "audio only the clock made due was removed")
    world.desktop.run("xdotool", "windowfocus", "--sync", dialog["id"])
    world.desktop.press("Return")  # "Review"
    wait_for("the library settings' held section", lambda: pages.script(
        "return !!document.querySelector('[data-held-retention]')"), 30)
    text = pages.script("return document.querySelector('[data-held-retention]').innerText")
    check("Audio from 2 items" in text and "days later than your library last saw it" in text,
          f"the held section says:\n{text}")
    world.shot("held-retention-settings")
    pages.click_button("Keep everything")
    wait_for("the held section to go", lambda: pages.script(
        "return !document.querySelector('[data-held-retention]')"), 30)
    check(all(library.audio(t) for t in held), "keeping everything removed audio")
    pages.close()
    world.page_session = None
    wait_program_gone(world)

    # Kept: the next start neither removes it nor asks again.
    offset = run_plain()
    time.sleep(3)
    log = program.log()[offset:]
    check("vault retention held back" not in log, f"the kept items were held and asked about again:\n{log[-2000:]}")
    check(world.desktop.window(HELD_RETENTION) is None, "the kept items were asked about again")
    check(all(library.audio(t) for t in held), "a start after keeping removed audio")
    stop_plain()

    # The clock jumps again with one more take: the new held set is put to
    # the user with what was kept, and deleting removes exactly those three.
    held.append(library.add(9))
    library.trusted(10)
    pages = world.pages()
    dialog = wait_for("the dialog on the new held set", lambda: world.desktop.window(HELD_RETENTION), 60)
    world.desktop.run("xdotool", "windowfocus", "--sync", dialog["id"])
    world.desktop.press("Escape")  # "Not Now": the settings still show it
    wait_for("the dialog to close", lambda: world.desktop.window(HELD_RETENTION) is None, 10)
    pages.sidebar("Settings")
    pages.sidebar("Library")
    wait_for("the held section", lambda: pages.script("return !!document.querySelector('[data-held-retention]')"), 30)
    text = pages.script("return document.querySelector('[data-held-retention]').innerText")
    check("Audio from 3 items" in text, f"the held section says:\n{text}")
    check(all(library.audio(t) for t in held), "audio went before the user confirmed")
    pages.click_button("Delete them")
    wait_for("the held section to go", lambda: pages.script(
        "return !document.querySelector('[data-held-retention]')"), 30)
    check(not any(library.audio(t) for t in held), "confirming left audio it said would go")
    check(len(library.rows("SELECT id FROM recordings")) == 4, "confirming removed more than the audio")
    check(library.rows("SELECT * FROM retention_kept") == [], "what was kept is still set aside")


# Catalog models this build has no checksum for, so a file of their size and
# family is taken for them: the test model, grown with zeros to that size.
WHISPER_TINY = ("whisper-tiny-q5_k_m", "Whisper Tiny", 44211616)
WHISPER_BASE = ("whisper-base-q5_k_m", "Whisper Base", 63786048)
MODEL_CHOOSER = "Choose a speech model file"
EXPORT_FOLDER_CHOOSER = "Choose a folder for the exported audio"
LIBRARY_CHOOSER = "Choose a folder for your kelo library"
MOVE_CONFIRMATION = "Move your library?"


def sized_model(model: Path, path: Path, size: int) -> Path:
    shutil.copyfile(model, path)
    with open(path, "r+b") as f:
        f.truncate(size)
    return path


def page_says(pages: PageSession, text: str, timeout: float = 60) -> None:
    wait_for(f"the page to say {text!r}", lambda: pages.script(
        "return document.body.innerText.includes(arguments[0])", text), timeout)


def dismiss_toasts(pages: PageSession) -> None:
    """Clicks every toast away, as a user does with one in the way."""
    pages.script("document.querySelectorAll('.toast').forEach(t => t.click())")
    wait_for("the toasts to go", lambda: pages.script("return document.querySelectorAll('.toast').length") == 0, 5)


def file_dialogs(world: World) -> None:
    """The file dialogs as a user meets them, on a desktop whose bus starts no
    portal: a capture's audio is exported to a folder chosen in GTK's own
    folder dialog and saved through a file-chooser portal's save dialog; the
    library's "Change" takes a folder from the portal and is declined in
    GTK's confirmation; setup's "Choose a file…" installs a model picked
    through the portal and one picked in GTK's own dialog. Each answer
    reaches the page, and the library and the settings survive every dialog."""
    program, desktop = world.program, world.desktop
    world.ready()
    picked = world.root / "picked models"  # a blank to type and to escape in the URI
    picked.mkdir()
    tiny = sized_model(world.model, picked / "tiny model.gguf", WHISPER_TINY[2])
    base = sized_model(world.model, picked / "base model.gguf", WHISPER_BASE[2])
    exports = world.root / "exports"
    exports.mkdir()
    tray = world.tray()
    pages = world.pages()
    tray.click("Open kelo")
    pages.main_window()
    check(not desktop.name_owned("org.freedesktop.portal.Desktop"), "a portal is on the bus from the start")

    # A capture to export: Record, a few seconds of the microphone, Stop.
    pages.sidebar("Captures")
    pages.click_button("Record")
    page_says(pages, "Recording", 30)
    time.sleep(3)
    pages.script("document.querySelector('button[aria-label=\"Stop recording\"]').click()")
    wait_for("the capture in the list", lambda: pages.script("return document.querySelectorAll('button.row').length")
             == 1, 60)

    def rows(query: str) -> list:
        db = program.database()
        try:
            return db.execute(query).fetchall()
        finally:
            db.close()

    def captures() -> list:
        return rows("SELECT id, state FROM capture_sessions")
    wait_for("the capture to be finished", lambda: [c[1] for c in captures()] == ["complete"], 60)

    # The bulk export of its audio, into a folder picked in GTK's dialog.
    pages.click_button("Select")
    pages.script("document.querySelector('button.row').click()")
    pages.click_button("Actions")
    wait_for("the Export audio entry", lambda: pages.script(
        "const i = [...document.querySelectorAll('[role=menuitem]')].find(i => /^Export audio/.test("
        "i.textContent.trim())); if (i && !i.disabled) i.click(); return !!i && !i.disabled;"))
    # The page's own confirmation, at the window's smallest and at a large size.
    confirming = "[...document.querySelectorAll('dialog[open]')].some(d => d.innerText.includes(arguments[0]))"
    for size, name in ((PageSession.MIN_SIZE, "minimum"), (PageSession.LARGE_SIZE, "large")):
        window = pages.resize_main(*size)
        pages.shot_in_state(world.out / f"export-confirm-{name}.png", confirming, "Choose folder…",
                            window=window["id"])
    pages.resize_main(*MAIN_SIZE)
    pages.click_button("Choose folder…")
    wait_for("GTK's folder dialog", lambda: desktop.window(EXPORT_FOLDER_CHOOSER))
    time.sleep(1)
    world.shot("export-folder-dialog-gtk")
    desktop.answer_file_dialog(EXPORT_FOLDER_CHOOSER, exports)
    page_says(pages, "Exported audio from 1 item.")
    exported = wait_for("the exported WAV file", lambda: list(exports.glob("*.wav")))
    check(len(exported) == 1 and exported[0].read_bytes()[:4] == b"RIFF",
          f"the folder holds {[p.name for p in exports.iterdir()]}")
    world.shot("export-folder-done")
    pages.click_button("Done")

    # The capture's own "Export audio…", saved where the portal's dialog says.
    portal = world.portal([exports / "through the portal.wav"])
    pages.script("document.querySelector('button.row').click()")
    pages.click_button("Export audio…")
    page_says(pages, "Audio exported.")
    saved = exports / "through the portal.wav"
    check(saved.exists() and saved.read_bytes()[:4] == b"RIFF", "the portal's save answer wrote no WAV file")
    call = portal.calls[-1]
    check(call["method"] == "SaveFile" and re.fullmatch(r"kelo-capture-\d{4}-\d{2}-\d{2}\.wav",
                                                        call["options"].get("current_name", "")),
          f"the portal was asked {call}")

    # The library moves only while no transcription runs.
    wait_for("the capture's transcription to end", lambda: not rows(
        "SELECT kind, state FROM jobs WHERE state IN ('queued', 'running')"), 60)

    # The library's "Change", through the portal: a folder is picked, and the
    # move is declined in GTK's confirmation; the library stays where it was.
    library = program.database_file()
    elsewhere = world.root / "elsewhere"
    elsewhere.mkdir()
    portal.answers.append(elsewhere)
    pages.sidebar("Settings")
    pages.sidebar("Library")
    dismiss_toasts(pages)  # they stand over the storage row's button
    pages.click_button("Change")
    confirm = wait_for("the move's confirmation", lambda: desktop.window(MOVE_CONFIRMATION))
    call = portal.calls[-1]
    check(call["method"] == "OpenFile" and call["title"] == LIBRARY_CHOOSER and call["options"].get("directory"),
          f"the portal was asked {call}")
    time.sleep(0.5)
    world.shot("library-change-confirm")
    desktop.run("xdotool", "windowfocus", "--sync", confirm["id"])
    desktop.press("Escape")
    wait_for("the confirmation to close", lambda: desktop.window(MOVE_CONFIRMATION) is None, 10)
    wait_for("Change to be ready again", lambda: pages.script(
        "return [...document.querySelectorAll('button')].some(b => b.textContent.trim() === 'Change'"
        " && !b.disabled && b.getAttribute('aria-busy') !== 'true')"), 10)
    check(program.database_file() == library and not any(elsewhere.iterdir()),
          f"the declined move changed the library: {program.database_file()}, {list(elsewhere.iterdir())}")

    # Models' "Choose a file…", through the portal: a file that is no model
    # is refused with its size named.
    notes = picked / "notes.txt"
    notes.write_text("not a model")
    portal.answers.append(notes)
    pages.sidebar("Models")
    pages.click_button("Choose a file…")
    page_says(pages, "That file is 11 bytes, and no model in kelo's list has that size.")
    check(portal.calls[-1]["title"] == MODEL_CHOOSER, f"the portal was asked {portal.calls[-1]}")

    # Setup's "Choose a file…": first through the portal, then, with the
    # portal gone, through GTK's own dialog.
    pages.sidebar("General")
    pages.click_button("Run setup again")
    pages.click_button("Get started")
    pages.wait_text("Pick a speech model")
    portal.answers.append(base)
    pages.click_button("Choose a file…")
    page_says(pages, f"{WHISPER_BASE[1]} is installed from your file.")
    call = portal.calls[-1]
    check(call["method"] == "OpenFile" and call["title"] == MODEL_CHOOSER and not call["options"].get("directory")
          and not call["options"].get("multiple"), f"the portal was asked {call}")
    check(desktop.window(MODEL_CHOOSER) is None, "GTK's dialog opened beside the portal's")
    portal.close()
    wait_for("the portal to leave the bus", lambda: not desktop.name_owned("org.freedesktop.portal.Desktop"))

    pages.click_button("Choose a file…")
    wait_for("GTK's file dialog", lambda: desktop.window(MODEL_CHOOSER))
    time.sleep(1)
    world.shot("setup-model-file-dialog-gtk")
    # A closed dialog changes nothing, and the button works again.
    desktop.answer_file_dialog(MODEL_CHOOSER, None)
    pages.click_button("Choose a file…")
    desktop.answer_file_dialog(MODEL_CHOOSER, tiny)
    note = f"{WHISPER_TINY[1]} is installed from your file."
    page_says(pages, note)
    selected = "[...document.querySelectorAll('[role=option][aria-selected=true]')]" \
               ".some(o => o.textContent.includes(arguments[1]))"
    has_note = f"document.body.innerText.includes(arguments[0]) && {selected}"
    for size, name in ((PageSession.MIN_SIZE, "minimum"), (PageSession.LARGE_SIZE, "large")):
        window = pages.resize_main(*size)
        pages.shot_in_state(world.out / f"setup-model-picked-{name}.png", has_note, note, WHISPER_TINY[1],
                            window=window["id"])

    for (model_id, _, size), source in ((WHISPER_TINY, tiny), (WHISPER_BASE, base)):
        copy = program.data_dir / "models" / model_id / "model.bin"
        check(copy.exists() and copy.stat().st_size == size, f"{source.name} was not installed as {model_id}")
    # Nothing a dialog touched was lost.
    check(program.settings().get("model") == MODEL_ID, f"the active model became {program.settings().get('model')}")
    check([c[1] for c in captures()] == ["complete"], f"the library's captures are now {captures()}")
PICKED = "return document.querySelectorAll('button.row[aria-checked=\"true\"]').length"
ACTIONS_MENU = "document.querySelector('button.menu-trigger[aria-label=\"Actions\"]')"


def page_keys(world: World) -> None:
    """Keys pressed on the X server, as a user presses them, in the program's
    WebKitGTK view: Ctrl+A picks the library's rows instead of the Edit menu
    selecting the page's text, Escape closes a menu opened with the mouse,
    Ctrl+= / Ctrl++ / Ctrl+- / Ctrl+0 zoom, and the shortcut editor records
    Super and refuses a chord that would take typing from other apps."""
    program = world.program
    world.ready()
    tray = world.tray()
    target = world.paste_target()
    pages = world.pages()
    for takes in (1, 2):
        dictate(world.desktop, program, target, seconds=2)
        wait_for_library(program, takes)

    tray.click("Open kelo")
    window = wait_for("the main window", lambda: main_window(world.desktop))
    pages.sidebar("Dictations")
    wait_for("two rows in the list", lambda: pages.script("return document.querySelectorAll('button.row').length") == 2)

    # Ctrl+A in the list: every row picked, no page text selected.
    pages.script("document.querySelector('button.row').focus()")
    press_in(world, window, "ctrl+a")
    wait_for("Ctrl+A to pick both rows", lambda: pages.script(PICKED) == 2, timeout=10)
    check(pages.script("return String(window.getSelection())") == "",
          "Ctrl+A in the list also selected the page's text (the Edit menu took it)")
    world.shot("library-ctrl-a-picked", window["id"])

    # A menu opened with the mouse closes on Escape; the pick stays.
    wait_for("the Actions menu", lambda: pages.script(f"return {ACTIONS_MENU}")).click()
    wait_for("the Actions menu to open", lambda: pages.script(f"return {ACTIONS_MENU}.getAttribute('aria-expanded')") == "true")
    world.shot("library-menu-open", window["id"])
    press_in(world, window, "Escape")
    wait_for("Escape to close the menu", lambda: pages.script(
        f"return {ACTIONS_MENU}.getAttribute('aria-expanded') === 'false' && !document.querySelector('[role=menu]')"),
        timeout=10)
    check(pages.script(PICKED) == 2, "the Escape that closed the menu also cleared the pick")
    world.shot("library-menu-closed-by-escape", window["id"])
    # The next Escapes are the list's: the pick clears, then selection ends.
    press_in(world, window, "Escape")
    wait_for("Escape to clear the pick", lambda: pages.script(PICKED) == 0, timeout=10)
    press_in(world, window, "Escape")
    wait_for("Escape to end selection",
             lambda: pages.script("return document.querySelectorAll('button.row[role=checkbox]').length") == 0,
             timeout=10)

    # Zoom as in GNOME applications, also with the focus in a text field.
    def zoom() -> int:
        return program.settings().get("interface_zoom", 100)
    width = pages.script("return window.innerWidth")
    pages.script("document.querySelector('input.search').focus()")
    for chord, want in (("ctrl+equal", 115), ("ctrl+plus", 125), ("ctrl+minus", 115), ("ctrl+0", 100)):
        press_in(world, window, chord)
        wait_for(f"{chord} to zoom to {want}%", lambda: zoom() == want, timeout=10)
        wait_for(f"the page to be drawn at {want}%",
                 lambda: abs(pages.script("return window.innerWidth") * want / 100 - width) <= 2, timeout=10)
        if want == 125:
            world.shot("library-zoom-125", window["id"])
    check(pages.script("return document.querySelector('input.search').value") == "",
          "the zoom keys typed into the search field")

    # The shortcut editor, fed by real X key events.
    pages.sidebar("Settings")
    pages.sidebar("Dictation")
    toggle = "document.querySelector('[role=group][aria-label=\"Toggle\"]')"

    def change() -> None:
        wait_for("the Toggle shortcut's Change button", lambda: pages.script(
            f"const b = [...{toggle}.querySelectorAll('button')].find(b => b.textContent.trim() === 'Change');"
            "if (b) b.click(); return !!b;"))
        wait_for("the editor to record", lambda: pages.script(f"return {toggle}.dataset.capturing") == "true")

    change()
    world.shot("shortcut-recording", window["id"])
    press_in(world, window, "super+alt+k")
    wait_for("Super+Alt+K to be saved", lambda: program.settings().get("hotkey_toggle") == "Cmd+Alt+K", timeout=10)
    wait_for("the editor to show the chord", lambda: "K" in pages.script(f"return {toggle}.textContent"))
    world.shot("shortcut-super-recorded", window["id"])

    change()
    press_in(world, window, "shift+space")
    status = wait_for("the editor to refuse Shift+Space", lambda: pages.script(
        f"const s = {toggle}.querySelector('[role=status]'); return s && /typing/.test(s.textContent) && s.textContent"),
        timeout=10)
    world.shot("shortcut-typing-refused", window["id"])
    check(program.settings().get("hotkey_toggle") == "Cmd+Alt+K", f"Shift+Space was saved; the editor said {status!r}")
    press_in(world, window, "Escape")
    wait_for("Escape to end recording", lambda: pages.script(f"return {toggle}.dataset.capturing") == "false")
    check(pages.script("return [...document.querySelectorAll('h1, h2')].some(h => h.textContent.trim() === 'Dictation')"),
          "the Escape that ended recording also left the settings")

    # The recorded chord is the one the desktop now gives kelo.
    after = len(program.log())
    target.focus()
    world.desktop.press("super+alt+k")
    program.wait_log(r"● recording started", after=after)
    time.sleep(2)
    world.desktop.press("super+alt+k")
    program.wait_log(r"■ recording archived", after=after)


def detail_layout(world: World, pages: PageSession, kind: str) -> dict:
    """The shown detail pane's geometry: the main column's width, the rail's
    place, and every control or text that its box cuts."""
    return pages.script("""
        const pane = document.querySelector('.detail-pane');
        if (!pane) return null;
        const main = pane.querySelector('.main').getBoundingClientRect();
        const rail = pane.querySelector('.rail').getBoundingClientRect();
        const content = document.querySelector('main.content');
        const box = content.getBoundingClientRect();
        const cut = [];
        for (const e of pane.querySelectorAll('button, h1, h2, h3, p, .title, .lead, .said, .clock, dd, dt')) {
          const r = e.getBoundingClientRect();
          if (r.width === 0 && r.height === 0) continue;
          const text = e.textContent.trim().slice(0, 40);
          if (r.left < box.left - 0.5 || r.right > box.right - content.offsetWidth + content.clientWidth + 0.5)
            cut.push(text + ' (outside the column)');
          else if (e.scrollWidth > e.clientWidth + 1 && getComputedStyle(e).overflowX !== 'visible')
            cut.push(text + ' (clipped)');
        }
        return {main: main.width, railBelow: rail.top >= main.bottom - 1, railBeside: rail.left >= main.right - 1,
                overflow: content.scrollWidth > content.clientWidth + 1, cut};
    """)


def steady_shot(world: World, name: str, window: str, timeout: float = 10) -> Path:
    """A shot of `window` once the screen has its picture: a window just shown
    is drawn a moment later, and a busy desktop draws it later still. Its
    level bars and dot move, so the shot is taken a while after the first
    picture that is not blank."""
    path = world.out / f"{name}.png"
    deadline = time.monotonic() + timeout
    while True:
        world.desktop.screenshot(path, window)
        mean = float(world.desktop.run("convert", str(path), "-format", "%[fx:mean]", "info:").stdout or 0)
        if mean > 0.02:
            break
        if time.monotonic() > deadline:
            fail(f"the screen showed nothing for {name}")
        time.sleep(0.3)
    time.sleep(1.5)
    return world.desktop.screenshot(path, window)

def small_windows(world: World) -> None:
    """The library's detail panes at the window's 640 x 480 minimum, at 820 px
    and large: the text, the player and the transcript keep a usable column
    (the rail goes under it when there is no room beside), nothing is cut. The
    pill shows its profile line whole while armed and recording, with the
    stop chord spelled out, and "Next: <profile>" for a queued switch."""
    program = world.program
    world.ready()
    tray = world.tray()
    target = world.paste_target()
    pages = world.pages()
    main = pages.driver.current_window_handle
    pill = wait_for("the pill's page", lambda: next((h for h in pages.driver.window_handles if h != main), None))

    # A take with the pill watched: each state's profile line as drawn.
    pages.driver.switch_to.window(pill)
    pages.script("""
        window.__lines = [];
        const note = () => {
          const c = document.querySelector('.card'); if (!c) return;
          const p = document.querySelector('.profile'); const h = document.querySelector('.hints');
          window.__lines.push({state: c.dataset.state, text: p ? p.textContent : null,
                               shown: p ? p.clientWidth : 0, needs: p ? p.scrollWidth : 0,
                               hintsCut: h ? h.scrollWidth > h.clientWidth + 1 : false});
        };
        new MutationObserver(note).observe(document.body, {subtree: true, attributes: true, childList: true, characterData: true});""")
    target.focus()
    start = len(program.log())
    world.desktop.press(TOGGLE_CHORD)

    def state() -> str:
        lines = pages.script("return window.__lines")
        return lines[-1]["state"] if lines else ""
    wait_for("the pill to record", lambda: state() == "recording", timeout=30, every=0.05)
    # The take goes on while the shots are taken: each shows the state it is named for.
    steady_shot(world, "pill-recording", pill_window(world.desktop)["id"])
    tray.click("Meeting notes")  # a switch asked for during the take waits for its end
    wait_for("the pill to show the queued profile", lambda: (pages.script("return window.__lines") or [{}])[-1].get(
        "text") == "Next: Meeting notes", timeout=10)
    steady_shot(world, "pill-recording-next", pill_window(world.desktop)["id"])
    check(state() == "recording", f"the take left recording while the pill was shot: {state()}")
    world.desktop.press(TOGGLE_CHORD)
    program.wait_log(r"recording stopped — transcribing", after=start)
    lines = pages.script("return window.__lines")
    (world.out / "pill-lines.txt").write_text("\n".join(json.dumps(line) for line in lines) + "\n")
    for word in ("armed", "recording"):
        drawn = [line for line in lines if line["state"] == word and line["text"]]
        check(bool(drawn), f"the pill showed no profile line while {word}")
        for line in drawn:
            check(line["shown"] >= line["needs"] and not line["hintsCut"],
                  f"the pill cut its footer while {word}: {line}")
    pages.driver.switch_to.window(main)
    wait_for_library(program, 1)

    # A capture of the microphone, transcribed.
    entry = next(n for n in _walk_labels(tray.menu()) if n.startswith("Microphone ·") and "System audio" not in n)
    tray.click(entry)
    wait_for("the tray to offer Stop recording", lambda: "Stop recording" in render_menu(tray.menu()), timeout=30)
    time.sleep(4)
    tray.click("Stop recording")
    wait_for("the capture's transcription to end", lambda: program.database().execute(
        "SELECT COUNT(*) FROM jobs j JOIN capture_sessions c ON j.recording_id = c.id "
        "WHERE j.state IN ('done', 'failed')").fetchone()[0] >= 1, timeout=90)

    tray.click("Open kelo")
    wait_for("the main window", lambda: main_window(world.desktop))
    for width, height in ((640, 480), (820, 600), (1400, 900)):
        window = resize_main(world, pages, width, height)
        for view, kind in (("Dictations", "dictation"), ("Captures", "capture")):
            pages.sidebar(view)
            wait_for(f"a {kind} row", lambda: pages.script("return document.querySelectorAll('button.row').length") >= 1)
            pages.script("document.querySelector('button.row').click()")
            wait_for(f"the {kind} detail", lambda: pages.script("return !!document.querySelector('.detail-pane .rail')"))
            if kind == "capture":
                wait_for("the capture's transcript or its state", lambda: pages.script(
                    "return !!document.querySelector('.transcript .lines, .transcript .muted, .transcript .error-line')"))
            world.shot(f"{kind}-detail-{width}x{height}", window["id"])
            layout = detail_layout(world, pages, kind)
            (world.out / f"{kind}-detail-{width}x{height}.json").write_text(json.dumps(layout, indent=1) + "\n")
            check(layout["main"] >= 200, f"at {width} x {height} the {kind}'s main column is {layout['main']:.0f} px wide")
            check(not layout["cut"] and not layout["overflow"], f"at {width} x {height} the {kind} detail cuts {layout}")
            check(layout["railBelow"] if width < 1100 else layout["railBeside"],
                  f"at {width} x {height} the {kind}'s rail is not where it fits: {layout}")


def _walk_labels(node: dict):
    for child in node["children"]:
        yield child["label"]
        yield from _walk_labels(child)
def wayland_take(world: World, wayland, toggle: str, window) -> str:
    """The first take of a Wayland scenario, by the portal's `toggle` shortcut,
    into the native `window` over the user's own clipboard: its text, once
    the library holds it with its audio and the user's clipboard is back."""
    wayland.copy("the user's own clipboard")
    wait_for("the user's clipboard", lambda: wayland.clipboard() == "the user's own clipboard", timeout=10)
    wayland.press(toggle)
    time.sleep(4)
    wayland.press(toggle)
    text = wait_for("the take's text in the Wayland window", lambda: window.text().strip(), timeout=60)
    rows = wait_for_library(world.program, 1)
    check(rows[-1]["text"] == text.strip(), f"the library holds {rows[-1]['text']!r}, the window got {text!r}")
    check(rows[-1]["audio"].exists(), "the take's audio file is missing")
    wait_for("the user's clipboard back", lambda: wayland.clipboard() == "the user's own clipboard", timeout=10)
    return text


def wayland_dictation(world: World) -> None:
    """A take on a Wayland session: the chord comes from the desktop's
    shortcuts portal, the text lands in a native Wayland window through the
    compositor's virtual keyboard, the user's clipboard comes back, and the
    take is in the library. The next take is cancelled by Esc, which the
    portal binds for that take alone, within the same session."""
    from wayland_session import WaylandSession
    wayland = WaylandSession(world.desktop.bus)
    world.closers.append(wayland.close)
    wayland.start_portal()
    program = world.program
    plain_env = program.env
    program.env = lambda: dict(plain_env(), **wayland.program_env())
    world.ready()
    program.start()
    program.wait_log(r"global shortcuts: the desktop bound \d+ of \d+", timeout=60)
    bound = wayland.bound()
    check(len(bound) >= 2, f"the portal bound {bound}")
    toggle = bound[0]
    # The seat has a keyboard once kelo's virtual keyboard exists: the window gets the focus then.
    window = wayland.window(world.root)
    text = wayland_take(world, wayland, toggle, window)
    log = program.log()
    check("no Wayland delivery" not in log, "kelo found no Wayland delivery")
    check("XWayland" not in log, "kelo fell back to XWayland on a compositor that offers everything")

    # Esc, lent by the portal for the take alone and within its session, cancels it.
    offset = len(program.log())
    wayland.press(toggle)
    wait_for("Esc bound for the take", lambda: "ESCAPE" in wayland.bound(), timeout=20)
    time.sleep(1)
    wayland.press("ESCAPE")
    program.wait_log(r"dictation cancelled — nothing delivered", timeout=20, after=offset)
    wait_for("Esc given back after the take", lambda: "ESCAPE" not in wayland.bound(), timeout=20)
    check(wayland.count("Sessions") == 1, "a chord change made the desktop open another shortcuts session")
    time.sleep(2)
    check(len(program.library()) == 1, "the cancelled take reached the library")
    check(window.text().strip() == text.strip(), "the cancelled take was pasted")


TYPING_ROW = "[aria-label='Typing at your cursor']"


def portal_setup_permissions(world: World) -> PageSession:
    """A first start's setup, opened on its permission step with the
    microphone allowed (the sound server answers for it)."""
    program = world.program
    program.install_model(world.model, MODEL_ID)
    program.write_settings(world.ready_settings(setup_finished=False))
    pages = world.pages()
    wait_for("the main window to open on setup", lambda: main_window(world.desktop))
    pages.click_button("Get started")
    pages.wait_text("Pick a speech model")
    pages.click_button("Continue")
    pages.wait_text("Allow permissions")
    pages.script("const r = document.querySelector(\"[aria-label='Microphone']\");"
                 "const b = r && [...r.querySelectorAll('button')].find(b => b.textContent.trim() === 'Allow');"
                 "b && b.click();")
    return pages


def allow_typing_and_finish_setup(world: World, pages: PageSession, wayland, shot: str) -> None:
    """Allow on the typing row: the desktop asks once and the row reads
    Allowed (screenshot `shot`); then the rest of setup to its end."""
    pages.script(f"[...document.querySelector(\"{TYPING_ROW}\").querySelectorAll('button')]"
                 ".find(b => b.textContent.trim() === 'Allow').click();")
    wait_for("the typing row to read Allowed", lambda: pages.script(
        f"return /Allowed/.test(document.querySelector(\"{TYPING_ROW}\").textContent)"), timeout=30)
    check(wayland.count("Dialogs") == 1, "the desktop did not ask exactly once")
    world.shot(shot)
    pages.click_button("Continue", timeout=30)
    pages.wait_text("Choose your shortcut")
    pages.click_button("Continue")
    pages.wait_text("Try it")
    pages.click_button("Finish setup")
    pages.wait_text("kelo is ready")


def take_with_portal_gone(world: World, wayland, window, text: str) -> str:
    """The portal leaves the bus; a take by the socket is then copied with the
    reason told, kept in the library, and not typed into `window` (which
    holds `text`): the copied text."""
    program = world.program
    wayland.portal_call("Quit")
    program.wait_log(r"portal left the session bus; kelo cannot type", timeout=20)
    offset = len(program.log())
    check(socket_call(program, "trigger_dictation", {"mode": "toggle"}).get("error") is None, "no take started")
    time.sleep(4)
    check(socket_call(program, "trigger_dictation", {"mode": "toggle"}).get("error") is None, "the take did not stop")
    rows = wait_for_library(program, 2)
    program.wait_log(r"copied to the clipboard \(\d+ chars\) — Ctrl\+V pastes it \(kelo cannot send key events",
                     timeout=60, after=offset)
    check(window.text().strip() == text.strip(), "the second take was typed with the portal gone")
    return rows[-1]["text"]


def wayland_portal_dictation(world: World) -> None:
    """A take on a Wayland desktop whose compositor lets kelo type only
    through the desktop portal (as GNOME and KDE do): setup's permission step
    asks the desktop once, the chord comes from the shortcuts portal, the text
    lands in a native Wayland window through the portal's keyboard, the
    user's clipboard comes back and the take is in the library. With the
    portal gone, the next take is copied with the reason told, and kept."""
    from wayland_session import WaylandSession
    check(bool(world.wayland_keyboard), "no --wayland-keyboard program was given")
    wayland = WaylandSession(world.desktop.bus)
    world.closers.append(wayland.close)
    wayland.start_portal(keyboard=world.wayland_keyboard)
    program = world.program
    plain_env = program.env
    program.env = lambda: dict(plain_env(), **wayland.program_env(), KELO_TEST_IGNORE_VIRTUAL_KEYBOARD="1")
    pages = portal_setup_permissions(world)
    typing = TYPING_ROW
    wait_for("the typing row to offer the desktop's dialog", lambda: pages.script(
        f"const r = document.querySelector(\"{typing}\");"
        "return !!r && /The desktop asks you once/.test(r.textContent) &&"
        " [...r.querySelectorAll('button')].some(b => b.textContent.trim() === 'Allow')"))
    check(wayland.count("Dialogs") == 0, "the desktop was asked before the user chose Allow")
    check("KELO_TEST_IGNORE_VIRTUAL_KEYBOARD=1" in program.log(), "kelo used the compositor's virtual keyboard")
    world.shot("setup-permissions-wayland-portal")
    allow_typing_and_finish_setup(world, pages, wayland, "setup-permissions-wayland-portal-allowed")
    check((program.data_dir / "remote-desktop.token").exists(), "the desktop's permission was not kept")

    program.wait_log(r"global shortcuts: the desktop bound \d+ of \d+", timeout=60)
    toggle = wayland.bound()[0]
    window = wayland.window(world.root)
    text = wayland_take(world, wayland, toggle, window)
    check("(65507, uint32 1), (118, 1), (118, 0), (65507, 0)" in wayland.portal_call("Keys"),
          "the portal's keyboard did not type Ctrl+V")
    check(wayland.count("Dialogs") == 1, "the take made the desktop ask again")

    pages.click_button("Open kelo")
    pages.sidebar("Settings")
    pages.sidebar("Dictation")
    typing_allowed = f"return /Allowed/.test(document.querySelector(\"{typing}\")?.textContent ?? '')"
    wait_for("settings to tell typing is allowed", lambda: pages.script(typing_allowed))
    pages.script(f"document.querySelector(\"{typing}\").scrollIntoView({{block: 'center'}})")
    world.shot("settings-dictation-wayland-portal")

    # The portal leaves: the next take is copied, with the reason, and kept.
    copied = take_with_portal_gone(world, wayland, window, text)
    wait_for("the second take on the clipboard", lambda: wayland.clipboard() == copied, timeout=10)
    pages.sidebar("General")
    pages.sidebar("Dictation")
    pages.wait_text("On this Wayland session")
    wait_for("settings to offer to ask again", lambda: not pages.script(typing_allowed))
    pages.script("document.querySelector('.session-notes').scrollIntoView({block: 'center'})")
    world.shot("settings-dictation-wayland-portal-gone")

    # The next start has no portal at all: setup's permission step says what
    # this session allows instead (XWayland's keys, a shortcut command).
    pages.close()
    wait_program_gone(world, timeout=60)
    program.write_settings(world.ready_settings(setup_finished=False))
    pages = world.pages()
    pages.click_button("Get started")
    pages.wait_text("Pick a speech model")
    pages.click_button("Continue")
    pages.wait_text("Allow permissions")
    notes = wait_for("the session's notes", lambda: pages.script(
        "return document.querySelector('.session-notes')?.textContent ?? ''"))
    check("XWayland" in notes and "no global shortcuts portal" in notes, f"the notes read {notes!r}")
    check(not pages.script(f"return /The desktop asks you once/.test(document.querySelector(\"{typing}\")"
                           ".textContent)"), "setup offers the desktop's dialog without a portal")
    pages.script("document.querySelector('.session-notes').scrollIntoView({block: 'center'})")
    world.shot("setup-permissions-wayland-no-portal")


def wayland_portal_clipboard(world: World) -> None:
    """A take on a Wayland desktop whose compositor has neither a virtual
    keyboard nor clipboard control for kelo (as GNOME's): setup's permission
    step asks the desktop once for its keyboard and clipboard together, the
    text lands in a native Wayland window through the portal's clipboard and
    keyboard, the user's clipboard comes back through the portal, and the
    take is in the library. With the portal gone, the next take is copied to
    XWayland's clipboard with the reason told, and kept."""
    from wayland_session import WaylandSession
    check(bool(world.wayland_keyboard) and bool(world.wayland_selection),
          "no --wayland-keyboard or --wayland-selection program was given")
    wayland = WaylandSession(world.desktop.bus)
    world.closers.append(wayland.close)
    wayland.start_portal(keyboard=world.wayland_keyboard, selection=world.wayland_selection)
    program = world.program
    plain_env = program.env
    program.env = lambda: dict(plain_env(), **wayland.program_env(), KELO_TEST_IGNORE_VIRTUAL_KEYBOARD="1",
                               KELO_TEST_IGNORE_DATA_CONTROL="1")
    pages = portal_setup_permissions(world)
    typing = TYPING_ROW
    row = wait_for("the typing row to offer the desktop's dialog", lambda: pages.script(
        f"const r = document.querySelector(\"{typing}\");"
        "return r && [...r.querySelectorAll('button')].some(b => b.textContent.trim() === 'Allow') ?"
        " r.textContent : ''"))
    check("clipboard" in row and "X11" not in row, f"the typing row reads {row!r}")
    check(row.count("The desktop asks you once") == 1, f"the typing row says the same twice: {row!r}")
    # What the row offers is not said again in the session's notes below it.
    notes = pages.script("return document.querySelector('.session-notes')?.textContent ?? ''")
    check("Typing at your cursor" not in notes and "X11" not in notes, f"the session's notes read {notes!r}")
    check(wayland.count("Dialogs") == 0, "the desktop was asked before the user chose Allow")
    log = program.log()
    check("KELO_TEST_IGNORE_DATA_CONTROL=1" in log and "KELO_TEST_IGNORE_VIRTUAL_KEYBOARD=1" in log,
          "kelo used the compositor's own clipboard or keyboard")
    world.shot("setup-permissions-wayland-portal-clipboard")
    allow_typing_and_finish_setup(world, pages, wayland, "setup-permissions-wayland-portal-clipboard-allowed")
    program.wait_log(r"the desktop lets kelo type and use its clipboard", timeout=30)

    program.wait_log(r"global shortcuts: the desktop bound \d+ of \d+", timeout=60)
    toggle = wayland.bound()[0]
    window = wayland.window(world.root)
    text = wayland_take(world, wayland, toggle, window)
    check(wayland.count("Transfers") >= 2, "kelo did not serve the take and the user's clipboard through the portal")
    check(wayland.count("Dialogs") == 1, "the take made the desktop ask again")

    pages.click_button("Open kelo")
    pages.sidebar("Settings")
    pages.sidebar("Dictation")
    hint = wait_for("settings to tell typing is allowed", lambda: pages.script(
        f"const r = document.querySelector(\"{typing}\");"
        "return r && /Allowed/.test(r.textContent) ? r.textContent : ''"))
    check("clipboard" in hint, f"settings' typing row reads {hint!r}")
    pages.script(f"document.querySelector(\"{typing}\").scrollIntoView({{block: 'center'}})")
    world.shot("settings-dictation-wayland-portal-clipboard")

    # The portal leaves: the next take is copied, with the reason, and kept.
    copied = take_with_portal_gone(world, wayland, window, text)
    wait_for("the second take on XWayland's clipboard", lambda: world.desktop.clipboard() == copied, timeout=10)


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
    "library_follows_takes": (library_follows_takes, {}),
    "capture_on_full_disk": (capture_on_full_disk, {}),
    "dictation_on_full_disk": (dictation_on_full_disk, {}),
    "second_instance": (second_instance, {"speech": False}),
    "retention_after_clock_jump": (retention_after_clock_jump, {"speech": False}),
    "library_back_while_running": (library_back_while_running, {}),
    "file_dialogs": (file_dialogs, {"activation": False}),
    "page_keys": (page_keys, {"model_size": (256, 4)}),
    "small_windows": (small_windows, {"model_size": (256, 4)}),
    "wayland_dictation": (wayland_dictation, {"model_size": (256, 4)}),
    "wayland_portal_dictation": (wayland_portal_dictation, {"model_size": (256, 4)}),
    "wayland_portal_clipboard": (wayland_portal_clipboard, {"model_size": (256, 4)}),
}


# Scenarios run in a mount namespace of their own.
OWN_MOUNTS = {"capture_on_full_disk", "dictation_on_full_disk"}


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("scenario", choices=sorted(SCENARIOS))
    parser.add_argument("--kelo", required=True)
    parser.add_argument("--model-writer", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--wayland-keyboard", default="", help="the headless desk's keyboard program")
    parser.add_argument("--wayland-selection", default="", help="the stand-in portal's clipboard program")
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
