#!/usr/bin/python3
"""The build refuses a dropped result: a call whose Result or Expected is ignored
does not compile with the project's warning flags, and the same call with its
result read does; and no code outside tests returns a bare std::expected, which
may be dropped.

Usage: dropped_result_test.py <c++ compiler> <source root> <flag>..."""

import os
import re
import subprocess
import sys
import tempfile
import unittest

COMPILER = sys.argv[1]
ROOT = sys.argv[2]
FLAGS = sys.argv[3:]

HEADER = """
#include "core/error.h"
#include "core/util/error.h"
kelo::Result<int> parse(int x) { if (x < 0) return kelo::fail(kelo::ErrorKind::invalid_argument, "negative"); return x; }
kelo::Result<void> check(int x) { if (x < 0) return kelo::fail(kelo::ErrorKind::invalid_argument, "negative"); return {}; }
kelo::Expected<int, kelo::CoreError> load(int x) { return x; }
struct Store { kelo::Result<void> put(int) { return {}; } };
"""


def compile_body(body):
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "probe.cpp")
        with open(path, "w") as f:
            f.write(HEADER + "int probe() {\n" + body + "\nreturn 0; }\n")
        done = subprocess.run([COMPILER, "-std=c++23", "-fsyntax-only", "-I", ROOT, *FLAGS, path],
                              capture_output=True, text=True)
        return done.returncode, done.stderr


class DroppedResult(unittest.TestCase):
    def test_read_results_compile(self):
        code, err = compile_body("if (!parse(1)) return 1;\nif (!check(1)) return 2;\n"
                                 "if (!load(1)) return 3;\nif (!Store{}.put(1)) return 4;")
        self.assertEqual(code, 0, err)

    def test_each_dropped_result_is_refused(self):
        for body in ["parse(1);", "check(1);", "load(1);", "Store{}.put(1);"]:
            with self.subTest(body=body):
                code, err = compile_body(body)
                self.assertNotEqual(code, 0, "a dropped result compiled: " + body)
                self.assertIn("unused-result", err)

    def test_no_code_returns_a_bare_std_expected(self):
        # Expected (core/util/error.h) is the one std::expected that may not be dropped; the engine,
        # below core, answers with its statuses.
        bare = re.compile(r"\bstd::expected<")
        found = []
        listed = subprocess.run(["git", "ls-files", "*.h", "*.cpp"], cwd=ROOT, capture_output=True, text=True,
                                check=True).stdout.split()
        for path in listed:
            parts = path.split("/")
            if path == "core/util/error.h" or "tests" in parts or "benchmarks" in parts or parts[0] == "engine":
                continue
            with open(os.path.join(ROOT, path), encoding="utf-8", errors="replace") as f:
                for lineno, line in enumerate(f, 1):
                    if bare.search(line):
                        found.append(f"{path}:{lineno}: {line.strip()}")
        self.assertEqual(found, [], "results that may be dropped; use kelo::Expected")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
