// A legacy whisper .bin file and the equivalent GGUF file load into the same
// model and give the same results; damaged .bin files are refused.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "engine/models/whisper/legacy_bin.h"
#include "engine/models/whisper/whisper_model.h"
#include "engine/testing/gguf_fixture.h"
#include "engine/testing/log_capture.h"
#include "engine/testing/whisper_fixture.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "gguf.h"
#include "transcribe.h"

namespace {

using transcribe_test::LogCapture;
using transcribe_test::TempDir;

constexpr int32_t kVocab = 51865;  // multilingual, 99 languages
// The ids are consecutive apart from the 99 languages, which fill 50259 to 50357. Timestamps start
// at 50364 and run to the end of the vocabulary.
constexpr int32_t kEot = 50257, kSot = 50258, kTranslate = 50358, kTranscribe = 50359, kStartOfLm = 50360,
                  kPrev = 50361, kNoSpeech = 50362, kNoTs = 50363, kTsBegin = 50364;
// The first language id plus the position of "de" in kCodes: 50259 + 2.
constexpr int32_t kDe = 50261;
constexpr int32_t kH = 5;  // "e", which no suppression list holds

// The order is part of the data: entry i is the language of token 50259 + i, so moving a code
// changes which language an id means.
const char* const kCodes[] = {
    "en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt",  "tr", "pl", "ca", "nl", "ar", "sv", "it", "id",
    "hi", "fi", "vi", "he", "uk", "el", "ms", "cs", "ro",  "da", "hu", "ta", "no", "th", "ur", "hr", "bg",
    "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv",  "bn", "sr", "az", "sl", "kn", "et", "mk", "br",
    "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw",  "gl", "mr", "pa", "si", "km", "sn", "yo", "so",
    "af", "oc", "ka", "be", "tg", "sd", "gu", "am", "yi",  "lo", "uz", "fo", "ht", "ps", "tk", "nn", "mt",
    "sa", "lb", "my", "bo", "tl", "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su"};

// Canonical name → old name, written out independently of the loader.
std::map<std::string, std::string> old_names(int enc_layers, int dec_layers) {
    // write_bin looks GGUF names up here to find the name to write. A tensor without an entry is
    // left out of the .bin.
    std::map<std::string, std::string> m = {
        {"enc.pos_emb.weight", "encoder.positional_embedding"},
        {"enc.conv.0.weight", "encoder.conv1.weight"},
        {"enc.conv.0.bias", "encoder.conv1.bias"},
        {"enc.conv.1.weight", "encoder.conv2.weight"},
        {"enc.conv.1.bias", "encoder.conv2.bias"},
        {"enc.final_norm.weight", "encoder.ln_post.weight"},
        {"enc.final_norm.bias", "encoder.ln_post.bias"},
        {"dec.pos_emb.weight", "decoder.positional_embedding"},
        {"dec.token_embd.weight", "decoder.token_embedding.weight"},
        {"dec.final_norm.weight", "decoder.ln.weight"},
        {"dec.final_norm.bias", "decoder.ln.bias"},
    };
    const std::pair<const char*, const char*> enc_parts[] = {
        {"norm_attn", "attn_ln"}, {"attn.q", "attn.query"}, {"attn.k", "attn.key"}, {"attn.v", "attn.value"},
        {"attn.out", "attn.out"}, {"norm_ffn", "mlp_ln"},   {"ffn.fc1", "mlp.0"},   {"ffn.fc2", "mlp.2"}};
    // Decoder self-attention has the same old part names as the encoder's attention, such as
    // attn.query; the cross_ prefix marks cross-attention. Only the canonical names tell the two
    // sides apart by themselves.
    const std::pair<const char*, const char*> dec_parts[] = {{"norm_self", "attn_ln"},
                                                             {"self_attn.q", "attn.query"},
                                                             {"self_attn.k", "attn.key"},
                                                             {"self_attn.v", "attn.value"},
                                                             {"self_attn.out", "attn.out"},
                                                             {"norm_cross", "cross_attn_ln"},
                                                             {"cross_attn.q", "cross_attn.query"},
                                                             {"cross_attn.k", "cross_attn.key"},
                                                             {"cross_attn.v", "cross_attn.value"},
                                                             {"cross_attn.out", "cross_attn.out"},
                                                             {"norm_ffn", "mlp_ln"},
                                                             {"ffn.fc1", "mlp.0"},
                                                             {"ffn.fc2", "mlp.2"}};
    for (int i = 0; i < enc_layers; ++i) {
        for (auto [c, o] : enc_parts) {
            // Both suffixes are added for every part without asking whether the tensor exists.
            // That does no harm, because write_bin walks the GGUF's tensors and not this map. One
            // entry is enc.blocks.0.norm_attn.weight, which becomes
            // encoder.blocks.0.attn_ln.weight.
            for (const char* wb : {"weight", "bias"}) {
                m["enc.blocks." + std::to_string(i) + "." + c + "." + wb] =
                    "encoder.blocks." + std::to_string(i) + "." + o + "." + wb;
            }
        }
    }
    for (int i = 0; i < dec_layers; ++i) {
        for (auto [c, o] : dec_parts) {
            for (const char* wb : {"weight", "bias"}) {
                m["dec.blocks." + std::to_string(i) + "." + c + "." + wb] =
                    "decoder.blocks." + std::to_string(i) + "." + o + "." + wb;
            }
        }
    }
    return m;
}

// The periodic form of the window: it divides by 400, not 399, so entry 0 is 0, entry 200 is 1 and
// the last entry is slightly above 0. The encoder outputs are compared for exact equality, so the
// formula matters down to the rounding.
std::vector<float> hann() {
    std::vector<float> w(400);
    for (size_t i = 0; i < w.size(); ++i)
        w[i] = static_cast<float>(0.5 * (1.0 - std::cos(2.0 * M_PI * double(i) / 400.0)));
    return w;
}

// The GGUF side: the fixture's weights with a whisper-sized vocabulary, the
// special ids, suppression lists and languages the legacy loader synthesises,
// and a rigged head (constant logits).
std::string write_gguf(const TempDir& dir, std::vector<float> logits) {
    engine_test::WhisperFixtureConfig config;
    // Has to agree with the audio context of 1500 that write_bin puts into its header.
    config.max_source_positions = 1500;
    config.ffn_dim = 256;  // the legacy format implies 4 × d
    // Left out of the fixture because they are added further down with chosen values; a tensor
    // must not appear twice.
    config.omit = {"dec.token_embd.weight", "dec.final_norm.weight", "dec.final_norm.bias",
                   "frontend.window"};
    transcribe_test::GgufFixture f;
    engine_test::fill_whisper_fixture(f, config);
    std::vector<std::string> tokens;
    const std::string chars = " abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVW";
    for (int32_t i = 0; i < kVocab; ++i) {
        // Ids 0 to 49 are single characters, the rest are fillers such as "t50". The space is
        // stored as the two bytes of the GPT-2 byte-level alphabet, whereas write_bin writes a
        // plain space for the same token.
        if (i < 50) {
            tokens.push_back(chars[i] == ' ' ? "\xc4\xa0" : std::string(1, chars[i]));
        } else {
            tokens.push_back("t" + std::to_string(i));
        }
    }
    tokens[kEot] = "<|endoftext|>";
    tokens[kSot] = "<|startoftranscript|>";
    std::vector<std::string> langs;
    // Names the ids 50259 to 50357 and builds the language list in the same order, so that
    // position and id stay in step.
    for (int i = 0; i < 99; ++i) {
        tokens[50259 + i] = std::string("<|") + kCodes[i] + "|>";
        langs.push_back(kCodes[i]);
    }
    tokens[kTranslate] = "<|translate|>";
    tokens[kTranscribe] = "<|transcribe|>";
    tokens[kStartOfLm] = "<|startoflm|>";
    tokens[kPrev] = "<|startofprev|>";
    tokens[kNoSpeech] = "<|nospeech|>";
    tokens[kNoTs] = "<|notimestamps|>";
    // 1501 stamps in steps of 0.02 s, from 0.00 to 30.00. The last has id 50364 + 1500 = 51864,
    // the final entry of the vocabulary, so no filler remains after them.
    for (int i = 0; i <= 1500; ++i) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "<|%.2f|>", i * 0.02);
        tokens[static_cast<size_t>(kTsBegin + i)] = buf;
    }
    f.set_str_array("tokenizer.ggml.tokens", tokens);
    f.set_u32("tokenizer.ggml.eos_token_id", kEot);
    f.set_u32("tokenizer.ggml.bos_token_id", kEot);
    f.set_str_array("general.languages", langs);
    f.set_u32("stt.whisper.decoder.vocab_size", kVocab);
    // Must equal the text context of 48 in write_bin's header, or the two files would describe
    // different models.
    f.set_u32("stt.whisper.decoder.max_target_positions", 48);
    f.set_u32("stt.whisper.decoder_start_token_id", kSot);
    f.set_u32("stt.whisper.no_timestamps_token_id", kNoTs);
    f.set_u32("stt.whisper.transcribe_token_id", kTranscribe);
    f.set_u32("stt.whisper.translate_token_id", kTranslate);
    f.set_u32("stt.whisper.prev_sot_token_id", kPrev);
    std::vector<int32_t> suppress = {
        1,     2,     7,     8,     9,     10,    14,    25,    26,    27,    28,    29,    31,    58,
        59,    60,    61,    62,    63,    90,    91,    92,    93,    359,   503,   522,   542,   873,
        893,   902,   918,   922,   931,   1350,  1853,  1982,  2460,  2627,  3246,  3253,  3268,  3536,
        3846,  3961,  4183,  4667,  6585,  6647,  7273,  9061,  9383,  10428, 10929, 11938, 12033, 12331,
        12562, 13793, 14157, 14635, 15265, 15618, 16553, 16604, 18362, 18956, 20075, 21675, 22520, 26130,
        26161, 26435, 28279, 29464, 31650, 32302, 32470, 36865, 42863, 47425, 49870, 50254};
    // The end-of-text token isn't in this list, since decoding needs it to finish. It appears
    // below among the tokens barred at the beginning.
    for (int32_t id : {kSot, kTranslate, kTranscribe, kStartOfLm, kPrev, kNoSpeech}) suppress.push_back(id);
    f.set_i32_array("stt.whisper.suppress_tokens", suppress);
    f.set_i32_array("stt.whisper.begin_suppress_tokens", {220, kEot});
    f.add_f32("frontend.window", {400}, hann());

    const int64_t d = config.d_model;
    // With a zero weight and a bias of (1, 0, 0, ...), the final norm gives the same vector
    // whatever the decoder computed. A token's logit is the dot product of that vector with its
    // embedding row, which is simply the row's first component.
    std::vector<float> zero(static_cast<size_t>(d), 0.0f), e0 = zero;
    e0[0] = 1.0f;
    f.add_f32("dec.final_norm.weight", {d}, zero);
    f.add_f32("dec.final_norm.bias", {d}, e0);
    std::vector<float> embd(static_cast<size_t>(d) * kVocab, 0.0f);
    for (int64_t i = 0; i < kVocab; ++i) {
        // ggml stores the d components of a token next to each other, so i * d is the first
        // component of token i, the one that becomes its logit.
        embd[static_cast<size_t>(i * d)] = logits[static_cast<size_t>(i)];
        // These components meet zeros in the dot product and leave the logits alone. They still
        // give the tokens different embeddings as decoder input, with values from 0 to 0.12.
        for (int64_t c = 1; c < d; ++c)
            embd[static_cast<size_t>(i * d + c)] = 0.01f * static_cast<float>((i * 7 + c) % 13);
    }
    f.add_f32("dec.token_embd.weight", {d, kVocab}, embd);
    return f.write(dir.file("model.gguf"));
}

