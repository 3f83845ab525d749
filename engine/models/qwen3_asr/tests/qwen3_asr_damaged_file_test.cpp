// Damaged Qwen3-ASR model files: truncations and corrupted metadata bytes
// must end in a status (and a model that still loads must run or refuse),
// never in an abort inside ggml.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include "engine/models/qwen3_asr/tests/support/qwen3_asr_fixture.h"
#include "engine/testing/log_capture.h"
#include "gguf.h"
#include "transcribe.h"

namespace {

using engine_test::Qwen3FixtureConfig;
using engine_test::Qwen3Tokens;
using transcribe_test::TempDir;

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

transcribe_status load_and_run(const TempDir& dir, const std::string& bytes) {
    const std::string path = dir.write_bytes("damaged.gguf", bytes);
    transcribe_model* model = nullptr;
    const transcribe_status st = transcribe_model_load_file(path.c_str(), nullptr, &model);
    if (model != nullptr) {
        transcribe_session* s = nullptr;
        transcribe_session_params p;
        transcribe_session_params_init(&p);
        p.n_threads = 1;
        if (transcribe_session_init(model, &p, &s) == TRANSCRIBE_OK) {
            const std::vector<float> pcm = engine_test::qwen3_test_audio(3200, 1);
            transcribe_run(s, pcm.data(), static_cast<int32_t>(pcm.size()), nullptr);
            transcribe_session_free(s);
        }
        transcribe_model_free(model);
    }
    return st;
}

TEST(Qwen3AsrDamagedFiles, TruncationsAndCorruptionsGiveStatuses) {
    TempDir dir;
    Qwen3FixtureConfig c;
    c.rigged = true;  // the end token first: a run that loads is short
    c.rig_token = Qwen3Tokens::kImEnd;
    c.enc_layers = c.dec_layers = 1;
    const std::string good = slurp(engine_test::write_qwen3_fixture(dir, "good.gguf", c));
    transcribe_test::LogCapture quiet;
    ASSERT_EQ(load_and_run(dir, good), TRANSCRIBE_OK);

    // The metadata and tensor descriptions come first; the data follows.
    gguf_init_params gp{};
    gp.no_alloc = true;
    gguf_context* info = gguf_init_from_file(dir.file("good.gguf").c_str(), gp);
    ASSERT_NE(info, nullptr);
    const size_t header = gguf_get_data_offset(info);
    gguf_free(info);
    for (size_t len = 0; len < header; len += 31) {
        EXPECT_NE(load_and_run(dir, good.substr(0, len)), TRANSCRIBE_OK) << "truncated at " << len;
    }
    for (size_t len = header; len < good.size(); len += good.size() / 16) {
        EXPECT_NE(load_and_run(dir, good.substr(0, len)), TRANSCRIBE_OK) << "truncated at " << len;
    }
    std::mt19937 rng(99);
    for (int i = 0; i < 120; ++i) {
        std::string bad = good;
        const int flips = 1 + static_cast<int>(rng() % 3);
        for (int f = 0; f < flips; ++f) bad[rng() % header] = static_cast<char>(rng() & 0xff);
        load_and_run(dir, bad);  // any status; it must simply return
    }
}

}  // namespace
