"""Scenarios of the library: how it follows takes and captures as the user
sees them, and retention when the clock jumps.
"""

from __future__ import annotations

import os
import re
import sqlite3
import time

from kelo_program import HarnessError, Program, dictate, fail, render_menu, wait_for
from program_world import MODEL_ID, World, check, wait_program_gone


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
