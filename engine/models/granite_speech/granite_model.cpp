// Loading a Granite Speech model file (capabilities, tokenizer and special
// tokens, parameters and their checks, front end, weights, folded batch
// norms, packed gate/up projections) and opening sessions on it.
#include "engine/models/granite_speech/granite_model.h"

#include <cstdio>
#include <initializer_list>
#include <limits>
#include <memory>
#include <string>

#include "engine/core/api/registry.h"
#include "engine/core/features/frontend_keys.h"
#include "engine/core/runtime/engine_log.h"
#include "engine/core/runtime/env.h"
#include "engine/core/runtime/gguf_kv.h"
#include "engine/core/runtime/weights.h"
#include "engine/models/granite_speech/granite_run.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "gguf.h"

namespace transcribe::granite {
namespace {

// A value above INT32_MAX reads as negative and fails the positivity checks.
class KeyReader : public gguf_kv::KeyReader {
public:
    explicit KeyReader(const gguf_context* ctx) : gguf_kv::KeyReader(ctx, kWho) {}

    // An optional INT32 array.
    void i32_list(const char* key, std::vector<int32_t>& out) {
        // Does nothing once an earlier key has failed, so the first error is the one reported.
        // Only result 2 is an error here; a missing key passes.
        if (!ok()) return;
        if (gguf_kv::try_i32_array(ctx(), key, out) == 2) {
            log_printf(kLogError, "granite: %s has wrong type", key);
            fail_with(TRANSCRIBE_ERR_GGUF_LOAD);
        }
    }
};

using gguf_kv::all_positive;
using gguf_kv::fail;
using gguf_kv::widths_fit;

// Runs once all keys are read and returns at the first rule broken. The graph builders and
// bind_weights rely on these rules, so a new use of a parameter there may need a check here.
transcribe_status validate(const Hparams& hp) {
    transcribe_status st = granite_conformer::check_params(hp, hp.fe_num_mels, kWho);
    if (st != TRANSCRIBE_OK) return st;
    const int64_t n_cat = static_cast<int64_t>(hp.cat_hidden_layers.size());
    // Computed in 64 bits so that a huge value from the file cannot wrap into a match. A hidden
    // size of 1024 with one listed layer needs an encoder_hidden_size of 2048.
    const int64_t cat_width = static_cast<int64_t>(hp.enc_hidden) * (1 + n_cat);
    if (hp.prj_encoder_hidden != cat_width) {
        return fail(
            "granite: prj.encoder_hidden_size (%d) does not match hidden*(1+|cat_hidden_layers|) = %d * (1 + %d) "
            "= %lld",
            hp.prj_encoder_hidden, hp.enc_hidden, static_cast<int>(n_cat), static_cast<long long>(cat_width));
    }
    // Blocks are numbered from 1: 0 would select none and leave the
    // concatenation narrower than the projector expects.
    for (int32_t entry : hp.cat_hidden_layers) {
        if (entry < 1 || entry > hp.enc_n_layers) {
            return fail("granite: cat_hidden_layers entry %d out of range [1, %d]", entry, hp.enc_n_layers);
        }
    }
    // Has to come before the modulo below, which would divide by zero with no heads.
    if (!all_positive({hp.prj_n_layers, hp.prj_hidden, hp.prj_intermediate, hp.prj_n_heads})) {
        return fail("granite: projector hparams must be positive");
    }
    if (hp.prj_hidden % hp.prj_n_heads != 0) {
        return fail("granite: projector hidden (%d) not divisible by n_heads (%d)", hp.prj_hidden,
                    hp.prj_n_heads);
    }
    if (hp.prj_hidden_act != "gelu") {
        return fail("granite: unsupported projector hidden_act \"%s\" (only gelu)",
                    hp.prj_hidden_act.c_str());
    }
    if (hp.prj_position_embedding_type != "absolute") {
        return fail("granite: unsupported projector position_embedding_type \"%s\" (only absolute)",
                    hp.prj_position_embedding_type.c_str());
    }
    st = granite_decoder::check_params(hp, kWho);
    if (st != TRANSCRIBE_OK) return st;
    // One factor is widened first, so the product cannot overflow. For example 16 heads of 128
    // need a hidden size of 2048.
    if (static_cast<int64_t>(hp.dec_n_heads) * hp.dec_head_dim != hp.dec_hidden) {
        return fail("granite: dec n_heads * head_dim (%d * %d) != hidden (%d)", hp.dec_n_heads,
                    hp.dec_head_dim, hp.dec_hidden);
    }
    // Both names mean the same activation.
    if (hp.dec_hidden_act != "silu" && hp.dec_hidden_act != "swish") {
        return fail("granite: unsupported decoder hidden_act \"%s\" (only silu/swish)",
                    hp.dec_hidden_act.c_str());
    }
    // Written as !(x > 0) rather than x <= 0 so that NaN is refused as well.
    if (!(hp.embedding_multiplier > 0.0f) || !(hp.logits_scaling > 0.0f) ||
        !(hp.attention_multiplier > 0.0f) || !(hp.residual_multiplier > 0.0f)) {
        return fail("granite: decoder multipliers must be > 0 (emb=%g, logits=%g, attn=%g, residual=%g)",
                    static_cast<double>(hp.embedding_multiplier), static_cast<double>(hp.logits_scaling),
                    static_cast<double>(hp.attention_multiplier),
                    static_cast<double>(hp.residual_multiplier));
    }
    if (hp.fe_type != "mel") return fail("granite: unsupported frontend type \"%s\"", hp.fe_type.c_str());
    if (hp.fe_normalize != "per_utterance") {
        return fail("granite: unsupported frontend normalize \"%s\" (only \"per_utterance\")",
                    hp.fe_normalize.c_str());
    }
    if (hp.fe_mel_norm != "htk") {
        return fail("granite: unsupported frontend mel_norm \"%s\" (only \"htk\")", hp.fe_mel_norm.c_str());
    }
    // What the graphs need beyond the checks above, or ggml would abort
    // inside them: three queries per window and sane widths.
    if (hp.window_size < 1 || hp.downsample_rate < 1 || hp.window_size / hp.downsample_rate != kQueries) {
        return fail("granite: window_size / downsample_rate (%d / %d) must give %d queries per window",
                    hp.window_size, hp.downsample_rate, kQueries);
    }
    // H is 64-bit, so the products handed to widths_fit are formed without 32-bit overflow; the
    // other entries are cast for the same reason. A context size of 200, say, enters as 40000.
    const int64_t H = hp.enc_hidden;
    if (!widths_fit({H * hp.enc_ff_mult, 2 * H * hp.enc_conv_expansion, cat_width, 2 * H,
                     2 * static_cast<int64_t>(hp.enc_max_pos_emb) + 1,
                     static_cast<int64_t>(hp.enc_context_size) * hp.enc_context_size,
                     2 * static_cast<int64_t>(hp.dec_intermediate)})) {
        return fail("granite: encoder or decoder widths exceed the supported size");
    }
    return TRANSCRIBE_OK;
}

using weight_types::kConv;
using weight_types::kMatrix;
using weight_types::kVector;

// The configuration comes from the file's parameters, then three fields are set here and replace
// whatever mel_config_of put there. It needs m.hparams filled, so load_hparams has to run before
// it.
transcribe_status build_frontend(const ModelFileInfo& info, GraniteModel& m) {
    const Hparams& hp = m.hparams;
    MelFrontendConfig c = mel_config_of(hp);
    c.global_log_mel_max = 1.5f;
    c.log_clamp_min = 0.0f;
    c.ceil_frame_count = false;
    return static_cast<transcribe_status>(build_mel_frontend(c, info.gguf, info.path, kWho, m.frontend));
}

// The order of the steps matters: special tokens need the vocabulary, the front end and weight
// shapes need the parameters, and folding and packing need the weights loaded. On failure m is
// left partly filled and the first error status is returned.
transcribe_status load_into(const ModelFileInfo& info, const transcribe_model_load_params* params,
                            GraniteModel& m) {
    set_capability_defaults(m);
    transcribe_status st = read_capability_flags(info.gguf, m.caps);
    if (st != TRANSCRIBE_OK) return st;
    bool word_timestamps = false, diarization = false;
    if (gguf_kv::optional_bool(info.gguf, "stt.capability.word_timestamps", kWho, false, word_timestamps) !=
            0 ||
        gguf_kv::optional_bool(info.gguf, "stt.capability.speaker_diarization", kWho, false, diarization) !=
            0) {
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    // The default set at the top is word timing. A file without the key reads as false and ends up
    // with no timestamps at all.
    if (!word_timestamps) m.caps.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
    if (diarization) {
        m.features |= kFeatureDiarization;
    } else {
        // The constant is widened before the complement so that the upper 32 bits of the mask are
        // ones and other feature bits survive. Clearing the bit explicitly makes the result
        // independent of what m.features held before.
        m.features &= ~static_cast<uint64_t>(kFeatureDiarization);
    }
    st = read_language_lists(info.gguf, m);
    if (st != TRANSCRIBE_OK) return st;
    st = static_cast<transcribe_status>(m.vocab.load(info.gguf));
    if (st != TRANSCRIBE_OK) return st;
    // A file without a template is accepted and leaves the string empty; only a failed read stops
    // the load.
    if (gguf_kv::optional_str(info.gguf, "tokenizer.chat_template", kWho, "", m.chat_template) != 0) {
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    st = read_special_tokens(m);
    if (st != TRANSCRIBE_OK) return st;
    Hparams& hp = m.hparams;
    st = load_hparams(info.gguf, hp);
    if (st != TRANSCRIBE_OK) return st;
    // Has to follow load_hparams, which fills the fields it is computed from.
    m.caps.max_audio_ms = max_audio_ms(hp);
    // Token ids index both the embedding table and the logits, so the two sizes must agree. With a
    // larger tokenizer an id could fall outside the table; with a larger decoder a logit could
    // stand for no token.
    if (m.vocab.n_vocab() != hp.dec_vocab) {
        return fail("granite: tokenizer vocab (%d) != decoder vocab_size (%d)", m.vocab.n_vocab(),
                    hp.dec_vocab);
    }
    if (m.vocab.eos_id < 0) return fail("granite: tokenizer has no eos_token_id");
    // The end token is taken from the tokenizer and copied, so code that holds only the parameters
    // can use it.
    hp.eos_id = m.vocab.eos_id;
    st = build_frontend(info, m);
    if (st != TRANSCRIBE_OK) return st;

    // bind_weights is passed in as the step that names the tensors and states their shapes; hp is
    // already validated when it runs.
    st = load_bound_weights(
        info, params, kWho, [&](TensorTable& t) { return bind_weights(t, hp, m.weights); }, m, m.weight_ctx,
        m.backends, m.weight_buffer);
    if (st != TRANSCRIBE_OK) return st;

    // Works on the encoder weights just loaded, with m.folded_norms as the place for its results,
    // so it cannot move above the load.
    st = granite_conformer::fold_block_norms(m.backends, m.weights.enc, kWho, m.folded_norms);
    if (st != TRANSCRIBE_OK) return st;

    // The last step, and its status is the status of the whole load. It reads the decoder layers
    // that bind_weights filled and uses m.gate_up_pack for the packed tensors.
    return causal_lm::pack_decoder_gate_up(m.backends.primary, m.weights.dec, hp.dec_hidden,
                                           hp.dec_intermediate, m.gate_up_pack, kWho);
}

}  // namespace

// Starting values that load_into sets before it reads the file's flags; the timestamp kind is
// lowered again there when the file does not declare word timing.
void set_capability_defaults(GraniteModel& model) {
    model.caps.sample_rate = 16000;
    model.caps.timestamps = TRANSCRIBE_TIMESTAMPS_WORD;
    model.caps.translate = 1;
}

// Looks each piece up in the loaded vocabulary, so m.vocab must be ready. The audio, end-of-text
// and padding pieces are required.
transcribe_status read_special_tokens(GraniteModel& model) {
    SpecialTokens& s = model.special;
    // Each piece is paired with the address of its field, so the loop writes straight into
    // model.special. A required piece that is missing leaves its negative id there as the function
    // fails.
    const std::pair<const char*, int32_t*> required[] = {
        {"<|audio|>", &s.audio}, {"<|end_of_text|>", &s.end_of_text}, {"<|pad|>", &s.pad}};
    for (const auto& [piece, slot] : required) {
        *slot = model.vocab.token_id(piece);
        if (*slot < 0) return fail("granite: tokenizer missing required piece \"%s\"", piece);
    }
    // The role markers are optional: no error is raised when they are missing, so their ids must
    // be tested for being negative before use.
    s.start_of_role = model.vocab.token_id("<|start_of_role|>");
    s.end_of_role = model.vocab.token_id("<|end_of_role|>");
    return TRANSCRIBE_OK;
}

// Fills hp from the file and then validates it. The reader carries its status through the whole
// run of keys, which is why the calls here are not checked one by one.
transcribe_status load_hparams(const gguf_context* ctx, Hparams& hp) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    KeyReader r(ctx);
    const std::string e = "stt.granite.encoder.", p = "stt.granite.projector.", d = "stt.granite.decoder.";
    granite_conformer::read_keys(r, e, hp);
    // The joined key is a temporary that lives until the end of this statement, long enough for
    // the pointer passed.
    r.i32_list((e + "cat_hidden_layers").c_str(), hp.cat_hidden_layers);
    r.u32(p + "n_layers", hp.prj_n_layers);
    r.u32(p + "hidden", hp.prj_hidden);
    r.u32(p + "intermediate", hp.prj_intermediate);
    r.u32(p + "n_heads", hp.prj_n_heads);
    r.u32(p + "encoder_hidden_size", hp.prj_encoder_hidden);
    r.u32(p + "cross_attn_frequency", hp.prj_cross_attn_frequency);
    r.str(p + "hidden_act", hp.prj_hidden_act);
    r.f32(p + "layer_norm_eps", hp.prj_layer_norm_eps);
    r.u32(p + "max_pos_emb", hp.prj_max_pos_emb);
    r.str(p + "position_embedding_type", hp.prj_position_embedding_type);
    granite_decoder::read_decoder_keys(r, d, {"hidden_size", "intermediate_size", false}, hp);
    r.u32("stt.granite.audio_token_id", hp.audio_token_id);
    r.u32("stt.granite.downsample_rate", hp.downsample_rate);
    r.u32("stt.granite.window_size", hp.window_size);
    read_mel_frontend_keys(r, hp, "htk");
    // The status is tested before validate() so that a missing or mistyped key is reported as
    // such, and not as a bad value left in its field.
    if (r.status() != TRANSCRIBE_OK) return r.status();
    return validate(hp);
}

// Turns the decoder's position budget into a length of audio, or 0 when the parameters do not
// allow a limit to be worked out. With window 15, downsample 5, hop 160, rate 16000 and 4096
// positions: q = 3, (4096 - 320) / 3 = 1258 windows, and 1258 * 15 * 160 * 2000 / 16000 = 377400
// ms.
int64_t max_audio_ms(const Hparams& hp) {
    int64_t q = 0;
    if (hp.window_size > 0 && hp.downsample_rate > 0) {
        q = hp.window_size / hp.downsample_rate;
    } else if (hp.window_size > 0) {
        // Without a usable downsample rate the fixed number of queries per window stands in.
        q = kQueries;
    }
    // Covers each divisor used below and the case of 320 positions or fewer, where the unsigned
    // cast would turn a negative difference into a huge count.
    if (hp.window_size <= 0 || hp.window_size < hp.downsample_rate || q < 1 || hp.fe_hop_length <= 0 ||
        hp.fe_sample_rate <= 0 || hp.dec_max_positions <= 320) {
        return 0;
    }
    // Whole windows only: positions left over that cannot hold all q embeddings of a window are
    // dropped.
    const uint64_t windows = static_cast<uint64_t>(hp.dec_max_positions - 320) / static_cast<uint64_t>(q);
    // All multiplications come before the one division, so little is lost to rounding. They need
    // 64 bits: the example above reaches 6038400000 before it is divided.
    return static_cast<int64_t>(windows * static_cast<uint64_t>(hp.window_size) *
                                static_cast<uint64_t>(hp.fe_hop_length) * 2000u /
                                static_cast<uint64_t>(hp.fe_sample_rate));
}

// Ties each field of w to a named tensor with its expected type and shape. Shapes are in ggml
// order, input width first, so {C, Q} is a matrix taking C features to Q. Errors collect in the
// table, and the status returned at the end covers all the calls.
transcribe_status bind_weights(TensorTable& b, const Hparams& hp, Weights& w) {
    if (b.failed()) return b.status();
    const int64_t Q = hp.prj_hidden, C = hp.prj_encoder_hidden, I = hp.prj_intermediate;
    const int64_t D = hp.dec_hidden, V = hp.dec_vocab;
    granite_conformer::bind_stem(b, hp, w);
    granite_conformer::bind_blocks(b, w.enc, hp.enc_n_layers, granite_conformer::shape_of(hp), '.');
    // Stored with a trailing dimension of 1, which build_projector_graph reshapes away.
    b.bind(w.query, "proj.query", kMatrix, {Q, kQueries, 1});
    b.bind(w.proj_linear_w, "proj.linear.weight", kMatrix, {Q, D});
    b.bind(w.proj_linear_b, "proj.linear.bias", kVector, {D});
    b.bind(w.qformer_norm_w, "proj.qformer.final_norm.weight", kVector, {Q});
    b.bind(w.qformer_norm_b, "proj.qformer.final_norm.bias", kVector, {Q});
    // Keeps a repeated call from appending a second set of blocks to the first.
    w.qformer.clear();
    // Stops at the first failure, so w.qformer may hold fewer than prj_n_layers blocks when the
    // status is an error.
    for (int32_t i = 0; i < hp.prj_n_layers && !b.failed(); ++i) {
        // The reference is good for this turn of the loop only, since the next emplace_back may
        // move the elements.
        QFormerBlock& l = w.qformer.emplace_back();
        // The %d stays in the name and is filled from the layer index passed to bind_layer: i = 1
        // gives proj.qformer.blocks.1.self_attn.q.weight.
        const char* p = "proj.qformer.blocks.%d.";
        auto name = [&](const char* suffix) { return std::string(p) + suffix; };
        // The calls below pick names by position, weights at even and biases at odd indices. An
        // entry added in the middle shifts the index of every later one, so both lists must change
        // together.
        const std::string n[] = {name("self_attn.q.weight"),     name("self_attn.q.bias"),
                                 name("self_attn.k.weight"),     name("self_attn.k.bias"),
                                 name("self_attn.v.weight"),     name("self_attn.v.bias"),
                                 name("self_attn.out.weight"),   name("self_attn.out.bias"),
                                 name("norm_self_attn.weight"),  name("norm_self_attn.bias"),
                                 name("cross_attn.q.weight"),    name("cross_attn.q.bias"),
                                 name("cross_attn.k.weight"),    name("cross_attn.k.bias"),
                                 name("cross_attn.v.weight"),    name("cross_attn.v.bias"),
                                 name("cross_attn.out.weight"),  name("cross_attn.out.bias"),
                                 name("norm_cross_attn.weight"), name("norm_cross_attn.bias"),
                                 name("ffn.up.weight"),          name("ffn.up.bias"),
                                 name("ffn.down.weight"),        name("ffn.down.bias"),
                                 name("norm_ffn.weight"),        name("norm_ffn.bias")};
        b.bind_layer(l.sa_q_w, n[0].c_str(), i, kMatrix, {Q, Q});
        b.bind_layer(l.sa_q_b, n[1].c_str(), i, kVector, {Q});
        b.bind_layer(l.sa_k_w, n[2].c_str(), i, kMatrix, {Q, Q});
        b.bind_layer(l.sa_k_b, n[3].c_str(), i, kVector, {Q});
        b.bind_layer(l.sa_v_w, n[4].c_str(), i, kMatrix, {Q, Q});
        b.bind_layer(l.sa_v_b, n[5].c_str(), i, kVector, {Q});
        b.bind_layer(l.sa_out_w, n[6].c_str(), i, kMatrix, {Q, Q});
        b.bind_layer(l.sa_out_b, n[7].c_str(), i, kVector, {Q});
        b.bind_layer(l.norm_sa_w, n[8].c_str(), i, kVector, {Q});
        b.bind_layer(l.norm_sa_b, n[9].c_str(), i, kVector, {Q});
        b.bind_layer(l.ca_q_w, n[10].c_str(), i, kMatrix, {Q, Q});
        b.bind_layer(l.ca_q_b, n[11].c_str(), i, kVector, {Q});
        // The cross-attention keys and values read encoder frames, so their input width is C,
        // while the query projection above reads the Q-wide hidden state.
        b.bind_layer(l.ca_k_w, n[12].c_str(), i, kMatrix, {C, Q});
        b.bind_layer(l.ca_k_b, n[13].c_str(), i, kVector, {Q});
        b.bind_layer(l.ca_v_w, n[14].c_str(), i, kMatrix, {C, Q});
        b.bind_layer(l.ca_v_b, n[15].c_str(), i, kVector, {Q});
        b.bind_layer(l.ca_out_w, n[16].c_str(), i, kMatrix, {Q, Q});
        b.bind_layer(l.ca_out_b, n[17].c_str(), i, kVector, {Q});
        b.bind_layer(l.norm_ca_w, n[18].c_str(), i, kVector, {Q});
        b.bind_layer(l.norm_ca_b, n[19].c_str(), i, kVector, {Q});
        b.bind_layer(l.ffn_up_w, n[20].c_str(), i, kMatrix, {Q, I});
        b.bind_layer(l.ffn_up_b, n[21].c_str(), i, kVector, {I});
        b.bind_layer(l.ffn_down_w, n[22].c_str(), i, kMatrix, {I, Q});
        b.bind_layer(l.ffn_down_b, n[23].c_str(), i, kVector, {Q});
        b.bind_layer(l.norm_ffn_w, n[24].c_str(), i, kVector, {Q});
        b.bind_layer(l.norm_ffn_b, n[25].c_str(), i, kVector, {Q});
    }
    granite_decoder::bind_decoder(b, hp, w, "granite: ffn gate/up dtype mismatch at dec layer %d");
    // With tied embeddings the output matrix is the same tensor as the token embeddings and no
    // dec.output.weight is looked up. This has to follow the decoder binding, as w.token_embd is
    // not set by any other line of this function.
    if (hp.dec_tie_embeddings) {
        w.output = w.token_embd;
    } else {
        b.bind(w.output, "dec.output.weight", kMatrix, {D, V});
    }
    return b.status();
}

// The cast is unchecked, so the session must be one opened on a Granite model, as session_init
// does. The reference is valid only as long as that model is.
const GraniteModel& model_of(const GraniteSession& session) {
    return *static_cast<const GraniteModel*>(session.model);
}

// The lambda captures info and params by reference and fills the model it is given with load_into,
// whose status decides the outcome.
transcribe_status load(const ModelFileInfo& info, const transcribe_model_load_params* params,
                       transcribe_model** out) {
    return load_model_as<GraniteModel>(info, families::granite_speech, "granite-speech", out,
                                       [&](GraniteModel& m) { return load_into(info, params, m); });
}

transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
    return open_session_as<GraniteSession>(model, families::granite_speech, params, out,
                                           [](GraniteSession& s, const transcribe_model&) {
                                               // Both caches start out with a single sequence.
                                               s.kv.n_seq = 1;
                                               s.kv_batched.n_seq = 1;
                                               // Flash attention is off for the encoder and on for
                                               // the decoder by default. The environment is applied
                                               // last and takes both flags by reference, so its
                                               // settings win over these.
                                               s.use_flash_enc = false;
                                               s.use_flash_dec = true;
                                               apply_flash_attn_env(s.use_flash_enc, s.use_flash_dec);
                                           });
}

// encode_and_project calls this before its first allocation and gives up if it returns false; both
// of its graphs then run on the one scheduler.
bool ensure_scheduler(GraniteSession& session, const GraniteModel& model, const char* who) {
    return session.ensure_scheduler(model.backends, who, 32768);
}

// Passes the model's own maximum of positions along with the session, so the shared code can take
// both into account.
int32_t context_limit(const GraniteSession& session) {
    return causal_lm::context_limit(session, model_of(session).hparams.dec_max_positions);
}

}  // namespace transcribe::granite

namespace transcribe::families {

// The table through which the engine reaches this family; load and session_init also pass it on as
// the family's identity. A const at namespace scope is private to its file unless declared extern
// first, so the declaration that the uses above rely on must stay in an included header.
const ArchOps granite_speech = {
    .name = "granite_speech",
    .load = &::transcribe::granite::load,
    .session_init = &::transcribe::granite::session_init,
    .run = &::transcribe::granite::run,
    .run_batch = &::transcribe::granite::run_batch,
    .check_run_params = &::transcribe::granite::check_run_params,
};

}  // namespace transcribe::families
