// The whisper batched run. Utterances that fit one window get their mel
// spectrograms in parallel, are encoded one after the other and are decoded in
// lockstep as the rows of one batched step graph over a shared batched KV
// cache, with the single run's temperature fallback. The rest (long
// utterances, those that need a further window or whose front end, encoder or
// language failed) go through the single run afterwards.
#include "engine/models/whisper/run_batch.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "engine/core/api/session.h"
#include "engine/core/runtime/backend.h"
#include "engine/core/runtime/debug.h"
#include "engine/core/runtime/engine_log.h"
#include "engine/core/runtime/env.h"
#include "engine/core/runtime/threads.h"
#include "engine/models/whisper/decode_rules.h"
#include "engine/models/whisper/run.h"
#include "engine/models/whisper/run_setup.h"
#include "engine/models/whisper/segments.h"
#include "engine/models/whisper/whisper_graphs.h"
#include "engine/models/whisper/whisper_model.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "transcribe_whisper.h"

namespace transcribe::whisper {

namespace {

// Control enters through one of three functions: run_sequential loops over the single run, while
// the other two validate the request first and may build a BatchRun. BatchRun works in fixed
// phases (shared setup, front end, encoding, lockstep decoding, serial pass), each relying on the
// flags and buffers the earlier ones left in the rows. Row i stands for utterance i throughout, in
// the cache, the masks and the logits, even when that utterance is not decoded in the batch.
// Finished results stay in the rows and move to the session only after the last phase, so a
// batch-wide error there appends nothing.
constexpr size_t kMiB = size_t{1} << 20;
// Row i samples with this + i when the caller gives no seed, so that a batch
// is reproducible (the single run draws from the random device instead).
constexpr uint32_t kDefaultBatchSeed = 1463005566;
// Token choices per attempt after the prefix, as in the single run: the last
// one is counted in the average log-probability (and draws from the
// generator) but is never kept, so verdicts and later samples agree with it.
constexpr int32_t kStepChoices = 256;
// First number of cache positions the step graph attends to. Starting small keeps attention and
// masks short for brief utterances; grow_batch_kv_window doubles it on demand.
constexpr int32_t kFirstWindow = 64;
// Asked for only when the session sets no thread count of its own.
constexpr int32_t kFrontendThreads = 8;

// The test relies on the numeric order of the device kinds: the range from Metal to SYCL counts as
// GPU, and so does every value above kDeviceAccel. A kind added or moved in that enumeration
// changes the answer here.
bool gpu_kind(int32_t kind) {
    return (kind >= kDeviceMetal && kind <= kDeviceSycl) || kind > kDeviceAccel;
}

// What sends a whole request through the single run, whatever the back end.
bool needs_single_runs(const WhisperSession& s, const transcribe_run_params* params,
                       const transcribe_whisper_run_ext& ext) {
    if (!s.flash_decoder || debug::dump_active()) return true;
    // The lockstep path produces segment timestamps or none, so word timestamps have to come from
    // the single run.
    if (params != nullptr && params->timestamps == TRANSCRIBE_TIMESTAMPS_WORD) return true;
    return ext.prompt_condition == TRANSCRIBE_WHISPER_PROMPT_ALL_SEGMENTS &&
           ext.condition_on_prev_tokens == 0;
}

// Results and timings are cleared first, so that nothing from the previous utterance ends up in
// this snapshot. On failure the snapshot is taken without the session, which keeps partial output
// of the failed run out of it.
BatchResult single_result(transcribe_session* session, const float* samples, int32_t length,
                          const transcribe_run_params* params) {
    session->reset_results();
    session->frontend_us = session->encoder_us = session->decoder_us = 0;
    const transcribe_status st = run(session, samples, length, params);
    return st == TRANSCRIBE_OK ? snapshot_batch_result(session, TRANSCRIBE_OK)
                               : snapshot_batch_result(nullptr, st);
}

double ms(int64_t us) {
    return static_cast<double>(us) / 1000.0;
}

// One utterance of the batch.
struct Row {
    // Set for unusable input and again once finish_utterance has stored a final result. Either way
    // the row's result stands, and the serial pass skips the row.
    bool invalid_or_done = false;
    // Takes part in the lockstep decode. It is cleared when the front end, the encoder or the
    // language choice fails, but stays set when finish_utterance hands the row to the serial pass,
    // so batched and serial can both be true.
    bool batched = false;
    bool serial = false;
    bool finished = false;  // accepted, or sent to the serial pass
    bool done = false;      // decoding over within the current attempt
    bool ended = false;     // the current attempt ended by end-of-text

    // Held only between the front end and the encoder; released as soon as the row is encoded.
    std::vector<float> mel;  // window frames × n_mels, frame-major
    std::vector<float> enc;  // T_enc × d
    int32_t t_enc = 0;
    std::string language;
    // All batched rows have prefixes of equal length, which is what lets one step feed position j
    // of every row.
    std::vector<int32_t> prefix;

    // Tokens kept in the current attempt, without the end-of-text token. This list feeds the
    // segments and the raw text, the one below feeds the plain text.
    std::vector<int32_t> generated;
    std::vector<int32_t> text;
    // The picker is handed this sum and the count below for each choice; their quotient is the
    // average log-probability that judges the attempt.
    double logprob_sum = 0.0;
    int32_t count = 0;
    int32_t last = 0;
    // Output of the most recently judged attempt, used as the result when every temperature ends
    // in a fallback.
    std::vector<int32_t> kept_generated;
    std::vector<int32_t> kept_text;
    // Measured during the first attempt only and reused to judge the later ones.
    float no_speech_prob = 0.0f;
    // Seeded once per batch, not per attempt, so a retry continues the stream where the previous
    // attempt left it.
    std::mt19937 generator;

