// The single whisper run: front end, the window loop, decoding attempts with
// temperature fallback, segments and the result.
#include "engine/models/whisper/run.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <span>
#include <vector>

#include "engine/core/runtime/backend.h"
#include "engine/core/runtime/debug.h"
#include "engine/core/runtime/engine_log.h"
#include "engine/models/whisper/decode_rules.h"
#include "engine/models/whisper/run_setup.h"
#include "engine/models/whisper/segments.h"
#include "engine/models/whisper/whisper_graphs.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "transcribe_whisper.h"

namespace transcribe::whisper {

namespace {

using P = WhisperPerfCounters;

constexpr size_t kMiB = size_t{1} << 20;
// Upper bound on the rounds of attempt()'s loop. Each round appends one token at most, so an
// attempt holds at most 256 tokens even if the end token is not picked. setup_step_graph()
// reserves the same number of positions after the prefix.
constexpr int32_t kMaxSteps = 256;
// Added to attention scores, so a masked key ends up with practically no weight after the softmax.
// It serves the F32 masks; the step graph's F16 masks use minus infinity instead, because half
// floats end at 65504.
constexpr float kMaskOff = -1e9f;
// Passed as the padding of the key count when the device is Metal and the decoder uses flash
// attention; other setups pass 1. A mask may therefore be wider than the tokens in the cache,
// which is why its width is read from the tensor.
constexpr int32_t kMetalKvPad = 32;

// One decoding attempt's tokens and log-probability total.
struct AttemptResult {
    // Holds every token pushed during the attempt, timestamps included, but not the end token,
    // since attempt() leaves its loop before pushing that one.
    std::vector<int32_t> generated;
    std::vector<int32_t> text;
    // Divided by count to give the average log-probability that window() judges. The picker
    // updates both, so a total of -12 over 24 picks gives -0.5.
    double logprob_sum = 0.0;
    int32_t count = 0;
    // Stays false when the attempt stopped on the step limit, the decoder context or the step
    // graph's capacity.
    bool ended_by_eot = false;
};

// State of one call, built on the stack for a single run() and then dropped. Data flows from
// samples to s_.mel, then per window through the encoder, the cross-attention cache and one or
// more attempts to segments. The session owns the KV cache, the schedulers and the results; what
// links one window to the next (history_, condition_, the resolved language, window_index_) lives
// here.
class SingleRun {
public:
    SingleRun(WhisperSession& session, const WhisperModel& model)
        : s_(session), m_(model), c_(make_constants(model)) {}

    transcribe_status run(const float* samples, int32_t n_samples, const transcribe_run_params* params);

private:
    transcribe_status front_end(const float* samples, int32_t n_samples);
    transcribe_status setup(const transcribe_run_params* params);
    transcribe_status window(int32_t& seek);
    std::vector<int32_t> prefix_for_window(int32_t* sot_index) const;
    transcribe_status prepare_caches();
    transcribe_status attempt(const std::vector<int32_t>& prefix, int32_t sot_index, float temperature,
                              int32_t attempt_index, AttemptResult& out);
    transcribe_status prefix_pass(const std::vector<int32_t>& prefix, int32_t sot_index, bool first_attempt);
    transcribe_status setup_step_graph(int32_t n_prefix);
    transcribe_status decode_position(int32_t token, int32_t n_past, bool dump_gen20);
    transcribe_status aborted();
    void finish();

    WhisperSession& s_;
    const WhisperModel& m_;
    RunConstants c_;
    RunRequest req_;
    transcribe_whisper_run_ext ext_{};
    PromptSetup prompt_;
    // Seeded once in setup() and shared by all attempts and windows, so what one attempt draws
    // shifts the numbers the next one sees.
    std::mt19937 generator_;
    std::vector<float> temperatures_;
    TokenPicker picker_;
    FallbackThresholds thresholds_;
    bool dumps_ = false;

    int32_t n_frames_ = 0;      // mel frames computed, padding included
    int32_t audio_frames_ = 0;  // frames that hold audio: the window loop stops there
    int64_t audio_end_ms_ = 0;  // no segment ends later
    int32_t window_index_ = 0;
    // Encoder output length, written by encode_window(). The cross cache is sized by it and the
    // cross masks open that many keys, so the window must be encoded before prepare_caches() or
    // any decoder pass.
    int32_t t_enc_ = 0;
    // Whether the next window may be prefixed with earlier tokens. window() recomputes it after
    // each window from the temperature that was kept.
    bool condition_ = false;
    bool decoding_started_ = false;
    int64_t decode_start_us_ = 0;
    float no_speech_prob_ = 0.0f;
    // Token lists of finished segments in order, preceded by the prompt when that applies to the
    // first segment only. Silent windows add nothing.
    std::vector<std::vector<int32_t>> history_;
    std::vector<int32_t> run_text_;
    std::vector<int32_t> run_generated_;
    // One row of vocabulary size. prefix_pass() and decode_position() overwrite it, and the picker
    // reads it straight afterwards.
    std::vector<float> logits_;

