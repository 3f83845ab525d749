// The text form of a run's result.
#include "engine/testing/run_outcome.h"

#include <cstdint>
#include <cstring>
#include <sstream>

namespace transcribe_test {

std::string run_outcome(transcribe_status status, const transcribe_session* session) {
    std::ostringstream out;
    out << "status " << status << "\ntext " << transcribe_full_text(session) << '\n';
    for (int32_t i = 0; i < transcribe_n_segments(session); ++i) {
        transcribe_segment s;
        // Initialised afresh for each segment, so nothing carries over from the one before.
        transcribe_segment_init(&s);
        transcribe_get_segment(session, i, &s);
        // "3+2" means two tokens starting at index 3. A null text prints as empty, since streaming
        // a null char pointer is undefined.
        out << "segment " << s.t0_ms << ' ' << s.t1_ms << ' ' << s.first_token << '+' << s.n_tokens << ' '
            << (s.text != nullptr ? s.text : "") << '\n';
    }
    for (int32_t i = 0; i < transcribe_n_tokens(session); ++i) {
        transcribe_token t;
        transcribe_token_init(&t);
        transcribe_get_token(session, i, &t);
        uint32_t bits = 0;
        // Copying the bits exposes differences that decimal rounding would hide; 0.5 prints as
        // 3f000000.
        std::memcpy(&bits, &t.p, sizeof bits);
        // std::hex stays in force until changed, so std::dec must follow before the times.
        out << "token " << t.id << ' ' << std::hex << bits << std::dec << ' ' << t.t0_ms << ' ' << t.t1_ms
            << ' ' << t.segment << '\n';
    }
    return out.str();
}

}  // namespace transcribe_test