    BatchResult result;
};

// State of one batch call. It keeps references and raw pointers to the session, the model and the
// caller's arrays, so it must not outlive the call. An instance serves one run(): setup appends to
// members and the results are moved out at the end.
class BatchRun {
public:
    BatchRun(WhisperSession& s, const WhisperModel& m, const float* const* samples, const int32_t* lengths,
             int32_t n, const transcribe_run_params* params)
        : s_(s),
          m_(m),
          samples_(samples),
          lengths_(lengths),
          n_(n),
          params_(params),
          rows_(static_cast<size_t>(n)) {}

    transcribe_status run();

private:
    bool prepare();
    void front_end();
    transcribe_status encode_and_prefix();
    transcribe_status decode_batched();
    transcribe_status serial_pass();
    void log_perf() const;

    transcribe_status decode_attempt_batched(int32_t attempt, float temperature);
    int32_t pick_row_token(size_t row, bool first_step, float temperature);
    bool grow_batch_kv_window(int32_t position);
    bool rebuild_step_graph_batched(int32_t window);
    transcribe_status step_batched(int32_t position);
    void finish_utterance(size_t row, const std::vector<int32_t>& generated,
                          const std::vector<int32_t>& text);
    void read_logits();
    bool all_done() const;
    // Consecutive seeds give each row its own random stream: a caller seed of 7 gives row 2 the
    // seed 9. A caller seed of 0 means none was given. The sum is unsigned, so it wraps around
    // instead of overflowing.
    uint32_t row_seed(int32_t row) const {
        return (ext_.seed != 0 ? ext_.seed : kDefaultBatchSeed) + static_cast<uint32_t>(row);
    }

    WhisperSession& s_;
    const WhisperModel& m_;
    const float* const* samples_;
    const int32_t* lengths_;
    const int32_t n_;
    const transcribe_run_params* params_;
    std::vector<Row> rows_;

    RunConstants c_;
    RunRequest req_;
    transcribe_whisper_run_ext ext_{};
    PromptSetup prompt_;
    // Tokens that come before the decoder start token, the same for every row; empty without a
    // prompt.
    std::vector<int32_t> prompt_part_;
    int32_t sot_index_ = 0;
    std::vector<float> temperatures_;
    TokenPicker picker_;
    FallbackThresholds thresholds_;

    int32_t t_enc_max_ = 0;
    // Counts the rows that reached the decode. The cache, the masks and the graphs are sized by n_
    // instead, so this number must not be used to index them.
    int32_t n_batched_ = 0;   // B
    int32_t prefix_len_ = 0;  // P
    // Number of positions the self-attention cache holds, and so the upper bound for the prefix
    // plus generated tokens.
    int32_t cap_ = 0;
    // Cache positions the current step graph covers, and the row stride of self_mask_. Graph, mask
    // and this value have to change together.
    int32_t window_ = 0;  // W
    // Bound to one window size and replaced as a whole when the window grows, so tensor handles
    // taken from it must not be kept across a growth.
    WhisperStepGraph step_;
    std::vector<int32_t> step_tokens_;
    std::vector<int32_t> step_positions_;
    std::vector<int64_t> step_rows_;
    std::vector<ggml_fp16_t> self_mask_;   // n × W
    std::vector<ggml_fp16_t> cross_mask_;  // n × T_enc_max
    std::vector<float> logits_;            // n × n_vocab
    std::vector<float> scratch_row_;