    // The step graph built and allocated once per attempt and fed one token
    // at a time: on GPU kinds, and on the CPU where the decoder's attention
    // skips the masked keys (the single-query node reads nothing of them, so
    // a step gives the same numbers as one built for its own length).
    bool use_step_graph_ = false;
    WhisperStepGraph step_;
    // Self-attention mask of the step graph, kept on the host and opened one key at a time. It
    // matches the cache only if positions are fed in order without gaps.
    std::vector<ggml_fp16_t> step_mask_;
};

transcribe_status SingleRun::run(const float* samples, int32_t n_samples,
                                 const transcribe_run_params* params) {
    // An abort seen here returns without finish(), before setup() has cleared anything, so the
    // results of an earlier run stay in the session.
    if (s_.poll_abort()) return TRANSCRIBE_ERR_ABORTED;
    dumps_ = debug::dump_enabled();
    s_.perf.reset();
    if (!m_.frontend.has_value()) {
        log_printf(kLogError, "whisper run: model has no MelFrontend (load skipped?)");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    if (transcribe_status st = front_end(samples, n_samples); st != TRANSCRIBE_OK) return st;
    if (transcribe_status st = setup(params); st != TRANSCRIBE_OK) return st;

    int32_t seek = 0;
    // The loop ends because each window moves seek forward: by seg.advance when that is positive,
    // otherwise by the frames covered, which is at least one while seek is below audio_frames_.
    while (seek < audio_frames_) {
        if (transcribe_status st = window(seek); st != TRANSCRIBE_OK) return st;
    }
    finish();
    return TRANSCRIBE_OK;
}

transcribe_status SingleRun::front_end(const float* samples, int32_t n_samples) {
    const int64_t start = ggml_time_us();
    std::vector<float> padded;
    size_t n = static_cast<size_t>(n_samples);
    // Input up to one window long is padded with zeros to exactly a window, so its frame count is
    // known and can be checked below. Longer input goes to the front end as it is. samples then
    // points into padded, which has to outlive compute().
    const bool short_form = n_samples <= c_.window_samples;
    if (short_form) {
        padded.assign(static_cast<size_t>(c_.window_samples), 0.0f);
        std::copy(samples, samples + n, padded.begin());
        samples = padded.data();
        n = padded.size();
    }
    std::vector<float> features;
    int32_t n_mels = 0, n_frames = 0;
    const int32_t st = m_.frontend->compute(samples, n, &features, &n_mels, &n_frames, 0);
    if (st != 0) {
        log_printf(kLogError, "whisper run: MelFrontend::compute failed (%d)", st);
        return st;
    }
    if (n_mels != c_.n_mels) {
        log_printf(kLogError, "whisper run: mel n_mels %d != expected %d", n_mels, c_.n_mels);
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    if (short_form && n_frames != c_.window_frames) {
        log_printf(kLogError, "whisper run: short-form mel has %d frames, expected %d", n_frames,
                   c_.window_frames);
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    // Frame-major, so that a window is one contiguous copy.
    const size_t frames = static_cast<size_t>(n_frames), mels = static_cast<size_t>(n_mels);
    s_.mel.resize(frames * mels);
    // compute() returns one row per mel band, value (b, t) at b * frames + t. The copy turns that
    // into one row per frame, t * mels + b, so that window() can start at seek * mels.
    for (size_t b = 0; b < mels; ++b) {
        const float* row = features.data() + b * frames;
        for (size_t t = 0; t < frames; ++t) s_.mel[t * mels + b] = row[t];
    }
    s_.frontend_us = ggml_time_us() - start;
    n_frames_ = n_frames;
    // A short input was padded to a whole window; the frames after its end
    // hold only padding, and a window decoded there invents text.
    const int64_t hop = std::max(m_.hparams.fe_hop_length, 1);
    // Rounds up, so a partly filled last frame still counts: with a hop of 160, 16000 samples give
    // 100 frames and 16001 give 101. The cap at n_frames keeps the loop inside the computed mel.
    // The sum is done in 64 bits, so a sample count near the int32 limit does not overflow.
    audio_frames_ = static_cast<int32_t>(std::min<int64_t>((int64_t{n_samples} + hop - 1) / hop, n_frames));
    // The product needs 64 bits: samples times 1000 passes the int32 range beyond 2147483 samples,
    // a little over two minutes at 16 kHz.
    audio_end_ms_ = int64_t{n_samples} * 1000 / std::max(m_.hparams.fe_sample_rate, 1);
    return n_frames > 0 ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD;
}

transcribe_status SingleRun::setup(const transcribe_run_params* params) {
    // Comes before reset_results(), so a request refused here leaves the session's earlier results
    // in place.
    if (transcribe_status st = resolve_request(m_, c_, params, req_, true); st != TRANSCRIBE_OK) return st;
    s_.reset_results();
    s_.chunk_traces.clear();
    run_text_.reserve(256);
    run_generated_.reserve(256);
    // Sized before any decoding because decode_position() reads exactly logits_.size() floats.
    logits_.assign(static_cast<size_t>(c_.n_vocab), 0.0f);
    // The language a caller names is the language used: report it.
    s_.language = req_.language;

    const void* ext = params != nullptr ? params->ext : nullptr;
    if (transcribe_status st = transcribe_ext_check(ext, TRANSCRIBE_WHISPER_RUN_EXT_TAG, 80);
        st != TRANSCRIBE_OK) {
        return st;
    }
    ext_ = effective_ext(params);
    uint32_t seed = ext_.seed;
    // A seed of 0 asks for a fresh random seed; any other value makes the sampled draws
    // repeatable.
    if (seed == 0) seed = std::random_device("/dev/urandom")();
    generator_.seed(seed);

    if (transcribe_status st = prepare_prompt(m_, c_, ext_, prompt_, true); st != TRANSCRIBE_OK) return st;
    // With this setting the prompt goes in as if it were the first piece of earlier text. A
    // conditioned window then takes it from history_, where it ages out as newer tokens fill the
    // limit; prefix_for_window() adds it separately only for the all-segments setting.
    if (ext_.prompt_condition == TRANSCRIBE_WHISPER_PROMPT_FIRST_SEGMENT && !prompt_.prompt.empty()) {
        history_.push_back(prompt_.prompt);
    }
    condition_ = ext_.condition_on_prev_tokens != 0;

    temperatures_ = temperature_schedule(ext_.temperature, ext_.temperature_inc);
    // The picker keeps pointers to the model's hyperparameters and to this object's c_, so a copy
    // of SingleRun made after setup() would still refer to the original's constants.
    picker_.hp = &m_.hparams;
    picker_.c = &c_;
    picker_.want_timestamps = req_.want_timestamps;
    picker_.max_initial_index = max_initial_timestamp_index(ext_.max_initial_timestamp);
    thresholds_ = {ext_.compression_ratio_threshold, ext_.logprob_threshold, ext_.no_speech_threshold};
    // Active dumps force a graph per step, because the dump of the 20th step sits in that branch
    // of decode_position().
    use_step_graph_ = (!cpu_like_kind(m_.backends.primary_kind) || s_.flash_decoder) && !debug::dump_active();
    return TRANSCRIBE_OK;
}

// Closes the result before reporting the abort. Segments and run texts grow only at the end of
// window(), after its attempts are over, so a half-decoded window contributes nothing. Callers
// just pass the status up, which keeps finish() to one call per run.
transcribe_status SingleRun::aborted() {
    finish();
    return TRANSCRIBE_ERR_ABORTED;
}

void SingleRun::finish() {
    // Carries pointers to this object's vectors, valid for the length of the finish_run() call.
    // decoding_started says whether decode_start_us was ever set, since an abort may come before
    // the first window is encoded.
    RunTotals totals;
    totals.decoding_started = decoding_started_;
    totals.decode_start_us = decode_start_us_;
    totals.text_tokens = &run_text_;
    totals.generated = &run_generated_;
    totals.want_timestamps = req_.want_timestamps;
    totals.ts_begin = c_.ts_begin;
    finish_run(s_, m_, totals);
}

// Builds, in order: the previous-text marker with prompt and earlier tokens, start-of-transcript,
// language and task for multilingual models, then the no-timestamps token if timestamps are off.
// sot_index receives the position of start-of-transcript, where prefix_pass() later reads the
// no-speech probability. The language must be resolved by now.
std::vector<int32_t> SingleRun::prefix_for_window(int32_t* sot_index) const {
    const bool all_segments = ext_.prompt_condition == TRANSCRIBE_WHISPER_PROMPT_ALL_SEGMENTS;
    std::vector<int32_t> prefix;
    if (!condition_ || history_.empty() || prompt_.prev_sot < 0) {
        if (!prompt_.prompt.empty() && (window_index_ == 0 || all_segments)) {
            prefix.push_back(prompt_.prev_sot);
            prefix.insert(prefix.end(), prompt_.prompt.begin(), prompt_.prompt.end());
        }
    } else {
        prefix.push_back(prompt_.prev_sot);
        if (all_segments) prefix.insert(prefix.end(), prompt_.prompt.begin(), prompt_.prompt.end());
        std::vector<int32_t> past;
        for (const auto& list : history_) {
            // For a list such as text, text, T1, T2, n is 4 and list[2] is a timestamp, so three
            // tokens are handed on and T2 is dropped.
            size_t n = list.size();
            // A list closed by a timestamp pair hands on only its first timestamp.
            if (n > 2 && is_timestamp(list[n - 2], c_.ts_begin, c_.n_vocab)) --n;
            past.insert(past.end(), list.begin(), list.begin() + static_cast<ptrdiff_t>(n));
        }
        // Keeps the newest tokens and drops the oldest: with 300 past tokens and a limit of 200,
        // the last 200 go in. A negative limit counts as 0. A fixed all-segments prompt is
        // inserted before this cut and is not shortened by it.
        const size_t keep = std::min(past.size(), static_cast<size_t>(std::max(prompt_.max_prompt, 0)));
        prefix.insert(prefix.end(), past.end() - static_cast<ptrdiff_t>(keep), past.end());
    }
    *sot_index = static_cast<int32_t>(prefix.size());
    prefix.push_back(m_.hparams.decoder_start_token_id);
    if (c_.multilingual) {
        prefix.push_back(req_.language_token);
        prefix.push_back(req_.task_token);
    }
    if (!req_.want_timestamps) prefix.push_back(m_.hparams.no_timestamps_token_id);
    return prefix;
}

transcribe_status SingleRun::window(int32_t& seek) {
    if (s_.poll_abort()) return aborted();
    s_.perf.n_windows += 1;
    // frames: the audio this window covers. The encoder still sees a whole
    // window: the padding's own mel frames where the input was padded, zeros
    // after the end of a long input.
    const int32_t frames = std::min(audio_frames_ - seek, c_.window_frames);
    const int32_t copied = std::min(n_frames_ - seek, c_.window_frames);
    const size_t mels = static_cast<size_t>(c_.n_mels);
    std::vector<float> window_mel(static_cast<size_t>(c_.window_frames) * mels, 0.0f);
    std::copy_n(s_.mel.begin() + static_cast<ptrdiff_t>(static_cast<size_t>(seek) * mels),
                static_cast<size_t>(copied) * mels, window_mel.begin());

    const int64_t enc_start = ggml_time_us();
    transcribe_status st = encode_window(s_, m_, window_mel.data(), c_.n_mels, c_.window_frames,
                                         dumps_ && window_index_ == 0, &t_enc_);
    if (st != TRANSCRIBE_OK) return st;
    // Only the first window's encoding goes into encoder_us; decoding time starts right after it,
    // so later encodings fall behind that start point.
    if (window_index_ == 0) {
        s_.encoder_us = ggml_time_us() - enc_start;
        decode_start_us_ = ggml_time_us();
        decoding_started_ = true;
    }
    if (st = prepare_caches(); st != TRANSCRIBE_OK) return st;
    if (window_index_ == 0 && req_.language_token < 0 && c_.multilingual && !m_.language_token_ids.empty()) {
        // The logits after start-of-transcript alone, over the window's
        // cross-attention cache: a graph of its own would project the
        // encoder output to every layer's keys and values a second time.
        if (st = prefix_pass({m_.hparams.decoder_start_token_id}, 0, false); st != TRANSCRIBE_OK) return st;
        std::string name;
        pick_language(m_, logits_, &req_.language_token, &name);
        if (req_.language_token >= 0) s_.language = name;
    }
    if (req_.language_token < 0 && c_.multilingual) {
        log_printf(kLogError, "whisper run: could not resolve a decoder language token");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }

    int32_t sot_index = 0;
    const std::vector<int32_t> prefix = prefix_for_window(&sot_index);
    // A prefix that exactly fills the context is refused as well, since no position would be left
    // to feed a generated token.
    if (static_cast<int64_t>(prefix.size()) >= c_.n_text_ctx) {
        log_printf(kLogError, "whisper run: prefix length %d exceeds decoder context %lld",
                   static_cast<int32_t>(prefix.size()), static_cast<long long>(c_.n_text_ctx));
        return TRANSCRIBE_ERR_INVALID_ARG;
    }

    // Attempts at rising temperatures until one is accepted.
    no_speech_prob_ = 0.0f;
    AttemptResult kept;
    size_t kept_index = 0;
    float kept_cr = 0.0f, kept_avg = 0.0f;
    bool silent = false;
    // Each attempt replaces kept before the verdict is acted on, so when all of them are told to
    // fall back, the last one stands. no_speech_prob_ is measured on the first attempt alone and
    // reused for the others, whose prefix is the same.
    for (size_t k = 0; k < temperatures_.size(); ++k) {
        AttemptResult a;
        st = attempt(prefix, sot_index, temperatures_[k], static_cast<int32_t>(k), a);
        if (st != TRANSCRIBE_OK) return st;
        std::vector<int32_t> measured = a.generated;
        // The end token is missing from generated, so it is put back into the copy measured for
        // the compression ratio.
        if (a.ended_by_eot) measured.push_back(c_.eot);
        const float cr = compression_ratio(measured, c_.n_vocab);
        // With nothing counted there is no average; minus infinity stands in and avoids dividing
        // by zero.
        const float avg = a.count < 1 ? -std::numeric_limits<float>::infinity()
                                      : static_cast<float>(a.logprob_sum / a.count);
        const AttemptVerdict verdict = judge_attempt(avg, cr, no_speech_prob_, thresholds_);
        kept = std::move(a);
        kept_index = k;
        kept_cr = cr;
        kept_avg = avg;
        if (verdict == AttemptVerdict::kFallBack) continue;
        silent = verdict == AttemptVerdict::kSilence;
        break;
    }
    // Emptying the tokens makes the later steps add no text for a silent window. Its trace is
    // still recorded, with the figures of the attempt that was judged.
    if (silent) {
        kept.generated.clear();
        kept.text.clear();
    }

    transcribe_whisper_chunk_trace trace;
    transcribe_whisper_chunk_trace_init(&trace);
    trace.start_ms = int64_t{seek} * 10;
    trace.end_ms = int64_t{seek + frames} * 10;
    trace.temperature = temperatures_[kept_index];
    trace.compression_ratio = kept_cr;
    trace.avg_logprob = kept_avg;
    trace.no_speech_prob = no_speech_prob_;
    trace.no_speech_skipped = silent ? 1 : 0;
    trace.temperature_index = static_cast<int32_t>(kept_index);
    s_.chunk_traces.push_back(trace);

    // Text sampled at a high temperature is a poor guide for what follows: a window kept at 0.4
    // lets the next one see the history, one kept at 0.6 does not. The tokens still enter history_
    // and can be used again later.
    condition_ = ext_.condition_on_prev_tokens != 0 && temperatures_[kept_index] < 0.5f;

    Segmentation seg;
    build_segments(seg, kept.generated, m_.vocab, int64_t{seek} * 10, frames, req_.want_timestamps,
                   c_.ts_begin, c_.n_vocab);
    for (auto& segment : seg.segments) {
        // Timestamps may point into the padding after the audio.
        segment.t0_ms = std::min(segment.t0_ms, audio_end_ms_);
        segment.t1_ms = std::min(segment.t1_ms, audio_end_ms_);
        s_.segments.push_back(std::move(segment));
    }
    if (!silent) {
        for (auto& list : seg.token_lists) history_.push_back(std::move(list));
    }
    // The tokens of a segment left for the next window come back there; only
    // what the window moved past joins the run's texts.
    const auto consumed_end =
        kept.generated.begin() + static_cast<ptrdiff_t>(std::min(seg.consumed, kept.generated.size()));
    for (auto it = kept.generated.begin(); it != consumed_end; ++it) {
        if (is_text_token(*it, c_.ts_begin, c_.n_vocab)) run_text_.push_back(*it);
    }
    run_generated_.insert(run_generated_.end(), kept.generated.begin(), consumed_end);
    // seg.advance may stop short of the window, so that an unfinished last segment is decoded
    // again from its start. A silent window, or one without a usable advance, is skipped whole.
    seek += (!silent && seg.advance > 0) ? seg.advance : frames;
    window_index_ += 1;
    return TRANSCRIBE_OK;
}

// The cache is reused across windows, and across runs of the session, as long as it is shaped for
// one sequence, this context and this encoder length. The cross keys and values are recomputed
// each time, because they come from the current window's encoder output.
transcribe_status SingleRun::prepare_caches() {
    WhisperKvCache& kv = s_.kv;
    const bool fits =
        kv.context != nullptr && kv.n_batch == 1 && kv.n_ctx == c_.n_text_ctx && kv.cross_t_enc == t_enc_;
    if (!fits) {
        kv_cache_free(kv);
        if (!kv_cache_init(kv, m_.backends.buffer_type(m_.backends.primary), c_.n_text_ctx, t_enc_, c_.d,
                           c_.n_layers, kv_cache_type(m_, s_.kv_precision))) {
            log_printf(kLogError, "whisper run: KV cache init failed");
            return TRANSCRIBE_ERR_BACKEND;
        }
    }

    int64_t t0 = ggml_time_us();
    if (!ensure_compute_ctx(s_, 8 * kMiB)) {
        log_printf(kLogError, "whisper run: ggml_init for cross_kv failed");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    const WhisperDecoderGraph g =
        build_cross_kv_graph(s_.batch_ctx, m_.weights, m_.hparams, kv, s_.enc_out.tensor, t_enc_);
    if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    s_.perf.add(P::kCrossBuild, ggml_time_us() - t0);
    t0 = ggml_time_us();
    if (!sched_alloc_fresh(s_.batch_sched, g.graph)) {
        log_printf(kLogError, "whisper run: alloc_graph failed (cross_kv)");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    s_.perf.add(P::kCrossAlloc, ggml_time_us() - t0);
    t0 = ggml_time_us();
    const ggml_status status = s_.backends.compute(s_.batch_sched, g.graph);
    if (status != GGML_STATUS_SUCCESS) {
        log_printf(kLogError, "whisper run: cross_kv compute failed (%d)", static_cast<int>(status));
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    s_.perf.add(P::kCrossCompute, ggml_time_us() - t0);
    kv.cross_ready = true;
    return TRANSCRIBE_OK;
}

// Rows of an additive cross mask: 0 for the keys of this window, off for the
// reserved tail.
void fill_cross_mask(std::vector<float>& mask, int64_t width, int64_t rows, int32_t t_enc) {
    mask.assign(static_cast<size_t>(width * rows), kMaskOff);
    for (int64_t r = 0; r < rows; ++r) {
        // With a width of 1536 and 1500 encoder positions, columns 0 to 1499 are open and the last
        // 36 stay off.
        std::fill_n(mask.begin() + r * width, std::min<int64_t>(t_enc, width), 0.0f);
    }
}

// Runs the whole prefix through the decoder from position 0, filling the self-attention cache, and
// leaves the last token's logits in logits_ for the first pick. Requires prepare_caches() for the
// current window.
transcribe_status SingleRun::prefix_pass(const std::vector<int32_t>& prefix, int32_t sot_index,
                                         bool first_attempt) {
    const int32_t n = static_cast<int32_t>(prefix.size());
    int64_t t0 = ggml_time_us();
    if (!ensure_compute_ctx(s_, 16 * kMiB)) return TRANSCRIBE_ERR_GGUF_LOAD;
    const bool metal_pad = m_.backends.primary_kind == kDeviceMetal && s_.flash_decoder;
    const WhisperDecoderGraph g =
        build_decoder_kv_graph(s_.batch_ctx, m_.weights, m_.hparams, s_.kv, n, 0, t_enc_,
                               metal_pad ? kMetalKvPad : 1, false, s_.flash_decoder);
    if (g.graph == nullptr || g.out == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    s_.perf.add(P::kPromptBuild, ggml_time_us() - t0);

    t0 = ggml_time_us();
    if (!sched_alloc_fresh(s_.batch_sched, g.graph)) {
        log_printf(kLogError, "whisper run: alloc_graph failed (prompt)");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    ggml_backend_tensor_set(g.token_ids, prefix.data(), 0, prefix.size() * sizeof(int32_t));
    if (ggml_tensor* pos = ggml_graph_get_tensor(g.graph, "dec.pos_ids"); pos != nullptr) {
        std::vector<int32_t> positions(prefix.size());
        for (int32_t i = 0; i < n; ++i) positions[static_cast<size_t>(i)] = i;
        ggml_backend_tensor_set(pos, positions.data(), 0, positions.size() * sizeof(int32_t));
    }
    std::vector<float> mask;
    if (g.causal_mask != nullptr) {
        const int64_t m = g.causal_mask->ne[0];
        mask.assign(static_cast<size_t>(m * n), kMaskOff);
        // Causal rule: row r sees keys 0 to r. With 4 prefix tokens and a padded width of 32, row
        // 2 opens columns 0 to 2 and leaves the other 29 off.
        for (int64_t r = 0; r < n; ++r) {
            for (int64_t col = 0; col <= r && col < n && col < m; ++col)
                mask[static_cast<size_t>(r * m + col)] = 0.0f;
        }
        ggml_backend_tensor_set(g.causal_mask, mask.data(), 0, mask.size() * sizeof(float));
    }
    if (g.cross_mask != nullptr) {
        fill_cross_mask(mask, g.cross_mask->ne[0], n, t_enc_);
        ggml_backend_tensor_set(g.cross_mask, mask.data(), 0, mask.size() * sizeof(float));
    }
    s_.perf.add(P::kPromptAlloc, ggml_time_us() - t0);

    t0 = ggml_time_us();
    if (s_.backends.compute(s_.batch_sched, g.graph) != GGML_STATUS_SUCCESS) return TRANSCRIBE_ERR_GGUF_LOAD;
    s_.perf.add(P::kPromptCompute, ggml_time_us() - t0);

    if (first_attempt && window_index_ == 0 && debug::dump_active()) {
        dump_decoder_taps(g);
    }

    t0 = ggml_time_us();
    const size_t v = static_cast<size_t>(c_.n_vocab);
    const int32_t no_ts = m_.hparams.no_timestamps_token_id;
    if (first_attempt && no_ts >= 1 && no_ts <= c_.n_vocab) {
        // The output has one vocabulary row per prefix token. With start-of-transcript at index
        // 224 in a prefix of 228, row 224 gives the no-speech probability and row 227 the first
        // token. logits_ is scratch for the former, so the last row must be read second.
        read_floats(g.out, static_cast<size_t>(sot_index) * v, v, logits_.data());
        no_speech_prob_ = softmax_probability(logits_, c_.no_speech);
    }
    read_floats(g.out, static_cast<size_t>(n - 1) * v, v, logits_.data());
    s_.perf.add(P::kPromptTget, ggml_time_us() - t0);
    return TRANSCRIBE_OK;
}

// Builds the reusable one-token graph. It shares batch_ctx and batch_sched with prefix_pass(), so
// it has to come after that pass and be rebuilt for each attempt.
transcribe_status SingleRun::setup_step_graph(int32_t n_prefix) {
    // Doubles until the prefix and 256 further tokens fit, then caps at the context. For a prefix
    // of 4 and a context of 448: 256 is below 260, so it becomes 512 and is cut to 448.
    int32_t max_n_kv = 256;
    while (max_n_kv < n_prefix + 256 && max_n_kv < c_.n_text_ctx) max_n_kv *= 2;
    max_n_kv = std::min(max_n_kv, c_.n_text_ctx);
    if (!ensure_compute_ctx(s_, 8 * kMiB)) return TRANSCRIBE_ERR_GGUF_LOAD;
    step_ = build_step_graph(s_.batch_ctx, m_.weights, m_.hparams, s_.kv, max_n_kv, t_enc_, s_.flash_decoder);
    if (step_.graph == nullptr || step_.logits == nullptr) {
        log_printf(kLogError, "whisper run: build_step_graph failed");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    if (!sched_alloc_fresh(s_.batch_sched, step_.graph)) {
        log_printf(kLogError, "whisper run: sched_alloc_graph failed (step)");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    step_mask_.assign(static_cast<size_t>(max_n_kv),
                      ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity()));
    // Opens the keys that prefix_pass() has just filled; decode_position() opens the rest one by
    // one.
    std::fill_n(step_mask_.begin(), std::min(n_prefix, max_n_kv), ggml_fp32_to_fp16(0.0f));
    if (step_.cross_mask != nullptr) {
        // The step's one F16 row: the window's keys open, the reserved tail off.
        const int64_t width = step_.cross_mask->ne[0];
        std::vector<ggml_fp16_t> cross(static_cast<size_t>(width),
                                       ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity()));
        std::fill_n(cross.begin(), std::min<int64_t>(t_enc_, width), ggml_fp32_to_fp16(0.0f));
        ggml_backend_tensor_set(step_.cross_mask, cross.data(), 0, cross.size() * sizeof(ggml_fp16_t));
    }
    return TRANSCRIBE_OK;
}

// Feeds one token at position n_past, storing its keys and values there, and leaves the logits for
// the following token in logits_. With the step graph, n_past must be below max_n_kv, which
// attempt() checks first.
transcribe_status SingleRun::decode_position(int32_t token, int32_t n_past, bool dump_gen20) {
    int64_t t0 = ggml_time_us();
    const ggml_tensor* out = nullptr;
    ggml_cgraph* graph = nullptr;
    if (use_step_graph_) {
        const int64_t row = n_past;
        // The token attends to itself as well, so its own key is opened before the mask is
        // uploaded. After a prefix of 4, the first step opens index 4.
        step_mask_[static_cast<size_t>(n_past)] = ggml_fp32_to_fp16(0.0f);
        ggml_backend_tensor_set(step_.token_ids, &token, 0, sizeof token);
        ggml_backend_tensor_set(step_.pos_ids, &n_past, 0, sizeof n_past);
        ggml_backend_tensor_set(step_.kv_idx, &row, 0, sizeof row);
        ggml_backend_tensor_set(step_.self_mask, step_mask_.data(), 0,
                                step_mask_.size() * sizeof(ggml_fp16_t));
        s_.perf.add(P::kStepAlloc, ggml_time_us() - t0);
        out = step_.logits;
        graph = step_.graph;
    } else {
        if (!ensure_compute_ctx(s_, 4 * kMiB)) return TRANSCRIBE_ERR_GGUF_LOAD;
        const bool metal_pad = m_.backends.primary_kind == kDeviceMetal && s_.flash_decoder;
        const WhisperDecoderGraph g =
            build_decoder_kv_graph(s_.batch_ctx, m_.weights, m_.hparams, s_.kv, 1, n_past, t_enc_,
                                   metal_pad ? kMetalKvPad : 1, true, s_.flash_decoder);
        if (g.graph == nullptr || g.out == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
        s_.perf.add(P::kStepBuild, ggml_time_us() - t0);
        t0 = ggml_time_us();
        if (!sched_alloc_fresh(s_.batch_sched, g.graph)) return TRANSCRIBE_ERR_GGUF_LOAD;
        ggml_backend_tensor_set(g.token_ids, &token, 0, sizeof token);
        if (ggml_tensor* pos = ggml_graph_get_tensor(g.graph, "dec.pos_ids"); pos != nullptr) {
            ggml_backend_tensor_set(pos, &n_past, 0, sizeof n_past);
        }
        std::vector<float> mask;
        if (g.causal_mask != nullptr) {
            const int64_t m = g.causal_mask->ne[0];
            mask.assign(static_cast<size_t>(m), kMaskOff);
            // Opens the n_past cached keys plus the one this token writes; a step at position 4
            // opens five.
            std::fill_n(mask.begin(), std::min<int64_t>(n_past + 1, m), 0.0f);
            ggml_backend_tensor_set(g.causal_mask, mask.data(), 0, mask.size() * sizeof(float));
        }
        if (g.cross_mask != nullptr) {
            fill_cross_mask(mask, g.cross_mask->ne[0], 1, t_enc_);
            ggml_backend_tensor_set(g.cross_mask, mask.data(), 0, mask.size() * sizeof(float));
        }
        s_.perf.add(P::kStepAlloc, ggml_time_us() - t0);
        out = g.out;
        graph = g.graph;
        if (dump_gen20) {
            t0 = ggml_time_us();
            if (s_.backends.compute(s_.batch_sched, graph) != GGML_STATUS_SUCCESS) {
                return TRANSCRIBE_ERR_GGUF_LOAD;
            }
            s_.perf.add(P::kStepCompute, ggml_time_us() - t0);
            debug::dump_tensor("dec.logits_raw.gen20", out, "decoder.logits_raw.gen20");
            t0 = ggml_time_us();
            read_floats(out, 0, logits_.size(), logits_.data());
            s_.perf.add(P::kStepTget, ggml_time_us() - t0);
            return TRANSCRIBE_OK;
        }
    }
    t0 = ggml_time_us();
    if (s_.backends.compute(s_.batch_sched, graph) != GGML_STATUS_SUCCESS) return TRANSCRIBE_ERR_GGUF_LOAD;
    s_.perf.add(P::kStepCompute, ggml_time_us() - t0);
    t0 = ggml_time_us();
    read_floats(out, 0, logits_.size(), logits_.data());
    s_.perf.add(P::kStepTget, ggml_time_us() - t0);
    return TRANSCRIBE_OK;
}

transcribe_status SingleRun::attempt(const std::vector<int32_t>& prefix, int32_t sot_index, float temperature,
                                     int32_t attempt_index, AttemptResult& out) {
    out.generated.reserve(128);
    out.text.reserve(64);
    const bool first_attempt = attempt_index == 0;
    if (transcribe_status st = prefix_pass(prefix, sot_index, first_attempt); st != TRANSCRIBE_OK) return st;
    int32_t n_past = static_cast<int32_t>(prefix.size());
    if (use_step_graph_) {
        if (transcribe_status st = setup_step_graph(n_past); st != TRANSCRIBE_OK) return st;
    }

    int64_t t0 = ggml_time_us();
    // The first pick uses the logits left by prefix_pass(). The true flag marks the start of the
    // text; picks inside the loop pass false.
    int32_t token = picker_.pick(logits_, out.generated, true, temperature, generator_, &s_.prob_scratch,
                                 out.logprob_sum, out.count, &s_.perf);
    s_.perf.add(P::kPromptCpu, ggml_time_us() - t0);

    for (int32_t i = 0; i < kMaxSteps; ++i) {
        if (token == c_.eot) {
            out.ended_by_eot = true;
            break;
        }
        if (s_.poll_abort()) return aborted();
        // The token is stored before the capacity checks, so one that no longer fits the cache is
        // still part of the result, merely not fed back.
        push_token(out.generated, out.text, token, c_.ts_begin, c_.n_vocab);
        if (n_past >= c_.n_text_ctx) break;
        if (use_step_graph_ && n_past >= step_.max_n_kv) {
            log_printf(kLogInfo, "whisper run: hit max_n_kv=%d at n_past=%d", step_.max_n_kv, n_past);
            break;
        }
        const bool dump_gen20 = i == 19 && first_attempt && window_index_ == 0 && debug::dump_active();
        if (transcribe_status st = decode_position(token, n_past, dump_gen20); st != TRANSCRIBE_OK) return st;
        n_past += 1;
        t0 = ggml_time_us();
        token = picker_.pick(logits_, out.generated, false, temperature, generator_, &s_.prob_scratch,
                             out.logprob_sum, out.count, &s_.perf);
        s_.perf.add(P::kStepCpu, ggml_time_us() - t0);
    }
    s_.kv.n_past = n_past;
    return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status run(transcribe_session* session, const float* samples, int32_t n_samples,
                      const transcribe_run_params* params) {
    // Refusing empty input here means there is at least one sample, so the rounded-up audio length
    // is at least one frame whenever the front end returns any.
    if (session == nullptr || samples == nullptr || n_samples < 1) return TRANSCRIBE_ERR_INVALID_ARG;
    const auto b = ready_session<WhisperSession, WhisperModel>(session);
    if (b.s == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    SingleRun single(*b.s, *b.m);
    return single.run(samples, n_samples, params);
}

}  // namespace transcribe::whisper
