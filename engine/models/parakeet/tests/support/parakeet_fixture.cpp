/*
 * Builds tiny Parakeet model files from random weights and runs them through the C API.
 * ParakeetFixture::fill writes the metadata and the tokenizer first, then the tensors through a
 * Writer, taking shapes and keys from the same fields so that they agree; write saves the result
 * to disk. One seeded generator supplies the weights in sequence, so the order of the draws is
 * part of the result. ParakeetEngine loads such a file, opens a session on it and frees both at
 * the end, while test_audio makes repeatable input for it.
 */
#include "parakeet_fixture.h"

#include <algorithm>
#include <cmath>
#include <random>

#include "engine/testing/frontend_fixture.h"

namespace engine_test {
namespace {

// Draws tensor values and adds them to the file by name. The tensors share one generator, so a
// draw that is added, removed or moved changes the values of the tensors after it, and with them
// what the test models decode.
class Writer {
public:
    Writer(transcribe_test::GgufFixture& f, uint32_t seed, ggml_type matrix_type, float scale,
           const std::vector<std::string>& omit)
        : f_(f), rng_(seed), type_(matrix_type), scale_(scale), omit_(omit) {}

    // The distribution is new for each call, so no spare value carries over from one tensor to the
    // next. The C++ standard fixes the output of mt19937 but not that of the distributions: the
    // same seed can give other weights with another standard library.
    std::vector<float> normal(size_t n, float stddev, float mean = 0.0f) {
        std::normal_distribution<float> dist(mean, stddev);
        std::vector<float> v(n);
        for (float& x : v) x = dist(rng_);
        return v;
    }
    std::vector<float> uniform(size_t n, float lo, float hi) {
        std::uniform_real_distribution<float> dist(lo, hi);
        std::vector<float> v(n);
        for (float& x : v) x = dist(rng_);
        return v;
    }
    // The product of the dimensions: {3, 3, 1, 8} gives 72, and an empty shape gives 1.
    static size_t count(const std::vector<int64_t>& ne) {
        size_t n = 1;
        for (int64_t e : ne) n *= static_cast<size_t>(e);
        return n;
    }
    // A matrix of "any type", scaled by 1/sqrt(fan_in).
    void matrix(const std::string& name, const std::vector<int64_t>& ne, int64_t fan_in) {
        // A fan-in of 64 at scale 1 gives a standard deviation of 1 / 8, which keeps the sums over
        // a row near unit size however wide it is. The scale applies only to matrices made here;
        // convolutions, biases, the CTC head and the joint output are drawn with spreads of their
        // own.
        put(name, ne, normal(count(ne), scale_ / std::sqrt(static_cast<float>(fan_in))), type_);
    }
    void f32(const std::string& name, const std::vector<int64_t>& ne, const std::vector<float>& values) {
        put(name, ne, values, GGML_TYPE_F32);
    }
    void vec(const std::string& name, int64_t n, float stddev, float mean = 0.0f) {
        f32(name, {n}, normal(static_cast<size_t>(n), stddev, mean));
    }
    void put(const std::string& name, const std::vector<int64_t>& ne, const std::vector<float>& values,
             ggml_type type) {
        // The values were drawn before this call, so omitting a tensor leaves the others exactly
        // as they were. A name in the list that matches no tensor has no effect.
        if (std::find(omit_.begin(), omit_.end(), name) != omit_.end()) return;
        // Quantised rows need whole blocks; narrower matrices stay F32.
        f_.add_as(name.c_str(), type, ne, values);
    }

private:
    // Held by reference, like omit_ below: both must outlive the writer.
    transcribe_test::GgufFixture& f_;
    std::mt19937 rng_;
    ggml_type type_;
    float scale_;
    const std::vector<std::string>& omit_;
};

// Mel bins left after three convolutions of stride 2. For 16 bins the causal form gives 9, 5 and
// 3, the other 8, 4 and 2. The width of the projection after the convolutions depends on it.
int32_t m3(int32_t m, bool causal) {
    for (int i = 0; i < 3; ++i) m = causal ? m / 2 + 1 : (m - 1) / 2 + 1;
    return m;
}

}  // namespace

// Callers may set further keys on f afterwards, as the streaming recipes do, but changing a size
// there would leave the tensors below with the old shape.
void ParakeetFixture::fill(transcribe_test::GgufFixture& f) const {
    f.set_str("general.architecture", "parakeet");
    f.set_str("stt.parakeet.head_kind", head.c_str());
    f.set_u32("stt.parakeet.encoder.n_layers", static_cast<uint32_t>(n_layers));
    f.set_u32("stt.parakeet.encoder.d_model", static_cast<uint32_t>(d_model));
    f.set_u32("stt.parakeet.encoder.n_heads", static_cast<uint32_t>(n_heads));
    f.set_u32("stt.parakeet.encoder.d_ff", static_cast<uint32_t>(d_ff));
    f.set_u32("stt.parakeet.encoder.conv_kernel", static_cast<uint32_t>(conv_kernel));
    // Fixed, because the three halvings in m3 and the convolutions written below amount to a
    // factor of 8.
    f.set_u32("stt.parakeet.encoder.subsampling_factor", 8);
    f.set_u32("stt.parakeet.encoder.subsampling_channels", static_cast<uint32_t>(channels));
    f.set_u32("stt.parakeet.encoder.pos_emb_max_len", 5000);
    f.set_bool("stt.parakeet.encoder.use_bias", use_bias);
    f.set_bool("stt.parakeet.encoder.xscaling", xscaling);
    f.set_i32("stt.parakeet.encoder.att_context_left", att_left);
    f.set_i32("stt.parakeet.encoder.att_context_right", att_right);
    f.set_str("stt.parakeet.encoder.att_context_style", style.c_str());
    // An empty menu writes no key at all, rather than a key with an empty array.
    if (!chunk_left.empty()) f.set_i32_array("stt.parakeet.encoder.att_chunk_left_choices", chunk_left);
    if (!chunk_chunk.empty()) f.set_i32_array("stt.parakeet.encoder.att_chunk_chunk_choices", chunk_chunk);
    if (!chunk_right.empty()) f.set_i32_array("stt.parakeet.encoder.att_chunk_right_choices", chunk_right);
    f.set_i32("stt.parakeet.encoder.conv_context_left", conv_left);
    f.set_i32("stt.parakeet.encoder.conv_context_right", conv_right);
    f.set_str("stt.parakeet.encoder.conv_norm_type", conv_norm.c_str());
    // A CTC file has neither predictor nor joint, in its keys as in its tensors.
    if (head != "ctc") {
        f.set_u32("stt.parakeet.predictor.hidden", static_cast<uint32_t>(pred_hidden));
        f.set_u32("stt.parakeet.predictor.n_layers", static_cast<uint32_t>(pred_layers));
        // 13 by default: the twelve pieces and the blank after them.
        f.set_u32("stt.parakeet.predictor.vocab", static_cast<uint32_t>(vocab()));
        f.set_u32("stt.parakeet.joint.hidden", static_cast<uint32_t>(joint_hidden));
        // One extra joint output per duration, 5 by default; an RNN-T head has none. The joint
        // output tensors below use the same count.
        f.set_u32("stt.parakeet.joint.num_extra_outputs",
                  head == "tdt" ? static_cast<uint32_t>(durations.size()) : 0u);
        f.set_str("stt.parakeet.joint.activation", activation.c_str());
        if (head == "tdt") {
            f.set_i32_array("stt.parakeet.tdt.durations", durations);
            f.set_u32("stt.parakeet.tdt.max_symbols", static_cast<uint32_t>(max_symbols));
        }
    }
    engine_test::set_frontend_framing(f, {.num_mels = n_mels});
    f.set_f32("stt.frontend.dither", 1e-5f);
    f.set_f32("stt.frontend.pre_emphasis", 0.97f);
    f.set_f32("stt.frontend.f_min", 0.0f);
    f.set_f32("stt.frontend.f_max", 8000.0f);
    if (num_prompts > 0) {
        f.set_u32("stt.parakeet.prompt.num_prompts", static_cast<uint32_t>(num_prompts));
        f.set_u32("stt.parakeet.prompt.hidden", static_cast<uint32_t>(prompt_hidden));
        f.set_str("stt.parakeet.prompt.field", "target_lang");
        f.set_str("stt.parakeet.prompt.activation", "relu");
        // Locales and indices pair up by position: by default en-US is 0 and de-DE is 1, which a
        // num_prompts of 2 covers.
        f.set_str_array("stt.parakeet.prompt.dictionary.locales", locales);
        f.set_i32_array("stt.parakeet.prompt.dictionary.indices", locale_indices);
    }
    if (speaker_kernels) {
        // Only block 0 gets speaker kernels, matching the ".0." in the tensor names at the end.
        f.set_i32_array("stt.parakeet.encoder.spk_kernel_layers", {0});
        f.set_str("stt.parakeet.encoder.spk_kernel_type", "ff");
        f.set_bool("stt.parakeet.encoder.add_bg_spk_kernel", background_kernel);
    }

    f.set_str("tokenizer.ggml.model", "unigram");
    // The order fixes the ids in ParakeetTokens, so a new or moved piece must be matched there.
    // The three escaped bytes are the UTF-8 word-start mark. Literals are split after them where
    // the next letter is a to f, since the compiler would otherwise read that letter as part of
    // the hex escape.
    f.set_str_array("tokenizer.ggml.tokens",
                    {"<unk>", "\xE2\x96\x81hel", "lo", "\xE2\x96\x81wor", "ld", "<en-US>",
                     "\xE2\x96\x81"
                     "a",
                     "b",
                     "\xE2\x96\x81"
                     "c",
                     "d", "e", "<|nospeech|>"});
    // One type per piece in the same order: 2 marks the unknown piece, 1 a normal one and 3 a
    // control token.
    f.set_i32_array("tokenizer.ggml.token_type", {2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 3});
    f.set_u32("tokenizer.ggml.unknown_token_id", 0);

    Writer w(f, seed, matrix_type, weight_scale, omit);
    // Shapes are in ggml order with the row length first, so {D, F} maps D inputs to F outputs.
    const int64_t C = channels, D = d_model, F = d_ff, H = n_heads, K = conv_kernel;
    const std::string pe = "enc.pre_encode.";
    // One 3 by 3 kernel per channel, hence 9 * C values; the {1, 1, C, C} kernels further down mix
    // the channels.
    w.f32(pe + "conv.0.weight", {3, 3, 1, C}, w.normal(static_cast<size_t>(9 * C), 0.3f));
    w.vec(pe + "conv.0.bias", C, 0.1f);
    w.f32(pe + "conv.2.weight", {3, 3, 1, C}, w.normal(static_cast<size_t>(9 * C), 0.3f));
    w.vec(pe + "conv.2.bias", C, 0.1f);
    w.f32(pe + "conv.3.weight", {1, 1, C, C}, w.normal(static_cast<size_t>(C * C), 0.3f));
    w.vec(pe + "conv.3.bias", C, 0.1f);
    w.f32(pe + "conv.5.weight", {3, 3, 1, C}, w.normal(static_cast<size_t>(9 * C), 0.3f));
    w.vec(pe + "conv.5.bias", C, 0.1f);
    w.f32(pe + "conv.6.weight", {1, 1, C, C}, w.normal(static_cast<size_t>(C * C), 0.3f));
    w.vec(pe + "conv.6.bias", C, 0.1f);
    // Channels times remaining mel bins: by default 8 * 3 = 24 for the causal style and 8 * 2 = 16
    // for the others, including "chunked_limited_with_rc".
    const int64_t flat = C * m3(n_mels, style == "chunked_limited");
    w.matrix(pe + "out.weight", {flat, D}, flat);
    w.vec(pe + "out.bias", D, 0.1f);

    for (int32_t i = 0; i < n_layers; ++i) {
        const std::string p = "enc.blocks." + std::to_string(i) + ".";
        for (const char* norm : {"norm_ff1", "norm_attn", "norm_conv", "norm_ff2", "norm_out"}) {
            // Scales around 1 and offsets around 0 keep a normalisation layer close to neutral.
            w.vec(p + norm + ".weight", D, 0.1f, 1.0f);
            w.vec(p + norm + ".bias", D, 0.1f);
        }
        for (const char* ff : {"ff1", "ff2"}) {
            w.matrix(p + ff + ".linear1.weight", {D, F}, D);
            w.matrix(p + ff + ".linear2.weight", {F, D}, F);
            // The same flag goes into the metadata, so the file never announces biases it lacks.
            if (use_bias) {
                w.vec(p + ff + ".linear1.bias", F, 0.05f);
                w.vec(p + ff + ".linear2.bias", D, 0.05f);
            }
        }
        for (const char* lin : {"linear_q", "linear_k", "linear_v", "linear_out"}) {
            w.matrix(p + "attn." + lin + ".weight", {D, D}, D);
            if (use_bias) w.vec(p + "attn." + lin + ".bias", D, 0.05f);
        }
        // Has no bias, even with use_bias on.
        w.matrix(p + "attn.linear_pos.weight", {D, D}, D);
        // One vector of D / H values per head, 8 by 4 by default; d_model must be divisible by
        // n_heads or the D values would not fill the shape.
        w.f32(p + "attn.pos_bias_u", {D / H, H}, w.normal(static_cast<size_t>(D), 0.1f));
        w.f32(p + "attn.pos_bias_v", {D / H, H}, w.normal(static_cast<size_t>(D), 0.1f));
        // Gives 2 * D channels, while the next two convolutions work on D: the gate between them
        // halves the count.
        w.f32(p + "conv.pointwise1.weight", {1, D, 2 * D}, w.normal(static_cast<size_t>(2 * D * D), 0.18f));
        w.f32(p + "conv.depthwise.weight", {K, 1, D}, w.normal(static_cast<size_t>(K * D), 0.3f));
        w.f32(p + "conv.pointwise2.weight", {1, D, D}, w.normal(static_cast<size_t>(D * D), 0.18f));
        if (use_bias) {
            w.vec(p + "conv.pointwise1.bias", 2 * D, 0.05f);
            w.vec(p + "conv.depthwise.bias", D, 0.05f);
            w.vec(p + "conv.pointwise2.bias", D, 0.05f);
        }
        w.vec(p + "conv.bn.weight", D, 0.1f, 1.0f);
        w.vec(p + "conv.bn.bias", D, 0.1f);
        // The running statistics exist only for batch normalisation; the scale and offset above
        // are written for any norm type under the same "bn" names.
        if (conv_norm == "batch_norm") {
            w.vec(p + "conv.bn.running_mean", D, 0.1f);
            // Drawn from 0.5 to 1.5 because a variance must be positive, which a normal draw would
            // not ensure.
            w.f32(p + "conv.bn.running_var", {D}, w.uniform(static_cast<size_t>(D), 0.5f, 1.5f));
        }
    }

    const int64_t V = vocab();
    if (head == "ctc") {
        std::vector<float> weight =
            w.normal(static_cast<size_t>(D * V), 1.0f / std::sqrt(static_cast<float>(D)));
        std::vector<float> bias = w.normal(static_cast<size_t>(V), 0.1f);
        // With zero weights the logits equal ctc_bias at each frame, whatever the audio, so a test
        // can dictate the output. It must hold V values, 13 by default. The random values are
        // drawn first all the same, so the tensors written after the head do not change.
        if (!ctc_bias.empty()) {
            weight.assign(weight.size(), 0.0f);
            bias = ctc_bias;
        }
        w.put("head.ctc.weight", {1, D, V}, weight, matrix_type);
        w.f32("head.ctc.bias", {V}, bias);
    } else {
        const int64_t Hp = pred_hidden, J = joint_hidden;
        const int64_t X = head == "tdt" ? static_cast<int64_t>(durations.size()) : 0;
        // A fan-in of 1, since an embedding row is looked up and not summed over.
        w.matrix("pred.embed.weight", {Hp, V}, 1);
        for (int32_t i = 0; i < pred_layers; ++i) {
            const std::string p = "pred.lstm." + std::to_string(i) + ".";
            // The four gates of the LSTM are stacked in one matrix, hence 4 * Hp outputs; Wh and
            // the bias have the same layout.
            w.matrix(p + "Wx", {Hp, 4 * Hp}, Hp);
            w.matrix(p + "Wh", {Hp, 4 * Hp}, Hp);
            w.vec(p + "bias", 4 * Hp, 0.1f);
        }
        w.matrix("joint.enc.weight", {D, J}, D);
        w.vec("joint.enc.bias", J, 0.1f);
        w.matrix("joint.pred.weight", {Hp, J}, Hp);
        w.vec("joint.pred.bias", J, 0.1f);
        std::vector<float> out_w =
            w.normal(static_cast<size_t>(J * (V + X)), 2.0f / std::sqrt(static_cast<float>(J)));
        std::vector<float> out_b = w.normal(static_cast<size_t>(V + X), 0.1f);
        // The same rigging for the joint: each step scores joint_out_bias whatever the encoder and
        // predictor say. It needs V + X values, 13 + 5 = 18 for the default TDT head.
        if (!joint_out_bias.empty()) {
            out_w.assign(out_w.size(), 0.0f);
            out_b = joint_out_bias;
        }
        w.put("joint.out.weight", {J, V + X}, out_w, matrix_type);
        w.f32("joint.out.bias", {V + X}, out_b);
    }
    if (num_prompts > 0) {
        const int64_t P = num_prompts, Q = prompt_hidden;
        // The input is an encoder frame joined with one place per prompt, 32 + 2 = 34 for two
        // prompts, and the second layer returns to D.
        w.matrix("prompt.mlp.0.weight", {D + P, Q}, D + P);
        w.vec("prompt.mlp.0.bias", Q, 0.1f);
        w.matrix("prompt.mlp.2.weight", {Q, D}, Q);
        w.vec("prompt.mlp.2.bias", D, 0.1f);
    }
    if (speaker_kernels) {
        for (const char* prefix : {"enc.spk_kernel.0.", "enc.bg_spk_kernel.0."}) {
            // The background kernel is optional, but it is written only together with the speaker
            // kernel, never alone.
            if (std::string(prefix) == "enc.bg_spk_kernel.0." && !background_kernel) continue;
            w.matrix(std::string(prefix) + "0.weight", {D, D}, D);
            w.vec(std::string(prefix) + "0.bias", D, 0.1f);
            w.matrix(std::string(prefix) + "3.weight", {D, D}, D);
            w.vec(std::string(prefix) + "3.bias", D, 0.1f);
        }
    }
}

std::string ParakeetFixture::write(const transcribe_test::TempDir& dir, const std::string& name) const {
    transcribe_test::GgufFixture f;
    fill(f);
    return f.write(dir.file(name));
}

// The three pitches are drawn first and the noise sample by sample, so with one seed a shorter
// clip is the start of a longer one.
std::vector<float> test_audio(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> freq(150.0f, 2500.0f);
    const float f1 = freq(rng), f2 = freq(rng), f3 = freq(rng);
    std::normal_distribution<float> noise(0.0f, 0.01f);
    std::vector<float> pcm(n);
    for (size_t i = 0; i < n; ++i) {
        const float t = static_cast<float>(i) / 16000.0f;
        // Swings between 0 and 1 about 1.3 times a second. The tones add up to at most 0.6, so the
        // signal stays well inside the range of -1 to 1.
        const float env = 0.5f + 0.5f * std::sin(2.0f * 3.14159265f * 1.3f * t);
        pcm[i] = env * (0.3f * std::sin(2.0f * 3.14159265f * f1 * t) +
                        0.2f * std::sin(2.0f * 3.14159265f * f2 * t) +
                        0.1f * std::sin(2.0f * 3.14159265f * f3 * t)) +
                 noise(rng);
    }
    return pcm;
}

}  // namespace engine_test