    int64_t frontend_total_us_ = 0;
    int64_t encoder_total_us_ = 0;
    int64_t decoder_total_us_ = 0;
    bool decoded_ = false;
};

transcribe_status BatchRun::run() {
    if (!prepare()) return run_sequential(&s_, samples_, lengths_, n_, params_);
    front_end();
    if (transcribe_status st = encode_and_prefix(); st != TRANSCRIBE_OK) return st;
    // Both tests matter: a row can raise t_enc_max_ by being encoded and still drop out afterwards
    // for lack of a language, leaving nothing to decode.
    if (n_batched_ >= 1 && t_enc_max_ >= 1) {
        if (transcribe_status st = decode_batched(); st != TRANSCRIBE_OK) return st;
    } else {
        for (Row& row : rows_) {
            if (!row.invalid_or_done) row.serial = true;
        }
    }
    if (transcribe_status st = serial_pass(); st != TRANSCRIBE_OK) return st;
    if (decoded_ && env_flag(env::kPerfDebug)) log_perf();
    // Reached only when every phase succeeded. Going through the rows in index order gives the
    // results in input order, whichever path produced them.
    for (Row& row : rows_) s_.batch_results.push_back(std::move(row.result));
    return TRANSCRIBE_OK;
}

// Everything the request shares: task and language, prompt, schedule. False
// when the single run would refuse the request or cannot be matched, which
// sends it down the sequential path to report per utterance.
bool BatchRun::prepare() {
    debug::dump_enabled();
    c_ = make_constants(m_);
    ext_ = effective_ext(params_);
    if (resolve_request(m_, c_, params_, req_, false) != TRANSCRIBE_OK) return false;
    if (prepare_prompt(m_, c_, ext_, prompt_, false) != TRANSCRIBE_OK) return false;

    if (!prompt_.prompt.empty()) {
        std::vector<int32_t> ids = prompt_.prompt;
        // Conditioned on a first-segment prompt, the single run reads it as a
        // history list, which hands on only the first of a closing timestamp pair.
        const bool as_history = ext_.condition_on_prev_tokens != 0 &&
                                ext_.prompt_condition == TRANSCRIBE_WHISPER_PROMPT_FIRST_SEGMENT;
        // Only the token before the last is tested. With ids a, b, ts1, ts2 the timestamp ts1 sits
        // there, so ts2 is dropped; lists of one or two tokens stay whole.
        if (as_history && ids.size() > 2 && is_timestamp(ids[ids.size() - 2], c_.ts_begin, c_.n_vocab))
            ids.pop_back();
        prompt_part_.push_back(prompt_.prev_sot);
        prompt_part_.insert(prompt_part_.end(), ids.begin(), ids.end());
    }
    // Doubles as the position of the decoder start token: ten prompt tokens after the
    // previous-text marker fill positions 0 to 10, so the start token lands at 11.
    sot_index_ = static_cast<int32_t>(prompt_part_.size());
    // The single run refuses a prefix that fills the decoder context.
    const int32_t prefix_len = sot_index_ + 1 + (c_.multilingual ? 2 : 0) + (req_.want_timestamps ? 0 : 1);
    // The sum above must match what encode_and_prefix pushes. A multilingual request without
    // prompt and without timestamps needs 0 + 1 + 2 + 1 = 4 positions. Staying below the context
    // size also guarantees later that cap_ is larger than the prefix.
    if (prefix_len >= c_.n_text_ctx) return false;

    temperatures_ = temperature_schedule(ext_.temperature, ext_.temperature_inc);
    // The picker keeps pointers to the model's parameters and to this object's own c_, so the
    // object must stay where it is once this has run.
    picker_.hp = &m_.hparams;
    picker_.c = &c_;
    picker_.want_timestamps = req_.want_timestamps;
    picker_.max_initial_index = max_initial_timestamp_index(ext_.max_initial_timestamp);
    thresholds_ = {ext_.compression_ratio_threshold, ext_.logprob_threshold, ext_.no_speech_threshold};
    for (int32_t i = 0; i < n_; ++i) rows_[static_cast<size_t>(i)].generator.seed(row_seed(i));
    return true;
}

// Rows are classified first on the calling thread, then the spectrograms are computed in parallel.
// Input that is null or empty gets its error status here and takes no further part.
void BatchRun::front_end() {
    const int64_t start = ggml_time_us();
    for (int32_t i = 0; i < n_; ++i) {
        Row& row = rows_[static_cast<size_t>(i)];
        if (samples_[i] == nullptr || lengths_[i] < 1) {
            row.invalid_or_done = true;
            row.result.status = TRANSCRIBE_ERR_INVALID_ARG;
        } else if (lengths_[i] <= c_.window_samples) {
            row.batched = true;
        } else {
            row.serial = true;
        }
    }
    const int32_t threads = s_.n_threads >= 1 ? s_.n_threads : resolve_n_threads(kFrontendThreads);
    const size_t window = static_cast<size_t>(c_.window_samples);
    const size_t mels = static_cast<size_t>(c_.n_mels), frames = static_cast<size_t>(c_.window_frames);
    // Each body touches only its own row; a failure sends the row to the
    // serial pass, where the single run reports it.
    parallel_for(n_, threads, [&](int32_t i) {
        Row& row = rows_[static_cast<size_t>(i)];
        if (!row.batched) return true;
        try {
            // Zero padding to the full window gives each utterance the same number of frames, so
            // all of them fit the one encoder shape checked below.
            std::vector<float> padded(window, 0.0f);
            std::copy_n(samples_[i], std::min(static_cast<size_t>(lengths_[i]), window), padded.begin());
            std::vector<float> features;
            int32_t n_mels = 0, n_frames = 0;
            const int32_t st =
                m_.frontend->compute(padded.data(), padded.size(), &features, &n_mels, &n_frames, 1);
            // The transposition below indexes by the expected sizes, so any other shape has to be
            // turned away before it.
            if (st != 0 || n_mels != c_.n_mels || n_frames != c_.window_frames) {
                row.batched = false;
                return true;
            }
            // The front end delivers band after band, the encoder input goes frame after frame.
            // With 80 bands and 3000 frames, band 2 of frame 5 is read at 2 * 3000 + 5 = 6005 and
            // written at 5 * 80 + 2 = 402.
            row.mel.resize(frames * mels);
            for (size_t b = 0; b < mels; ++b) {
                const float* src = features.data() + b * frames;
                for (size_t t = 0; t < frames; ++t) row.mel[t * mels + b] = src[t];
            }
        } catch (...) {
            // An exception, such as a failed allocation, ends here and costs only this row its
            // place in the batch.
            row.batched = false;
            row.mel.clear();
        }
        return true;
    });
    frontend_total_us_ = ggml_time_us() - start;
    // Rows that lost their batched flag in the parallel part carry no flag at all until this loop
    // sends them to the serial pass.
    for (Row& row : rows_) {
        if (!row.invalid_or_done && !row.batched && !row.serial) row.serial = true;
    }
}

// Encodes row by row because the encoder output lives in a single session tensor: each row's
// floats must be copied out before the next call overwrites them. A row that fails here is moved
// to the serial pass and the others go on.
transcribe_status BatchRun::encode_and_prefix() {
    const size_t d = static_cast<size_t>(c_.d);
    for (Row& row : rows_) {
        if (!row.batched) continue;
        if (s_.poll_abort()) return TRANSCRIBE_ERR_ABORTED;
        const int64_t start = ggml_time_us();
        int32_t t_enc = 0;
        const transcribe_status st =
            encode_window(s_, m_, row.mel.data(), c_.n_mels, c_.window_frames, false, &t_enc);
        encoder_total_us_ += ggml_time_us() - start;
        // Swapping with an empty vector gives the memory back, which clear() would not do.
        std::vector<float>().swap(row.mel);
        if (st != TRANSCRIBE_OK || t_enc < 1) {
            row.batched = false;
            row.serial = true;
            continue;
        }
        row.enc.resize(static_cast<size_t>(t_enc) * d);
        read_floats(s_.enc_out.tensor, 0, row.enc.size(), row.enc.data());
        row.t_enc = t_enc;
        // Only ever raised, so it remains an upper bound even if this row leaves the batch further
        // down.
        t_enc_max_ = std::max(t_enc_max_, t_enc);

        int32_t language_token = req_.language_token;
        row.language = req_.language;
        // Detection runs only when the request left the language open, and it works on this row's
        // own encoder output, so one batch can mix languages.
        if (language_token < 0 && c_.multilingual && !m_.language_token_ids.empty()) {
            std::string name;
            // An error of the detection itself ends the whole batch, whereas a detection that
            // finds no token only moves this row to the serial pass below.
            if (detect_language(s_, m_, row.enc, t_enc, &language_token, &name) != TRANSCRIBE_OK) {
                log_printf(kLogError, "whisper run_batch: language detection failed");
                return TRANSCRIBE_ERR_GGUF_LOAD;
            }
            if (language_token >= 0) row.language = name;
        }
        // Without a language token this prefix would be one shorter than the others and the rows
        // could not advance together.
        if (c_.multilingual && language_token < 0) {
            row.batched = false;
            row.serial = true;
            continue;
        }
        // The order is prompt part, start token, language, task, then the no-timestamps token if
        // wanted. Only the language token differs between rows, so all prefixes have the same
        // length and the first row can set prefix_len_ for the batch.
        row.prefix = prompt_part_;
        row.prefix.push_back(m_.hparams.decoder_start_token_id);
        if (c_.multilingual) {
            row.prefix.push_back(language_token);
            row.prefix.push_back(req_.task_token);
        }
        if (!req_.want_timestamps) row.prefix.push_back(m_.hparams.no_timestamps_token_id);
        if (n_batched_ == 0) prefix_len_ = static_cast<int32_t>(row.prefix.size());
        n_batched_ += 1;
    }
    return TRANSCRIBE_OK;
}

// Prepares the cache, computes the cross-attention keys and values for all rows at once, builds
// the masks and the first step graph, then runs one attempt per temperature until no row is
// waiting. The order matters: the step graph reads the filled cache, and building it uploads
// cross_mask_.
transcribe_status BatchRun::decode_batched() {
    decoded_ = true;
    const size_t n = rows_.size(), d = static_cast<size_t>(c_.d);
    const size_t t_max = static_cast<size_t>(t_enc_max_);
    // Doubles until the prefix and 256 further tokens fit, then is cut to the decoder context. A
    // prefix of 4 needs 260, so 256 becomes 512; with a context of 448 the result is 448.
    cap_ = 256;
    while (cap_ < prefix_len_ + 256 && cap_ < c_.n_text_ctx) cap_ *= 2;
    cap_ = std::min(cap_, c_.n_text_ctx);

    WhisperKvCache& kv = s_.kv;
    // A cache of the same shape is reused, but its contents belong to other audio, so it is zeroed
    // and its cross part marked as not ready.
    if (kv.buffer != nullptr && kv.n_batch == n_ && kv.cross_n_ctx == t_enc_max_ && kv.n_ctx == cap_) {
        ggml_backend_buffer_clear(kv.buffer, 0);
        kv.n_past = 0;
        kv.cross_ready = false;
    } else if (!kv_cache_init_batched(kv, m_.backends.buffer_type(m_.backends.primary), cap_, t_enc_max_,
                                      c_.d, c_.n_layers, n_, kv_cache_type(m_, s_.kv_precision))) {
        log_printf(kLogError, "whisper run_batch: kv_cache_init_batched failed");
        return TRANSCRIBE_ERR_BACKEND;
    }

    const int64_t decode_start = ggml_time_us();
    {
        WhisperDecoderGraph g;
        if (ensure_compute_ctx(s_, 16 * kMiB)) {
            g = build_cross_kv_graph_batched(s_.batch_ctx, m_.weights, m_.hparams, kv, t_enc_max_, n_);
        }
        if (g.graph == nullptr || !ensure_scheduler(s_, m_)) {
            log_printf(kLogError, "whisper run_batch: cross_kv graph failed");
            return TRANSCRIBE_ERR_GGUF_LOAD;
        }
        if (!sched_alloc_fresh(s_.batch_sched, g.graph)) {
            log_printf(kLogError, "whisper run_batch: alloc_graph failed (cross_kv)");
            return TRANSCRIBE_ERR_GGUF_LOAD;
        }
        // Every row padded to the longest encoder output; rows not decoded here stay zero.
        std::vector<float> enc(n * t_max * d, 0.0f);
        // Row i starts at i * t_max * d: with 1500 frames of width 512, row 2 starts at float
        // 1,536,000. The zeros behind a shorter row are hidden from attention by cross_mask_.
        for (size_t i = 0; i < n; ++i) {
            if (rows_[i].batched)
                std::copy(rows_[i].enc.begin(), rows_[i].enc.end(), enc.begin() + i * t_max * d);
        }
        ggml_backend_tensor_set(g.encoder_out, enc.data(), 0, enc.size() * sizeof(float));
        const ggml_status status = s_.backends.compute(s_.batch_sched, g.graph);
        if (status != GGML_STATUS_SUCCESS) {
            log_printf(kLogError, "whisper run_batch: cross_kv compute failed (%d)",
                       static_cast<int>(status));
            return TRANSCRIBE_ERR_GGUF_LOAD;
        }
        kv.cross_ready = true;
    }

    // The masks are added to the attention scores: minus infinity removes a key in the softmax,
    // zero leaves it alone.
    const ggml_fp16_t off = ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity());
    const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f);
    // Closed everywhere first, then opened for the real frames of each row: with a maximum of
    // 1500, a row of 1200 frames sees its first 1200 keys and none of its padding.
    cross_mask_.assign(n * t_max, off);
    for (size_t i = 0; i < n; ++i) {
        // A row that is not decoded here still needs one open key to stay finite.
        const size_t keys = rows_[i].batched ? static_cast<size_t>(std::min(t_enc_max_, rows_[i].t_enc)) : 1;
        std::fill_n(cross_mask_.begin() + static_cast<ptrdiff_t>(i * t_max), keys, open);
    }
    step_tokens_.assign(n, 0);
    step_positions_.assign(n, 0);
    step_rows_.assign(n, 0);
    logits_.assign(n * static_cast<size_t>(c_.n_vocab), 0.0f);
    scratch_row_.assign(static_cast<size_t>(c_.n_vocab), 0.0f);

