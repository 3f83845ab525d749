#!/usr/bin/env bash
# Fuzzes every model family with libFuzzer under AddressSanitizer and
# UndefinedBehaviorSanitizer: a small valid file of each family is mutated
# (mostly one metadata value at a time), loaded and, when it loads, run on a
# second of audio. A manual tool: the project's build never compiles the
# harness (fuzz_build.sh says what it needs).
#   engine/tools/fuzz_families.sh [seconds per family, default 180] [family...]
# Families run KELO_FUZZ_PARALLEL (default 2, at most 4 on a shared machine)
# at a time, each in libFuzzer's fork mode, which goes on after a crash.
# Findings (crash-*, leak-*, timeout-*, oom-*) land in
# build/fuzz/findings/<family>; the corpus grows in build/fuzz/corpus-<family>;
# each family's output is kept in build/fuzz/<family>.log, and one line per
# family gives its executions, coverage, corpus and findings.
set -euo pipefail
source "$(dirname "$0")/fuzz_build.sh"
seconds=${1:-180}
shift || true
build_fuzzer family_fuzz $(cd "$repo" && ls engine/testing/*_fixture.cpp) engine/testing/gguf_rewrite.cpp engine/testing/family_seeds.cpp \
  engine/models/parakeet/tests/support/parakeet_fixture.cpp
mkdir -p "$out/family-seeds"
rm -f "$out/family-seeds"/*
KELO_FUZZ_SEEDS="$out/family-seeds" "$out/family_fuzz" -runs=0 -artifact_prefix="$out/findings/" "$out/family-seeds" >/dev/null 2>&1
if (( $# == 0 )); then
  set -- $(cd "$out/family-seeds" && ls *.gguf | sed 's/\.gguf$//')
fi

fuzz_one() {
  local family=$1 corpus="$out/corpus-$1" findings="$out/findings/$1"
  mkdir -p "$corpus" "$findings"
  cp -n "$out/family-seeds/$family.gguf" "$corpus/"
  (cd "$findings" && "$out/family_fuzz" -fork=1 -ignore_crashes=1 -ignore_ooms=1 -ignore_timeouts=1 \
    -max_total_time="$seconds" -max_len=4000000 -rss_limit_mb=4096 -malloc_limit_mb=2048 -timeout=60 \
    -artifact_prefix="$findings/" "$corpus") >"$out/$family.log" 2>&1 || true
  echo "== $family: $(grep -E '^#[0-9]+: cov' "$out/$family.log" | tail -n 1)," \
    "$(ls "$findings" | grep -c -E '^(crash|leak|timeout|oom)-') findings"
}
for family in "$@"; do
  fuzz_one "$family" &
  while (( $(jobs -r | wc -l) >= ${KELO_FUZZ_PARALLEL:-2} )); do wait -n; done
done
wait
