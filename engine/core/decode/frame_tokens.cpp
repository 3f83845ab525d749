// Writing a frame-synchronous decode's result.
#include "engine/core/decode/frame_tokens.h"

#include <string>
#include <utility>

#include "engine/core/api/session.h"
#include "engine/core/text/tokenizer.h"

namespace transcribe {

// Fills the session's result from two parallel lists, token ids and the frames they came from,
// replacing the previous tokens.
void write_frame_tokens(transcribe_session& s, const Tokenizer& vocab, const std::vector<int32_t>& ids,
                        const std::vector<int32_t>& frames, int64_t frame_ms) {
    std::string text = vocab.decode(ids.data(), static_cast<int32_t>(ids.size()));
    s.raw_text = text;
    // raw_text was copied before this, so it keeps the leading space.
    if (!text.empty() && text.front() == ' ') text.erase(0, 1);
    s.full_text = std::move(text);
    s.tokens.clear();
    for (size_t i = 0; i < ids.size(); ++i) {
        Token tok;
        tok.id = ids[i];
        tok.text = vocab.piece(ids[i]);
        // With frame_ms 40, a token at frame 25 runs from 1000 to 1040 ms.
        tok.t0_ms = static_cast<int64_t>(frames[i]) * frame_ms;
        tok.t1_ms = tok.t0_ms + frame_ms;
        s.tokens.push_back(std::move(tok));
    }
    s.timestamp_kind = TRANSCRIBE_TIMESTAMPS_TOKEN;
    s.result_valid = true;
}

}  // namespace transcribe
