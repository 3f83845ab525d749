"""Scenarios of taking dictation and ending the program: the tray, a take by
the chord, Quit and kill -9 while a take is transcribed, a capture ended by
Quit, and a second start of kelo beside the first.
"""

from __future__ import annotations

import re
import subprocess
import sys
import time
from pathlib import Path

from kelo_program import (
    Desktop, HarnessError, TOGGLE_CHORD, dictate, render_menu, wait_for, wait_for_library, wait_for_paste)
from program_world import World, check, main_window, pill_window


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
