"""How long a user waits for a take: from the release of the dictation chord
to the text landing in the window in front, through the built kelo program
on a desktop of its own (the real-program tests' harness), for five-second
takes with a whisper-base model of the catalog's type (random weights made
sure of themselves, so a take decodes twenty words at the first temperature,
as a trained model does on clear speech).

    release_to_text_bench.py --kelo <binary> --model-writer <app_program_model> [--takes N]

Time the program as users get it: a build without the sanitizers
(scripts/run builds build/release/app/kelo). Prints each take, the median and
the best, the goal (at most 400 ms), and the load average beside them. Beside
each take and in the goal line, where the time went: the engine's run and the
storing of the take's audio before it (from kelo's log), the rest of kelo's
stop to delivery, and what lies outside it: the chord's way in and the paste's
way to the window, and beside it the harness's own xdotool run, which starts
at the release and ends after it sent the chord.
"""

from __future__ import annotations

import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "program"))
from kelo_program import Desktop, HarnessError, PasteTarget, Program, dictate, make_speech, wait_for  # noqa: E402

GOAL_MS = 400.0
MODEL_ID = "whisper-base-q5_k_m"
SENTENCE = "Please write this sentence into the document, and then read it back to me slowly."

# kelo's stage line of a take and the engine's own line (their log holds no text).
STAGES = re.compile(r"(\d+) ms from stop to delivery \(.*storing the audio (\d+), engine (\d+),")


def load_average() -> str:
    return " ".join(Path("/proc/loadavg").read_text().split()[:3])


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--kelo", required=True)
    parser.add_argument("--model-writer", required=True)
    parser.add_argument("--takes", type=int, default=5)
    parser.add_argument("--log", help="where to keep the program's log (its timing lines say where the time went)")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="kelo-bench-") as folder:
        root = Path(folder)
        model = root / "model.gguf"
        subprocess.run([args.model_writer, str(model), "base"], check=True)
        speech = make_speech(root, SENTENCE)
        with Desktop(root, speech) as desktop:
            program = Program(desktop, Path(args.kelo), root / "home")
            program.install_model(model, MODEL_ID)
            program.write_settings({"setup_finished": True, "model": MODEL_ID, "active_profile_id": "default",
                                    "profiles": [{"id": "default", "name": "Default", "audio_chain": [],
                                                  "model": MODEL_ID, "text_chain": []}]})
            target = PasteTarget(desktop, root)
            try:
                program.start()
                times = []
                parts = {"engine": [], "storing the audio": [], "the rest of kelo": [], "outside kelo": [],
                         "xdotool": []}
                for n in range(args.takes + 1):
                    before = target.text()
                    take = dictate(desktop, program, target, seconds=5)
                    landed = wait_for("the take's text", lambda: target.text() != before and time.monotonic(),
                                      timeout=60, every=0.002)
                    ms = (landed - take["released"]) * 1000
                    if n == 0:
                        print(f"warm-up take: {ms:.0f} ms (load {load_average()})")
                        continue  # the first take also loads what stays warm afterwards
                    times.append(ms)
                    print(f"take {n}: release to text {ms:.0f} ms (load {load_average()})")
                    # The program's own stage times for the take. Each take writes one
                    # line of each kind, and the log reaches its file late: wait for this
                    # take's, the (n+1)th, counting from the warm-up.
                    lines = {}
                    for kind in ("final decode of", "dictation timing:"):
                        def this_takes_line(kind=kind, n=n):
                            found = [line for line in program.log().splitlines() if kind in line]
                            return found[n] if len(found) > n else None
                        try:
                            lines[kind] = wait_for(f"take {n}'s '{kind}' line", this_takes_line,
                                                   timeout=10).split("] ", 1)[-1]
                            print("   ", lines[kind])
                        except HarnessError:
                            print(f"    (no '{kind}' line for take {n})")
                    stages = STAGES.search(lines.get("dictation timing:", ""))
                    if not stages:
                        continue
                    kelo_ms, stored_ms, engine_ms = (int(v) for v in stages.groups())
                    sent_ms = (take["sent"] - take["released"]) * 1000
                    split = {"engine": engine_ms, "storing the audio": stored_ms,
                             "the rest of kelo": kelo_ms - engine_ms - stored_ms, "outside kelo": ms - kelo_ms,
                             "xdotool": sent_ms}
                    for name, value in split.items():
                        parts[name].append(value)
                    print(f"    split: kelo's stop to delivery {kelo_ms} ms (engine {engine_ms}, storing the audio "
                          f"{stored_ms}, the rest {split['the rest of kelo']}), outside it {ms - kelo_ms:.0f} ms "
                          f"(the chord's way in and the paste's way out; the harness's xdotool run from the "
                          f"release to its exit took {sent_ms:.0f} ms)")
                median = statistics.median(times)
                verdict = "met" if median <= GOAL_MS else "MISSED"
                where = ""
                if all(len(v) == len(times) for v in parts.values()):
                    m = {name: statistics.median(v) for name, v in parts.items()}
                    where = (f" (medians: engine {m['engine']:.0f}, storing the audio {m['storing the audio']:.0f}, "
                             f"the rest of kelo {m['the rest of kelo']:.0f}, outside kelo {m['outside kelo']:.0f} ms, "
                             f"the harness's xdotool run from the release to its exit {m['xdotool']:.0f})")
                print(f"release to text over {len(times)} takes: median {median:.0f} ms, best {min(times):.0f} ms"
                      f"{where}; goal at most {GOAL_MS:.0f} ms: {verdict} (load {load_average()}, "
                      f"{os.cpu_count()} cores)")
            finally:
                program.kill()
                target.close()
                if args.log:
                    Path(args.log).write_text(program.log())
    return 0


if __name__ == "__main__":
    sys.exit(main())
