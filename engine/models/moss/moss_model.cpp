// Loading a MOSS model file (parameters, prompt arrays and digit tokens,
// tokenizer, front end, weights, packed gate/up projections) and opening
// sessions on it.
#include "engine/models/moss/moss_model.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

#include "engine/core/api/registry.h"
#include "engine/core/features/frontend_keys.h"
#include "engine/core/runtime/engine_log.h"
#include "engine/core/runtime/env.h"
#include "engine/core/runtime/gguf_kv.h"
#include "engine/core/runtime/weights.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "gguf.h"

namespace transcribe::moss {
namespace {

using gguf_kv::all_positive;
using gguf_kv::fail;

// Counts and ids are int32 in every graph: a larger stored value is a damaged
// file, not a large model.
class KeyReader : public gguf_kv::KeyReader {
public:
    explicit KeyReader(const gguf_context* ctx) : gguf_kv::KeyReader(ctx, kWho, true) {}

    // A required, non-empty INT32 array.
    void i32_array(const char* key, std::vector<int32_t>& out) {
        // Does nothing once an earlier key has failed, so the first error is the one reported.
        if (!ok()) return;
        const int r = gguf_kv::try_i32_array(ctx(), key, out);
        // 0 means the key is absent and 2 that it holds another type. Otherwise the array was
        // read, and an empty one is refused because the prompt cannot be built from it.
        if (r == 0) {
            fail_with(fail("moss: missing required KV %s", key));
        } else if (r == 2) {
            fail_with(fail("moss: KV %s has wrong type (want i32 array)", key));
        } else if (out.empty()) {
            fail_with(fail("moss: KV %s is an empty array", key));
        }
    }
};

// Checks how the values fit together once all have been read. Each rule stands for something the
// graphs or buffers assume without testing it again.
transcribe_status validate(const Hparams& hp) {
    // Comes first because the test below divides by the head count.
    if (!all_positive(
            {hp.enc_n_layers, hp.enc_d_model, hp.enc_n_heads, hp.enc_ffn_dim, hp.enc_num_mel_bins})) {
        return fail("moss: encoder hparams must be positive");
    }
    if (hp.enc_d_model % hp.enc_n_heads != 0) {
        return fail("moss: encoder d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model,
                    hp.enc_n_heads);
    }
    if (hp.enc_activation != "gelu") {
        return fail("moss: unsupported encoder activation \"%s\" (only gelu)", hp.enc_activation.c_str());
    }
    // The product is taken in 64 bits so that large stored values cannot wrap around and match by
    // accident. With hidden size 1024 and merge 4, the input width must be 4096.
    if (hp.merge < 1 ||
        static_cast<int64_t>(hp.adaptor_input_dim) != static_cast<int64_t>(hp.dec_hidden_size) * hp.merge) {
        return fail("moss: adaptor_input_dim (%d) != dec_hidden (%d) * merge (%d)", hp.adaptor_input_dim,
                    hp.dec_hidden_size, hp.merge);
    }
    if (const transcribe_status st = causal_lm::check_decoder_hparams(hp, kWho); st != TRANSCRIBE_OK)
        return st;
    if (hp.fe_type != "mel") return fail("moss: unsupported frontend type \"%s\"", hp.fe_type.c_str());
    // decoder() hands the token embedding to the shared graphs as the output head, and
    // bind_tensors binds no separate head, so an untied model would have nothing to project with.
    if (!hp.dec_tie_word_embeddings) {
        return fail("moss: decoder.tie_word_embeddings=false is not supported (graph assumes tied lm_head)");
    }
    // The adaptor takes merge frames of the encoder's width as merge x hidden
    // values, and the first convolution takes the front end's bands: files
    // that disagree would fail inside ggml on the first run.
    if (hp.enc_d_model != hp.dec_hidden_size) {
        return fail("moss: encoder d_model (%d) != decoder hidden_size (%d)", hp.enc_d_model,
                    hp.dec_hidden_size);
    }
    // Every window is a buffer of this many samples: a size no model uses
    // would ask for gigabytes on the first run.
    if (static_cast<int64_t>(hp.fe_n_samples) > 600LL * std::max(hp.fe_sample_rate, 1)) {
        return fail("moss: stt.frontend.n_samples (%d) is above ten minutes of audio", hp.fe_n_samples);
    }
    if (hp.fe_num_mels != hp.enc_num_mel_bins) {
        return fail("moss: frontend num_mels (%d) != encoder num_mel_bins (%d)", hp.fe_num_mels,
                    hp.enc_num_mel_bins);
    }
    return TRANSCRIBE_OK;
}

// Every id the graphs look up in the embedding table must lie inside it.
transcribe_status check_ids(const Hparams& hp, int32_t n_vocab) {
    auto outside = [&](int32_t id) { return id < 0 || id >= n_vocab; };
    if (outside(hp.audio_token_id)) {
        return fail("moss: audio_token_id=%d is outside the vocabulary of %d tokens", hp.audio_token_id,
                    n_vocab);
    }
    // build_prompt and append_audio_tokens copy these ids into the prompt unchecked, so this is
    // where a bad one is caught, with its key and index in the message.
    const std::pair<const char*, const std::vector<int32_t>*> arrays[] = {
        {"stt.moss.prompt_prefix_tokens", &hp.prompt_prefix},
        {"stt.moss.prompt_suffix_tokens", &hp.prompt_suffix},
        {"stt.moss.digit_tokens", &hp.digit_tokens},
    };
    for (const auto& [key, ids] : arrays) {
        for (size_t i = 0; i < ids->size(); ++i) {
            if (outside((*ids)[i])) {
                return fail("moss: %s[%zu]=%d is outside the vocabulary of %d tokens", key, i, (*ids)[i],
                            n_vocab);
            }
        }
    }
    return TRANSCRIBE_OK;
}

using weight_types::kMatrix;
using weight_types::kVector;

// Turns the front end's parameters into a working mel front end. The bounds are tested before the
// tables are read and the front end is constructed, so an unusable configuration ends here with a
// message.
transcribe_status build_frontend(const ModelFileInfo& info, MossModel& m) {
    const Hparams& hp = m.hparams;
    MelFrontendConfig c = mel_config_of(hp);
    // Set after mel_config_of so that it replaces whatever that call left in the field.
    c.global_log_mel_max = 1.5f;
    if (const std::string bad = mel_config_bounds_error(c); !bad.empty()) {
        return fail("moss: front end %s", bad.c_str());
    }
    if (read_mel_tables(info.gguf, info.path, kWho, c) != 0) return TRANSCRIBE_ERR_GGUF_LOAD;
    m.frontend.emplace(c);
    return TRANSCRIBE_OK;
}

// Sets what is fixed for the family. max_audio_ms starts at 0 here and gets its real value in
// load_into, once the parameters it depends on are known.
void set_capabilities(MossModel& m) {
    m.caps.sample_rate = 16000;
    m.caps.timestamps = 2;
    m.caps.translate = 0;
    m.caps.lang_detect = 0;
    m.caps.streaming = 0;
    m.caps.max_audio_ms = 0;
    m.features |= kFeatureDiarization;
    m.set_languages({});
}

// Works from cheap to costly: metadata and vocabulary, parameters, the checks between them, the
// front end, and last the weights. A damaged file is thus mostly refused before any weights are
// loaded, and the first failing step's status is returned.
transcribe_status load_into(const ModelFileInfo& info, const transcribe_model_load_params* params,
                            MossModel& m) {
    set_capabilities(m);
    transcribe_status st = read_common_metadata(info, m, m.vocab);
    if (st != TRANSCRIBE_OK) return st;
    (void)gguf_kv::optional_str(info.gguf, "tokenizer.chat_template", kWho, "", m.chat_template);
    st = read_hparams(info.gguf, m.hparams);
    if (st != TRANSCRIBE_OK) return st;
    Hparams& hp = m.hparams;
    m.eos_id = m.vocab.eos_id;
    // Must be set before check_ids, which measures the ids against it.
    m.vocab_count = m.vocab.n_vocab();
    // The embedding table is bound with dec_vocab_size rows while the ids come from the tokenizer,
    // so the two sizes are compared before either is relied on.
    st = causal_lm::check_vocab(m.vocab, hp.dec_vocab_size, kWho);
    if (st != TRANSCRIBE_OK) return st;
    st = check_ids(hp, m.vocab_count);
    if (st != TRANSCRIBE_OK) return st;
    st = build_frontend(info, m);
    if (st != TRANSCRIBE_OK) return st;
    // Needs the hop, merge, prompt arrays and marker settings, all of which read_hparams has
    // filled and checked by now.
    m.caps.max_audio_ms = max_audio_ms(hp);

    // The callback names each tensor the model needs together with its expected shape, and writes
    // the pointers into m.weights, which the graph builders read later.
    st = m.load_weights(info, params, kWho, [&](TensorTable& t) { return bind_tensors(t, hp, m.weights); });
    if (st != TRANSCRIBE_OK) return st;

    // Comes last because it works on decoder weights that have to be bound and loaded first.
    return m.pack_decoder(kWho);
}

}  // namespace

// Fills hp from the file's keys and then validates it as a whole. hp may be partly filled when an
// error is returned, so it must not be used then.
transcribe_status read_hparams(const gguf_context* ctx, Hparams& hp) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    // The reader remembers a failure, so the reads below follow one another without tests, and the
    // check before validate covers them together.
    KeyReader r(ctx);
    const std::string e = "stt.moss.encoder.", d = "stt.moss.decoder.";
    r.u32((e + "n_layers").c_str(), hp.enc_n_layers);
    r.u32((e + "d_model").c_str(), hp.enc_d_model);
    r.u32((e + "n_heads").c_str(), hp.enc_n_heads);
    r.u32((e + "ffn_dim").c_str(), hp.enc_ffn_dim);
    r.u32((e + "num_mel_bins").c_str(), hp.enc_num_mel_bins);
    r.u32((e + "max_source_positions").c_str(), hp.enc_max_source_positions);
    r.str((e + "activation").c_str(), hp.enc_activation);
    r.u32("stt.moss.adaptor.input_dim", hp.adaptor_input_dim);
    r.u32("stt.moss.audio_merge_size", hp.merge);
    causal_lm::read_decoder_keys(r, d, hp);
    r.str((d + "hidden_act").c_str(), hp.dec_hidden_act);
    // A file without this key counts as tied; an explicit false is read here and then refused by
    // validate.
    r.opt_bool((d + "tie_word_embeddings").c_str(), true, hp.dec_tie_word_embeddings);
    r.u32("stt.moss.audio_token_id", hp.audio_token_id);
    r.f32("stt.moss.audio_tokens_per_second", hp.audio_tokens_per_second);
    r.u32("stt.moss.time_marker_every_seconds", hp.time_marker_every_seconds);
    r.opt_bool("stt.moss.enable_time_marker", true, hp.enable_time_marker);
    r.i32_array("stt.moss.prompt_prefix_tokens", hp.prompt_prefix);
    r.i32_array("stt.moss.prompt_suffix_tokens", hp.prompt_suffix);
    r.i32_array("stt.moss.digit_tokens", hp.digit_tokens);
    // append_audio_tokens indexes this array by digit value, 0 to 9, so a shorter one would be
    // read past its end. The status test keeps an earlier error from being replaced by this one.
    if (r.status() == TRANSCRIBE_OK && hp.digit_tokens.size() != 10) {
        r.fail_with(
            fail("moss: stt.moss.digit_tokens must have 10 entries, got %zu", hp.digit_tokens.size()));
    }
    read_mel_frontend_keys(r, hp, "slaney");
    read_mel_window_keys(r, hp);
    if (r.status() != TRANSCRIBE_OK) return r.status();
    return validate(hp);
}

