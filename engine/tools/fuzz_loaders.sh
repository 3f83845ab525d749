#!/usr/bin/env bash
# Fuzzes the model loaders (legacy whisper .bin and GGUF) with libFuzzer under
# AddressSanitizer and UndefinedBehaviorSanitizer. A manual tool: the
# project's build never compiles the harness. Needs clang with libFuzzer
# (Debian's clang) and the test tree's ggml (scripts/test builds it).
#   engine/tools/fuzz_loaders.sh [seconds per target, default 180] [libFuzzer arguments...]
# Findings (crash-*, leak-*, timeout-*) land in build/fuzz/findings.
# KELO_FUZZ_RUN=1 also runs every model that loads (seconds an input under the
# sanitizers: for a long session only).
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

mkdir -p "$out/obj" "$out/findings" "$out/seeds"
flags=(-std=c++2b -O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address,undefined
  -fno-sanitize-recover=undefined -I"$repo/engine/include" -I"$repo" -isystem "$ggml_src/include")
mapfile -t sources < <(cd "$repo" && find engine/core engine/models -name '*.cpp' -not -path '*/tests/*' | sort)
sources+=(engine/testing/gguf_fixture.cpp engine/testing/whisper_fixture.cpp)

# Incremental: an object is rebuilt when its source is newer.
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
clang++ "${flags[@]}" -fsanitize=fuzzer "$repo/engine/tools/fuzz/loader_fuzz.cpp" "${objects[@]}" \
  "$ggml_build/libggml.a" "$ggml_build/libggml-cpu.a" "$ggml_build/libggml-base.a" \
  $(pkg-config --libs fftw3) -lz -lpthread -o "$out/loader_fuzz"

# Seeds: the tiny whisper model in both formats, written by the harness.
rm -f "$out/seeds"/*
KELO_FUZZ_SEEDS="$out/seeds" "$out/loader_fuzz" -runs=0 "$out/seeds" >/dev/null 2>&1
for target in bin gguf; do
  corpus="$out/corpus-$target"
  mkdir -p "$corpus"
  cp -n "$out/seeds/whisper.$target" "$corpus/"
  echo "fuzzing the $target loader for $seconds s"
  (cd "$out/findings" && "$out/loader_fuzz" -max_total_time="$seconds" -max_len=1200000 -rss_limit_mb=4096 \
    -timeout=30 -print_final_stats=1 "$@" "$corpus") 2>&1 | tail -n 25
done