void put_i32(std::string& out, int32_t v) {
    out.append(reinterpret_cast<const char*>(&v), 4);
}

// The same model in the legacy layout: every tensor under its old name, conv
// biases as [1, d], the filter table from the GGUF's filterbank.
std::string write_bin(const TempDir& dir, const std::string& gguf_path, std::vector<std::string> extra = {}) {
    ggml_context* data = nullptr;
    gguf_init_params gp{};
    // The tensor data is loaded along with the descriptions, because the code below copies
    // straight from t->data. The context created through gp.ctx belongs to this function and is
    // freed at the end.
    gp.no_alloc = false;
    gp.ctx = &data;
    gguf_context* g = gguf_init_from_file(gguf_path.c_str(), gp);
    EXPECT_NE(g, nullptr);
    std::string out;
    put_i32(out, static_cast<int32_t>(transcribe::whisper_bin::kMagic));
    // n_vocab, audio ctx/state/head/layer, text ctx/state/head/layer, n_mels, ftype
    for (int32_t v : {kVocab, 1500, 64, 4, 2, 48, 64, 4, 2, 80, 0}) put_i32(out, v);
    put_i32(out, 80);
    put_i32(out, 201);
    // Copied byte for byte, so both models use the same filters. The tensor has to be 80 × 201
    // floats to match the two dimensions just written.
    const ggml_tensor* fb = ggml_get_tensor(data, "frontend.mel_filterbank");
    out.append(static_cast<const char*>(fb->data), ggml_nbytes(fb));
    // The header still announces 51865 tokens. The loader has to supply ids 50257 and up,
    // end-of-text included, without help from the file.
    put_i32(out, 50257);  // the text vocabulary only: the specials lie beyond it
    const std::string chars = " abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVW";
    for (int32_t i = 0; i < 50257; ++i) {
        const std::string t =
            i < 50 ? std::string(1, chars[static_cast<size_t>(i)]) : "t" + std::to_string(i);
        put_i32(out, static_cast<int32_t>(t.size()));
        out += t;
    }
    // The layer counts repeat those in the header above. With fewer here, the deeper blocks would
    // have no old name and be left out.
    const auto names = old_names(2, 2);
    // Writes one record in the legacy order: dimension count, name length, type, dimensions, name,
    // data. The dimensions come as an argument because they may differ from the tensor's own,
    // though their product must still match the bytes copied.
    auto record = [&](const std::string& name, const ggml_tensor* t, std::vector<int32_t> ne) {
        put_i32(out, static_cast<int32_t>(ne.size()));
        put_i32(out, static_cast<int32_t>(name.size()));
        put_i32(out, t->type);
        for (int32_t n : ne) put_i32(out, n);
        out += name;
        out.append(static_cast<const char*>(t->data), ggml_nbytes(t));
    };
    for (ggml_tensor* t = ggml_get_first_tensor(data); t != nullptr; t = ggml_get_next_tensor(data, t)) {
        const auto it = names.find(ggml_get_name(t));
        if (it == names.end()) continue;  // the front-end tables
        std::vector<int32_t> ne;
        // ggml_n_dims leaves out trailing dimensions of 1, so a bias comes out as {64}.
        for (int i = 0; i < ggml_n_dims(t); ++i) ne.push_back(static_cast<int32_t>(t->ne[i]));
        // Adds a leading 1, so {64} becomes {1, 64}. The number of elements, and so the payload,
        // is unchanged.
        if (it->second == "encoder.conv1.bias" || it->second == "encoder.conv2.bias") ne = {1, ne[0]};
        record(it->second, t, ne);
    }
    // Extra records borrow the 64 floats of an existing bias. The name alone makes them wrong: an
    // unknown one tests leftovers, a known one tests duplicates.
    for (const std::string& name : extra) record(name, ggml_get_tensor(data, "enc.final_norm.bias"), {64});
    gguf_free(g);
    ggml_free(data);
    // The file name is fixed, so a second call with the same directory returns the same path, and
    // the earlier file must have been used by then.
    return dir.write_bytes("model.bin", out);
}

