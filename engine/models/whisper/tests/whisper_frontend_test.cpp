// The whisper mel front end built from a model's settings and tables.
#include "engine/models/whisper/whisper_frontend.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/testing/gguf_fixture.h"
#include "engine/testing/log_capture.h"
#include "engine/testing/python_reference.h"
#include "engine/testing/whisper_fixture.h"
#include "gguf.h"

namespace {

using namespace transcribe::whisper;
using transcribe_test::GgufFixture;
using transcribe_test::LogCapture;

// The settings go through a written GGUF file and read_hparams before they reach build_frontend.
// The two tables are passed in directly instead of being loaded, so the checks below look at their
// sizes and not at their values.
TEST(WhisperFrontend, BuildsFromTheSettings) {
    GgufFixture f;
    engine_test::fill_whisper_fixture(f, {});
    const std::string path = f.write(engine_test::scratch_path("fe.gguf"));
    gguf_init_params p{};
    // Only the metadata is needed for read_hparams, so the tensor data is not loaded.
    p.no_alloc = true;
    gguf_context* gguf = gguf_init_from_file(path.c_str(), p);
    ASSERT_NE(gguf, nullptr);
    WhisperHParams hp;
    ASSERT_EQ(read_hparams(gguf, hp), 0);
    gguf_free(gguf);
    std::optional<transcribe::MelFrontend> fe;
    // A 400-point transform of real input has 400 / 2 + 1 = 201 frequency bins, so the filterbank
    // holds 201 × 80 = 16080 weights.
    ASSERT_EQ(build_frontend(hp, std::vector<float>(201 * 80, 0.01f), std::vector<float>(400, 1.0f), fe), 0);
    ASSERT_TRUE(fe.has_value());
    EXPECT_EQ(fe->config().normalize, "per_utterance");
    EXPECT_EQ(fe->config().window, "hann_periodic");
    EXPECT_EQ(fe->config().n_fft, 400);
    EXPECT_EQ(fe->config().mel_filterbank.size(), 201u * 80u);
    EXPECT_EQ(fe->config().window_table.size(), 400u);
    EXPECT_FLOAT_EQ(fe->config().global_log_mel_max, 1.5f);
    // 480000 samples give 3000 frames with the standard settings.
    std::vector<float> audio(480000, 0.0f);
    // A repeating pattern between 0 and about 0.094, the same on every run, so that the input is
    // not plain silence.
    for (size_t i = 0; i < audio.size(); ++i) audio[i] = 0.1f * static_cast<float>((i * 7919) % 17) / 17.0f;
    std::vector<float> feats;
    int32_t n_mels = 0, n_frames = 0;
    ASSERT_EQ(fe->compute(audio.data(), audio.size(), &feats, &n_mels, &n_frames, 2), 0);
    EXPECT_EQ(n_mels, 80);
    EXPECT_EQ(n_frames, 3000);

    // "per_utterance" passes here though the reader refuses it.
    hp.fe_normalize = "per_utterance";
    EXPECT_EQ(build_frontend(hp, {}, {}, fe), 0);
    hp.fe_normalize = "global";
    // The capture starts after the accepted build, so the line it holds comes from the refused
    // one.
    LogCapture log;
    EXPECT_EQ(build_frontend(hp, {}, {}, fe), 4);
    EXPECT_TRUE(log.has("whisper: unsupported fe_normalize='global'", 3));
    EXPECT_EQ(fe->config().normalize, "per_utterance");  // untouched
}

}  // namespace
