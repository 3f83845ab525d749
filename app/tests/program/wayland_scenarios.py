"""Scenarios on a Wayland session (wayland_session.py): dictation through the
compositor's virtual keyboard, and through the desktop portal where the
compositor gives kelo no keyboard or no clipboard of its own.
"""

from __future__ import annotations

import time

from kelo_program import PageSession, wait_for, wait_for_library
from program_world import MODEL_ID, World, check, main_window, socket_call, wait_program_gone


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
