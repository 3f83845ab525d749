// The older single-file whisper model format (magic 0x67676d6c): a header of
// eleven int32 values, the mel filter table, the token texts, then tensor
// records to the end of the file. The reader validates the whole file and
// records where each tensor's data lies without reading it; the data is
// copied into back-end tensors afterwards, once the model has them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "transcribe.h"

struct ggml_tensor;

namespace transcribe::whisper_bin {

inline constexpr uint32_t kMagic = 0x67676d6c;
inline constexpr int32_t kFilterBins = 201;  // n_fft 400 → 400/2 + 1 bins

struct WhisperBinTensor {
    std::string name;
    int32_t ttype = 0;
    int32_t n_dims = 0;
    int64_t ne[4] = {1, 1, 1, 1};
    uint64_t offset = 0;  // file position of the first data byte
    uint64_t nbytes = 0;
};

struct WhisperBinFile {
    std::string path;
    int32_t n_vocab = 0;
    int32_t n_audio_ctx = 0;
    int32_t n_audio_state = 0;
    int32_t n_audio_head = 0;
    int32_t n_audio_layer = 0;
    int32_t n_text_ctx = 0;
    int32_t n_text_state = 0;
    int32_t n_text_head = 0;
    int32_t n_text_layer = 0;
    int32_t n_mels = 0;
    int32_t ftype = 0;
    bool is_multilingual = false;
    int32_t num_languages = 0;
    int32_t filter_n_mel = 0;
    int32_t filter_n_fft = 0;
    std::vector<float> filters;  // filter_n_mel rows of filter_n_fft values
    std::vector<std::string> vocab;
    std::vector<WhisperBinTensor> tensors;
};

// One tensor to fill from the file.
struct WhisperBinSlot {
    ggml_tensor* tensor = nullptr;
    uint64_t offset = 0;
    uint64_t nbytes = 0;
};

// Validates the file and fills out (reset first): 0; 1 null path; 3 the path
// does not exist; 5 the header is no known whisper geometry; 4 any other
// failure, after one level-3 line naming the check.
transcribe_status read_file(const char* path, WhisperBinFile& out);

// Copies each slot's bytes from the file into its tensor through the back
// end: 0, or 4 at the first failure. tag begins every message.
transcribe_status read_tensor_data(const std::string& path, const std::vector<WhisperBinSlot>& slots,
                                   const char* tag);

}  // namespace transcribe::whisper_bin

namespace transcribe::whisper {

// Loads a legacy .bin file as a whisper model: 1 when an argument is null,
// else the reader's status or that of a later step; *out is set only on
// success.
transcribe_status load_legacy_bin(const char* path, const transcribe_model_load_params* params,
                                  transcribe_model** out);

}  // namespace transcribe::whisper
