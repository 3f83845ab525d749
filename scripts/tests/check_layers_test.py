#!/usr/bin/python3
"""The layering check refuses each kind of wrong include and passes a clean tree."""

import importlib.machinery
import os
import subprocess
import sys
import tempfile
import types
import unittest

CHECKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "check-layers")


def load_checker():
    loader = importlib.machinery.SourceFileLoader("check_layers", CHECKER)
    module = types.ModuleType("check_layers")
    loader.exec_module(module)
    return module


def run_on(files):
    with tempfile.TemporaryDirectory() as root:
        for path, text in files.items():
            os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
            with open(os.path.join(root, path), "w") as f:
                f.write(text)
        done = subprocess.run([sys.executable, CHECKER, "--root", root], capture_output=True, text=True)
        return done.returncode, done.stdout


class CheckLayers(unittest.TestCase):
    def test_allowed_includes_pass(self):
        code, out = run_on({
            "vault/library.cpp": '#include "vault/sqlite.h"\n#include "core/util/log.h"\n',
            "app/main.cpp": '#include "platform/linux/pulse_audio_devices.h"\n#include "transcribe.h"\n',
            "audio/tests/pulse_test.cpp": '#include "platform/linux/pulse_audio_devices.h"\n',
            "engine/core/api/c_api.cpp": '#include "engine/core/runtime/backend.h"\n#include "ggml.h"\n',
            "engine/models/sortformer/sortformer_model.cpp": '#include "engine/models/parakeet/diarizer.h"\n',
            "engine/models/moonshine_streaming/tests/run_test.cpp":
                '#include "engine/models/moonshine/moonshine_run.h"\n',
            "engine/testing/toy.cpp": '#include "engine/models/whisper/whisper_model.h"\n',
            "engine/testing/paths.cpp": '#include "testing/test_paths.h"\n',
            "core/tests/paths_test.cpp": '#include "testing/test_paths.h"\n',
            # The standard's and the portable libraries' headers go anywhere; the
            # system's in the platform layer, the listed files and tests.
            "core/settings/a.cpp": '#include <cstdio>\n#include <sqlite3.h>\n#include <nlohmann/json.hpp>\n',
            "platform/linux/gtk/b.cpp": '#include <gtk/gtk.h>\n#include <unistd.h>\n'
                                        '#include "platform/linux/gtk/gtk_shell_impl.h"\n',
            "system-audio/c.cpp": '#include <pulse/pulseaudio.h>\n',
            "core/util/paths.cpp": '#include <pwd.h>\n',
            "vault/tests/d_test.cpp": '#include <sys/wait.h>\n',
            # app/'s layers: a feature uses the bottom and the features it names;
            # the top uses anything; tests are free.
            "app/models/z.cpp": '#include "app/settings/settings.h"\n#include "app/shell/command_routes.h"\n'
                                '#include "app/shell/app_states.h"\n#include "app/events.h"\n',
            "app/shell/z.cpp": '#include "app/events.h"\n#include "app/shell/app_states.h"\n',
            "app/startup/z.cpp": '#include "app/captures/captures.h"\n#include "app/commands/commands.h"\n',
            "app/main.cpp": '#include "app/startup/startup.h"\n',
            "app/tests/z_test.cpp": '#include "app/startup/composition.h"\n#include "app/tray/tray.h"\n',
            "engine/models/parakeet/tests/model_test.cpp": 'auto* t = ggml_get_tensor(ctx, "w");\n',
            "engine/core/runtime/tensor_table.cpp": 'auto* t = ggml_get_tensor(ctx, "w");\n',
        })
        self.assertEqual(code, 0, out)

    def test_each_wrong_include_is_named(self):
        cases = {
            "vault/library.cpp": ('#include "app/settings/settings_state.h"\n', "vault may not include app"),
            "core/settings/x.cpp": ('#include "vault/vault.h"\n', "core may not include vault"),
            "audio/capture/x.cpp": ('#include "ggml.h"\n', "the tensor library is the engine's alone"),
            "engine/core/api/x.cpp": ('#include "core/util/log.h"\n', "engine may not include core"),
            "app/x.cpp": ('#include "vault/sqlite.h"\n', "internal to vault/"),
            "vault/x.cpp": ('#include "transcribe.h"\n', "only the engine adapter and the application"),
            "engine-adapter/x.cpp": ('#include "engine/core/runtime/backend.h"\n', "internal to engine/"),
            "audio/capture/y.cpp": ('#include "platform/linux/pulse_audio_devices.h"\n', "internal to platform/"),
            "core/util/z.cpp": ('#include "testing/test_paths.h"\n', "test paths are for tests"),
            "core/settings/y.cpp": ('#include <unistd.h>\n', "the system's headers belong in platform/linux/"),
            "app/library/z.cpp": ('#include  <sys/stat.h>\n', "the system's headers belong in platform/linux/"),
            "vault/w.h": ('#include <gtk/gtk.h>\n', "the system's headers belong in platform/linux/"),
            "platform/linux/x11/v.cpp": ('#include "platform/linux/gtk/gtk_shell_impl.h"\n',
                                         "internal to platform/linux/gtk/"),
            "app/shell/y.cpp": ('#include "app/tray/tray.h"\n', "the shell layer is app/'s bottom"),
            "app/tray/y.cpp": ('#include "app/startup/setup.h"\n', "app/startup/ is on top of app/"),
            "app/models/y.cpp": ('#include "app/commands/commands.h"\n', "app/commands/ is on top of app/"),
            "app/library/y.h": ('#include "app/commands/dispatcher.h"\n', "app/commands/ is on top of app/"),
            "app/models/w.cpp": ('#include "app/captures/start.h"\n', "app/models/ may not include app/captures/"),
            "app/hotkeys/y.h": ('#include "app/settings/settings_state.h"\n',
                                "app/hotkeys/ may not include app/settings/"),
            "app/newpart/y.cpp": ('#include "app/tray/tray.h"\n', "app/newpart/ is in no layer of app/"),
            "platform/tests/u_test.cpp": ('#include "platform/linux/gtk/gtk_shell_impl.h"\n',
                                          "internal to platform/linux/gtk/"),
        }
        # One family includes another only in the direction a base allows.
        family_cases = {
            "engine/models/parakeet/multitalker.cpp": (
                '#include "engine/models/sortformer/sortformer_model.h"\n',
                "the parakeet family may not include the sortformer family"),
            "engine/models/moonshine/moonshine_run.cpp": (
                '#include "engine/models/moonshine_streaming/moonshine_streaming_run.h"\n',
                "the moonshine family may not include the moonshine_streaming family"),
            "engine/models/whisper/tests/run_test.cpp": (
                '#include "engine/models/canary/canary_model.h"\n',
                "the whisper family may not include the canary family"),
            "engine/models/sortformer/x.cpp": (
                '#include "engine/models/whisper/whisper_model.h"\n',
                "the sortformer family may not include the whisper family"),
        }
        cases.update(family_cases)
        # A family's code looks no weight up past its table.
        cases.update({
            "engine/models/moss/moss_model.cpp": ('w.embd = ggml_get_tensor(ctx, "dec.token_embd.weight");\n',
                                                  "ggml_get_tensor: a family reaches its weights only through"),
            "engine/models/whisper/whisper_run.cpp": ("for (auto* t = ggml_get_first_tensor(ctx); t;) {}\n",
                                                      "ggml_get_first_tensor: a family reaches its weights"),
        })
        for path, (text, why) in cases.items():
            with self.subTest(path=path):
                code, out = run_on({path: text})
                self.assertEqual(code, 1)
                self.assertIn(path + ":1:", out)
                self.assertIn(why, out)

    def test_other_folders_include_only_a_folders_main_header(self):
        checker = load_checker()
        checker.APP_MAIN_HEADER_PENDING = {"captures"}
        offers = "app/settings/ offers the rest of app/ only app/settings/settings.h"
        cases = [
            ("app/models/x.cpp", "app/settings/settings_state.h", offers),
            ("app/models/x.h", "app/settings/settings_file.h", offers),
            ("app/startup/x.cpp", "app/settings/settings_state.h", offers),
            ("app/main.cpp", "app/setup/accessibility.h", "only app/setup/setup.h"),
            ("app/startup/x.cpp", "app/library/vault_slot.h", "only app/library/library.h"),
            # The layers at the ends are no features: the shell offers its parts
            # one header each, and the top's headers are the top's own.
            ("app/captures/x.h", "app/shell/state_ports.h", None),
            ("app/models/x.cpp", "app/shell/command_routes.h", None),
            ("app/main.cpp", "app/startup/composition.h", None),
            ("app/startup/x.cpp", "app/commands/page_bridge.h", None),
            ("app/commands/x.h", "app/startup/run.h", None),
            ("app/models/x.cpp", "app/settings/settings.h", None),
            ("app/settings/x.cpp", "app/settings/settings_state.h", None),
            ("app/tests/x_test.cpp", "app/settings/settings_state.h", None),
            ("app/startup/x.cpp", "app/captures/start.h", None),
            ("app/models/x.cpp", "app/events.h", None),
        ]
        with tempfile.TemporaryDirectory() as root:
            for path, inc, why in cases:
                with self.subTest(path=path, inc=inc):
                    os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
                    with open(os.path.join(root, path), "w") as f:
                        f.write(f'#include "{inc}"\n')
                    problems = []
                    checker.check_file(root, path, problems)
                    if why is None:
                        self.assertEqual(problems, [])
                    else:
                        self.assertEqual(len(problems), 1, problems)
                        self.assertIn(f'{path}:1: "{inc}"', problems[0])
                        self.assertIn(why, problems[0])

    def test_only_features_wait_for_their_main_header(self):
        checker = load_checker()
        self.assertLessEqual(checker.APP_MAIN_HEADER_PENDING, set(checker.APP_FEATURES))
        self.assertEqual(checker.APP_MAIN_HEADER_PENDING & (checker.APP_BOTTOM | checker.APP_TOP), set())

    def test_features_form_layers(self):
        checker = load_checker()
        self.assertIsNone(checker.feature_cycle(checker.APP_FEATURES))
        cases = [
            ("a pair", {"a": {"b"}, "b": {"a"}}, ["a", "b", "a"]),
            ("a longer cycle", {"a": {"b"}, "b": {"c"}, "c": {"a"}, "d": {"a"}}, ["a", "b", "c", "a"]),
            ("itself", {"a": {"a"}}, ["a", "a"]),
            ("above a cycle", {"top": {"x"}, "x": {"y"}, "y": {"x"}}, ["x", "y", "x"]),
        ]
        for name, features, cycle in cases:
            with self.subTest(name):
                self.assertEqual(checker.feature_cycle(features), cycle)
        self.assertIsNone(checker.feature_cycle({"a": {"b", "c"}, "b": {"c"}, "c": set(), "d": {"a", "c"}}))

    def test_a_cycle_in_the_table_fails_the_tree(self):
        text = open(CHECKER).read().replace('"hotkeys": set(),', '"hotkeys": {"settings"},', 1)
        self.assertIn('"settings": {"hotkeys"', text)
        with tempfile.TemporaryDirectory() as root:
            os.makedirs(os.path.join(root, "scripts"))
            checker = os.path.join(root, "scripts", "check-layers")
            with open(checker, "w") as f:
                f.write(text)
            done = subprocess.run([sys.executable, checker, "--root", root], capture_output=True, text=True)
        self.assertEqual(done.returncode, 1)
        self.assertIn("app/'s features include one another in a cycle (hotkeys -> settings -> hotkeys)",
                      done.stdout)


if __name__ == "__main__":
    unittest.main()
