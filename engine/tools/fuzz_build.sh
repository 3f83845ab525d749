# Sourced by the fuzz scripts: builds one libFuzzer harness over the engine's
# code under AddressSanitizer and UndefinedBehaviorSanitizer.
#   build_fuzzer <harness name> [extra source...]
# compiles engine/tools/fuzz/<name>.cpp with every engine source and the
# extra ones (paths from the repository's root) into build/fuzz/<name>.
# Objects are shared by the harnesses and rebuilt when their source or an
# engine header is newer.
# Needs clang with libFuzzer (Debian's clang) and the test tree's ggml
# (scripts/test builds it).
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
out="$repo/build/fuzz"

build_fuzzer() {
  local name=$1
  shift
  local ggml_src="${KELO_DEPS_DIR:-$HOME/.cache/kelo/deps}/ggml-0.23.0/ggml"
  local ggml_build="$repo/build/test/_deps/ggml/src" lib src obj
  for lib in libggml.a libggml-cpu.a libggml-base.a; do
    [[ -f "$ggml_build/$lib" ]] || { echo "missing $ggml_build/$lib: run scripts/test first" >&2; exit 1; }
  done
  mkdir -p "$out/obj" "$out/findings"
  local includes=(-I"$repo/engine/include" -I"$repo" -isystem "$ggml_src/include" -isystem "$ggml_src/src")
  local flags=(-std=c++2b -O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address,undefined
    -fno-sanitize-recover=undefined "${includes[@]}")
  # A file clang 14 cannot compile (a CPU feature name it does not know) is
  # compiled by g++ under the same sanitizers, without coverage.
  local fallback=(-std=c++2b -O1 -g -fno-omit-frame-pointer -fsanitize=address,undefined
    -fno-sanitize-recover=undefined "${includes[@]}")
  local sources
  mapfile -t sources < <(cd "$repo" && { find engine/core engine/models -name '*.cpp' -not -path '*/tests/*';
    printf '%s\n' "$@"; } | sort -u)
  local objects=()
  for src in "${sources[@]}"; do
    obj="$out/obj/${src//\//_}.o"
    objects+=("$obj")
    # Rebuilt when its source or any engine header is newer.
    if [[ ! -f "$obj" || "$repo/$src" -nt "$obj" ||
          -n $(find "$repo/engine" -name '*.h' -newer "$obj" -print -quit) ]]; then
      echo "$src"
      { clang++ "${flags[@]}" -c "$repo/$src" -o "$obj" 2>"$obj.log" ||
          g++ "${fallback[@]}" -c "$repo/$src" -o "$obj"; } &
      while (( $(jobs -r | wc -l) >= ${KELO_JOBS:-4} )); do wait -n; done
    fi
  done
  wait
  clang++ "${flags[@]}" -fsanitize=fuzzer "$repo/engine/tools/fuzz/$name.cpp" "${objects[@]}" \
    "$ggml_build/libggml.a" "$ggml_build/libggml-cpu.a" "$ggml_build/libggml-base.a" \
    $(pkg-config --libs fftw3) -lz -lpthread -o "$out/$name"
}
