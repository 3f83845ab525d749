// The MOSS transcript markup: timestamps in seconds in square brackets and
// [Sn] tags that open speaker turns, turned into the engine's segments and
// speaker segments, filtered by what the caller asked for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/api/session.h"
#include "engine/models/moss/moss_model.h"

namespace transcribe::moss {

struct TimeMark {
    int64_t ms = 0;
    size_t end = 0;  // just past the closing bracket
};
// A "[seconds]" or "[seconds.fraction]" at pos, or none.
std::optional<TimeMark> parse_time_ms(const std::string& text, size_t pos);

// True when the text holds at least one speaker tag; only then are the
// outputs replaced.
bool parse_transcript(const std::string& raw, int64_t duration_ms, std::vector<Segment>& segments,
                      std::vector<SpeakerSegment>& speakers, std::string& full_text);
// Speakers only when diarization is switched on, times only when a
// granularity is asked for.
void apply_run_options(const transcribe_run_params* params, std::vector<Segment>& segments,
                       std::vector<SpeakerSegment>& speakers);
int32_t timestamp_kind(const transcribe_run_params* params);

void write_result(transcribe_session& session, const transcribe_run_params* params, const std::string& raw,
                  int64_t duration_ms);
void fill_batch_result(BatchResult& out, const MossModel& model, const transcribe_run_params* params,
                       std::vector<int32_t> tokens, int64_t n_samples);

}  // namespace transcribe::moss