// Works back from the decoder's positions: it takes off the prompt's fixed parts and the room kept
// for generated tokens, shares the rest between audio and markers, and converts the audio tokens
// to time.
int64_t max_audio_ms(const Hparams& hp) {
    const int64_t per_token = static_cast<int64_t>(hp.fe_hop_length) * hp.merge * 2;
    const int64_t fixed =
        static_cast<int64_t>(hp.prompt_prefix.size() + hp.prompt_suffix.size()) + kGenerationReserve;
    // Returns 0 when no limit can be worked out, the same value set_capabilities starts with. The
    // last test also covers a context too small to hold any audio.
    if (per_token < 1 || hp.fe_sample_rate < 1 || hp.dec_max_position_embeddings <= fixed) return 0;
    int64_t tokens = hp.dec_max_position_embeddings - fixed;
    // Time markers take room too: at most ten digit tokens after every
    // interval of audio tokens.
    // The rate is a float from the file: one that is not a positive finite
    // number gives no markers, as in the prompt's layout.
    const float every = hp.audio_tokens_per_second * static_cast<float>(hp.time_marker_every_seconds);
    // Clamped as in append_audio_tokens, since a cast from a float out of range is undefined. An
    // interval of 0 then skips the marker correction.
    const int64_t interval = !std::isfinite(every) || every <= 0.0f ? 0
                             : every >= 2147483647.0f               ? INT32_MAX
                                                                    : static_cast<int64_t>(every);
    if (hp.enable_time_marker && hp.time_marker_every_seconds >= 1 && interval >= 1) {
        // Ten is the digit count of INT32_MAX, the largest second append_audio_tokens can spell.
        // With 1000 tokens free and an interval of 62, this leaves 1000 * 62 / 72 = 861 for audio.
        tokens = tokens * interval / (interval + 10);
    }
    // Divides last so that rounding happens once, downwards. At 1280 samples a token and 16000 Hz,
    // 861 tokens give 68880 ms.
    return tokens * per_token * 1000 / hp.fe_sample_rate;
}

