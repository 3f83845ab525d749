// Multi-speaker transcription with an embedded diariser: every speaker the
// diariser hears is transcribed on its own, steered towards that speaker, and
// the transcripts are merged by time with a speaker number on each segment.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/api/session.h"
#include "transcribe.h"

namespace transcribe::parakeet {

class ParakeetModel;
class ParakeetSession;

// What the offline run is told about the speaker it transcribes.
struct SpeakerSupervision {
    uint8_t use_kernels = 1;  // 1: the speaker kernels; 0: masked features
    float threshold = 0.5f;
    float fill = -16.6355f;        // written over features that are exactly 0
    std::vector<float> spk_probs;  // per encoder frame
    std::vector<float> bg_probs;
    std::vector<int32_t> keep_frames;  // kernel mode: encoder frames to keep
};

struct SpeakerResult {
    int32_t speaker = 0;
    std::vector<Token> tokens;
    std::vector<Word> words;
    std::vector<Segment> segments;
    std::string full_text;
    std::string raw_text;
};

transcribe_status run_multitalker(ParakeetSession& s, const ParakeetModel& m, const float* pcm, int32_t n,
                                  const transcribe_run_params* params);

// Speakers whose largest probability over T frames (N per frame) is above 0.5.
std::vector<int32_t> active_speakers(const std::vector<float>& probs, int32_t T, int32_t N);
// Kernel mode's kept frames: blocks of h frames kept while the speaker talks
// in the block or the one before it.
std::vector<int32_t> kept_frames(const std::vector<float>& probs, int32_t T, int32_t N, int32_t speaker,
                                 int32_t h);
// Maps the times of a run over kept frames back onto the utterance (q: whole
// milliseconds per frame).
void remap_kept_times(SpeakerResult& r, const std::vector<int32_t>& keep, int64_t q);
// Replaces the session's result by the speakers' segments in start order.
void merge_speaker_results(transcribe_session& s, std::vector<SpeakerResult>& results);
// Drops what the timestamp granularity (1 means token) does not keep.
void apply_granularity(transcribe_session& s, int32_t granularity);

}  // namespace transcribe::parakeet
