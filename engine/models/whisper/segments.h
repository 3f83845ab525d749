// From a window's generated token ids to timed segments, the history token
// lists and how far the window loop moves on; segment, full and raw texts;
// and the end of a run, which writes the result into the session.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/api/session.h"

namespace transcribe {
class Tokenizer;
}

namespace transcribe::whisper {

class WhisperModel;
class WhisperSession;

struct Segmentation {
    std::vector<Segment> segments;
    std::vector<std::vector<int32_t>> token_lists;  // accepted slices, for the next window's prompt
    int32_t advance = 0;                            // frames the window loop moves on
    // Leading tokens the advance covers: all of them, unless the window ends
    // in a segment left for the next window, whose tokens are decoded again.
    size_t consumed = 0;
};

// Cuts a window's tokens at pairs of consecutive timestamps. offset_ms is the
// window's start; window_frames (10 ms each) its length. With make_segments
// off only the token lists and the advance are produced.
void build_segments(Segmentation& result, const std::vector<int32_t>& tokens, const Tokenizer& tokenizer,
                    int64_t offset_ms, int32_t window_frames, bool make_segments, int32_t ts_begin,
                    int32_t n_vocab);

// The text tokens of tokens[from, to), decoded, without leading or trailing
// whitespace.
std::string segment_text(const std::vector<int32_t>& tokens, const Tokenizer& tokenizer, size_t from,
                         size_t to, int32_t ts_begin, int32_t n_vocab);

// Decoded text with "<|s.ss|>" markers in place of timestamp tokens; nothing
// trimmed. Times are window-relative, as the ids are.
std::string timestamped_text(const Tokenizer& tokenizer, const std::vector<int32_t>& tokens,
                             int32_t ts_begin);

// Decodes ids and strips leading and trailing space, tab, line feed and
// carriage return.
std::string decode_trimmed(const Tokenizer& tokenizer, const std::vector<int32_t>& ids);

// What the end of a run needs to know.
struct RunTotals {
    bool decoding_started = false;  // the first window was encoded
    int64_t decode_start_us = 0;
    const std::vector<int32_t>* text_tokens = nullptr;
    const std::vector<int32_t>* generated = nullptr;
    bool want_timestamps = false;
    int32_t ts_begin = 0;
};

// Writes the run's texts, timestamp kind and decoder time into the session
// and marks its result valid; logs the perf report when TRANSCRIBE_PERF_DEBUG
// is set. Called after the window loop or after an abort, never after a
// failure.
void finish_run(WhisperSession& session, const WhisperModel& model, const RunTotals& totals);

}  // namespace transcribe::whisper