    // Largest power of two that fits both kFirstWindow and the cache, so 64 for a cap of 448.
    int32_t window = 1;
    while (window * 2 <= std::min(kFirstWindow, cap_)) window *= 2;
    if (!rebuild_step_graph_batched(window)) return TRANSCRIBE_ERR_GGUF_LOAD;
    window_ = window;
    self_mask_.assign(n * static_cast<size_t>(window_), off);

    // Each pass decodes all waiting rows at one temperature and then judges them one by one. Rows
    // that fell back are tried again at the next temperature while finished rows stay idle in the
    // batch.
    for (size_t k = 0; k < temperatures_.size(); ++k) {
        const bool waiting =
            std::any_of(rows_.begin(), rows_.end(), [](const Row& r) { return r.batched && !r.finished; });
        if (!waiting) break;
        if (transcribe_status st = decode_attempt_batched(static_cast<int32_t>(k), temperatures_[k]);
            st != TRANSCRIBE_OK) {
            return st;
        }
        for (size_t i = 0; i < n; ++i) {
            Row& row = rows_[i];
            if (!row.batched || row.finished) continue;
            std::vector<int32_t> measured = row.generated;
            // The end-of-text token is not stored in generated, but it counts towards the
            // compression ratio when the attempt ended with it.
            if (row.ended) measured.push_back(c_.eot);
            const float cr = compression_ratio(measured, c_.n_vocab);
            // Without a counted choice the average is minus infinity, which also avoids dividing
            // by zero.
            const float avg = row.count < 1 ? -std::numeric_limits<float>::infinity()
                                            : static_cast<float>(row.logprob_sum / row.count);
            // Saved before the verdict, because the next attempt clears generated and text.
            row.kept_generated = row.generated;
            row.kept_text = row.text;
            switch (judge_attempt(avg, cr, row.no_speech_prob, thresholds_)) {
                // Silence finishes the row with empty token lists, whatever the attempt produced.
                case AttemptVerdict::kSilence:
                    finish_utterance(i, {}, {});
                    break;
                case AttemptVerdict::kAccept:
                    finish_utterance(i, row.generated, row.text);
                    break;
                case AttemptVerdict::kFallBack:
                    break;
            }
        }
    }
    // Rows still open have used up every temperature; they take the output of their last attempt.
    for (size_t i = 0; i < n; ++i) {
        Row& row = rows_[i];
        if (row.batched && !row.finished) finish_utterance(i, row.kept_generated, row.kept_text);
    }

