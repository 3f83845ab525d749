// Streaming diarisation: the diariser walks the features chunk by chunk and
// evaluates its network over a speaker cache, a FIFO of recent frames and the
// chunk; the cache is compressed back to its length by a per-speaker score.
#pragma once

#include <cstdint>
#include <vector>

#include "ggml-backend.h"
#include "transcribe.h"

struct ggml_context;
struct transcribe_session;

namespace transcribe {
struct BackendSet;
}

namespace transcribe::sortformer {

struct Diarizer;
struct SortformerHParams;

struct StreamConfig {
    int32_t chunk_len = 188;
    int32_t left_context = 1;
    int32_t right_context = 1;
    int32_t fifo_len = 0;
    int32_t spkcache_len = 188;
    int32_t update_period = 188;
    int32_t silence_frames_per_speaker = 3;
    float silence_threshold = 0.2f;
    float pred_score_threshold = 0.25f;
    float latest_frames_boost = 0.05f;
    float strong_boost_rate = 0.75f;
    float weak_boost_rate = 1.5f;
    float min_pos_scores_rate = 0.5f;
    int32_t disabled_index = 99999;
    int32_t first_chunk_mel_frames = 0;
    int32_t pre_encode_cache_frames = 0;
    int32_t drop_pre_encoded_frames = 0;
};

struct StreamPreset {
    const char* name;
    int32_t chunk_len;
    int32_t right_context;
    int32_t fifo_len;
    int32_t spkcache_len;
    int32_t update_period;
};

// The four named presets in table order.
const std::vector<StreamPreset>& stream_presets();

struct StreamingState {
    std::vector<float> spkcache;        // rows of d_model
    std::vector<float> spkcache_preds;  // rows of S
    int32_t spkcache_len = 0;
    bool spkcache_preds_valid = false;
    std::vector<float> fifo;
    std::vector<float> fifo_preds;
    int32_t fifo_len = 0;
    std::vector<float> mean_silence;  // d_model
    int64_t n_silence = 0;
    std::vector<float> output;  // rows of S, every finished frame
    int32_t n_output = 0;
    int32_t compressions = 0;

    void reset(int32_t d_model);
};

struct StreamWorkspace {
    ggml_context* chunk_ctx = nullptr;
    std::vector<float> pos;
    std::vector<float> inv_freq;
    StreamingState state;
    std::vector<float> mel_chunk;
    std::vector<float> pre_encoded;
    std::vector<float> concat;
    std::vector<float> probs;

    StreamWorkspace() = default;
    ~StreamWorkspace();
    StreamWorkspace(const StreamWorkspace&) = delete;
    StreamWorkspace& operator=(const StreamWorkspace&) = delete;
};

// Defaults from the model, then the preset (1-3), then the environment.
StreamConfig make_stream_config(const SortformerHParams& hp, int32_t preset);

// Walks features (n_mels rows of n_frames values); on success the workspace's
// state holds the probabilities of every finished frame. 0, 1, 4 or 13.
transcribe_status stream_forward(StreamWorkspace& ws, const Diarizer& d, const char* backend_name,
                                 ggml_backend_sched_t sched, BackendSet& backends, const StreamConfig& config,
                                 const float* features, int32_t n_mels, int32_t n_frames,
                                 transcribe_session* session);

// The state after one chunk: chunk holds t_chunk rows of d_model, probs the
// network's rows (cache, FIFO, chunk) of S.
void streaming_update(StreamingState& state, const StreamConfig& config, int32_t n_speakers, int32_t d_model,
                      const float* chunk, int32_t t_chunk, const float* probs, int32_t n_probs, int32_t lc,
                      int32_t rc);
void compress_spkcache(StreamingState& state, const StreamConfig& config, int32_t n_speakers,
                       int32_t d_model);
// Adds scale * ln 2 to each speaker column's k best scores (ties: lower frame).
void boost_topk_scores(std::vector<float>& scores, int32_t n_frames, int32_t n_speakers, int32_t k,
                       float scale);

}  // namespace transcribe::sortformer
