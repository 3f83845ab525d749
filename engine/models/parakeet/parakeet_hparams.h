// The parameter record of the Parakeet FastConformer models (also the encoder
// settings of a Sortformer diariser) and its reader over the model file's
// `stt.parakeet.*` and `stt.frontend.*` keys, with every consistency check.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/features/mel_frontend.h"
#include "engine/core/nn/conformer.h"
#include "engine/core/nn/transducer_head.h"
#include "transcribe.h"

struct gguf_context;

namespace transcribe::parakeet {

enum HeadKind : int32_t {
    kHeadTdt = 0,
    kHeadRnnt = 1,
    kHeadCtc = 2,
};

enum AttContextStyle : int32_t {
    kStyleRegular = 0,
    kStyleChunkedLimited = 1,
    kStyleChunkedLimitedWithRc = 2,
};

enum ConvNormType : int32_t {
    kConvNormBatch = 0,
    kConvNormLayer = 1,
};

// The encoder's and the transducer's sizes come from the shared records.
struct ParakeetHParams : public MelFraming,
                         public conformer::EncoderParams,
                         public transducer::PredictionJointParams {
    int32_t head_kind = kHeadTdt;
    int32_t subsampling_channels = 0;
    bool use_bias = false;
    bool xscaling = false;
    int32_t att_context_left = -1;
    int32_t att_context_right = -1;
    std::vector<std::pair<int32_t, int32_t>> att_context_size_choices;
    std::vector<int32_t> att_chunk_left_choices;
    std::vector<int32_t> att_chunk_chunk_choices;
    std::vector<int32_t> att_chunk_right_choices;
    int32_t att_context_style = kStyleRegular;
    int32_t conv_context_left = -1;
    int32_t conv_context_right = -1;
    int32_t conv_norm_type = kConvNormBatch;
    int32_t pre_encode_cache_size = 0;
    int32_t drop_extra_pre_encoded = 0;
    int32_t sampling_frames_first = 0;

    int32_t joint_num_extra_outputs = 0;
    std::vector<int32_t> tdt_durations;
    int32_t max_symbols = 10;

    std::string frontend_type;
    std::string window;
    float dither = 0.0f;
    float pre_emphasis = 0.0f;
    float f_min = 0.0f;
    float f_max = 0.0f;

    int32_t ctc_vocab = 0;  // filled by the tensor binding

    bool has_prompt = false;
    int32_t num_prompts = 0;
    int32_t prompt_hidden = 0;
    std::string prompt_field;
    std::string prompt_activation;
    std::vector<std::string> prompt_locales;
    std::vector<int32_t> prompt_indices;
    int32_t prompt_auto_id = -1;

    bool has_spk_kernel = false;
    std::string spk_kernel_type;
    std::vector<int32_t> spk_kernel_layers;
    bool add_bg_spk_kernel = false;
};

// Reads and checks every key: 0; 1 for a null context; 4 after one level-3
// line naming the first problem.
transcribe_status read_hparams(const gguf_context* ctx, ParakeetHParams& hp);

// An absent key empties out (0); an int32 array replaces it (0); any other
// type gives 4 after a message.
transcribe_status read_int32_choices(const gguf_context* ctx, const char* key, std::vector<int32_t>& out);

// One stride-2 stage of the subsampling over a length: x / 2 + 1 with causal
// padding, (x - 1) / 2 + 1 otherwise.
int32_t subsample_stage(int32_t x, bool causal);
// Three stages: the encoder frame count of n mel frames (or the mel-bin count
// after subsampling).
int32_t subsample3(int32_t x, bool causal);
inline bool causal_subsampling(const ParakeetHParams& hp) {
    return hp.att_context_style == kStyleChunkedLimited;
}

// True when the encoder carries attention and convolution caches from chunk
// to chunk.
bool cache_aware(const ParakeetHParams& hp);

}  // namespace transcribe::parakeet
