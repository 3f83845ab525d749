"""Scenarios of the program's windows as the user handles them: the file
dialogs, keys pressed in the pages, and the main window and the pill at
small sizes.
"""

from __future__ import annotations

import json
import re
import shutil
import time
from pathlib import Path

from kelo_program import PageSession, TOGGLE_CHORD, dictate, fail, render_menu, wait_for, wait_for_library
from program_world import MAIN_SIZE, MODEL_ID, World, check, main_window, pill_window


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
