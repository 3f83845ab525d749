#!/usr/bin/env bash
# Fuzzes every model family with libFuzzer under AddressSanitizer and
# UndefinedBehaviorSanitizer: a small valid file of each family is mutated
# (mostly one metadata value at a time), loaded and, when it loads, run on a
# second of audio. A manual tool: the project's build never compiles the
# harness. Needs clang with libFuzzer (Debian's clang) and the test tree's
# ggml (scripts/test builds it).
#   engine/tools/fuzz_families.sh [seconds per family, default 180] [family...]
# Families run KELO_FUZZ_PARALLEL (default 2) at a time. Findings (crash-*,
# leak-*, timeout-*, oom-*) land in build/fuzz/findings/<family>; the corpus
# grows in build/fuzz/corpus-<family>; each family's last lines of output are
# kept in build/fuzz/<family>.log.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-180}
shift || true
out="$repo/build/fuzz"
ggml_src="${KELO_DEPS_DIR:-$HOME/.cache/kelo/deps}/ggml-0.23.0/ggml"
ggml_build="$repo/build/test/_deps/ggml/src"
for lib in libggml.a libggml-cpu.a libggml-base.a; do
  [[ -f "$ggml_build/$lib" ]] || { echo "missing $ggml_build/$lib: run scripts/test first" >&2; exit 1; }
done

mkdir -p "$out/obj" "$out/findings" "$out/family-seeds"
flags=(-std=c++2b -O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address,undefined
  -fno-sanitize-recover=undefined -I"$repo/engine/include" -I"$repo" -isystem "$ggml_src/include")
mapfile -t sources < <(cd "$repo" && { find engine/core engine/models -name '*.cpp' -not -path '*/tests/*';
  ls engine/testing/*_fixture.cpp; echo engine/models/parakeet/tests/support/parakeet_fixture.cpp; } | sort)

# Incremental, and shared with fuzz_loaders.sh: an object is rebuilt when its
# source is newer.
objects=()
for src in "${sources[@]}"; do
  obj="$out/obj/${src//\//_}.o"
  objects+=("$obj")
  if [[ ! -f "$obj" || "$repo/$src" -nt "$obj" ]]; then
    echo "$src"
    clang++ "${flags[@]}" -c "$repo/$src" -o "$obj" &
    while (( $(jobs -r | wc -l) >= ${KELO_JOBS:-4} )); do wait -n; done
  fi
done
wait
clang++ "${flags[@]}" -fsanitize=fuzzer "$repo/engine/tools/fuzz/family_fuzz.cpp" "${objects[@]}" \
  "$ggml_build/libggml.a" "$ggml_build/libggml-cpu.a" "$ggml_build/libggml-base.a" \
  $(pkg-config --libs fftw3) -lz -lpthread -o "$out/family_fuzz"

rm -f "$out/family-seeds"/*
KELO_FUZZ_SEEDS="$out/family-seeds" "$out/family_fuzz" -runs=0 "$out/family-seeds" >/dev/null 2>&1
if (( $# == 0 )); then
  set -- $(cd "$out/family-seeds" && ls *.gguf | sed 's/\.gguf$//')
fi

fuzz_one() {
  local family=$1 corpus="$out/corpus-$1" findings="$out/findings/$1"
  mkdir -p "$corpus" "$findings"
  cp -n "$out/family-seeds/$family.gguf" "$corpus/"
  (cd "$findings" && "$out/family_fuzz" -max_total_time="$seconds" -max_len=4000000 -rss_limit_mb=4096 \
    -malloc_limit_mb=2048 -timeout=60 -print_final_stats=1 "$corpus") >"$out/$family.log" 2>&1 || true
  echo "== $family: $(grep -E '^stat::number_of_executed_units' "$out/$family.log" | awk '{print $2}') runs," \
    "$(ls "$findings" | wc -l) findings"
}
for family in "$@"; do
  fuzz_one "$family" &
  while (( $(jobs -r | wc -l) >= ${KELO_FUZZ_PARALLEL:-2} )); do wait -n; done
done
wait