// What a run produced, copied out so that two runs can be compared after their models are gone.
// After a failed load only status is set.
struct Outcome {
    transcribe_status status = -1;
    std::string text, raw, language;
    std::vector<std::pair<int64_t, int64_t>> times;
    std::vector<float> enc;
};

// Takes one file through load, session, run and release, with the same audio and settings for both
// formats. A null language leaves the choice to detection.
Outcome run_model(const std::string& path, const char* language = nullptr) {
    Outcome r;
    transcribe_model* model = nullptr;
    r.status = transcribe_model_load_file(path.c_str(), nullptr, &model);
    if (r.status != TRANSCRIBE_OK) return r;
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = 2;
    transcribe_session* session = nullptr;
    EXPECT_EQ(transcribe_session_init(model, &sp, &session), TRANSCRIBE_OK);
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    // Segment timestamps are requested because the segment times are part of the comparison.
    p.timestamps = TRANSCRIBE_TIMESTAMPS_SEGMENT;
    p.language = language;
    transcribe_whisper_run_ext ext;
    transcribe_whisper_run_ext_init(&ext);
    // Whisper treats highly compressible text as a failed decode and tries again. Constant logits
    // could produce such text, so the limit is set out of reach.
    ext.compression_ratio_threshold = 100.0f;
    p.ext = &ext;
    // At Whisper's 16 kHz this is 2.5 s of sound. It is computed rather than random, so both runs
    // hear the same samples.
    std::vector<float> pcm(40000);
    for (size_t i = 0; i < pcm.size(); ++i)
        pcm[i] = 0.2f * std::sin(0.03f * float(i)) + 0.1f * std::sin(0.31f * float(i));
    r.status = transcribe_run(session, pcm.data(), static_cast<int32_t>(pcm.size()), &p);
    // The texts are copied into strings here because the session they come from is freed below.
    r.text = transcribe_full_text(session);
    r.raw = transcribe_raw_text(session);
    r.language = transcribe_detected_language(session);
    for (int32_t i = 0; i < transcribe_n_segments(session); ++i) {
        transcribe_segment s;
        transcribe_segment_init(&s);
        transcribe_get_segment(session, i, &s);
        r.times.emplace_back(s.t0_ms, s.t1_ms);
    }
    // Goes beneath the public interface to reach the encoder output. The cast holds because the
    // files used here are Whisper models.
    auto* ws = static_cast<transcribe::whisper::WhisperSession*>(session);
    r.enc.resize(static_cast<size_t>(ggml_nelements(ws->enc_out.tensor)));
    ggml_backend_tensor_get(ws->enc_out.tensor, r.enc.data(), 0, r.enc.size() * sizeof(float));
    // The session was made from the model, so it goes first.
    transcribe_session_free(session);
    transcribe_model_free(model);
    return r;
}

