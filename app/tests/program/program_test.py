"""Whole user paths through the built kelo program, one per run:

    program_test.py <scenario> --kelo <binary> --model-writer <binary> --out <folder>

Each scenario gets a desktop and a home of its own (kelo_program.py), and
leaves its screenshots, the program's log and the tray menu as the panel
read it in <folder>/<scenario>/. The exit status is 0 when every check held.

The scenarios live in the *_scenarios.py modules beside this one, by what
they exercise, over the World of program_world.py; this file names them
and runs the one asked for.
"""

from __future__ import annotations

import _thread
import argparse
import os
import sys
import threading
import traceback
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))
from kelo_program import HarnessError  # noqa: E402
from program_world import World  # noqa: E402
from dictation_scenarios import (  # noqa: E402
    capture_then_quit, dictation, killed_while_transcribing, quit_while_transcribing, second_instance, tray_menu)
from disk_fault_scenarios import (  # noqa: E402
    capture_on_full_disk, dictation_on_full_disk, library_back_while_running)
from library_scenarios import library_follows_takes, retention_after_clock_jump  # noqa: E402
from setup_scenarios import first_run_setup, settings_take_effect  # noqa: E402
from wayland_scenarios import wayland_dictation, wayland_portal_clipboard, wayland_portal_dictation  # noqa: E402
from window_scenarios import file_dialogs, page_keys, small_windows  # noqa: E402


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
