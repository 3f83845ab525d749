/*
 * Builds small canary or cohere model files from a CanaryFixture: first the metadata, then the
 * vocabulary and its token types, then random tensors in encoder, projection and decoder order.
 * The two families share most of the layout and differ in key names, tensor names and the output
 * head. Tensors go through one Writer, which applies the omissions and shape overrides and draws
 * from a single seeded generator. The order of the calls therefore decides the values: a new draw
 * in the middle changes the random tensors after it.
 */
#include "engine/testing/canary_fixture.h"

#include <algorithm>
#include <cmath>
#include <random>

#include "engine/testing/frontend_fixture.h"

namespace engine_test {
namespace {

// Holds references to the file and the configuration, so both must outlive it. Its generator
// starts from the configuration's seed.
class Writer {
public:
    Writer(transcribe_test::GgufFixture& f, const CanaryFixture& c) : f_(f), c_(c), rng_(c.seed) {}

    std::vector<float> normal(size_t n, float stddev, float mean = 0.0f) {
        std::normal_distribution<float> dist(mean, stddev);
        std::vector<float> v(n);
        for (float& x : v) x = dist(rng_);
        return v;
    }
    // The product of the dimensions; an empty shape counts as one value.
    static size_t count(const std::vector<int64_t>& ne) {
        size_t n = 1;
        for (int64_t e : ne) n *= static_cast<size_t>(e);
        return n;
    }
    // Callers draw the values before this decides whether to use them. Omitting or reshaping a
    // tensor thus leaves the random values of the others as they were, and a test changes just the
    // tensor it names. Omission wins when a name is in both lists.
    void put(const std::string& name, std::vector<int64_t> ne, const std::vector<float>& values,
             ggml_type type) {
        if (std::find(c_.omit.begin(), c_.omit.end(), name) != c_.omit.end()) return;
        if (auto it = c_.shape_override.find(name); it != c_.shape_override.end()) {
            ne = it->second;
            // The drawn values no longer fit the new shape, so the tensor is added without them,
            // and as F32 even where matrix_type is another type.
            f_.add_tensor(name.c_str(), GGML_TYPE_F32, ne);
            return;
        }
        f_.add_as(name.c_str(), type, ne, values);
    }
    // The weights stored as matrix_type come through here, apart from the token embedding, which
    // passes that type itself. The deviation follows the fan-in: 64 inputs give 0.125.
    void matrix(const std::string& name, const std::vector<int64_t>& ne, int64_t fan_in) {
        put(name, ne, normal(count(ne), 1.0f / std::sqrt(static_cast<float>(fan_in))), c_.matrix_type);
    }
    void f32(const std::string& name, const std::vector<int64_t>& ne, float stddev, float mean = 0.0f) {
        put(name, ne, normal(count(ne), stddev, mean), GGML_TYPE_F32);
    }
    void values(const std::string& name, const std::vector<int64_t>& ne, const std::vector<float>& v) {
        put(name, ne, v, GGML_TYPE_F32);
    }
    void norm(const std::string& prefix, int64_t n) {
        f32(prefix + ".weight", {n}, 0.1f, 1.0f);
        f32(prefix + ".bias", {n}, 0.1f);
    }
    void linear(const std::string& prefix, int64_t in, int64_t out) {
        matrix(prefix + ".weight", {in, out}, in);
        f32(prefix + ".bias", {out}, 0.05f);
    }

private:
    transcribe_test::GgufFixture& f_;
    const CanaryFixture& c_;
    std::mt19937 rng_;
};

// A piece's position is its id, so the order must match CanaryTokens.
std::vector<std::string> vocabulary() {
    std::vector<std::string> v = {"<unk>",
                                  "<|endoftext|>",
                                  "<|startoftranscript|>",
                                  "<|startofcontext|>",
                                  "<pad>",
                                  "<|en|>",
                                  "<|de|>",
                                  "<|fr|>",
                                  "<|transcribe|>",
                                  "<|translate|>",
                                  "<|pnc|>",
                                  "<|nopnc|>",
                                  "<|noitn|>",
                                  "<|notimestamp|>",
                                  "<|nodiarize|>",
                                  "<|emo:undefined|>",
                                  "<|nospeech|>",
                                  "\xE2\x96\x81",
                                  "\xE2\x96\x81hel",
                                  "lo"};
    for (char ch : std::string("abcdefghijkl")) v.emplace_back(1, ch);
    // The 20 listed pieces and 12 letters already make the 32 of kCount. Should kCount grow, the
    // rest would be filled with "z"; should it shrink, the tail would be cut.
    v.resize(CanaryTokens::kCount, "z");
    return v;
}

}  // namespace

void CanaryFixture::fill(transcribe_test::GgufFixture& f) const {
    using T = CanaryTokens;
    const std::string p = prefix();
    auto key = [&](const char* suffix) { return p + suffix; };
    auto u32 = [&](const char* suffix, int32_t v) {
        f.set_u32(key(suffix).c_str(), static_cast<uint32_t>(v));
    };
    f.set_str("general.architecture", cohere ? "cohere_asr" : "canary");
    u32("encoder.n_layers", enc_layers);
    u32("encoder.d_model", d_model);
    u32("encoder.n_heads", n_heads);
    u32("encoder.d_ff", enc_ff);
    u32("encoder.conv_kernel", conv_kernel);
    // Tied to the n_mels / 8 below that sizes the input of enc.pre_encode.out; the two must change
    // together.
    u32("encoder.subsampling_factor", 8);
    u32("encoder.subsampling_channels", channels);
    u32("encoder.pos_emb_max_len", pos_emb_max_len);
    f.set_bool(key("encoder.use_bias").c_str(), true);
    u32("decoder.n_layers", dec_layers);
    u32(cohere ? "decoder.hidden_size" : "decoder.d_model", dec_d_model);
    u32("decoder.n_heads", dec_heads);
    u32(cohere ? "decoder.inner_size" : "decoder.d_ff", dec_ff);
    u32(cohere ? "decoder.max_seq_len" : "decoder.max_position", max_position);
    f.set_str(key("decoder.activation").c_str(), activation.c_str());
    const std::vector<std::string> vocab = vocabulary();
    // Cohere gets only the start token's id here, while canary names each special token and
    // language by its own key.
    if (cohere) {
        u32("decoder_start_token_id", T::kStartOfTranscript);
        f.set_bool(key("head.log_softmax").c_str(), true);
    } else {
        u32("decoder.vocab_size", T::kCount);
        f.set_bool(key("decoder.encoder_decoder_proj").c_str(), projection);
        f.set_str(key("tokenizer.prompt_format").c_str(), prompt_format.c_str());
        f.set_bool(key("tokenizer.single_sp").c_str(), single_sp);
        const std::pair<const char*, int32_t> special[] = {
            {"special.startoftranscript_id", T::kStartOfTranscript},
            {"special.startofcontext_id", T::kStartOfContext},
            {"special.endoftext_id", T::kEndOfText},
            {"special.pad_id", T::kPad},
            {"special.nospeech_id", T::kNoSpeech},
            {"special.pnc_id", T::kPnc},
            {"special.nopnc_id", T::kNoPnc},
            {"special.noitn_id", T::kNoItn},
            {"special.notimestamp_id", T::kNoTimestamp},
            {"special.nodiarize_id", T::kNoDiarize},
            {"special.transcribe_id", T::kTranscribe},
            {"special.translate_id", T::kTranslate},
        };
        for (const auto& [suffix, id] : special) u32(suffix, id);
        f.set_str_array("stt.canary.tokenizer.lang_codes", lang_codes);
        // These ids are written whatever lang_codes holds, so a test that lists another code there
        // gets no id key for it.
        const std::pair<const char*, int32_t> langs[] = {{"en", T::kEn}, {"de", T::kDe}, {"fr", T::kFr}};
        for (const auto& [code, id] : langs)
            f.set_i32(("stt.canary.special.lang." + std::string(code) + "_id").c_str(), id);
        if (!translation_pairs.empty()) f.set_str_array("stt.translation.pairs", translation_pairs);
    }
    set_frontend_framing(f, {.num_mels = n_mels});
    f.set_f32("stt.frontend.dither", 1e-5f);
    f.set_f32("stt.frontend.pre_emphasis", 0.97f);
    f.set_f32("stt.frontend.f_min", 0.0f);
    f.set_f32("stt.frontend.f_max", 8000.0f);

    f.set_str("tokenizer.ggml.model", "unigram");
    f.set_str_array("tokenizer.ggml.tokens", vocab);
    // Type 1 is the default, <unk> gets 2, and ids 1 to 16, the bracketed tokens, get 3. The text
    // pieces from kSpace on keep 1.
    std::vector<int32_t> types(vocab.size(), 1);
    types[0] = 2;
    for (int32_t id = 1; id < T::kSpace; ++id) types[static_cast<size_t>(id)] = 3;
    f.set_i32_array("tokenizer.ggml.token_type", types);
    f.set_u32("tokenizer.ggml.unknown_token_id", T::kUnk);
    f.set_u32("tokenizer.ggml.eos_token_id", T::kEndOfText);

    Writer w(f, *this);
    const int64_t C = channels, d = d_model, D = dec_d_model, F = enc_ff, H = n_heads, K = conv_kernel;
    const std::string pe = "enc.pre_encode.conv.";
    // Indices 0, 2 and 5 are 3x3 kernels with one input channel per filter; 3 and 6 are 1x1
    // kernels that mix the channels. The numbers skipped have no tensors.
    for (int i : {0, 2, 5}) {
        w.f32(pe + std::to_string(i) + ".weight", {3, 3, 1, C}, 0.3f);
        w.f32(pe + std::to_string(i) + ".bias", {C}, 0.1f);
    }
    for (int i : {3, 6}) {
        w.f32(pe + std::to_string(i) + ".weight", {1, 1, C, C}, 0.3f);
        w.f32(pe + std::to_string(i) + ".bias", {C}, 0.1f);
    }
    // The width of one subsampled frame: 8 channels times 128 / 8 mel rows gives 128. The division
    // drops a remainder, so n_mels should be a multiple of 8.
    const int64_t flat = C * (n_mels / 8);
    w.linear("enc.pre_encode.out", flat, d);
    for (int32_t i = 0; i < enc_layers; ++i) {
        const std::string b = "enc.blocks." + std::to_string(i) + ".";
        for (const char* n : {"norm_ff1", "norm_attn", "norm_conv", "norm_ff2", "norm_out"}) w.norm(b + n, d);
        for (const char* ff : {"ff1", "ff2"}) {
            w.linear(b + ff + ".linear1", d, F);
            w.linear(b + ff + ".linear2", F, d);
        }
        for (const char* lin : {"linear_q", "linear_k", "linear_v", "linear_out"})
            w.linear(b + "attn." + lin, d, d);
        w.matrix(b + "attn.linear_pos.weight", {d, d}, d);
        // One bias row per head, 32 / 4 = 8 wide by default; d_model must be a multiple of
        // n_heads.
        w.f32(b + "attn.pos_bias_u", {d / H, H}, 0.1f);
        w.f32(b + "attn.pos_bias_v", {d / H, H}, 0.1f);
        // Yields twice the width, yet pointwise2 takes d inputs: the gate between them halves the
        // channels. The deviation 0.18 is close to 1 / sqrt(32) and, unlike that of matrix(), does
        // not follow d_model.
        w.f32(b + "conv.pointwise1.weight", {1, d, 2 * d}, 0.18f);
        w.f32(b + "conv.pointwise1.bias", {2 * d}, 0.05f);
        w.f32(b + "conv.depthwise.weight", {K, 1, d}, 0.3f);
        w.f32(b + "conv.depthwise.bias", {d}, 0.05f);
        w.f32(b + "conv.pointwise2.weight", {1, d, d}, 0.18f);
        w.f32(b + "conv.pointwise2.bias", {d}, 0.05f);
        w.norm(b + "conv.bn", d);
        w.f32(b + "conv.bn.running_mean", {d}, 0.1f);
        // A variance must stay positive, and a mean of 1 lies ten deviations above zero.
        w.f32(b + "conv.bn.running_var", {d}, 0.1f, 1.0f);
    }
    // The choice does not look at the widths. A canary file without the projection is only
    // consistent when dec_d_model equals d_model.
    if (cohere)
        w.linear("enc_dec_proj", d, D);
    else if (projection)
        w.linear("enc.proj", d, D);

    const int64_t V = T::kCount;
    // Small rows, as trained tables have: the tied head of cohere multiplies them.
    w.put("dec.embed.token.weight", {D, V}, w.normal(static_cast<size_t>(D * V), 0.2f), matrix_type);
    w.f32("dec.embed.pos_enc", {D, max_position}, 0.5f);
    w.norm("dec.embed.norm", D);
    const std::string lp = cohere ? "dec.blocks." : "dec.layer.";
    for (int32_t i = 0; i < dec_layers; ++i) {
        const std::string l = lp + std::to_string(i) + ".";
        w.norm(l + (cohere ? "norm_self" : "norm1"), D);
        for (const char* x : {"q", "k", "v"}) w.linear(l + "self_attn." + x, D, D);
        w.linear(l + (cohere ? "self_attn.out" : "self_attn.o"), D, D);
        w.norm(l + (cohere ? "norm_cross" : "norm2"), D);
        for (const char* x : {"q", "k", "v"}) w.linear(l + "cross_attn." + x, D, D);
        w.linear(l + (cohere ? "cross_attn.out" : "cross_attn.o"), D, D);
        w.norm(l + (cohere ? "norm_ff" : "norm3"), D);
        w.linear(l + (cohere ? "ff.dense_in" : "ffn.up"), D, dec_ff);
        w.linear(l + (cohere ? "ff.dense_out" : "ffn.down"), dec_ff, D);
    }
    const std::string fn = cohere ? "dec.final_norm" : "dec.norm";
    std::vector<float> head_bias(static_cast<size_t>(V), 0.0f);
    // With a zero weight and bias the final norm puts out zeros, so the head's product vanishes
    // and the logits are the bias alone: 10 at rig_token and 0 elsewhere, whatever the audio or
    // the step. Over 32 tokens that gives the chosen one a probability of about 0.9986. rig_token
    // indexes the bias, so it must be below kCount.
    if (rig_token >= 0) {
        w.values(fn + ".weight", {D}, std::vector<float>(static_cast<size_t>(D), 0.0f));
        w.values(fn + ".bias", {D}, std::vector<float>(static_cast<size_t>(D), 0.0f));
        head_bias[static_cast<size_t>(rig_token)] = 10.0f;
    } else {
        w.norm(fn, D);
        head_bias = w.normal(static_cast<size_t>(V), 0.1f);
    }
    // Cohere has no such tensor because its head reuses the token embedding; only its bias is
    // stored.
    if (!cohere) w.matrix("dec.head.weight", {D, V}, D);
    w.values(cohere ? "head.bias" : "dec.head.bias", {V}, head_bias);
}

// Each call fills a new file with a newly seeded generator, so equal configurations give equal
// tensors.
std::string CanaryFixture::write(const transcribe_test::TempDir& dir, const std::string& name) const {
    transcribe_test::GgufFixture f;
    fill(f);
    return f.write(dir.file(name));
}

}  // namespace engine_test
