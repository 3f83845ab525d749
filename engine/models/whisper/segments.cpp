// Whisper segments and transcript texts.
#include "engine/models/whisper/segments.h"

#include <cstdio>
#include <cstring>

#include "engine/core/runtime/engine_log.h"
#include "engine/core/runtime/env.h"
#include "engine/core/text/tokenizer.h"
#include "engine/models/whisper/decode_rules.h"
#include "engine/models/whisper/whisper_model.h"
#include "ggml.h"

namespace transcribe::whisper {

namespace {

// Turns generated token ids into timed segments and texts, and stores a finished run in the
// session. For each window build_segments finds the cuts, takes text through segment_text and
// decode_trimmed, and reports how far to advance and how many tokens that covers. finish_run comes
// last: it decodes the collected ids, builds the marked raw text with timestamped_text, fills the
// session's result fields and may log timings. Throughout, ts_begin is the id that stands for time
// zero in a window.
constexpr int64_t kMsPerTimestamp = 20;
// A timestamp step of 20 ms spans two 10 ms frames: id ts_begin + 50 means 1000 ms or 100 frames.
constexpr int32_t kFramesPerTimestamp = 2;
constexpr int64_t kMsPerFrame = 10;

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::string trim(const std::string& s) {
    size_t a = 0, b = s.size();
    while (a < b && is_space(s[a])) ++a;
    while (b > a && is_space(s[b - 1])) --b;
    return s.substr(a, b - a);
}

void add_segment(Segmentation& result, std::string&& text, int64_t t0, int64_t t1) {
    // A slice without text yields no segment, though build_segments still records its tokens.
    // segments and token_lists can thus differ in length and must not be paired by index.
    if (text.empty()) return;
    Segment seg;
    seg.text = std::move(text);
    seg.t0_ms = t0;
    seg.t1_ms = t1;
    result.segments.push_back(std::move(seg));
}

}  // namespace

std::string decode_trimmed(const Tokenizer& tokenizer, const std::vector<int32_t>& ids) {
    if (ids.empty()) return {};
    return trim(tokenizer.decode(ids.data(), static_cast<int32_t>(ids.size())));
}

// to may lie past the end of tokens. Slices can include their timestamps, since the filter drops
// them before decoding.
std::string segment_text(const std::vector<int32_t>& tokens, const Tokenizer& tokenizer, size_t from,
                         size_t to, int32_t ts_begin, int32_t n_vocab) {
    std::vector<int32_t> text;
    for (size_t i = from; i < to && i < tokens.size(); ++i) {
        if (is_text_token(tokens[i], ts_begin, n_vocab)) text.push_back(tokens[i]);
    }
    return decode_trimmed(tokenizer, text);
}

void build_segments(Segmentation& result, const std::vector<int32_t>& tokens, const Tokenizer& tokenizer,
                    int64_t offset_ms, int32_t window_frames, bool make_segments, int32_t ts_begin,
                    int32_t n_vocab) {
    result.segments.clear();
    result.token_lists.clear();
    // Defaults for a window used up completely; the end of the function changes them when an
    // unfinished segment remains.
    result.advance = window_frames;
    const auto& T = tokens;
    const size_t n = T.size();
    result.consumed = n;
    auto is_ts = [&](int32_t id) { return is_timestamp(id, ts_begin, n_vocab); };
    // With offset_ms = 30000, id ts_begin + 100 gives 30000 + 100 * 20 = 32000 ms.
    auto time_of = [&](int32_t id) { return offset_ms + int64_t{id - ts_begin} * kMsPerTimestamp; };

    std::vector<size_t> slices;
    bool single_ending = false;
    if (n >= 2) {
        for (size_t i = 0; i + 1 < n; ++i) {
            // A cut is the index of the pair's second timestamp, which opens the next segment. In
            // [t0 a t100 t100 b] the pair is at 2 and 3, so the cut is 3.
            if (is_ts(T[i]) && is_ts(T[i + 1])) slices.push_back(i + 1);
        }
        // One closing timestamp after text means nothing was left open, so the default full
        // advance stands.
        single_ending = !is_ts(T[n - 2]) && is_ts(T[n - 1]);
    }

    if (slices.empty()) {
        // No tokens means no segments or lists, but the window is still skipped in full.
        if (n == 0) return;
        // The window ends at its last real timestamp, else it spans the whole window.
        int64_t end = offset_ms + int64_t{window_frames / 2} * kMsPerTimestamp;
        for (size_t i = n; i-- > 0;) {
            if (is_ts(T[i]) && T[i] != ts_begin) {
                end = time_of(T[i]);
                break;
            }
        }
        if (make_segments)
            add_segment(result, segment_text(T, tokenizer, 0, n, ts_begin, n_vocab), offset_ms, end);
        // Recorded even with make_segments off, because the next window's prompt is built from
        // these lists.
        result.token_lists.push_back(T);
        return;
    }

    // The last kept slice also holds the timestamp that opens an unfinished segment.
    if (single_ending) {
        slices.push_back(n);
    } else {
        // In [t0 a t100 t100 b] the cut moves from 3 to 4, so the slice is t0 a t100 t100 and b
        // stays outside. With a single ending, as in [t0 a t100 t100 b t200], the cuts are 3 and 6
        // instead.
        slices.back() += 1;
    }
    size_t f = 0;
    for (size_t j = 0; j < slices.size(); ++j) {
        const size_t g = slices[j];
        // A slice that does not open with a timestamp is left out of both segments and lists, but
        // f still moves past it.
        if (g > f && is_ts(T[f])) {
            const bool last_unfinished = j + 1 == slices.size() && !single_ending;
            // Finds the closing timestamp: normally the slice's last token, but one earlier in the
            // extended slice. For g = 4 above that is index 2.
            const ptrdiff_t e = static_cast<ptrdiff_t>(g) - (last_unfinished ? 2 : 1);
            if (e >= static_cast<ptrdiff_t>(f) && e < static_cast<ptrdiff_t>(n) &&
                is_ts(T[static_cast<size_t>(e)])) {
                if (make_segments) {
                    const int32_t closing = T[static_cast<size_t>(e)];
                    const int64_t start = time_of(T[f]);
                    // A closing time before the opening one gives a segment of zero length, so t1
                    // is never less than t0.
                    const int64_t stop = closing < T[f] ? start : time_of(closing);
                    add_segment(result, segment_text(T, tokenizer, f, g, ts_begin, n_vocab), start, stop);
                }
                result.token_lists.emplace_back(T.begin() + static_cast<ptrdiff_t>(f),
                                                T.begin() + static_cast<ptrdiff_t>(g));
            }
        }
        f = g;
    }

    if (!single_ending) {
        const size_t g = slices.back();
        if (g >= 2 && is_ts(T[g - 2])) {
            // The next window starts at the last closed timestamp: t100 gives 200 frames, with
            // consumed = 4 so that b is decoded again. If that timestamp is 0.00, advance is 0 and
            // consumed stays at n.
            result.advance = (T[g - 2] - ts_begin) * kFramesPerTimestamp;
            if (result.advance > 0) result.consumed = g;
        }
    }
}

std::string timestamped_text(const Tokenizer& tokenizer, const std::vector<int32_t>& tokens,
                             int32_t ts_begin) {
    std::string out;
    std::vector<int32_t> pending;
    // Neighbouring ids are decoded together because a UTF-8 character can be split across several
    // tokens.
    auto flush = [&] {
        if (pending.empty()) return;
        out += tokenizer.decode(pending.data(), static_cast<int32_t>(pending.size()));
        pending.clear();
    };
    for (int32_t id : tokens) {
        if (id < ts_begin) {
            pending.push_back(id);
            continue;
        }
        flush();
        char marker[32];
        // Id ts_begin + 75 prints as "<|1.50|>".
        std::snprintf(marker, sizeof marker, "<|%.2f|>", static_cast<double>(id - ts_begin) * 0.02);
        out += marker;
    }
    // Text after the last timestamp is still pending here.
    flush();
    return out;
}

namespace {

double ms(int64_t us) {
    return static_cast<double>(us) / 1000.0;
}

void log_perf(const WhisperPerfCounters& p) {
    using P = WhisperPerfCounters;
    auto us = [&](P::Timer t) { return p.timers[t].us; };
    auto t = [&](P::Timer x) { return ms(us(x)); };
    // Averages are in microseconds, unlike the millisecond totals; a timer that never ran gives 0
    // instead of a division by zero.
    auto avg = [&](P::Timer x) {
        return p.timers[x].count > 0 ? static_cast<double>(p.timers[x].us) / p.timers[x].count : 0.0;
    };
    auto total = [&](std::initializer_list<P::Timer> list) {
        int64_t sum = 0;
        for (P::Timer x : list) sum += us(x);
        return ms(sum);
    };
    log_printf(kLogDebug, "[whisper-perf] chunks=%d  encs=%d  crosses=%d  prompts=%d  steps=%d", p.n_windows,
               p.timers[P::kEncCompute].count, p.timers[P::kCrossCompute].count,
               p.timers[P::kPromptCompute].count, p.timers[P::kStepCompute].count);
    log_printf(kLogDebug,
               "[whisper-perf] enc    total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f  tget=%7.2f",
               total({P::kEncBuild, P::kEncAlloc, P::kEncCompute, P::kEncTget}), t(P::kEncBuild),
               t(P::kEncAlloc), t(P::kEncCompute), t(P::kEncTget));
    log_printf(kLogDebug, "[whisper-perf] cross  total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f",
               total({P::kCrossBuild, P::kCrossAlloc, P::kCrossCompute}), t(P::kCrossBuild),
               t(P::kCrossAlloc), t(P::kCrossCompute));
    log_printf(
        kLogDebug,
        "[whisper-perf] prompt total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f  tget=%7.2f  cpu=%7.2f",
        total({P::kPromptBuild, P::kPromptAlloc, P::kPromptCompute, P::kPromptTget, P::kPromptCpu}),
        t(P::kPromptBuild), t(P::kPromptAlloc), t(P::kPromptCompute), t(P::kPromptTget), t(P::kPromptCpu));
    log_printf(
        kLogDebug,
        "[whisper-perf] step   total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f  tget=%7.2f  cpu=%7.2f",
        total({P::kStepBuild, P::kStepAlloc, P::kStepCompute, P::kStepTget, P::kStepCpu}), t(P::kStepBuild),
        t(P::kStepAlloc), t(P::kStepCompute), t(P::kStepTget), t(P::kStepCpu));
    log_printf(kLogDebug,
               "[whisper-perf] step avg us  build=%6.1f  alloc=%6.1f  compute=%6.1f  tget=%6.1f  cpu=%6.1f",
               avg(P::kStepBuild), avg(P::kStepAlloc), avg(P::kStepCompute), avg(P::kStepTget),
               avg(P::kStepCpu));

    const char* value = getenv_nonempty(env::kPerfDebug);
    // The finer CPU lines appear only when the variable's value contains "cpu" or "all".
    if (value == nullptr || (std::strstr(value, "cpu") == nullptr && std::strstr(value, "all") == nullptr))
        return;
    log_printf(kLogDebug,
               "[whisper-perf] prompt cpu  suppress=%7.2f  ts=%7.2f  sample=%7.2f  logprob=%7.2f  (ms)",
               t(P::kPromptSuppress), t(P::kPromptTs), t(P::kPromptSample), t(P::kPromptLogprob));
    log_printf(kLogDebug,
               "[whisper-perf] step   cpu  suppress=%7.2f  ts=%7.2f  sample=%7.2f  logprob=%7.2f  (ms)",
               t(P::kStepSuppress), t(P::kStepTs), t(P::kStepSample), t(P::kStepLogprob));
    log_printf(kLogDebug, "[whisper-perf] step avg us  suppress=%6.1f  ts=%6.1f  sample=%6.1f  logprob=%6.1f",
               avg(P::kStepSuppress), avg(P::kStepTs), avg(P::kStepSample), avg(P::kStepLogprob));
}

}  // namespace

void finish_run(WhisperSession& session, const WhisperModel& model, const RunTotals& totals) {
    // Stands in for null token lists, so the texts below come from an empty list; being static, it
    // outlives the references bound to it.
    static const std::vector<int32_t> kNone;
    const std::vector<int32_t>& text_tokens = totals.text_tokens ? *totals.text_tokens : kNone;
    const std::vector<int32_t>& generated = totals.generated ? *totals.generated : kNone;

    // Taken before the texts are decoded, so that work is not counted; it is 0 if no window was
    // encoded.
    session.decoder_us = totals.decoding_started ? ggml_time_us() - totals.decode_start_us : 0;
    std::string full = decode_trimmed(model.vocab, text_tokens);
    // Without timestamps the session gets one segment with the whole text, even if that text is
    // empty. full is copied here because it is moved into full_text below.
    if (!totals.want_timestamps) {
        Segment whole;
        whole.text = full;
        session.segments.push_back(std::move(whole));
    }
    // Built from generated, not text_tokens, since the markers need the timestamp ids.
    session.raw_text = timestamped_text(model.vocab, generated, totals.ts_begin);
    session.full_text = std::move(full);
    session.timestamp_kind =
        totals.want_timestamps ? TRANSCRIBE_TIMESTAMPS_SEGMENT : TRANSCRIBE_TIMESTAMPS_NONE;
    // Set after the result fields are filled, so a valid flag implies complete results.
    session.result_valid = true;
    if (env_flag(env::kPerfDebug)) log_perf(session.perf);
}

}  // namespace transcribe::whisper
