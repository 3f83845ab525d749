#!/usr/bin/env bash
# Fuzzes the model loaders (legacy whisper .bin and GGUF) with libFuzzer under
# AddressSanitizer and UndefinedBehaviorSanitizer. A manual tool: the
# project's build never compiles the harness (fuzz_build.sh says what it needs).
#   engine/tools/fuzz_loaders.sh [seconds per target, default 180] [libFuzzer arguments...]
# Findings (crash-*, leak-*, timeout-*) land in build/fuzz/findings.
# KELO_FUZZ_RUN=1 also runs every model that loads (seconds an input under the
# sanitizers: for a long session only).
set -euo pipefail
source "$(dirname "$0")/fuzz_build.sh"
seconds=${1:-180}
shift || true
build_fuzzer loader_fuzz engine/testing/gguf_fixture.cpp engine/testing/whisper_fixture.cpp
mkdir -p "$out/seeds"

# Seeds: the tiny whisper model in both formats, written by the harness.
rm -f "$out/seeds"/*
KELO_FUZZ_SEEDS="$out/seeds" "$out/loader_fuzz" -runs=0 -artifact_prefix="$out/findings/" "$out/seeds" >/dev/null 2>&1
for target in bin gguf; do
  corpus="$out/corpus-$target"
  mkdir -p "$corpus"
  cp -n "$out/seeds/whisper.$target" "$corpus/"
  echo "fuzzing the $target loader for $seconds s"
  (cd "$out/findings" && "$out/loader_fuzz" -max_total_time="$seconds" -max_len=1200000 -rss_limit_mb=4096 \
    -timeout=30 -print_final_stats=1 "$@" "$corpus") 2>&1 | tail -n 25
done