    decoder_total_us_ = ggml_time_us() - decode_start;
    // The total is known only now, after the rows were finished, so the equal shares are filled in
    // afterwards. Rows bound for the serial pass are left out, as their timings come from the
    // single run.
    for (Row& row : rows_) {
        if (row.batched && !row.serial) row.result.decoder_us = decoder_total_us_ / std::max(1, n_batched_);
    }
    return TRANSCRIBE_OK;
}

// The single run gets the row's own seed, so that an utterance samples the
// same tokens whichever way it goes, and a batch stays reproducible when the
// caller gives no seed.
transcribe_status BatchRun::serial_pass() {
    // Works on a copy of the caller's parameters, so that the extension can be swapped and its
    // seed changed per row without touching the caller's data.
    transcribe_run_params params;
    if (params_ != nullptr) {
        params = *params_;
    } else {
        transcribe_run_params_init(&params);
    }
    transcribe_whisper_run_ext ext = ext_;
    params.ext = &ext;
    for (int32_t i = 0; i < n_; ++i) {
        Row& row = rows_[static_cast<size_t>(i)];
        if (!row.serial || row.invalid_or_done) continue;
        if (s_.poll_abort()) return TRANSCRIBE_ERR_ABORTED;
        ext.seed = row_seed(i);
        // Replaces the row's result as a whole, including its status, so a refusal by the single
        // run reaches the caller for this utterance alone.
        row.result = single_result(&s_, samples_[i], lengths_[i], &params);
        // An abort inside the single run stops the whole batch, as anywhere else.
        if (row.result.status == TRANSCRIBE_ERR_ABORTED) return TRANSCRIBE_ERR_ABORTED;
    }
    return TRANSCRIBE_OK;
}

