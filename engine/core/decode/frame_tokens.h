// The result of a frame-synchronous decode (CTC, or a transducer without
// durations): the texts of its token ids and one token per id, lasting the
// encoder frame it was emitted at.
#pragma once

#include <cstdint>
#include <vector>

struct transcribe_session;

namespace transcribe {

class Tokenizer;

// Writes s's texts (raw_text as decoded, full_text without its one leading
// space) and tokens: ids[i] from frames[i]·frame_ms for frame_ms, with token
// timestamps; the result is valid. ids and frames are the same length.
void write_frame_tokens(transcribe_session& s, const Tokenizer& vocab, const std::vector<int32_t>& ids,
                        const std::vector<int32_t>& frames, int64_t frame_ms);

}  // namespace transcribe
