// Host-side pieces of the Qwen3-ASR family: chunk geometry and packing, the
// per-chunk position table, language hints, the prompt and the parse of the
// decoded text.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/models/qwen3_asr/qwen3_asr_decoder.h"
#include "engine/models/qwen3_asr/qwen3_asr_encoder.h"
#include "engine/models/qwen3_asr/tests/support/qwen3_asr_engine.h"
#include "engine/testing/log_capture.h"

namespace {

using namespace transcribe::qwen3_asr;
using engine_test::Qwen3Tokens;
using transcribe_test::LogCapture;
using transcribe_test::TempDir;

// Sets only the encoder window, as the geometry tests need nothing else; the other fields keep
// their defaults.
Hparams window(int32_t n_window) {
    Hparams hp;
    hp.enc_n_window = n_window;
    return hp;
}

// A chunk is 2 * n_window frames, and each of the three convolutions halves the length, rounding
// up: 100 -> 50 -> 25 -> 13. The last chunk is counted by its real frames, so 1050 frames give ten
// chunks of 13 tokens and one of 50 -> 25 -> 13 -> 7, which makes 137.
TEST(Qwen3AsrChunks, GeometryFollowsTheThreeConvolutions) {
    struct Case {
        int32_t n_window, frames, chunks, last_frames, per_chunk, last_tokens, t_enc;
    };
    const Case cases[] = {
        {50, 1000, 10, 100, 13, 13, 130},
        {50, 1050, 11, 50, 13, 7, 137},
        {50, 101, 2, 1, 13, 1, 14},
        {50, 100, 1, 100, 13, 13, 13},
        {8, 16, 1, 16, 2, 2, 2},
        {8, 17, 2, 1, 2, 1, 3},
        {8, 1, 1, 1, 2, 1, 1},
    };
    for (const Case& c : cases) {
        const ChunkGeometry g = chunk_geometry(c.frames, window(c.n_window));
        EXPECT_EQ(g.chunk, 2 * c.n_window);
        EXPECT_EQ(g.n_chunks, c.chunks) << c.frames;
        EXPECT_EQ(g.last_frames, c.last_frames) << c.frames;
        EXPECT_EQ(g.per_chunk, c.per_chunk) << c.frames;
        EXPECT_EQ(g.last_tokens, c.last_tokens) << c.frames;
        // Padded tokens count the last chunk at full size, t_enc at its real size: 11 * 13 = 143
        // against 137 for the 1050-frame case.
        EXPECT_EQ(g.padded_tokens, c.chunks * c.per_chunk) << c.frames;
        EXPECT_EQ(g.t_enc, c.t_enc) << c.frames;
    }
    // Zero or negative frames, or a zero window, must give an empty geometry that still echoes its
    // inputs. A zero window makes the chunk length 0, which cannot be divided by.
    for (auto [frames, n_window] : {std::pair{0, 8}, std::pair{-3, 8}, std::pair{40, 0}}) {
        const ChunkGeometry g = chunk_geometry(frames, window(n_window));
        EXPECT_EQ(g.n_frames, frames);
        EXPECT_EQ(g.chunk, 2 * n_window);
        EXPECT_EQ(g.n_chunks, 0);
        EXPECT_EQ(g.t_enc, 0);
    }
}

// The input holds all frames of one mel band together, while the output goes chunk by chunk, then
// band by band. The values 100 * m + t + 1 are distinct and never 0, so a misplaced value or a
// missing pad shows up.
TEST(Qwen3AsrChunks, PackingCopiesEachChunkAndZeroPadsTheLast) {
    const int32_t mels = 3, frames = 11;
    std::vector<float> mel(mels * frames);
    for (int32_t m = 0; m < mels; ++m)
        for (int32_t t = 0; t < frames; ++t) mel[m * frames + t] = static_cast<float>(100 * m + t + 1);
    const ChunkGeometry g = chunk_geometry(frames, window(2));  // chunks of 4 frames
    // The old content must be replaced, not appended to; the size check below would catch a
    // leftover element.
    std::vector<float> out = {42.0f};
    pack_mel_chunks(mel.data(), mels, frames, g, out);
    ASSERT_EQ(out.size(), 3u * mels * 4u);
    for (int32_t k = 0; k < 3; ++k) {
        for (int32_t m = 0; m < mels; ++m) {
            for (int32_t j = 0; j < 4; ++j) {
                const int32_t t = k * 4 + j;
                // With 11 frames the third chunk has three real frames and one padded. For k = 2
                // and m = 1, j = 2 is frame 10 and holds 111, while j = 3 would be frame 11 and
                // must be 0.
                const float want = t < frames ? static_cast<float>(100 * m + t + 1) : 0.0f;
                EXPECT_EQ(out[static_cast<size_t>((k * mels + m) * 4 + j)], want)
                    << k << " " << m << " " << j;
            }
        }
    }
}

// A row has the sines in its first half and the cosines in its second, so position 0 reads four
// zeros, then four ones. The frequencies fall from 1 to 1/10000 over four channels, hence the
// divisor 3, one less than the half width.
TEST(Qwen3AsrChunks, PositionTableRestartsAtZero) {
    const std::vector<float> t = sinusoid_table(8, 3, 10000.0);
    ASSERT_EQ(t.size(), 24u);
    for (int32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(t[static_cast<size_t>(i)], 0.0f);
        EXPECT_EQ(t[static_cast<size_t>(4 + i)], 1.0f);
        const double inv = std::exp(-std::log(10000.0) * i / 3.0);
        EXPECT_NEAR(t[static_cast<size_t>(2 * 8 + i)], std::sin(2.0 * inv), 1e-7);
        EXPECT_NEAR(t[static_cast<size_t>(2 * 8 + 4 + i)], std::cos(2.0 * inv), 1e-7);
    }
    // An odd or zero width, or no positions, must not produce sines: whatever comes back, possibly
    // an empty table, holds only zeros.
    for (auto [channels, positions] : {std::pair{7, 3}, std::pair{0, 3}, std::pair{8, 0}}) {
        for (float v : sinusoid_table(channels, positions, 10000.0)) EXPECT_EQ(v, 0.0f);
    }
}

TEST(Qwen3AsrOutput, ParseSplitsLanguageAndTranscript) {
    struct Case {
        const char* raw;
        bool parse_language;
        const char* language;
        const char* text;
    };
    // The split is at the first tag, and the text after it is kept as it is, leading space
    // included. The language name loses trailing whitespace but must otherwise match exactly, so
    // lower case or a second space gives no code. With parsing off the prefix is still cut.
    // Without a tag the whole string is text.
    const Case cases[] = {
        {"language English<asr_text>Hello.", true, "en", "Hello."},
        {"language english<asr_text>Hi", true, "", "Hi"},
        {"language  English <asr_text>x", true, "", "x"},
        {"language German \t\n<asr_text> Guten Tag", true, "de", " Guten Tag"},
        {"language Cantonese<asr_text>", true, "yue", ""},
        {"language English<asr_text>Hello.", false, "", "Hello."},
        {"plain words", true, "", "plain words"},
        {"<asr_text>language English", true, "", "language English"},
        {"language French<asr_text>a<asr_text>b", true, "fr", "a<asr_text>b"},
        {"", true, "", ""},
    };
    for (const Case& c : cases) {
        const ParsedOutput out = parse_output(c.raw, c.parse_language);
        EXPECT_EQ(out.language, c.language) << c.raw;
        EXPECT_EQ(out.text, c.text) << c.raw;
    }
    EXPECT_EQ(sizeof kPublisherNames / sizeof kPublisherNames[0], 30u);
    // This lookup goes the other way, from code to name. It is case-sensitive and gives null for a
    // code it does not know.
    EXPECT_STREQ(publisher_name("fil"), "Filipino");
    EXPECT_STREQ(publisher_name("mk"), "Macedonian");
    EXPECT_EQ(publisher_name("EN"), nullptr);
}

TEST(Qwen3AsrPrompt, HintsAndPlaceholders) {
    TempDir dir;
    engine_test::Qwen3Engine e(engine_test::write_qwen3_fixture(dir, "m.gguf", {}));
    ASSERT_EQ(e.load_status, TRANSCRIBE_OK);
    const auto& m = e.qwen_model();
    auto id = [](const char* piece) { return engine_test::qwen3_token(piece); };

    // Starts with a stale id so that the comparison below also proves that the hint is cleared
    // first.
    std::vector<int32_t> hint = {99};
    ASSERT_EQ(language_hint_tokens(m.vocab, "de", hint), TRANSCRIBE_OK);
    // "language" by its merges, then " German" from "ĠG".
    const std::vector<int32_t> german = {
        id("lan"), id("gu"), id("age"), id("\xC4\xA0G"), id("e"),
        id("r"),   id("m"),  id("a"),   id("n"),         Qwen3Tokens::kAsrText};
    EXPECT_EQ(hint, german);
    // An empty language means no hint: the call succeeds and empties the vector that still holds
    // the German tokens.
    EXPECT_EQ(language_hint_tokens(m.vocab, "", hint), TRANSCRIBE_OK);
    EXPECT_TRUE(hint.empty());
    {
        LogCapture log;
        EXPECT_EQ(language_hint_tokens(m.vocab, "eo", hint), TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE);
        EXPECT_TRUE(log.has("qwen3_asr: no canonical publisher name for language=\"eo\"", 3));
    }
    {
        // Works on a copy, so the model's own tokenizer stays whole for the checks that follow.
        // "en" has a publisher name, so the failure can only come from the missing merges.
        transcribe::Tokenizer no_merges = m.vocab;
        no_merges.merges.clear();
        LogCapture log;
        EXPECT_EQ(language_hint_tokens(no_merges, "en", hint), TRANSCRIBE_ERR_GGUF_LOAD);
        EXPECT_TRUE(log.has(
            "qwen3_asr: tokenizer missing encoder (merges unavailable); cannot render language hint", 3));
    }
    {
        transcribe::Tokenizer no_tag = m.vocab;
        no_tag.vocab.erase("<asr_text>");
        LogCapture log;
        EXPECT_EQ(language_hint_tokens(no_tag, "en", hint), TRANSCRIBE_ERR_GGUF_LOAD);
        EXPECT_TRUE(log.has("qwen3_asr: tokenizer vocab missing <asr_text> special token", 3));
    }

    std::vector<int32_t> ids;
    std::vector<int64_t> placeholders;
    const std::vector<int32_t> tag = {Qwen3Tokens::kAsrText};
    // The prompt has 15 fixed tokens, then 3 audio pads and 1 hint token, 19 in all. The
    // placeholders are the indices of the pads within ids, here 9 to 11, right after the audio
    // start token.
    build_prompt(m.hparams, m.chat_ids, 3, &tag, ids, placeholders);
    const int32_t nl = id("\xC4\x8A");
    using T = Qwen3Tokens;
    const std::vector<int32_t> want = {
        T::kImStart,  T::kSystem,    nl,           T::kImEnd,      nl,
        T::kImStart,  T::kUser,      nl,           T::kAudioStart, T::kAudioPad,
        T::kAudioPad, T::kAudioPad,  T::kAudioEnd, T::kImEnd,      nl,
        T::kImStart,  T::kAssistant, nl,           T::kAsrText};
    EXPECT_EQ(ids, want);
    EXPECT_EQ(placeholders, (std::vector<int64_t>{9, 10, 11}));
    // A null hint adds nothing, so 5 pads give 20 tokens. The vectors still hold the previous
    // prompt; appending to them would give 39.
    build_prompt(m.hparams, m.chat_ids, 5, nullptr, ids, placeholders);
    EXPECT_EQ(ids.size(), 5u + 15u);
}

// The length starts at 1024 and doubles until it covers the need: 1025 gives 2048 and 5000 gives
// 8192. The cap comes last, so 3000 with a cap of 2500 returns 2500, neither a power of two nor
// enough; callers cannot take the result as covering the request.
TEST(Qwen3AsrPrompt, KvLengthIsAPowerOfTwoWithinTheLimit) {
    for (auto [needed, cap, want] :
         {std::tuple{300, 4096, 1024}, std::tuple{1024, 4096, 1024}, std::tuple{1025, 4096, 2048},
          std::tuple{5000, 40000, 8192}, std::tuple{3000, 2500, 2500}}) {
        EXPECT_EQ(kv_length(needed, cap), want) << needed << " " << cap;
    }
}

}  // namespace
