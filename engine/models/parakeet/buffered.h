// Buffered streaming of Parakeet models trained with a right context: the
// audio is cut into overlapping windows of left context, chunk and right
// context, each window is encoded from scratch under a chunked attention
// mask, and only its chunk is decoded, by the streaming RNN-T loop whose
// state runs on from window to window.
#pragma once

#include <cstdint>
#include <vector>

#include "transcribe.h"
#include "transcribe_stream.h"

namespace transcribe::parakeet {

class ParakeetModel;
class ParakeetSession;

// The window geometry and how far the windows have read, in the session.
struct BufferedWindow {
    int32_t left = 0, chunk = 0, right = 0;  // L, C, R in encoder frames
    int64_t left_samples = 0, chunk_samples = 0, right_samples = 0;
    int64_t start = 0;       // end, in samples of pcm, of the new audio the windows took
    int64_t last_left = 0;   // samples of left context in the last window
    int64_t last_chunk = 0;  // samples of chunk (end padding included) in the last window
    int64_t carry = 0;       // samples read as right context beyond the last chunk
    bool first_done = false;
    int32_t index = 0;  // windows run so far
};

// (L, C, R) in encoder frames: the largest entry of each of the model's menus,
// or what a buffered extension record asks for; 0, 1, 14.
transcribe_status resolve_buffered_window(const ParakeetModel& m, const transcribe_stream_params* stream,
                                          int32_t& left, int32_t& chunk, int32_t& right);

// The window's T x T additive attention mask (keys fastest): query i below
// n_valid sees keys s - L ... s + C + R - 1 of the valid frames, s being the
// start of its chunk on a grid of C from the window's first frame.
void fill_chunked_rc_mask(std::vector<float>& mask, int32_t t, int32_t left, int32_t chunk, int32_t right,
                          int32_t n_valid);

// One window ending n_new + pad samples past the windows' start: encodes it
// and decodes its chunk (the final window: all frames after its left context).
transcribe_status run_buffered_window(ParakeetSession& s, const ParakeetModel& m, int64_t n_new, bool final,
                                      int64_t pad);

// The stream slots of a buffered model (feed after the audio is appended).
transcribe_status buffered_begin(ParakeetSession& s, const ParakeetModel& m,
                                 const transcribe_run_params* params, const transcribe_stream_params* stream);
transcribe_status buffered_feed(ParakeetSession& s, const ParakeetModel& m,
                                transcribe_stream_status* progress);
transcribe_status buffered_flush(ParakeetSession& s, const ParakeetModel& m,
                                 transcribe_stream_status* progress);

}  // namespace transcribe::parakeet