// Ties each field of w to a named tensor and checks its type and shape against hp, so the graph
// builders can rely on the dimensions. The table remembers a failure, and the status is tested
// only where the code is about to look at a tensor itself, and at the end.
transcribe_status bind_tensors(TensorTable& b, const Hparams& hp, Weights& w) {
    if (b.failed()) return b.status();
    const int64_t E = hp.enc_d_model, F = hp.enc_ffn_dim, M = hp.enc_num_mel_bins,
                  P = hp.enc_max_source_positions;
    const int64_t A = hp.adaptor_input_dim, H = hp.dec_hidden_size, I = hp.dec_intermediate_size,
                  D = hp.dec_head_dim;
    // The projection widths come from head size times head count and need not equal the hidden
    // size: 16 heads of 128 give 2048 even when the hidden size is 1024. Fewer key/value heads
    // make those projections narrower.
    const int64_t Hq = D * hp.dec_n_heads, Hkv = D * hp.dec_n_kv_heads, V = hp.dec_vocab_size;
    bind_audio_encoder(b, w, {hp.enc_n_layers, M, E, F, P}, "enc.final_norm");
    // Takes one merged row, merge frames wide, down to the decoder's hidden size; validate has
    // checked that the two widths agree.
    b.bind(w.fc1_w, "adaptor.fc1.weight", kMatrix, {A, H});
    b.bind(w.fc1_b, "adaptor.fc1.bias", kVector, {H});
    b.bind(w.fc2_w, "adaptor.fc2.weight", kMatrix, {H, H});
    b.bind(w.fc2_b, "adaptor.fc2.bias", kVector, {H});
    b.bind(w.norm_out_w, "adaptor.norm_out.weight", kVector, {H});
    b.bind(w.norm_out_b, "adaptor.norm_out.bias", kVector, {H});
    if (b.failed()) return b.status();
    // The file format fixes these messages; the row below then binds it.
    const ggml_tensor* embd = b.peek("dec.token_embd.weight");
    // Must precede the shape test, which reads through the pointer.
    if (embd == nullptr) return fail("moss: missing tensor \"dec.token_embd.weight\"");
    // In ggml the first dimension is the length of a row, so this asks for one row of hidden
    // values per vocabulary entry.
    if (ggml_n_dims(embd) > 2 || embd->ne[0] != H || embd->ne[1] != V) {
        return fail("moss: dec.token_embd.weight shape [%lld,%lld], expected [%lld,%lld]",
                    static_cast<long long>(embd->ne[0]), static_cast<long long>(embd->ne[1]),
                    static_cast<long long>(H), static_cast<long long>(V));
    }
    // The table is also the output head: only types a product reads serve.
    if (!type_is_one_of(embd, kMatrix))
        return fail("moss: dec.token_embd.weight has unsupported type %s", ggml_type_name(embd->type));
    b.bind(w.token_embd, "dec.token_embd.weight", kMatrix, {H, V});
    causal_lm::bind_decoder_stack(b, w.dec_layers, hp.dec_n_layers, "dec.blocks.", {H, Hq, Hkv, I, D},
                                  "moss: ffn gate/up dtype mismatch at layer %d");
    b.bind(w.output_norm, "dec.output_norm.weight", kVector, {H});
    return b.status();
}