// Tokens not named here stay at -10. Among the languages kDe stands out at 1, so detection gives
// "de". Among text tokens kH at 5 beats the end of text at 4. The highest of all is the stamp 750
// × 0.02 = 15.00 s, which lies far beyond the end of the audio.
std::vector<float> rigged_logits() {
    std::vector<float> l(kVocab, -10.0f);
    l[kH] = 5.0f;
    l[kEot] = 4.0f;
    l[kTsBegin] = 3.0f;
    l[kTsBegin + 750] = 6.0f;  // 15.00 s
    l[kDe] = 1.0f;
    return l;
}

// The .bin is built from the GGUF itself, so a difference between the results would come from
// loading, not from the weights.
TEST(WhisperLegacy, BinAndGgufGiveTheSameResult) {
    TempDir dir;
    const std::string gguf = write_gguf(dir, rigged_logits());
    const std::string bin = write_bin(dir, gguf);
    const Outcome a = run_model(gguf);
    const Outcome b = run_model(bin);
    ASSERT_EQ(a.status, TRANSCRIBE_OK);
    ASSERT_EQ(b.status, TRANSCRIBE_OK);
    EXPECT_EQ(a.language, "de");
    EXPECT_EQ(b.language, a.language);
    EXPECT_EQ(b.text, a.text);
    // 2.5 s of audio: the segment up to 15.00 s ends the only window.
    EXPECT_EQ(a.text, "e");
    EXPECT_EQ(b.raw, a.raw);
    EXPECT_EQ(b.times, a.times);
    // The closing stamp says 15.00 s, but the audio is 2.5 s long, so the segment is expected to
    // end at 2500 ms.
    EXPECT_EQ(a.times, (std::vector<std::pair<int64_t, int64_t>>{{0, 2500}}));
    ASSERT_EQ(b.enc.size(), a.enc.size());
    EXPECT_EQ(b.enc, a.enc) << "the same weights and front end give the same encoder output";

    // The rigged logits would be detected as "de", so "fr" in the result shows that the caller's
    // choice wins.
    const Outcome named = run_model(bin, "fr");
    EXPECT_EQ(named.status, TRANSCRIBE_OK);
    EXPECT_EQ(named.language, "fr");

    // Loaded once more, since run_model frees its model, to look at values the .bin has no fields
    // for: special ids, language list and token names.
    transcribe_model* model = nullptr;
    ASSERT_EQ(transcribe_model_load_file(bin.c_str(), nullptr, &model), TRANSCRIBE_OK);
    EXPECT_STREQ(transcribe_model_arch_string(model), "whisper");
    auto* wm = static_cast<transcribe::whisper::WhisperModel*>(model);
    EXPECT_EQ(wm->variant, "whisper");
    EXPECT_EQ(wm->hparams.no_timestamps_token_id, kNoTs);
    EXPECT_EQ(wm->hparams.translate_token_id, kTranslate);
    EXPECT_EQ(wm->language_names.size(), 99u);
    // The last of 99 languages: 50259 + 98 = 50357, directly before the translate token.
    EXPECT_EQ(wm->language_token_ids.back(), 50357);
    EXPECT_EQ(wm->vocab.token_id("<|transcribe|>"), kTranscribe);
    // 50364 + 1500 = 51864, the last id, which lies well beyond the 50257 tokens stored in the
    // file.
    EXPECT_EQ(wm->vocab.token_id("<|30.00|>"), kTsBegin + 1500);
    transcribe_model_free(model);
}