void BatchRun::log_perf() const {
    // A row that was decoded in lockstep and then needed a further window counts as batched and as
    // serial, so the two numbers can add up to more than n.
    const int32_t serial = static_cast<int32_t>(std::count_if(
        rows_.begin(), rows_.end(), [](const Row& r) { return r.serial && !r.invalid_or_done; }));
    log_printf(
        kLogDebug,
        "whisper run_batch: n=%d batched=%d serial=%d tiers=%d want_ts=%d T_enc_max=%d kv_window=%d (cap %d) "
        "prompt=%d\n  mel=%.1fms (parallel)  enc=%.1fms (serial x%d)  decode=%.1fms (batched)",
        n_, n_batched_, serial, static_cast<int32_t>(temperatures_.size()), req_.want_timestamps ? 1 : 0,
        t_enc_max_, window_, cap_, prefix_len_, ms(frontend_total_us_), ms(encoder_total_us_), n_batched_,
        ms(decoder_total_us_));
}

// Looks at every row, not only the batched ones. That works because each attempt begins by marking
// rows with nothing to decode as done.
bool BatchRun::all_done() const {
    return std::all_of(rows_.begin(), rows_.end(), [](const Row& r) { return r.done; });
}

void BatchRun::read_logits() {
    ggml_backend_tensor_get(step_.logits, logits_.data(), 0, logits_.size() * sizeof(float));
}

// Decodes all waiting rows from position 0 at one temperature. The prefix is fed again each time,
// overwriting the cache positions of the previous attempt, and the tokens, sums and end flags are
// left in the rows for decode_batched to judge.
transcribe_status BatchRun::decode_attempt_batched(int32_t attempt, float temperature) {
    const ggml_fp16_t off = ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity());
    // Closing every position hides what the previous attempt left in the cache; step_batched
    // reopens them one at a time as they are rewritten.
    std::fill(self_mask_.begin(), self_mask_.end(), off);
    for (Row& row : rows_) {
        row.generated.clear();
        row.text.clear();
        row.logprob_sum = 0.0;
        row.count = 0;
        row.ended = false;
        row.last = 0;
        // A row already accepted or sent to the serial pass has nothing to
        // decode: its outcome would be ignored.
        row.done = !row.batched || row.finished;
    }

    const size_t n = rows_.size(), v = static_cast<size_t>(c_.n_vocab);
    const bool no_speech_in_vocab = c_.no_speech >= 0 && c_.no_speech < c_.n_vocab;
    for (int32_t j = 0; j < prefix_len_; ++j) {
        if (s_.poll_abort()) return TRANSCRIBE_ERR_ABORTED;
        if (!grow_batch_kv_window(j)) return TRANSCRIBE_ERR_GGUF_LOAD;
        for (size_t i = 0; i < n; ++i) {
            // Rows outside the batch have no prefix to index, yet the graph needs a token for each
            // row, so they get end-of-text as a filler.
            step_tokens_[i] = rows_[i].batched ? rows_[i].prefix[static_cast<size_t>(j)] : c_.eot;
        }
        if (transcribe_status st = step_batched(j); st != TRANSCRIBE_OK) return st;
        // The logits after the start token give the no-speech probability. With a prompt part of
        // 11 tokens that is step 11. The prefix does not change between attempts, so one
        // measurement is enough.
        if (attempt == 0 && j == sot_index_ && no_speech_in_vocab) {
            read_logits();
            for (size_t i = 0; i < n; ++i) {
                if (!rows_[i].batched) continue;
                rows_[i].no_speech_prob =
                    softmax_probability(std::span<const float>(logits_.data() + i * v, v), c_.no_speech);
            }
        }
    }

    // Makes one choice for each row still decoding. With keep false the picker still runs,
    // updating the row's sum, count and generator, but the token is dropped. End-of-text closes
    // the row without entering its token lists.
    auto choose = [&](bool first_step, bool keep) {
        for (size_t i = 0; i < n; ++i) {
            Row& row = rows_[i];
            if (row.done) continue;
            const int32_t id = pick_row_token(i, first_step, temperature);
            if (!keep) continue;
            row.last = id;
            if (id == c_.eot) {
                row.done = true;
                row.ended = true;
            } else {
                push_token(row.generated, row.text, id, c_.ts_begin, c_.n_vocab);
            }
        }
    };
    // The logits of the last prefix step already predict the first token, so a choice is due
    // before the loop feeds anything.
    read_logits();
    choose(true, true);

    // Each turn feeds the token chosen last at position P + i and chooses the next one. With the
    // choice above that makes at most 257 choices, of which 256 are kept.
    for (int32_t i = 0; i < kStepChoices; ++i) {
        const int32_t p = prefix_len_ + i;
        if (s_.poll_abort()) return TRANSCRIBE_ERR_ABORTED;
        if (all_done()) return TRANSCRIBE_OK;
        // The cache is full. Rows still open stop without end-of-text and are judged on what they
        // have.
        if (p >= cap_) break;
        if (!grow_batch_kv_window(p)) return TRANSCRIBE_ERR_GGUF_LOAD;
        // Finished rows must still be fed something while others go on; their logits are ignored
        // because choose skips them.
        for (size_t r = 0; r < n; ++r) step_tokens_[r] = rows_[r].done ? c_.eot : rows_[r].last;
        if (transcribe_status st = step_batched(p); st != TRANSCRIBE_OK) return st;
        read_logits();
        choose(false, i + 1 < kStepChoices);
    }
    return TRANSCRIBE_OK;
}

