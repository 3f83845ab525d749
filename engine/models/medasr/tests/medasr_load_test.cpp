// Loading MedASR model files: what a good file gives (capabilities, the
// folded batch norms, the front end with the file's tables) and the exact
// refusal of every damaged one.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/core/api/registry.h"
#include "engine/core/runtime/weights.h"
#include "engine/models/medasr/medasr_model.h"
#include "engine/testing/gguf_fixture.h"
#include "engine/testing/load_checks.h"
#include "engine/testing/log_capture.h"
#include "engine/testing/medasr_fixture.h"
#include "engine/testing/model_file.h"
#include "ggml.h"
#include "transcribe.h"

namespace {

using engine_test::MedAsrFixtureConfig;
using transcribe::medasr::MedAsrModel;
using transcribe_test::GgufFixture;
using transcribe_test::LogCapture;
using transcribe_test::TempDir;

// Writes the fixture for c, altered by change, into dir and returns the path. A null change leaves
// the file good, as the first test uses it.
std::string write_with(const TempDir& dir, const MedAsrFixtureConfig& c,
                       const std::function<void(GgufFixture&)>& change) {
    return engine_test::write_changed(dir, &engine_test::fill_medasr_fixture, c, change);
}

using engine_test::load_model_file;

// The tests write encoder keys by their last part: enc("n_heads") gives
// stt.medasr.encoder.n_heads.
std::string enc(const char* key) {
    return std::string("stt.medasr.encoder.") + key;
}

// Loads an undamaged file and checks what the loader derives from it rather than copies: the audio
// limit, one scale and shift per channel in place of each batch norm, and the mel filterbank
// turned to the front end's layout. A session is opened at the end to show that the model is ready
// for use.
TEST(MedAsrLoad, GoodFileGivesModelFoldedNormsAndFrontEnd) {
    TempDir dir;
    MedAsrFixtureConfig c;
    c.plain_batch_norm = true;
    transcribe_model* model = nullptr;
    ASSERT_EQ(load_model_file(write_with(dir, c, nullptr), &model), TRANSCRIBE_OK);
    EXPECT_EQ(model->arch, &transcribe::families::medasr);
    EXPECT_EQ(model->variant, "medasr");
    EXPECT_EQ(model->caps.sample_rate, 16000);
    EXPECT_EQ(model->caps.timestamps, TRANSCRIBE_TIMESTAMPS_TOKEN);
    EXPECT_EQ(model->caps.lang_detect, 0);
    EXPECT_EQ(model->caps.max_audio_ms, 200000) << "40 ms x 5000 rotary positions";
    EXPECT_EQ(model->features, 0x08u);

    const auto& m = *static_cast<const MedAsrModel*>(model);
    // One entry per encoder block, each with one value per hidden channel: 2 blocks of 16 channels
    // here.
    ASSERT_EQ(m.weights.bn_scale.size(), 2u);
    ASSERT_EQ(m.weights.bn_scale[0].size(), 16u);
    for (size_t ch = 0; ch < 16; ++ch) {
        EXPECT_NEAR(m.weights.bn_scale[0][ch], 1.0f, 1e-6f);
        EXPECT_NEAR(m.weights.bn_shift[0][ch], 0.5f, 1e-6f);
    }
    // Folding the first block's statistics into every block would pass the checks above; only this
    // comparison catches it.
    EXPECT_NE(m.weights.bn_scale[1], m.weights.bn_scale[0]) << "the second block keeps its own statistics";

    ASSERT_TRUE(m.frontend.has_value());
    const transcribe::MelFrontendConfig& fc = m.frontend->config();
    EXPECT_EQ(fc.pad_mode, "none");
    EXPECT_EQ(fc.normalize, "none");
    EXPECT_EQ(fc.pre_emphasis, 0.0f);
    EXPECT_FLOAT_EQ(fc.f_min, 125.0f);
    EXPECT_FLOAT_EQ(fc.log_clamp_min, 1e-5f);
    // The window is 400 samples long, 25 ms at 16 kHz.
    ASSERT_EQ(fc.window_table.size(), 400u);
    // The file's filterbank, one row of bands per bin, arrives one row of bins per band.
    std::vector<float> by_bin;
    ASSERT_TRUE(transcribe::read_tensor_f32(m.weights.mel_filterbank, by_bin));
    ASSERT_EQ(fc.mel_filterbank.size(), 8u * 257u);
    // Band 3, bin 100 sits at 3 x 257 + 100 = 871 in the config and at 100 x 8 + 3 = 803 in the
    // file. The corners (0, 0) and (7, 256) have the same index in both layouts, 0 and 2055, so it
    // is the other pairs that prove the transposition.
    for (size_t band : {0u, 3u, 7u}) {
        for (size_t bin : {0u, 100u, 256u})
            EXPECT_EQ(fc.mel_filterbank[band * 257 + bin], by_bin[bin * 8 + band]);
    }

    transcribe_session* s = nullptr;
    ASSERT_EQ(transcribe_session_init(model, nullptr, &s), TRANSCRIBE_OK);
    // The session was opened on the model, so it goes first.
    transcribe_session_free(s);
    transcribe_model_free(model);
}

// Checks the length and time formulas on hand-set hyperparameters, without a model file. The
// expected lengths follow an unpadded convolution, (n - 3) / 2 + 1 rounded down, applied once per
// subsampling layer.
TEST(MedAsrLoad, FrameArithmetic) {
    transcribe::medasr::HParams hp;
    hp.hop_length = 160;
    hp.sample_rate = 16000;
    hp.sub_stride = 2;
    hp.sub_n_layers = 2;
    hp.sub_kernel = 3;
    hp.max_pos_emb = 5000;
    // A hop of 160 samples at 16 kHz is 10 ms, and two stride-2 layers make that 10 x 2 x 2 = 40
    // ms. The limit below is 40 x 5000 positions.
    EXPECT_EQ(transcribe::medasr::ms_per_encoder_frame(hp), 40);
    EXPECT_EQ(transcribe::medasr::max_audio_ms(hp), 200000);
    // One layer only: (20 - 3) / 2 + 1 = 9. The second layer then takes 9 to (9 - 3) / 2 + 1 = 4,
    // the encoder length on the next line.
    EXPECT_EQ(transcribe::medasr::subsampled_length(hp, 20), 9);
    EXPECT_EQ(transcribe::medasr::encoder_length(hp, 20), 4);
    EXPECT_EQ(transcribe::medasr::encoder_length(hp, 100), 24);
    EXPECT_EQ(transcribe::medasr::encoder_length(hp, 60), 14);
    // The edge of usable input: 6 frames leave 2 after the first layer, fewer than the kernel of
    // 3, so the result must be 0 and not negative. With 7 frames the first layer leaves 3, just
    // enough for one encoder frame.
    EXPECT_EQ(transcribe::medasr::encoder_length(hp, 6), 0);
    EXPECT_EQ(transcribe::medasr::encoder_length(hp, 7), 1);
    hp.sub_stride = 0;
    EXPECT_EQ(transcribe::medasr::ms_per_encoder_frame(hp), 40) << "an unusable shape counts as 4x";
    hp.hop_length = 0;
    // Without a hop a frame has no duration, so the limit comes out as 0.
    EXPECT_EQ(transcribe::medasr::max_audio_ms(hp), 0);
}

// Calls the fold directly to reach its refusals, in the order it is expected to make them: unset
// hyperparameters, a catalog whose size differs from the block count, then a catalog entry without
// tensors.
TEST(MedAsrLoad, FusionRefusals) {
    transcribe::medasr::HParams hp;
    transcribe::medasr::Weights w;
    std::vector<transcribe::medasr::BatchNormRaw> catalog;
    EXPECT_EQ(transcribe::medasr::fuse_batch_norm(nullptr, hp, w, catalog), TRANSCRIBE_ERR_INVALID_ARG);
    hp.n_layers = 2;
    hp.hidden = 4;
    catalog.resize(1);
    LogCapture log;
    EXPECT_EQ(transcribe::medasr::fuse_batch_norm(nullptr, hp, w, catalog), TRANSCRIBE_ERR_GGUF_LOAD);
    EXPECT_TRUE(log.has("medasr fuse_batch_norm: raw BN catalog size 1 != n_layers 2", 3));
    // The size now matches, but the entries are default-made and hold no tensors, so the refusal
    // names the first layer.
    catalog.resize(2);
    EXPECT_EQ(transcribe::medasr::fuse_batch_norm(nullptr, hp, w, catalog), TRANSCRIBE_ERR_GGUF_LOAD);
    EXPECT_TRUE(log.has("medasr fuse_batch_norm: missing raw BN tensor at layer 0", 3));
}

using BadFile = engine_test::DamagedFile<MedAsrFixtureConfig>;

// Each row makes one kind of damage and gives the message it must draw. The second field changes
// the fixture's configuration before the file is filled, the third edits the filled file; a null
// skips that step.
TEST(MedAsrLoad, EveryCheckAnswersItsMessage) {
    const auto u32 = &engine_test::set_u32_key;
    const auto str = &engine_test::set_str_key;
    const std::string shape = "medasr: unsupported subsampling shape (n_layers=";
    // Counts are stored as unsigned 32-bit values but reported as signed ones, so 0x80000000 reads
    // as -2147483648 and 0xFFFFFFF0 as -16. The row with a billion blocks must stop at block 2,
    // the first the file lacks, and the row with no heads must be refused before anything is
    // divided by zero.
    const std::vector<BadFile> cases = {
        {"missing key", nullptr, [](GgufFixture& f) { f.remove("stt.medasr.encoder.batch_norm_momentum"); },
         "medasr: required KV \"stt.medasr.encoder.batch_norm_momentum\" missing or wrong type"},
        {"mistyped key", nullptr, str("stt.frontend.log_clamp_min", "0"),
         "medasr: required KV \"stt.frontend.log_clamp_min\" missing or wrong type"},
        {"heads do not divide", nullptr, u32(enc("n_heads"), 3),
         "medasr: invariant hidden % n_heads != 0 (hidden=16, n_heads=3)"},
        {"no heads", nullptr, u32(enc("n_heads"), 0),
         "medasr: invariant hidden % n_heads != 0 (hidden=16, n_heads=0)"},
        {"three subsampling layers", nullptr, u32(enc("sub_n_layers"), 3),
         shape + "3, stride=2) — only 2 stride-2 convs implemented"},
        {"stride 1", nullptr, u32(enc("sub_stride"), 1),
         shape + "2, stride=1) — only 2 stride-2 convs implemented"},
        {"linear rope", nullptr, str(enc("rope_type"), "linear"),
         "medasr: unsupported rope_type=linear (expected default)"},
        {"mel bins differ", nullptr, u32(enc("num_mel_bins"), 80),
         "medasr: encoder num_mel_bins (80) != frontend num_mels (8)"},
        {"front end beyond its bounds", nullptr, u32("stt.frontend.n_fft", 0x80000000u),
         "medasr: frontend n_fft -2147483648 is outside 2..8192"},
        {"empty vocabulary", nullptr, u32("stt.medasr.ctc.vocab_size", 0),
         "medasr: ctc vocab_size must be positive"},
        {"no running variance", [](MedAsrFixtureConfig& c) { c.omit = {"enc.blocks.1.conv_bn.running_var"}; },
         nullptr, "medasr: missing tensor \"enc.blocks.1.conv_bn.running_var\""},
        {"kernel other than the file's", nullptr, u32(enc("conv_kernel"), 7),
         "medasr: tensor \"enc.blocks.0.conv_depthwise.weight\" shape mismatch: expected ne[0]=7, got 5"},
        {"more blocks than the file holds", nullptr, u32(enc("n_layers"), 1000000000),
         "medasr: missing tensor \"enc.blocks.2.norm_ff1.weight\""},
        {"no blocks", nullptr, u32(enc("n_layers"), 0),
         "medasr: encoder n_layers (0) and hidden (16) must be positive"},
        {"a block count above INT32_MAX", nullptr, u32(enc("n_layers"), 0xFFFFFFF0u),
         "medasr: encoder n_layers (-16) and hidden (16) must be positive"},
    };
    engine_test::expect_each_refused(&engine_test::fill_medasr_fixture, cases);
}

}  // namespace