TEST(WhisperLegacy, IncompleteOrExtraTensorsAreRefused) {
    TempDir dir;
    const std::string gguf = write_gguf(dir, rigged_logits());
    LogCapture log;
    // The file is complete apart from one tensor the loader doesn't know. That must be an error,
    // not something to pass over.
    const std::string extra = write_bin(dir, gguf, {"encoder.mystery"});
    transcribe_model* model = nullptr;
    EXPECT_EQ(transcribe_model_load_file(extra.c_str(), nullptr, &model), TRANSCRIBE_ERR_GGUF_LOAD);
    EXPECT_EQ(model, nullptr);
    EXPECT_TRUE(log.has(
        "whisper-bin: unconsumed .bin tensor \"encoder.mystery\" — this loader does not yet support it", 1))
        << log.joined();

    // Replaces the model.bin written above, which has been loaded by now. The same name occurs
    // twice here, and the loader must refuse that rather than pick one of the two.
    const std::string twice = write_bin(dir, gguf, {"encoder.ln_post.bias"});
    EXPECT_EQ(transcribe_model_load_file(twice.c_str(), nullptr, &model), TRANSCRIBE_ERR_GGUF_LOAD);
    EXPECT_TRUE(log.has("whisper-bin: duplicate tensor \"encoder.ln_post.bias\" in .bin")) << log.joined();

    // Called directly, the legacy loader rejects a null second argument, although
    // transcribe_model_load_file takes null in the same place. The argument is refused whatever
    // the file holds.
    EXPECT_EQ(transcribe::whisper::load_legacy_bin(extra.c_str(), nullptr, &model),
              TRANSCRIBE_ERR_INVALID_ARG);
}

}  // namespace
