// Writes the tiny Granite Speech model files the engine's tests load.
#include "engine/testing/granite_fixture.h"

#include <map>

#include "engine/testing/causal_lm_fixture.h"

namespace engine_test {
// Builds a complete tiny Granite Speech model: byte-level tokenizer, metadata, encoder, projector
// and decoder, each part's output width matching the next part's input. The vocabulary comes first
// because its size sets the decoder's embedding and output extents. The widths are derived once
// from the config and then used for both the keys and the tensors. A rigged model changes the
// embeddings, the output matrix, the decoder blocks and the output norm together, and its answer
// depends on all of them.
std::vector<std::string> granite_vocabulary() {
    std::vector<std::string> v = byte_level_pieces();
    // This piece gets id 256, right after the byte pieces, and is what the single merge in the
    // tokenizer produces.
    v.push_back(v[' '] + v[' ']);
    // The order fixes the ids 257 to 261 named in GraniteTokens, so a new piece belongs at the
    // end.
    for (const char* s :
         {"<|end_of_text|>", "<|pad|>", "<|audio|>", "<|start_of_role|>", "<|end_of_role|>"}) {
        v.emplace_back(s);
    }
    return v;
}

void fill_granite_fixture(transcribe_test::GgufFixture& f, const GraniteFixtureConfig& c) {
    // A replacement vocabulary changes V and with it the decoder tensors, but the end-of-text and
    // audio ids written below stay at the GraniteTokens constants.
    const std::vector<std::string> tokens = c.tokens.empty() ? granite_vocabulary() : c.tokens;
    const int32_t V = static_cast<int32_t>(tokens.size());
    f.set_str("general.architecture", "granite_speech");
    if (!c.variant.empty()) f.set_str("stt.variant", c.variant.c_str());
    // The merge names its two parts with a space between them; both parts are the byte-level form
    // of a space.
    set_bpe_tokenizer(f, "granite", tokens, {byte_level(" ") + " " + byte_level(" ")});
    f.set_u32("tokenizer.ggml.bos_token_id", GraniteTokens::kEndOfText);
    f.set_u32("tokenizer.ggml.eos_token_id", GraniteTokens::kEndOfText);
    // An empty template leaves the key out, which a reader can tell apart from a key holding an
    // empty string.
    if (!c.chat_template.empty()) f.set_str("tokenizer.chat_template", c.chat_template.c_str());
    f.set_bool("stt.capability.word_timestamps", c.word_timestamps);
    f.set_bool("stt.capability.speaker_diarization", c.diarization);
    auto u32 = [&](const std::string& key, int32_t v) { f.set_u32(key.c_str(), static_cast<uint32_t>(v)); };
    const std::string e = "stt.granite.encoder.", p = "stt.granite.projector.", d = "stt.granite.decoder.";
    // With the defaults H = 32 gives E = F = 64 and hd = 32 / 4 = 8. The division drops a
    // remainder, so the head count should divide the width unless a test wants a mismatch.
    const int32_t H = c.hidden, E = 2 * H, F = 2 * H, hd = H / c.enc_heads;
    // The projector sees the final encoder output joined with one more of the same width for each
    // entry of cat_layers: one entry gives 32 * 2 = 64, an empty list gives 32.
    const int32_t C = H * (1 + static_cast<int32_t>(c.cat_layers.size()));
    const int32_t Q = c.prj_hidden, I = 2 * Q, D = c.dec_hidden, G = c.intermediate;
    const int32_t dhd = D / c.dec_heads;
    u32(e + "n_layers", c.enc_layers);
    u32(e + "hidden", H);
    u32(e + "n_heads", c.enc_heads);
    u32(e + "head_dim", hd);
    // Two mel frames are stacked into one encoder input, 2 * 16 = 32 values, which is also the
    // input width of enc.input_linear.
    u32(e + "input_dim", 2 * c.n_mels);
    u32(e + "output_dim", c.ctc_dim);
    u32(e + "feedforward_mult", 2);
    u32(e + "conv_kernel_size", c.conv_kernel);
    u32(e + "conv_expansion", 2);
    u32(e + "max_pos_emb", c.max_pos);
    u32(e + "context_size", c.context);
    if (!c.cat_layers.empty()) f.set_i32_array((e + "cat_hidden_layers").c_str(), c.cat_layers);
    u32(p + "n_layers", c.prj_layers);
    u32(p + "hidden", Q);
    u32(p + "intermediate", I);
    u32(p + "n_heads", c.prj_heads);
    u32(p + "encoder_hidden_size", C);
    u32(p + "cross_attn_frequency", 1);
    f.set_str((p + "hidden_act").c_str(), "gelu");
    f.set_f32((p + "layer_norm_eps").c_str(), 1e-12f);
    u32(p + "max_pos_emb", 2048);
    f.set_str((p + "position_embedding_type").c_str(), "absolute");
    u32(d + "n_layers", c.dec_layers);
    u32(d + "hidden_size", D);
    u32(d + "intermediate_size", G);
    u32(d + "n_heads", c.dec_heads);
    u32(d + "n_kv_heads", c.kv_heads);
    u32(d + "head_dim", dhd);
    f.set_str((d + "hidden_act").c_str(), "silu");
    f.set_f32((d + "rms_norm_eps").c_str(), 1e-5f);
    f.set_f32((d + "rope_theta").c_str(), 10000.0f);
    u32(d + "max_position_embeddings", c.max_positions);
    f.set_bool((d + "tie_word_embeddings").c_str(), c.tie_embeddings);
    u32(d + "vocab_size", V);
    // None of these four multipliers is 1, so a decoder that left one out would compute different
    // logits.
    f.set_f32((d + "embedding_multiplier").c_str(), 1.5f);
    f.set_f32((d + "logits_scaling").c_str(), 2.0f);
    f.set_f32((d + "attention_multiplier").c_str(), 0.25f);
    f.set_f32((d + "residual_multiplier").c_str(), 0.6f);
    u32("stt.granite.audio_token_id", GraniteTokens::kAudio);
    u32("stt.granite.downsample_rate", c.downsample);
    u32("stt.granite.window_size", c.window);
    set_mel_frontend(f, c.n_mels, "per_utterance");
    f.set_str("stt.frontend.mel_norm", "htk");

    std::map<std::string, ggml_type> types;
    // Only the names listed in c.f16 get an entry; a name that matches no tensor changes nothing
    // in the model.
    for (const std::string& name : c.f16) types[name] = GGML_TYPE_F16;
    RandomTensors w(f, c.seed, c.omit, types);
    w.normal("enc.input_linear.weight", {2 * c.n_mels, H}, fan_in_scale(2 * c.n_mels));
    w.normal("enc.input_linear.bias", {H}, 0.1f);
    w.normal("enc.ctc_proj.weight", {H, c.ctc_dim}, fan_in_scale(H));
    w.normal("enc.ctc_proj.bias", {c.ctc_dim}, 0.1f);
    // Leads the CTC output back to the encoder width, 12 to 32 by default, the reverse of
    // ctc_proj.
    w.normal("enc.ctc_bypass.weight", {c.ctc_dim, H}, 1.0f);
    w.normal("enc.ctc_bypass.bias", {H}, 0.1f);
    for (int32_t i = 0; i < c.enc_layers; ++i) {
        const char* b = "enc.blocks.";
        for (const char* norm : {"norm_ff1", "norm_attn", "norm_conv", "norm_ff2", "norm_post"}) {
            w.normal(layer_name(b, i, std::string(norm) + ".weight"), {H}, 0.1f, 1.0f);
            w.normal(layer_name(b, i, std::string(norm) + ".bias"), {H}, 0.1f);
        }
        for (const char* ff : {"ff1", "ff2"}) {
            w.normal(layer_name(b, i, std::string(ff) + ".up.weight"), {H, F}, fan_in_scale(H));
            w.normal(layer_name(b, i, std::string(ff) + ".up.bias"), {F}, 0.1f);
            w.normal(layer_name(b, i, std::string(ff) + ".down.weight"), {F, H}, fan_in_scale(F));
            w.normal(layer_name(b, i, std::string(ff) + ".down.bias"), {H}, 0.1f);
        }
        w.normal(layer_name(b, i, "attn.q.weight"), {H, H}, fan_in_scale(H));
        // Keys and values share one matrix, hence 2 * H outputs. The query and this matrix get no
        // bias, unlike attn.out.
        w.normal(layer_name(b, i, "attn.kv.weight"), {H, 2 * H}, fan_in_scale(H));
        w.normal(layer_name(b, i, "attn.out.weight"), {H, H}, fan_in_scale(H));
        w.normal(layer_name(b, i, "attn.out.bias"), {H}, 0.1f);
        // One row for each relative distance from -max_pos to max_pos: max_pos = 6 gives 13 rows,
        // each as wide as one head.
        w.normal(layer_name(b, i, "attn.rel_pos_emb.weight"), {hd, 2 * c.max_pos + 1}, 0.5f);
        // The width doubles twice here, to E for the expansion and to 2 * E for the gate that
        // halves it again: 32 in, 128 out, 64 into the depthwise convolution.
        w.normal(layer_name(b, i, "conv.pointwise1.weight"), {1, H, 2 * E}, fan_in_scale(H));
        w.normal(layer_name(b, i, "conv.pointwise1.bias"), {2 * E}, 0.1f);
        w.normal(layer_name(b, i, "conv.depthwise.weight"), {c.conv_kernel, 1, E},
                 fan_in_scale(c.conv_kernel));
        w.normal(layer_name(b, i, "conv.bn.weight"), {E}, 0.1f, 1.0f);
        w.normal(layer_name(b, i, "conv.bn.bias"), {E}, 0.1f);
        w.normal(layer_name(b, i, "conv.bn.running_mean"), {E}, 0.1f);
        // Batch norm divides by the square root of the variance, so it is drawn from a range above
        // 0 and not from a normal distribution, which could go negative.
        w.uniform(layer_name(b, i, "conv.bn.running_var"), {E}, 0.5f, 1.5f);
        w.normal(layer_name(b, i, "conv.pointwise2.weight"), {1, E, H}, fan_in_scale(E));
        w.normal(layer_name(b, i, "conv.pointwise2.bias"), {H}, 0.1f);
    }
    // The 3 queries fit the default window of 6 frames over a downsample rate of 2. The count is
    // fixed here and does not follow the config, so another ratio needs another extent.
    w.normal("proj.query", {Q, 3, 1}, 1.0f);
    w.normal("proj.linear.weight", {Q, D}, fan_in_scale(Q));
    w.normal("proj.linear.bias", {D}, 0.1f);
    w.normal("proj.qformer.final_norm.weight", {Q}, 0.1f, 1.0f);
    w.normal("proj.qformer.final_norm.bias", {Q}, 0.1f);
    for (int32_t i = 0; i < c.prj_layers; ++i) {
        const char* b = "proj.qformer.blocks.";
        for (const char* name : {"self_attn.q", "self_attn.k", "self_attn.v", "self_attn.out", "cross_attn.q",
                                 "cross_attn.out"}) {
            w.normal(layer_name(b, i, std::string(name) + ".weight"), {Q, Q}, fan_in_scale(Q));
            w.normal(layer_name(b, i, std::string(name) + ".bias"), {Q}, 0.1f);
        }
        // Cross attention reads its keys and values from the encoder, so these take C inputs where
        // the other projections take Q.
        for (const char* name : {"cross_attn.k", "cross_attn.v"}) {
            w.normal(layer_name(b, i, std::string(name) + ".weight"), {C, Q}, fan_in_scale(C));
            w.normal(layer_name(b, i, std::string(name) + ".bias"), {Q}, 0.1f);
        }
        for (const char* norm : {"norm_self_attn", "norm_cross_attn", "norm_ffn"}) {
            w.normal(layer_name(b, i, std::string(norm) + ".weight"), {Q}, 0.1f, 1.0f);
            w.normal(layer_name(b, i, std::string(norm) + ".bias"), {Q}, 0.1f);
        }
        w.normal(layer_name(b, i, "ffn.up.weight"), {Q, I}, fan_in_scale(Q));
        w.normal(layer_name(b, i, "ffn.up.bias"), {I}, 0.1f);
        w.normal(layer_name(b, i, "ffn.down.weight"), {I, Q}, fan_in_scale(I));
        w.normal(layer_name(b, i, "ffn.down.bias"), {Q}, 0.1f);
    }
    // Untied: the output matrix holds the rigged profile, the embeddings
    // only a positive component 0.
    std::vector<float> embd = w.draw(static_cast<size_t>(D) * V, 1.0f);
    std::vector<float> out = w.draw(static_cast<size_t>(D) * V, fan_in_scale(D) * 4.0f);
    if (c.rigged) {
        // Component 0 of token t sits at t * D. It becomes 1.00 to 1.04, repeating every 5 tokens,
        // so it stays positive for whichever token is fed in.
        for (int32_t t = 0; t < V; ++t)
            embd[static_cast<size_t>(t) * D] = 1.0f + 0.01f * static_cast<float>(t % 5);
        rig_profile(out, D, V, c.rig_token);
    }
    w.put("dec.token_embd.weight", {D, V}, embd);
    // With tied embeddings the output matrix, rigged profile included, never reaches the file, so
    // choosing the rigged token needs tie_embeddings off.
    if (!c.tie_embeddings) w.put("dec.output.weight", {D, V}, out);
    // The blocks and the output norm get the same rigged flag as the embeddings above. If one were
    // left random, the other components would reach the head and the argmax could differ from
    // rig_token.
    put_decoder_blocks(w, {.layers = c.dec_layers,
                           .hidden = D,
                           .intermediate = G,
                           .heads = c.dec_heads,
                           .kv_heads = c.kv_heads,
                           .head_dim = dhd,
                           .rigged = c.rigged});
    put_output_norm(w, "dec.output_norm.weight", D, c.rigged);
}

std::string write_granite_fixture(const transcribe_test::TempDir& dir, const std::string& name,
                                  const GraniteFixtureConfig& config) {
    return write_filled(dir, name, &fill_granite_fixture, config);
}

}  // namespace engine_test
