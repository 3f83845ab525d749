// Parakeet's tensor dumps: with TRANSCRIBE_DUMP_DIR set, the offline run, the
// CTC head and both streaming modes write their taps under the names a
// comparison with a reference reads, and the dumped values are the ones the
// run used.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/core/api/arch_ops.h"
#include "engine/core/runtime/debug.h"
#include "engine/models/parakeet/parakeet_model.h"
#include "engine/testing/gguf_fixture.h"
#include "engine/testing/python_reference.h"
#include "engine/testing/tensor_compare.h"
#include "support/parakeet_fixture.h"
#include "transcribe.h"

namespace {

using engine_test::ParakeetEngine;
using engine_test::ParakeetFixture;
using transcribe_test::TempDir;

// Dumps on into a fresh folder for one test.
class Dumps {
public:
    Dumps() {
        transcribe::debug::testing::reset_dump_state();
        setenv("TRANSCRIBE_DUMP_DIR", dir_.path().c_str(), 1);
    }
    ~Dumps() {
        unsetenv("TRANSCRIBE_DUMP_DIR");
        transcribe::debug::testing::reset_dump_state();
    }
    Dumps(const Dumps&) = delete;
    Dumps& operator=(const Dumps&) = delete;

    bool has(const std::string& name) const {
        return std::filesystem::exists(dir_.file(name + ".f32")) &&
               std::filesystem::exists(dir_.file(name + ".json"));
    }
    std::vector<float> read(const std::string& name) const {
        return engine_test::read_f32(dir_.file(name + ".f32"));
    }

private:
    TempDir dir_;
};

// Each row of n values sums to one as probabilities.
void expect_log_probabilities(const std::vector<float>& v, size_t n) {
    ASSERT_FALSE(v.empty());
    ASSERT_EQ(v.size() % n, 0u);
    for (size_t r = 0; r < v.size() / n; ++r) {
        double sum = 0.0;
        for (size_t i = 0; i < n; ++i) sum += std::exp(static_cast<double>(v[r * n + i]));
        EXPECT_NEAR(sum, 1.0, 1e-4) << r;
    }
}

TEST(ParakeetDump, OfflineRunWritesEncoderAndDecoderTaps) {
    TempDir dir;
    ParakeetFixture tdt;
    tdt.n_layers = 3;
    tdt.num_prompts = 2;
    const std::string tdt_model = tdt.write(dir, "tdt.gguf");
    ParakeetFixture ctc;
    ctc.head = "ctc";
    const std::string ctc_model = ctc.write(dir, "ctc.gguf");
    const std::vector<float> audio = engine_test::test_audio(16000);

    Dumps dumps;
    ParakeetEngine e(tdt_model);
    ASSERT_EQ(e.load_status, TRANSCRIBE_OK);
    ASSERT_EQ(e.run(audio), TRANSCRIBE_OK);
    for (const char* name :
         {"enc.mel.in", "enc.pos_emb", "enc.pre_encode.out", "enc.block.0.ff1", "enc.block.0.attn",
          "enc.block.0.conv", "enc.block.0.ff2", "enc.block.0.out", "enc.block.1.out", "enc.block.2.out",
          "enc.final", "enc.prompted", "dec.enc_out", "dec.enc_out_prompted", "dec.embed.0", "dec.lstm.0.h.0",
          "dec.lstm.1.c.0", "dec.joint.0"})
        EXPECT_TRUE(dumps.has(name)) << name;
    // What the decoder read is the prompted encoder output.
    EXPECT_EQ(dumps.read("dec.enc_out_prompted"), e.s().enc_out);
    EXPECT_EQ(dumps.read("enc.prompted"), e.s().enc_out);
    // The first predictor step is fed a zero embedding; the joint's outputs
    // are written as log-probabilities over tokens and durations.
    for (float x : dumps.read("dec.embed.0")) EXPECT_EQ(x, 0.0f);
    expect_log_probabilities(dumps.read("dec.joint.0"), static_cast<size_t>(tdt.vocab() + 5));

    // A batch writes each utterance's frames under its index, the padding cut.
    const std::vector<float> shorter(audio.begin(), audio.begin() + 12800);
    const float* pcm[2] = {audio.data(), shorter.data()};
    const int32_t lengths[2] = {16000, 12800};
    ASSERT_EQ(e.m().arch->run_batch(e.session, pcm, lengths, 2, nullptr), TRANSCRIBE_OK);
    EXPECT_LE(engine_test::max_abs_diff(dumps.read("dec.enc_out.b0"), dumps.read("dec.enc_out")), 1e-3f);
    EXPECT_EQ(dumps.read("dec.enc_out.b1").size(), 11u * 32u);
    EXPECT_EQ(dumps.read("dec.enc_out_prompted.b1").size(), 11u * 32u);

    ParakeetEngine c(ctc_model);
    ASSERT_EQ(c.run(audio), TRANSCRIBE_OK);
    expect_log_probabilities(dumps.read("dec.ctc.logprobs"), static_cast<size_t>(ctc.vocab()));
    EXPECT_EQ(dumps.read("dec.ctc.logprobs.0").size(), static_cast<size_t>(ctc.vocab()));
}

TEST(ParakeetDump, StreamsWriteEachChunkUnderItsIndex) {
    TempDir dir;
    ParakeetFixture cache_aware;
    cache_aware.head = "rnnt";
    cache_aware.style = "chunked_limited";
    cache_aware.att_left = 4;
    cache_aware.att_right = 1;
    cache_aware.conv_left = 8;
    cache_aware.conv_right = 0;
    transcribe_test::GgufFixture f;
    cache_aware.fill(f);
    // A first chunk of 1 + 8 mel frames: 2 encoder frames like every chunk.
    f.set_i32("stt.parakeet.encoder.streaming.sampling_frames_first", 1);
    const std::string pkst = f.write(dir.file("pkst.gguf"));
    ParakeetFixture buffered;
    buffered.head = "rnnt";
    buffered.style = "chunked_limited_with_rc";
    buffered.chunk_left = {4};
    buffered.chunk_chunk = {2};
    buffered.chunk_right = {1};
    const std::string pkbs = buffered.write(dir, "pkbs.gguf");
    const std::vector<float> audio = engine_test::test_audio(8000);

    Dumps dumps;
    ParakeetEngine a(pkst);
    ASSERT_EQ(a.load_status, TRANSCRIBE_OK);
    const auto* ops = a.m().arch;
    ASSERT_EQ(ops->stream_begin(a.session, nullptr, nullptr), TRANSCRIBE_OK);
    ASSERT_EQ(ops->stream_feed(a.session, audio.data(), 8000, nullptr), TRANSCRIBE_OK);
    ASSERT_GE(a.s().chunk_index, 2);
    for (const char* name :
         {"stream.chunk.1.mel_in", "stream.chunk.1.cache_lc_in_0", "stream.chunk.1.cache_lt_in_1",
          "stream.chunk.1.enc_out", "stream.chunk.1.cache_lc_out_1", "stream.chunk.1.channel_len"})
        EXPECT_TRUE(dumps.has(name)) << name;
    // The cache a chunk hands on is the cache the next chunk reads.
    EXPECT_EQ(dumps.read("stream.chunk.0.cache_lc_out_1"), dumps.read("stream.chunk.1.cache_lc_in_1"));
    EXPECT_EQ(dumps.read("stream.chunk.0.channel_len"), std::vector<float>{2.0f});

    ParakeetEngine b(pkbs);
    ASSERT_EQ(b.load_status, TRANSCRIBE_OK);
    ASSERT_EQ(ops->stream_begin(b.session, nullptr, nullptr), TRANSCRIBE_OK);
    ASSERT_EQ(ops->stream_feed(b.session, audio.data(), 8000, nullptr), TRANSCRIBE_OK);
    ASSERT_EQ(b.s().window.index, 2);
    for (const char* name :
         {"stream.chunk.1.audio_in", "stream.chunk.1.enc.mel.in", "stream.chunk.1.enc.conv.pad_mask",
          "stream.chunk.1.enc.block.0.attn", "stream.chunk.1.enc.final", "stream.chunk.1.enc_out"})
        EXPECT_TRUE(dumps.has(name)) << name;
    // The first window is the first C + R of audio.
    EXPECT_EQ(dumps.read("stream.chunk.0.audio_in"), std::vector<float>(audio.begin(), audio.begin() + 3840));
    // The second has 2 frames of left context: 5 valid frames of 6.
    EXPECT_EQ(dumps.read("stream.chunk.1.enc.conv.pad_mask"), (std::vector<float>{1, 1, 1, 1, 1, 0}));
    EXPECT_EQ(dumps.read("stream.chunk.1.enc.final"), b.s().enc_out);
}

}  // namespace