// The cast is unchecked, so the session must be one that init_context opened on a MossModel.
const MossModel& model_of(const MossSession& session) {
    return *static_cast<const MossModel*>(session.model);
}

int32_t context_limit(const MossSession& session, const Hparams& hp) {
    return causal_lm::context_limit(session, hp.dec_max_position_embeddings);
}

transcribe_status load(const ModelFileInfo& info, const transcribe_model_load_params* params,
                       transcribe_model** out) {
    return load_model_as<MossModel>(info, families::moss, "moss-transcribe-diarize", out,
                                    [&](MossModel& m) { return load_into(info, params, m); });
}

transcribe_status init_context(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
    return causal_lm::open_session<MossSession, MossModel>(model, families::moss, params, true, 2048, kWho,
                                                           out);
}

// Turns the session's yes or no into a status, so callers can return it directly; a scheduler that
// cannot be set up is reported under the load error code.
transcribe_status ensure_scheduler(MossSession& session, const MossModel& model) {
    return session.ensure_scheduler(model.backends, "moss run") ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD;
}

}  // namespace transcribe::moss

namespace transcribe::families {

// load and init_context above already refer to this object, so it is declared earlier as extern;
// without that, a const at namespace scope would be private to its source file. The functions are
// named from the global scope because moss is also the table's own name here.
const ArchOps moss = {
    .name = "moss",
    .load = &::transcribe::moss::load,
    .session_init = &::transcribe::moss::init_context,
    .run = &::transcribe::moss::run,
    .run_batch = &::transcribe::moss::run_batch,
};

}  // namespace transcribe::families
