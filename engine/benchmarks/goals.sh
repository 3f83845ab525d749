#!/usr/bin/env bash
# Every speed goal of the engine in one run, best on an idle machine: the
# whisper-base encoder against ONNX Runtime (F32, Q8_0, Q5_K), its decoder
# step against the step's read floor at each type, the parakeet and qwen3-asr
# encoders against theirs, and release-to-text of a 5 s take through the
# built program. Builds what it runs in a release tree (build/release unless
# KELO_GOALS_BUILD names another), keeps each benchmark's whole output beside
# the summary, and ends with the goal lines alone, each with the CPU's
# features and the load average its benchmark printed, and the op kinds'
# times and rates beside each missed one.
#   engine/benchmarks/goals.sh [output folder]
# KELO_BENCH_THREADS=n runs the engine benchmarks on n threads (default 8),
# KELO_GOALS_CPUS=list pins them with taskset (e.g. 8-13). About five minutes
# on an idle machine of 8 cores or more.
set -euo pipefail
source "$(dirname "$0")/../../scripts/env.sh"
build=${KELO_GOALS_BUILD:-$repo_root/build/release}
out=${1:-$(mktemp -d /tmp/kelo-goals.XXXXXX)}
mkdir -p "$out"
"$repo_root/scripts/setup" >"$out/setup.log"

cmake -S "$repo_root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELO_SANITIZE=OFF \
  -DKELO_DEPS_DIR="$KELO_DEPS_DIR" "${cmake_launcher[@]}" >/dev/null
cmake --build "$build" -j "$jobs" --target engine_whisper_run_bench engine_parakeet_run_bench \
  engine_qwen3_asr_run_bench kelo app_program_model >"$out/build.log"

# Random parakeet weights emit a token at nearly every frame, which makes the
# timed decodes minutes long; a raised blank bias gives the runs of blanks a
# trained model meets on speech, and leaves the encoder, the goal, as it is.
export KELO_BENCH_PARAKEET_BLANK=${KELO_BENCH_PARAKEET_BLANK:-10}
if [[ -n "${KELO_BENCH_THREADS:-}" ]]; then
  export KELO_BENCH_PARAKEET_THREADS=${KELO_BENCH_PARAKEET_THREADS:-$KELO_BENCH_THREADS}
fi
pin=()
if [[ -n "${KELO_GOALS_CPUS:-}" ]]; then pin=(taskset -c "$KELO_GOALS_CPUS"); fi
started=$(date +%s)
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg); logs in $out"

run() {  # name, command...
  local name=$1
  shift
  echo "== $name ($(($(date +%s) - started)) s in)"
  "$@" >"$out/$name.log" 2>&1 || echo "   $name failed: see $out/$name.log"
}
run whisper "${pin[@]}" "$build/engine/engine_whisper_run_bench" --benchmark_filter='^whisper_run/'
run parakeet "${pin[@]}" "$build/engine/engine_parakeet_run_bench" --benchmark_filter='^parakeet_run/'
run qwen3_asr "${pin[@]}" "$build/engine/engine_qwen3_asr_run_bench" --benchmark_filter='^qwen3_asr_run/'
run release_to_text /usr/bin/python3 "$repo_root/app/benchmarks/release_to_text_bench.py" \
  --kelo "$build/app/kelo" --model-writer "$build/app/app_program_model" --log "$out/release_to_text.kelo.log"

echo "== goals ($(($(date +%s) - started)) s, load after: $(cut -d' ' -f1-3 /proc/loadavg))"
for name in whisper parakeet qwen3_asr; do
  # The line that names the run (type, threads, CPU features, load), then its goal lines, each
  # alternating round of the encoder ratio, and beside the decoder step's goal where its time
  # goes and the peaks this CPU measured.
  grep -E '^(whisper_run|parakeet_run|qwen3_asr_run) [^:]*\(load|goal|^  rounds|^  step ' "$out/$name.log" || true
done
grep -E 'goal' "$out/release_to_text.log" || true
# Beside each missed goal its benchmark measured the CPU's peaks and profiled
# one more run: the time and work per op kind.
for name in whisper parakeet qwen3_asr; do
  awk '/^  beside the missed goal/ { on = 1; next }
       on && /^(===|ops of|  by op|    )/ { print; next }
       { on = 0 }' "$out/$name.log"
done
