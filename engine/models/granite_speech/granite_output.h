// Turning Granite Speech's generated text into result records: word times
// written as "[T:<centiseconds>]" tags after each word, speaker turns
// written as "[Speaker <n>]:" tags, or one plain segment.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/api/session.h"
#include "engine/models/granite_speech/granite_model.h"

namespace transcribe::granite {

struct SpeakerTurn {
    int32_t speaker = 0;  // 0 for text before the first tag
    std::string text;
};

// Words with their times and, when there is at least one, one segment over
// them; the words' texts joined by blanks. A text without any tag gives no
// words.
std::string parse_word_timestamps(const std::string& text, int64_t duration_ms, std::vector<Word>& words,
                                  std::vector<Segment>& segments);
// True when a speaker tag was found; then segments, speaker segments and the
// full text are replaced. Nothing changes otherwise.
bool parse_speaker_turns(const std::string& text, std::vector<Segment>& segments,
                         std::vector<SpeakerSegment>& speakers, std::string& full_text);

bool diarize_active(const GraniteModel& model, const transcribe_run_params* params);

void write_result(const GraniteModel& model, const transcribe_run_params* params, const std::string& text,
                  int64_t duration_ms, transcribe_session& session);
void write_batch_result(const GraniteModel& model, const transcribe_run_params* params,
                        const std::string& text, int64_t duration_ms, BatchResult& result);

}  // namespace transcribe::granite
