// The voxtral_realtime family's long-lived objects: model parameters,
// weights, token ids, the model (read-only after load, shared by sessions),
// the session with its caches, time conditioning and stream state, and the
// family's entry points.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/api/model.h"
#include "engine/core/api/session.h"
#include "engine/core/features/frontend_keys.h"
#include "engine/core/features/mel_frontend.h"
#include "engine/core/nn/causal_lm.h"
#include "engine/core/nn/causal_lm_family.h"
#include "engine/core/runtime/backend.h"
#include "engine/core/text/tokenizer.h"

namespace transcribe::voxtral_realtime {

inline constexpr const char* kWho = "voxtral_realtime";
// Silent audio tokens before a clip, and after it besides the delay.
inline constexpr int32_t kLeftPad = 32;
inline constexpr int32_t kRightPad = 11;
// Token a guess falls back to, and the padding of the teacher-forced dump.
inline constexpr int32_t kGuessFallback = 32;
inline constexpr int32_t kDumpPadding = 11;
// Slots per layer of the streaming encoder's key/value cache.
inline constexpr int32_t kEncoderCacheSlots = 1536;

struct Hparams : public MelFrontendFields, public causal_lm::DecoderParams {
    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_n_kv_heads = 0;
    int32_t enc_head_dim = 0;
    int32_t enc_ffn_dim = 0;
    int32_t enc_num_mel_bins = 0;
    int32_t enc_max_position_embeddings = 0;
    int32_t enc_sliding_window = 0;
    float enc_rope_theta = 0.0f;
    float enc_rms_norm_eps = 0.0f;
    std::string enc_hidden_act;
    int32_t proj_downsample_factor = 0;
    int32_t proj_input_dim = 0;
    std::string proj_hidden_act;
    int32_t proj_audio_length_per_tok = 0;
    std::string dec_hidden_act;
    int32_t dec_sliding_window = 0;
    bool dec_tie_word_embeddings = true;
    int32_t default_delay = 0;
    float time_embed_theta = 0.0f;
    int32_t time_embed_dim = 0;
    int32_t ada_hidden = 0;
    int64_t streaming_pad = 32;
    float fe_global_log_mel_max = 0.0f;
};

struct EncoderLayer {
    ggml_tensor* norm_attn = nullptr;
    ggml_tensor* q_w = nullptr;
    ggml_tensor* q_b = nullptr;
    ggml_tensor* k_w = nullptr;
    ggml_tensor* v_w = nullptr;
    ggml_tensor* v_b = nullptr;
    ggml_tensor* out_w = nullptr;
    ggml_tensor* out_b = nullptr;
    ggml_tensor* norm_ffn = nullptr;
    ggml_tensor* gate = nullptr;
    ggml_tensor* up = nullptr;
    ggml_tensor* down = nullptr;
    ggml_tensor* down_b = nullptr;
};

struct DecoderLayer : causal_lm::DecoderLayerTensors {
    ggml_tensor* ada1 = nullptr;
    ggml_tensor* ada2 = nullptr;
};

struct Weights : causal_lm::DecoderWeights<DecoderLayer> {
    ggml_tensor* conv0_w = nullptr;
    ggml_tensor* conv0_b = nullptr;
    ggml_tensor* conv1_w = nullptr;
    ggml_tensor* conv1_b = nullptr;
    ggml_tensor* final_norm = nullptr;
    std::vector<EncoderLayer> enc_layers;
    ggml_tensor* proj1 = nullptr;
    ggml_tensor* proj2 = nullptr;
    ggml_tensor* inv_freq = nullptr;
};

class Model : public causal_lm::Model<Hparams, Weights> {
public:
    int32_t bos = -1;
    int32_t eos = -1;
    int32_t pad = -1;
    std::optional<MelFrontend> frontend;
};

// The streaming encoder's caches: the last two mel frames, the last
// embedder frame, and keys and values of the frames the window still sees.
struct ChunkState {
    std::vector<float> conv0;  // two mel frames, frame-major
    std::vector<float> conv1;  // one embedder frame
    KvCache kv;
    int32_t write_slot = 0;
    int64_t slot0_frame = 0;  // absolute frame number of slot 0
    int64_t total = 0;        // encoder frames encoded
    int64_t conv_us = 0, enc_us = 0, enc_compute_us = 0;
};

// What a stream keeps between feeds.
struct StreamState {
    bool active = false;
    std::vector<float> pcm;
    int64_t dropped = 0;           // samples removed from the front of pcm
    int64_t retained_at_pass = 0;  // pcm.size() after the last pass
    int32_t delay = -1;
    int32_t interval_ms = 1000;
    int64_t mel_done = 0;
    ChunkState enc;
    std::vector<float> queue;  // hidden values per audio token
    int64_t queue_first = 0;
    int64_t tokens_produced = 0;
    int64_t total_tokens = -1;
    bool primed = false;
    int64_t next_pos = 0;
    int32_t last_token = 0;
    bool ended = false;
    std::vector<int32_t> generated;
    int32_t dec_capacity = 0;
    int64_t mel_us = 0, dec_us = 0;
    std::vector<float> prefill_logits, gen8_logits;
};

class Session : public causal_lm::Session {
public:
    ~Session() override;

    ggml_context* ada_ctx = nullptr;
    ggml_backend_buffer_t ada_buffer = nullptr;
    ggml_tensor* ada_scale = nullptr;  // "ada.scale_all" [hidden, layers]
    int32_t ada_delay = -1;
    int32_t ada_computations = 0;
    std::vector<float> mel;
    std::vector<float> audio;  // hidden values per audio token
    // The last run's graph count, beside its prefill logits and generated
    // tokens.
    int32_t decoder_graphs = 0;
    StreamState stream;
    bool truncation_warned = false;
};

const Model& model_of(const Session& session);
transcribe_status read_hparams(const gguf_context* ctx, Hparams& hp);
transcribe_status bind_tensors(TensorTable& b, const Hparams& hp, Weights& w);

transcribe_status load(const ModelFileInfo& info, const transcribe_model_load_params* params,
                       transcribe_model** out);
transcribe_status init_context(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out);
bool accepts_ext(const transcribe_model* model, int32_t mode, uint32_t tag);
transcribe_status run(transcribe_session* session, const float* pcm, int32_t n_samples,
                      const transcribe_run_params* params);
transcribe_status run_batch(transcribe_session* session, const float* const* pcm, const int32_t* n_samples,
                            int32_t n, const transcribe_run_params* params);

transcribe_status stream_validate(transcribe_session* session, const transcribe_run_params* params,
                                  const transcribe_stream_params* stream);
transcribe_status stream_begin(transcribe_session* session, const transcribe_run_params* params,
                               const transcribe_stream_params* stream);
transcribe_status stream_feed(transcribe_session* session, const float* pcm, int32_t n,
                              transcribe_stream_status* status);
transcribe_status stream_flush(transcribe_session* session, transcribe_stream_status* status);
void stream_reset(transcribe_session* session);

// Fills the session's per-layer feed-forward scale for a delay in audio
// tokens, once per delay.
transcribe_status compute_ada_scale(Session& session, const Model& model, int32_t delay);
// The guesses per verify graph a run asks for: 0 plain steps, else 1 .. 8.
int32_t spec_tokens_of(const transcribe_run_params* params);

// The session's compute context of at least mib MiB: 0 or 7.
transcribe_status new_compute_ctx(Session& session, size_t mib);
transcribe_status ensure_scheduler(Session& session, const Model& model);

}  // namespace transcribe::voxtral_realtime