// The picker gets a copy of the row's logits, so that logits_ stays as read from the graph. Each
// row draws from its own generator, which keeps its samples independent of how long its neighbours
// run.
int32_t BatchRun::pick_row_token(size_t row, bool first_step, float temperature) {
    Row& r = rows_[row];
    const size_t v = static_cast<size_t>(c_.n_vocab);
    std::copy_n(logits_.begin() + static_cast<ptrdiff_t>(row * v), v, scratch_row_.begin());
    return picker_.pick(scratch_row_, r.generated, first_step, temperature, r.generator, &s_.prob_scratch,
                        r.logprob_sum, r.count, nullptr);
}

// Makes sure the step graph covers the given position, and must be called before step_batched
// writes there. Callers keep positions below cap_, where growth always reaches far enough.
bool BatchRun::grow_batch_kv_window(int32_t position) {
    if (position < window_) return true;
    // From a window of 64, position 64 leads to 128. At a window of 256, position 256 leads to
    // 512, cut to 448 if that is the cap.
    int32_t grown = window_;
    while (grown <= position && grown < cap_) grown *= 2;
    grown = std::min(grown, cap_);
    if (grown == window_) return true;
    const size_t n = rows_.size();
    // The row stride changes with the window, so the mask is laid out anew. In lockstep every row
    // has written exactly the positions before this one, so those are opened for all of them.
    std::vector<ggml_fp16_t> mask(n * static_cast<size_t>(grown),
                                  ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity()));
    for (size_t i = 0; i < n; ++i) {
        std::fill_n(mask.begin() + static_cast<ptrdiff_t>(i * static_cast<size_t>(grown)), position,
                    ggml_fp32_to_fp16(0.0f));
    }
    if (!rebuild_step_graph_batched(grown)) {
        log_printf(kLogError, "whisper run_batch: step graph for a window of %d failed", grown);
        return false;
    }
    // Mask and window are swapped only after the new graph exists, so they keep matching each
    // other if the build fails.
    self_mask_ = std::move(mask);
    window_ = grown;
    return true;
}

// Builds and allocates a step graph for the given window over the existing cache, whose contents
// carry over. The inputs of the new graph start without data, so the cross mask, constant for the
// whole decode, is uploaded here, while step_batched uploads the inputs that change.
bool BatchRun::rebuild_step_graph_batched(int32_t window) {
    if (!ensure_compute_ctx(s_, 32 * kMiB)) return false;
    step_ = build_step_graph_batched(s_.batch_ctx, m_.weights, m_.hparams, s_.kv, window, t_enc_max_, n_,
                                     s_.flash_decoder);
    if (step_.graph == nullptr || step_.logits == nullptr) return false;
    if (!sched_alloc_fresh(s_.batch_sched, step_.graph)) return false;
    ggml_backend_tensor_set(step_.cross_mask, cross_mask_.data(), 0,
                            cross_mask_.size() * sizeof(ggml_fp16_t));
    return true;
}

// Runs one token per row at a shared position. The caller must have filled step_tokens_ and grown
// the window past the position beforehand.
transcribe_status BatchRun::step_batched(int32_t position) {
    const size_t n = rows_.size(), w = static_cast<size_t>(window_);
    const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f);
    for (size_t i = 0; i < n; ++i) {
        step_positions_[i] = position;
        step_rows_[i] = position;
        // Opened before the compute, so the new token can attend to itself as well as to the
        // earlier ones. With a window of 64, row 2 at position 5 is entry 2 * 64 + 5 = 133.
        self_mask_[i * w + static_cast<size_t>(position)] = open;
    }
    ggml_backend_tensor_set(step_.token_ids, step_tokens_.data(), 0, n * sizeof(int32_t));
    ggml_backend_tensor_set(step_.pos_ids, step_positions_.data(), 0, n * sizeof(int32_t));
    ggml_backend_tensor_set(step_.kv_idx, step_rows_.data(), 0, n * sizeof(int64_t));
    ggml_backend_tensor_set(step_.self_mask, self_mask_.data(), 0, self_mask_.size() * sizeof(ggml_fp16_t));
    const ggml_status status = s_.backends.compute(s_.batch_sched, step_.graph);
    if (status != GGML_STATUS_SUCCESS) {
        log_printf(kLogError, "whisper run_batch: step compute failed (%d)", static_cast<int>(status));
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    return TRANSCRIBE_OK;
}

