"""Scenarios of setting kelo up: a new install's setup from its first page to
its end, and a setting changed on the settings page taking effect.
"""

from __future__ import annotations

import re
import time

from kelo_program import dictate, wait_for, wait_for_library, wait_for_paste
from program_world import MODEL_ID, World, check, main_window, wait_program_gone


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
