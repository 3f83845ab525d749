"""Scenarios of a library that cannot be written: a capture and a take on a
drive that fills up, and a library folder that is away at start and comes
back while kelo runs.
"""

from __future__ import annotations

import json
import sqlite3
import time
from pathlib import Path

from kelo_program import PageSession, PasteTarget, TrayHost, dictate, wait_for, wait_for_paste
from program_world import World, check, socket_call, wait_program_gone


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


def capture_on_full_disk(world: World) -> None:
    """A capture whose library's drive fills up (a tmpfs in this test's own
    mount namespace): the stop answers that it could not be saved, the audio
    stays, and once there is room again the capture is finished and queued
    for transcription without a relaunch."""
    program = world.program
    disk = world.root / "disk"
    world.mount_tmpfs(disk, "32m")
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
    world.mount_tmpfs(program.data_dir, "48m")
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
