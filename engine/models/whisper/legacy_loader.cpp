// Loads a legacy whisper .bin file as an ordinary WhisperModel: parameters,
// special tokens and front-end settings synthesised from the old header, old
// tensor names mapped to the canonical ones.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/core/api/registry.h"
#include "engine/core/runtime/backend.h"
#include "engine/core/runtime/engine_log.h"
#include "engine/core/runtime/tensor_table.h"
#include "engine/models/whisper/legacy_bin.h"
#include "engine/models/whisper/whisper_frontend.h"
#include "engine/models/whisper/whisper_model.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace transcribe::whisper {

namespace {

// load_legacy_bin parses the file, then load_into fills a WhisperModel from the parsed header and
// tensor list. Tensors are first created as descriptors under their new names, each paired with a
// slot giving its place in the file; they are then bound to the weights, a back end is chosen, and
// only then are the bytes copied. The mel filterbank and the window do not come from tensor
// records: the one is taken from the header part of the file, the other computed, and both are
// uploaded last. The model stays in a unique_ptr until every step has succeeded.
constexpr const char* kTag = "whisper-bin";

// The position is part of the token id: entry i has id 50259 + i, so "en" is 50259 and "yue"
// 50358. Entries must not be reordered. A file with 99 languages stops before "yue".
constexpr const char* kLanguages[100] = {
    "en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt",  "tr", "pl", "ca", "nl", "ar", "sv", "it", "id",
    "hi", "fi", "vi", "he", "uk", "el", "ms", "cs", "ro",  "da", "hu", "ta", "no", "th", "ur", "hr", "bg",
    "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv",  "bn", "sr", "az", "sl", "kn", "et", "mk", "br",
    "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw",  "gl", "mr", "pa", "si", "km", "sn", "yo", "so",
    "af", "oc", "ka", "be", "tg", "sd", "gu", "am", "yi",  "lo", "uz", "fo", "ht", "ps", "tk", "nn", "mt",
    "sa", "lb", "my", "bo", "tl", "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su", "yue"};

// These ids hold only for the multilingual vocabulary. The special ids are not in the table
// because they move with the vocabulary size; fill_hparams appends them.
constexpr int32_t kSuppressMultilingual[] = {
    1,     2,     7,     8,     9,     10,    14,    25,    26,    27,    28,    29,    31,    58,
    59,    60,    61,    62,    63,    90,    91,    92,    93,    359,   503,   522,   542,   873,
    893,   902,   918,   922,   931,   1350,  1853,  1982,  2460,  2627,  3246,  3253,  3268,  3536,
    3846,  3961,  4183,  4667,  6585,  6647,  7273,  9061,  9383,  10428, 10929, 11938, 12033, 12331,
    12562, 13793, 14157, 14635, 15265, 15618, 16553, 16604, 18362, 18956, 20075, 21675, 22520, 26130,
    26161, 26435, 28279, 29464, 31650, 32302, 32470, 36865, 42863, 47425, 49870, 50254};

// The English-only vocabulary needs its own table: the two agree up to id 93 and then part, with
// 357 here against 359 above.
constexpr int32_t kSuppressEnglish[] = {
    1,     2,     7,     8,     9,     10,    14,    25,    26,    27,    28,    29,    31,    58,
    59,    60,    61,    62,    63,    90,    91,    92,    93,    357,   366,   438,   532,   685,
    705,   796,   930,   1058,  1220,  1267,  1279,  1303,  1343,  1377,  1391,  1635,  1782,  1875,
    2162,  2361,  2488,  3467,  4008,  4211,  4600,  4808,  5299,  5855,  6329,  7203,  9609,  9959,
    10563, 10786, 11420, 11709, 11907, 13163, 13697, 13700, 14808, 15306, 16410, 16791, 17992, 19203,
    19510, 20724, 22305, 22935, 27007, 30109, 30420, 33409, 34949, 40283, 40493, 40549, 47282, 49146};

// Special ids of a vocabulary size.
struct SpecialIds {
    // special_ids fills these by position, so the order here and in its two brace lists must stay
    // the same.
    int32_t eot, sot, translate, transcribe, start_of_lm, prev, no_speech, no_timestamps, first_ts;
};

// Multilingual ids after sot are counted back from the end, because an added language shifts them.
// For n = 51865, translate is 50358 and first_ts 50364; for 51866 both are one higher. In either
// case the 1501 timestamp ids end exactly at n - 1.
SpecialIds special_ids(bool ml, int32_t n) {
    if (ml) return {50257, 50258, n - 1507, n - 1506, n - 1505, n - 1504, n - 1503, n - 1502, n - 1501};
    // Fixed numbers suffice here, since the reader accepts just one size without languages, 51864.
    // The last timestamp is 50363 + 1500 = 51863.
    return {50256, 50257, 50357, 50358, 50359, 50360, 50361, 50362, 50363};
}

std::string variant_name(const whisper_bin::WhisperBinFile& f) {
    std::string name;
    switch (f.n_audio_layer) {
        case 4:
            name = "whisper-tiny";
            break;
        case 6:
            name = "whisper-base";
            break;
        case 12:
            name = "whisper-small";
            break;
        case 24:
            name = "whisper-medium";
            break;
        case 32:
            // The text layer count is tested before the mel count: a file with 4 text layers and
            // 128 mel bands meets both conditions and must be named turbo.
            name = f.n_text_layer == 4 ? "whisper-large-v3-turbo"
                   : f.n_mels == 128   ? "whisper-large-v3"
                                       : "whisper-large";
            break;
        default:
            // An unlisted depth is not an error; the file still loads under the plain name.
            name = "whisper";
    }
    if (!f.is_multilingual) name += ".en";
    return name;
}

void fill_hparams(const whisper_bin::WhisperBinFile& f, WhisperHParams& hp) {
    hp = WhisperHParams{};
    const bool ml = f.is_multilingual;
    const SpecialIds s = special_ids(ml, f.n_vocab);
    hp.enc_n_layers = f.n_audio_layer;
    hp.enc_d_model = f.n_audio_state;
    hp.enc_n_heads = f.n_audio_head;
    // The old header stores no feed-forward width, so it is derived as four times the state: 384
    // gives 1536. The reader's limit of 8192 keeps the result at 32768 or less.
    hp.enc_ffn_dim = static_cast<int32_t>(int64_t{4} * f.n_audio_state);
    hp.num_mel_bins = f.n_mels;
    hp.max_source_positions = f.n_audio_ctx;
    hp.enc_activation = hp.dec_activation = "gelu";
    hp.dec_n_layers = f.n_text_layer;
    hp.dec_d_model = f.n_text_state;
    hp.dec_n_heads = f.n_text_head;
    hp.dec_ffn_dim = static_cast<int32_t>(int64_t{4} * f.n_text_state);
    hp.max_target_positions = f.n_text_ctx;
    hp.vocab_size = f.n_vocab;
    hp.tie_word_embeddings = true;
    hp.scale_embedding = false;
    hp.decoder_start_token_id = hp.sot_token_id = s.sot;
    hp.no_timestamps_token_id = s.no_timestamps;
    // special_ids gives numbers for these two in the English case as well, but the model gets -1,
    // so that it has no task tokens to select.
    hp.transcribe_token_id = ml ? s.transcribe : -1;
    hp.translate_token_id = ml ? s.translate : -1;
    hp.prev_sot_token_id = s.prev;
    if (ml) {
        hp.suppress_tokens.assign(std::begin(kSuppressMultilingual), std::end(kSuppressMultilingual));
    } else {
        hp.suppress_tokens.assign(std::begin(kSuppressEnglish), std::end(kSuppressEnglish));
    }
    // These six join the table for both kinds of vocabulary. With 51865 tokens they are 50258 and
    // 50358 to 50362.
    for (int32_t id : {s.sot, s.translate, s.transcribe, s.start_of_lm, s.prev, s.no_speech}) {
        hp.suppress_tokens.push_back(id);
    }
    // eot appears here and not in suppress_tokens, where it would bar the decoder from its end
    // marker throughout.
    hp.begin_suppress_tokens = {220, s.eot};
    hp.fe_type = "mel";
    hp.fe_num_mels = f.n_mels;
    hp.fe_sample_rate = 16000;
    // An fft of 400 gives 400 / 2 + 1 = 201 bins, the filter row length the reader insists on.
    hp.fe_n_fft = hp.fe_win_length = 400;
    hp.fe_hop_length = 160;
    hp.fe_window = "hann_periodic";
    hp.fe_normalize = "whisper_logmel";
    hp.fe_f_max = 8000.0f;
    hp.fe_pad_mode = "reflect";
    hp.fe_center = true;
    hp.fe_mel_norm = "slaney";
    // These values depend on each other: 30 seconds at 16000 samples per second are 480000
    // samples, and a hop of 160 turns those into 3000 frames. Change one and the others must
    // follow.
    hp.chunk_length = 30;
    hp.n_samples = 480000;
    hp.nb_max_frames = 3000;
    hp.cap_lang_detect = hp.cap_translate = ml;
    hp.cap_timestamps = true;
}

// Old name → canonical name, in the order the loader maps them, and whether
// the tensor is a bias stored with a leading dimension of 1.
struct NameMap {
    std::string old_name, new_name;
    bool flatten = false;
};

// Yields 11 fixed names, then 15 per encoder layer and 24 per decoder layer. load_into requires
// every one of them to be in the file, and sizes its ggml context by the same per-layer counts.
std::vector<NameMap> name_map(int32_t enc_layers, int32_t dec_layers) {
    std::vector<NameMap> map = {
        {"encoder.positional_embedding", "enc.pos_emb.weight"},
        {"encoder.conv1.weight", "enc.conv.0.weight"},
        {"encoder.conv1.bias", "enc.conv.0.bias", true},
        {"encoder.conv2.weight", "enc.conv.1.weight"},
        {"encoder.conv2.bias", "enc.conv.1.bias", true},
        {"encoder.ln_post.weight", "enc.final_norm.weight"},
        {"encoder.ln_post.bias", "enc.final_norm.bias"},
        {"decoder.positional_embedding", "dec.pos_emb.weight"},
        {"decoder.token_embedding.weight", "dec.token_embd.weight"},
        {"decoder.ln.weight", "dec.final_norm.weight"},
        {"decoder.ln.bias", "dec.final_norm.bias"},
    };
    struct Part {
        const char* old_part;
        const char* enc;
        const char* dec;
        bool bias;
    };
    // A null enc marks a part that encoder blocks do not have, namely cross attention. The key
    // projections carry no bias; listing one would make the load fail on a missing tensor.
    static const Part parts[] = {
        {"attn_ln", "norm_attn", "norm_self", true},
        {"attn.query", "attn.q", "self_attn.q", true},
        {"attn.key", "attn.k", "self_attn.k", false},
        {"attn.value", "attn.v", "self_attn.v", true},
        {"attn.out", "attn.out", "self_attn.out", true},
        {"cross_attn_ln", nullptr, "norm_cross", true},
        {"cross_attn.query", nullptr, "cross_attn.q", true},
        {"cross_attn.key", nullptr, "cross_attn.k", false},
        {"cross_attn.value", nullptr, "cross_attn.v", true},
        {"cross_attn.out", nullptr, "cross_attn.out", true},
        {"mlp_ln", "norm_ffn", "norm_ffn", true},
        {"mlp.0", "ffn.fc1", "ffn.fc1", true},
        {"mlp.2", "ffn.fc2", "ffn.fc2", true},
    };
    auto blocks = [&](const char* old_prefix, const char* new_prefix, int32_t n, bool decoder) {
        for (int32_t i = 0; i < n; ++i) {
            for (const Part& p : parts) {
                const char* part = decoder ? p.dec : p.enc;
                if (part == nullptr) continue;
                // For layer 0 of the encoder, "encoder.blocks.0.attn.query.weight" maps to
                // "enc.blocks.0.attn.q.weight"; in the decoder the same part becomes
                // "dec.blocks.0.self_attn.q.weight".
                const std::string o = std::string(old_prefix) + std::to_string(i) + "." + p.old_part + ".";
                const std::string c = std::string(new_prefix) + std::to_string(i) + "." + part + ".";
                map.push_back({o + "weight", c + "weight"});
                if (p.bias) map.push_back({o + "bias", c + "bias"});
            }
        }
    };
    blocks("encoder.blocks.", "enc.blocks.", enc_layers, false);
    blocks("decoder.blocks.", "dec.blocks.", dec_layers, true);
    return map;
}

transcribe_status load_into(const whisper_bin::WhisperBinFile& f, const transcribe_model_load_params* params,
                            WhisperModel& m) {
    // Comes first because the checks, tensor counts and front end below all read hp. On any
    // failure m is left half filled, and the caller discards it.
    fill_hparams(f, m.hparams);
    const WhisperHParams& hp = m.hparams;
    // The header passed the reader's ranges; what the graphs need besides
    // (equal encoder and decoder widths) is the GGUF path's check.
    if (transcribe_status st = validate_hparams(hp); st != TRANSCRIBE_OK) return st;
    const bool ml = f.is_multilingual;
    const SpecialIds s = special_ids(ml, f.n_vocab);

    // f is const, so the texts are copied once and the copy is moved into the vocabulary.
    std::vector<std::string> vocab = f.vocab;
    if (transcribe_status st = m.vocab.load_raw_vocab(std::move(vocab), -1, s.eot, s.eot, -1);
        st != TRANSCRIBE_OK) {
        return st;
    }
    // The special tokens are named by computed id, since the reader sets no lower limit on the
    // stored vocabulary beyond one token and the file may not reach these ids.
    m.vocab.add_token("<|endoftext|>", s.eot);
    m.vocab.add_token("<|startoftranscript|>", s.sot);
    m.vocab.add_token("<|startofprev|>", s.prev);
    m.vocab.add_token("<|nospeech|>", s.no_speech);
    m.vocab.add_token("<|notimestamps|>", s.no_timestamps);
    // The limit of 100 is the length of kLanguages, which the loops below index.
    const int32_t n_languages = ml ? std::min(f.num_languages, 100) : 0;
    if (ml) {
        m.vocab.add_token("<|translate|>", s.translate);
        m.vocab.add_token("<|transcribe|>", s.transcribe);
        for (int32_t i = 0; i < n_languages; ++i) {
            m.vocab.add_token(std::string("<|") + kLanguages[i] + "|>", 50259 + i);
        }
    }
    // Both ends are included, giving 1501 tokens in steps of 0.02: i = 0 is "<|0.00|>", i = 75 is
    // "<|1.50|>" and i = 1500 is "<|30.00|>".
    for (int32_t i = 0; i <= 1500; ++i) {
        char text[32];
        std::snprintf(text, sizeof text, "<|%.2f|>", i * 0.02);
        m.vocab.add_token(text, s.first_ts + i);
    }

    // Must run before the English branch below, whose zeros have to be the last word on
    // lang_detect and translate.
    set_capabilities(m);
    std::vector<std::string> languages;
    m.language_names.clear();
    m.language_token_ids.clear();
    if (ml) {
        for (int32_t i = 0; i < n_languages; ++i) {
            languages.emplace_back(kLanguages[i]);
            // Kept in step with languages, so the same index gives a name and its token id. An
            // English-only model has the name "en" but no id.
            m.language_token_ids.push_back(50259 + i);
        }
    } else {
        m.caps.lang_detect = 0;
        m.caps.translate = 0;
        languages = {"en"};
    }
    // The copy has to precede the move on the next line, or language_names would end up empty.
    m.language_names = languages;
    m.set_languages(std::move(languages));

    ggml_init_params gp{};
    // Room for one descriptor per tensor: 15 and 24 per layer as in name_map, plus 111 to cover
    // its 11 fixed names and the two front-end tensors, with 98 to spare. For 4 and 4 layers that
    // is 60 + 96 + 111 = 267 places for 169 tensors.
    gp.mem_size = (size_t{15} * static_cast<size_t>(hp.enc_n_layers) +
                   size_t{24} * static_cast<size_t>(hp.dec_n_layers) + 111) *
                  ggml_tensor_overhead();
    // The context holds descriptors only. Space for the data cannot be reserved yet, as the back
    // end is chosen further down.
    gp.no_alloc = true;
    m.weight_ctx = ggml_init(gp);
    if (m.weight_ctx == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;

    std::unordered_map<std::string, size_t> index;
    for (size_t i = 0; i < f.tensors.size(); ++i) {
        // emplace keeps the first entry of a name, so without this check a second tensor with the
        // same name would be dropped from the index.
        if (!index.emplace(f.tensors[i].name, i).second) {
            log_printf(kLogError, "%s: duplicate tensor \"%s\" in .bin", kTag, f.tensors[i].name.c_str());
            return TRANSCRIBE_ERR_GGUF_LOAD;
        }
    }
    // These two have no record in the file and so get neither a name_map entry nor a slot. The 201
    // bins come first in the shape because ggml's first dimension runs along a row, matching the
    // layout of f.filters.
    ggml_tensor* filterbank =
        ggml_new_tensor_2d(m.weight_ctx, GGML_TYPE_F32, whisper_bin::kFilterBins, f.n_mels);
    ggml_tensor* window = ggml_new_tensor_1d(m.weight_ctx, GGML_TYPE_F32, 400);
    if (filterbank == nullptr || window == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    ggml_set_name(filterbank, "frontend.mel_filterbank");
    ggml_set_name(window, "frontend.window");

    std::vector<whisper_bin::WhisperBinSlot> slots;
    std::vector<bool> consumed(f.tensors.size(), false);
    for (const NameMap& entry : name_map(hp.enc_n_layers, hp.dec_n_layers)) {
        const auto it = index.find(entry.old_name);
        // No mapped tensor is optional, so the first absent name ends the load.
        if (it == index.end()) {
            log_printf(
                kLogError,
                "%s: missing tensor \"%s\" (canonical \"%s\") — .bin is incomplete or not a whisper model",
                kTag, entry.old_name.c_str(), entry.new_name.c_str());
            return TRANSCRIBE_ERR_GGUF_LOAD;
        }
        const whisper_bin::WhisperBinTensor& t = f.tensors[it->second];
        ggml_tensor* x = nullptr;
        // Multiplying all four dimensions drops the leading 1: a bias stored as [1, 384] becomes a
        // vector of 384. The element count is unchanged, so the stored bytes fit as they are.
        if (entry.flatten) {
            x = ggml_new_tensor_1d(m.weight_ctx, static_cast<ggml_type>(t.ttype),
                                   t.ne[0] * t.ne[1] * t.ne[2] * t.ne[3]);
        } else {
            x = ggml_new_tensor(m.weight_ctx, static_cast<ggml_type>(t.ttype), t.n_dims, t.ne);
        }
        if (x == nullptr) {
            log_printf(kLogError, "%s: ggml_new_tensor failed for \"%s\"", kTag, entry.new_name.c_str());
            return TRANSCRIBE_ERR_GGUF_LOAD;
        }
        ggml_set_name(x, entry.new_name.c_str());
        // Ties the new descriptor to its place in the file; read_tensor_data compares t.nbytes
        // with ggml's own size before it copies.
        slots.push_back({x, t.offset, t.nbytes});
        consumed[it->second] = true;
    }
    // The loop runs to its end before failing, so the log names every leftover tensor and not just
    // the first. Ignoring leftovers would run a model with some of its weights unused.
    bool complete = true;
    for (size_t i = 0; i < f.tensors.size(); ++i) {
        if (consumed[i]) continue;
        log_printf(kLogInfo, "%s: unconsumed .bin tensor \"%s\" — this loader does not yet support it", kTag,
                   f.tensors[i].name.c_str());
        complete = false;
    }
    if (!complete) return TRANSCRIBE_ERR_GGUF_LOAD;

    // Binding looks at the finished context, so all tensors, the two front-end ones included, must
    // have been created and named by now.
    TensorTable table(m.weight_ctx, "whisper");
    if (transcribe_status st = bind_weights(table, hp, m.weights); st != TRANSCRIBE_OK) return st;

    const int32_t request = params != nullptr ? params->backend : 0;
    ggml_backend_dev_t device = params != nullptr ? static_cast<ggml_backend_dev_t>(params->device) : nullptr;
    if (transcribe_status st = init_backends(request, device, "whisper", m.backends); st != TRANSCRIBE_OK)
        return st;
    m.backend = m.backends.primary;
    m.backend_name = ggml_backend_name(m.backends.primary);
    // The reading is passed in as a callback, which reopens the file by its stored path. It
    // captures slots and f by reference, so both must outlive this call.
    if (transcribe_status st =
            load_weight_data(m, [&] { return whisper_bin::read_tensor_data(f.path, slots, "whisper"); });
        st != TRANSCRIBE_OK)
        return st;

    std::vector<float> filters = f.filters;
    // Periodic form: the divisor is 400, not 399, in line with the "hann_periodic" setting. Entry
    // 0 is 0, entry 100 is 0.5, entry 200 is 1, and the last entry stays just above 0.
    std::vector<float> hann(400);
    for (size_t i = 0; i < hann.size(); ++i) {
        hann[i] = static_cast<float>(0.5 * (1.0 - std::cos(2.0 * M_PI * static_cast<double>(i) / 400.0)));
    }
    if (m.weights.mel_filterbank != nullptr) {
        // For 80 mel bands both sides should be 80 * 201 * 4 = 64320 bytes. The upload has to wait
        // until after load_weight_data, since the context was created without data memory.
        const size_t have = ggml_nbytes(m.weights.mel_filterbank), want = filters.size() * sizeof(float);
        if (have != want) {
            log_printf(kLogError, "%s: mel filterbank size mismatch (have %zu bytes, expected %zu)", kTag,
                       have, want);
            return TRANSCRIBE_ERR_GGUF_LOAD;
        }
        ggml_backend_tensor_set(m.weights.mel_filterbank, filters.data(), 0, want);
    }
    if (m.weights.window != nullptr) {
        // 400 floats make 1600 bytes.
        const size_t have = ggml_nbytes(m.weights.window), want = hann.size() * sizeof(float);
        if (have != want) {
            log_printf(kLogError, "%s: hann window size mismatch (have %zu bytes, expected %zu)", kTag, have,
                       want);
            return TRANSCRIBE_ERR_GGUF_LOAD;
        }
        ggml_backend_tensor_set(m.weights.window, hann.data(), 0, want);
    }
    // The vectors are moved away here, so this has to follow the uploads above, which still read
    // from them. The front end thus gets the same values as the tensors.
    return build_frontend(hp, std::move(filters), std::move(hann), m.frontend);
}

}  // namespace

transcribe_status load_legacy_bin(const char* path, const transcribe_model_load_params* params,
                                  transcribe_model** out) {
    if (path == nullptr || params == nullptr || out == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    // Taken before the file is parsed, so load_us covers reading and validation as well as the
    // weight copy.
    const int64_t start = ggml_time_us();
    whisper_bin::WhisperBinFile file;
    if (transcribe_status st = whisper_bin::read_file(path, file); st != TRANSCRIBE_OK) return st;
    // Until release() the pointer owns the model, so a failing load_into frees it and *out stays
    // untouched. After success the caller owns it.
    auto m = std::make_unique<WhisperModel>();
    m->arch = &families::whisper;
    m->variant = variant_name(file);
    if (transcribe_status st = load_into(file, params, *m); st != TRANSCRIBE_OK) return st;
    m->load_us = ggml_time_us() - start;
    *out = m.release();
    return TRANSCRIBE_OK;
}

}  // namespace transcribe::whisper

namespace transcribe::families {

transcribe_status load_legacy_whisper(const char* path, const transcribe_model_load_params* params,
                                      transcribe_model** out) {
    // A plain forward: the null checks and the ownership of *out are those of load_legacy_bin.
    return whisper::load_legacy_bin(path, params, out);
}

}  // namespace transcribe::families
