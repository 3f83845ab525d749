// Writes the tiny Fun-ASR-Nano model files the engine's tests load.
#include "engine/testing/funasr_nano_fixture.h"

#include <algorithm>

#include "engine/testing/causal_lm_fixture.h"
#include "engine/testing/frontend_fixture.h"

namespace engine_test {
namespace {

// The instruction's characters outside ASCII, each spelled by merges.
const char* const kWide[] = {"语", "音", "转", "写", "成", "，", "不",
                             "进", "行", "文", "本", "规", "整", "："};

// Each character in kWide is three bytes of UTF-8, so two merges build it: first byte with second,
// then that pair with the third. For 语, bytes E8 AF AD, these are E8 with AF and then E8AF with
// AD, each byte in its byte-level spelling. The pair has to come first, as the second merge starts
// from it.
std::vector<std::string> merges() {
    std::vector<std::string> out;
    for (const char* w : kWide) {
        const std::string a = byte_level(std::string(1, w[0]));
        const std::string b = byte_level(std::string(1, w[1]));
        const std::string c = byte_level(std::string(1, w[2]));
        for (const std::string& m : {a + " " + b, a + b + " " + c}) {
            // Characters can share their first two bytes: ， is EF BC 8C and ： is EF BC 9A, so
            // their first merge is the same and is kept once. The 14 characters thus give 27
            // merges, not 28.
            if (std::find(out.begin(), out.end(), m) == out.end()) out.push_back(m);
        }
    }
    return out;
}

}  // namespace

// A token's id is its position, so the first seven entries must stay in the order of the
// FunAsrTokens constants. After them come 17 single characters, the space and the 27 merged
// pieces, 52 tokens in all.
std::vector<std::string> funasr_vocabulary() {
    std::vector<std::string> v = {"<|endoftext|>", "<|im_start|>", "<|im_end|>", byte_level("\n"),
                                  "system",        "user",         "assistant"};
    for (const char* c :
         {"s", "y", "t", "e", "m", "Y", "o", "u", "a", "r", "h", "l", "p", "f", "i", "n", "."})
        v.emplace_back(c);
    v.push_back(byte_level(" "));
    for (const std::string& m : merges()) {
        std::string joined = m;
        // The space only separates the two halves of a merge, and without it the text is the token
        // the merge produces. A real space byte has another byte-level spelling, so none is lost
        // here.
        joined.erase(std::remove(joined.begin(), joined.end(), ' '), joined.end());
        v.push_back(joined);
    }
    return v;
}

// Searches the default vocabulary, so its ids need not hold for a config that brings its own
// tokens.
int32_t funasr_token(const std::string& piece) {
    return piece_id(funasr_vocabulary(), piece);
}

void fill_funasr_fixture(transcribe_test::GgufFixture& f, const FunAsrFixtureConfig& c) {
    const std::vector<std::string> tokens = c.tokens.empty() ? funasr_vocabulary() : c.tokens;
    // Taken from the list in use, so vocab_size and the embedding table below follow a replaced
    // vocabulary.
    const int32_t V = static_cast<int32_t>(tokens.size());
    f.set_str("general.architecture", "funasr_nano");
    set_bpe_tokenizer(f, "qwen2", tokens, merges());
    f.set_u32("tokenizer.ggml.bos_token_id", FunAsrTokens::kEndOfText);
    f.set_u32("tokenizer.ggml.eos_token_id", FunAsrTokens::kEndOfText);
    f.set_str("tokenizer.chat_template", "{{ messages }}");
    auto u32 = [&](const std::string& key, int32_t v) { f.set_u32(key.c_str(), static_cast<uint32_t>(v)); };
    // The keys and the tensor shapes both read these sizes, which keeps them in step. With the
    // defaults Din is 8 * 7 = 56. L and H are both 32, so the adaptor's output is as wide as the
    // decoder's embeddings, and 4 heads of 8 make up that width in each.
    const int32_t D = c.d_model, Din = c.num_mels * c.lfr_m, L = 32, P = 48, B = 48, H = 32, I = 48, hd = 8;
    const std::string e = "stt.funasr_nano.encoder.", a = "stt.funasr_nano.adaptor.",
                      d = "stt.funasr_nano.decoder.";
    u32(e + "n_blocks", c.n_blocks);
    u32(e + "tp_blocks", c.tp_blocks);
    u32(e + "d_model", D);
    u32(e + "d_input", Din);
    u32(e + "n_heads", c.enc_heads);
    u32(e + "d_ff", c.d_ff);
    u32(e + "kernel_size", c.kernel);
    u32(e + "sanm_shift", 0);
    f.set_str((e + "attention_type").c_str(), "sanm");
    f.set_bool((e + "normalize_before").c_str(), true);
    u32(a + "n_blocks", c.adaptor_blocks);
    u32(a + "encoder_dim", D);
    u32(a + "llm_dim", L);
    u32(a + "pre_ffn_dim", P);
    u32(a + "block_ffn_dim", B);
    u32(a + "n_heads", 4);
    u32(a + "d_head", 8);
    f.set_f32((a + "layer_norm_eps").c_str(), 1e-5f);
    f.set_str((a + "activation").c_str(), "relu");
    u32(a + "downsample_rate", 1);
    f.set_bool((a + "use_low_frame_rate").c_str(), c.low_frame_rate);
    u32(d + "n_layers", c.dec_layers);
    u32(d + "hidden_size", H);
    u32(d + "intermediate_size", I);
    u32(d + "n_heads", 4);
    u32(d + "n_kv_heads", 2);
    u32(d + "head_dim", hd);
    u32(d + "vocab_size", V);
    u32(d + "max_position_embeddings", c.max_positions);
    f.set_f32((d + "rms_norm_eps").c_str(), 1e-6f);
    f.set_f32((d + "rope_theta").c_str(), 1000000.0f);
    f.set_str((d + "activation").c_str(), "silu");
    // Fields not named keep the FrontendFraming defaults: 16 kHz, a 400-sample window and a hop of
    // 160, that is 25 ms every 10 ms.
    set_frontend_framing(
        f, {.type = "kaldi_fbank_lfr", .num_mels = c.num_mels, .window = "hamming", .normalize = "none"});
    f.set_str("stt.frontend.fbank_style", "kaldi_htk");
    f.set_f32("stt.frontend.dither", 0.0f);
    u32("stt.frontend.lfr_m", c.lfr_m);
    u32("stt.frontend.lfr_n", c.lfr_n);

    RandomTensors w(f, c.seed, c.omit);
    // W is the width coming in and D the width going out, so only the first norm and the qkv
    // projection depend on W. By default the first block maps 56 to 3 * 32 = 96 and later ones 32
    // to 96.
    auto san_m = [&](const std::string& p, int64_t W) {
        w.normal(p + ".norm_attn.weight", {W}, 0.1f, 1.0f);
        w.normal(p + ".norm_attn.bias", {W}, 0.1f);
        w.normal(p + ".attn.qkv.weight", {W, 3 * D}, fan_in_scale(W));
        w.normal(p + ".attn.qkv.bias", {3 * D}, 0.1f);
        w.normal(p + ".attn.out.weight", {D, D}, fan_in_scale(D));
        w.normal(p + ".attn.out.bias", {D}, 0.1f);
        // A depthwise convolution: one filter of kernel length for each of the D channels.
        w.normal(p + ".attn.fsmn.weight", {c.kernel, 1, D}, fan_in_scale(c.kernel));
        w.normal(p + ".norm_ffn.weight", {D}, 0.1f, 1.0f);
        w.normal(p + ".norm_ffn.bias", {D}, 0.1f);
        w.normal(p + ".ffn.fc1.weight", {D, c.d_ff}, fan_in_scale(D));
        w.normal(p + ".ffn.fc1.bias", {c.d_ff}, 0.1f);
        w.normal(p + ".ffn.fc2.weight", {c.d_ff, D}, fan_in_scale(c.d_ff));
        w.normal(p + ".ffn.fc2.bias", {D}, 0.1f);
    };
    san_m("enc.encoders0.0", Din);
    // The block just written counts towards n_blocks, so 2 adds only enc.encoders.0 and 1 adds
    // nothing.
    for (int32_t i = 0; i + 1 < c.n_blocks; ++i) san_m("enc.encoders." + std::to_string(i), D);
    w.normal("enc.after_norm.weight", {D}, 0.1f, 1.0f);
    w.normal("enc.after_norm.bias", {D}, 0.1f);
    for (int32_t i = 0; i < c.tp_blocks; ++i) san_m("enc.tp_encoders." + std::to_string(i), D);
    w.normal("enc.tp_norm.weight", {D}, 0.1f, 1.0f);
    w.normal("enc.tp_norm.bias", {D}, 0.1f);
    w.normal("adaptor.linear1.weight", {D, P}, fan_in_scale(D));
    w.normal("adaptor.linear1.bias", {P}, 0.1f);
    w.normal("adaptor.linear2.weight", {P, L}, fan_in_scale(P));
    w.normal("adaptor.linear2.bias", {L}, 0.1f);
    for (int32_t i = 0; i < c.adaptor_blocks; ++i)
        put_audio_encoder_layer(w, "adaptor.blocks.", i, L, B, true);
    // Draws or rigs one row of H values per token. The rigging needs c.rigged passed alike here,
    // to the decoder blocks and to the output norm, since it relies on all three.
    w.put("dec.token_embd.weight", {H, V}, decoder_embeddings(w, H, V, c.rigged, c.rig_token));
    put_decoder_blocks(w, {.prefix = "dec.layers.",
                           .layers = c.dec_layers,
                           .hidden = H,
                           .intermediate = I,
                           .heads = 4,
                           .kv_heads = 2,
                           .head_dim = hd,
                           .qk_norm = true,
                           .rigged = c.rigged});
    put_output_norm(w, "dec.output_norm.weight", H, c.rigged);
}

std::string write_funasr_fixture(const transcribe_test::TempDir& dir, const std::string& name,
                                 const FunAsrFixtureConfig& config) {
    return write_filled(dir, name, &fill_funasr_fixture, config);
}

}  // namespace engine_test