// Turns a row's final tokens into its batch result, or passes the row on to the serial pass when
// one window did not cover the speech.
void BatchRun::finish_utterance(size_t row, const std::vector<int32_t>& generated,
                                const std::vector<int32_t>& text) {
    Row& r = rows_[row];
    // As in the single run, the window covers only the frames that hold audio
    // (the rest is padding), and no segment ends after the audio.
    const int64_t length = lengths_[row];
    const int64_t hop = std::max(m_.hparams.fe_hop_length, 1);
    // Rounds up, so a partly filled last frame counts: 16001 samples with a hop of 160 give 101
    // frames. The limit is the window size.
    const int32_t frames =
        static_cast<int32_t>(std::min<int64_t>((length + hop - 1) / hop, c_.window_frames));
    // Computed in 64 bits, as length times 1000 would soon overflow 32. The division rounds down:
    // 16001 samples at 16000 Hz end at 1000 ms.
    const int64_t audio_end_ms = length * 1000 / std::max(m_.hparams.fe_sample_rate, 1);
    Segmentation seg;
    build_segments(seg, generated, m_.vocab, 0, frames, req_.want_timestamps, c_.ts_begin, c_.n_vocab);
    for (auto& segment : seg.segments) {
        segment.t0_ms = std::min(segment.t0_ms, audio_end_ms);
        segment.t1_ms = std::min(segment.t1_ms, audio_end_ms);
    }
    // Set before the check below, so that a row bound for the serial pass is not decoded again at
    // the next temperature either.
    r.finished = true;
    // With 2000 frames of audio, an advance of 1500 leaves speech uncovered. An advance of 0, or
    // one that reaches the end of the audio, means this window is enough.
    if (seg.advance > 0 && seg.advance < frames) {
        // Speech goes on after the last closed segment: a further window is needed.
        r.serial = true;
        return;
    }
    BatchResult& out = r.result;
    out.full_text = decode_trimmed(m_.vocab, text);
    if (req_.want_timestamps) {
        out.segments = std::move(seg.segments);
        out.timestamp_kind = TRANSCRIBE_TIMESTAMPS_SEGMENT;
    } else {
        // Without timestamps the result still has exactly one segment, holding the full text.
        Segment whole;
        whole.text = out.full_text;
        out.segments.assign(1, std::move(whole));
        out.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
    }
    out.raw_text = timestamped_text(m_.vocab, generated, c_.ts_begin);
    out.language = r.language;
    out.result_valid = true;
    out.status = TRANSCRIBE_OK;
    // The phases are timed for the batch as a whole, so each row reports an equal share.
    out.frontend_us = frontend_total_us_ / std::max(1, n_batched_);
    out.encoder_us = encoder_total_us_ / std::max(1, n_batched_);
    r.invalid_or_done = true;
}

// Entry checks shared by both entries; ext gets the effective extension.
transcribe_status check_request(transcribe_session* session, const float* const* samples,
                                const int32_t* lengths, int32_t n, const transcribe_run_params* params) {
    if (session == nullptr || samples == nullptr || lengths == nullptr || n < 1)
        return TRANSCRIBE_ERR_INVALID_ARG;
    // The casts in lockstep and whisper_run_batch depend on this check having accepted the
    // session.
    const auto b = ready_session<WhisperSession, WhisperModel>(session);
    if (b.s == nullptr || !b.m->frontend.has_value()) return TRANSCRIBE_ERR_INVALID_ARG;
    const void* ext = params != nullptr ? params->ext : nullptr;
    return transcribe_ext_check(ext, TRANSCRIBE_WHISPER_RUN_EXT_TAG, 80);
}

// Expects a request that check_request has accepted, since it casts session and model without
// testing them.
transcribe_status lockstep(transcribe_session* session, const float* const* samples, const int32_t* lengths,
                           int32_t n, const transcribe_run_params* params) {
    auto& s = static_cast<WhisperSession&>(*session);
    const auto& m = static_cast<const WhisperModel&>(*session->model);
    if (needs_single_runs(s, params, effective_ext(params)))
        return run_sequential(session, samples, lengths, n, params);
    BatchRun batch(s, m, samples, lengths, n, params);
    return batch.run();
}

}  // namespace

// Appends each result as soon as it exists, so an abort noticed between utterances leaves the
// earlier ones in place. An abort inside a run is recorded as that utterance's status, unlike in
// serial_pass, which then drops the batch.
transcribe_status run_sequential(transcribe_session* session, const float* const* samples,
                                 const int32_t* lengths, int32_t n, const transcribe_run_params* params) {
    for (int32_t i = 0; i < n; ++i) {
        if (session->poll_abort()) return TRANSCRIBE_ERR_ABORTED;
        if (samples[i] == nullptr || lengths[i] < 1) {
            session->batch_results.push_back(snapshot_batch_result(nullptr, TRANSCRIBE_ERR_INVALID_ARG));
            continue;
        }
        session->batch_results.push_back(single_result(session, samples[i], lengths[i], params));
    }
    return TRANSCRIBE_OK;
}

transcribe_status whisper_run_batch(transcribe_session* session, const float* const* samples,
                                    const int32_t* lengths, int32_t n, const transcribe_run_params* params) {
    if (transcribe_status st = check_request(session, samples, lengths, n, params); st != TRANSCRIBE_OK)
        return st;
    const auto* model = static_cast<const WhisperModel*>(session->model);
    // A single utterance has nothing to share a step with, so it skips the batched cache and
    // graphs altogether.
    if (n == 1 || !gpu_kind(model->backends.primary_kind))
        return run_sequential(session, samples, lengths, n, params);
    return lockstep(session, samples, lengths, n, params);
}

transcribe_status run_batch_lockstep(transcribe_session* session, const float* const* samples,
                                     const int32_t* lengths, int32_t n, const transcribe_run_params* params) {
    if (transcribe_status st = check_request(session, samples, lengths, n, params); st != TRANSCRIBE_OK)
        return st;
    return lockstep(session, samples, lengths, n, params);
}

}  // namespace transcribe::whisper