#include "engine/models/parakeet/parakeet_model.h"
#include "transcribe.h"

namespace engine_test {

ParakeetEngine::ParakeetEngine(const std::string& path, int32_t threads) {
    load_status = transcribe_model_load_file(path.c_str(), nullptr, &model);
    // A failed load leaves both pointers null and the reason in load_status, which a test should
    // check before using m() or s().
    if (model == nullptr) return;
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = threads;
    // Reset on failure, so that the destructor does not free a session that was never opened.
    if (transcribe_session_init(model, &sp, &session) != TRANSCRIBE_OK) session = nullptr;
}

// The session goes first, because it was opened on the model.
ParakeetEngine::~ParakeetEngine() {
    if (session != nullptr) transcribe_session_free(session);
    if (model != nullptr) transcribe_model_free(model);
}

// An unchecked cast, as in s(): the file must have loaded as a Parakeet model, and s() also needs
// an open session.
transcribe::parakeet::ParakeetModel& ParakeetEngine::m() const {
    return *static_cast<transcribe::parakeet::ParakeetModel*>(model);
}

transcribe::parakeet::ParakeetSession& ParakeetEngine::s() const {
    return *static_cast<transcribe::parakeet::ParakeetSession*>(session);
}

// Returns only the status; the tokens and the text are read from s() afterwards.
int32_t ParakeetEngine::run(const std::vector<float>& pcm, int32_t timestamps, const char* language) const {
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.timestamps = timestamps;
    p.language = language;
    return transcribe_run(session, pcm.data(), static_cast<int32_t>(pcm.size()), &p);
}

const std::vector<FamilySeed>& parakeet_seeds() {
    // Built once, on the first call, and shared by later callers.
    static const std::vector<FamilySeed> seeds = {
        {"parakeet",
         [](transcribe_test::GgufFixture& f) {
             ParakeetFixture c;
             c.n_layers = 1;
             c.pred_layers = 1;
             c.fill(f);
         }},
        {"parakeet_stream",
         [](transcribe_test::GgufFixture& f) {
             ParakeetFixture c;
             c.head = "rnnt";
             c.style = "chunked_limited";
             c.n_layers = c.pred_layers = 1;
             c.att_left = 4;
             c.att_right = 1;
             c.conv_left = c.conv_kernel - 1;
             c.conv_right = 0;
             c.fill(f);
             // The fixture has no fields for these two keys, so they are added once fill is done.
             f.set_i32("stt.parakeet.encoder.streaming.sampling_frames_first", 1);
             f.set_i32_array("stt.parakeet.encoder.att_context_size_choices", {4, 1, 4, 0});
         }},
        {"parakeet_buffered",
         [](transcribe_test::GgufFixture& f) {
             ParakeetFixture c;
             c.head = "rnnt";
             c.style = "chunked_limited_with_rc";
             c.n_layers = c.pred_layers = 1;
             c.chunk_left = {4};
             c.chunk_chunk = {2};
             c.chunk_right = {1};
             c.fill(f);
         }},
    };
    return seeds;
}

}  // namespace engine_test
