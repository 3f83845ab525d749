// Loading GigaAM model files: what a good file of either head gives
// (capabilities, the host head, the front end) and the exact refusal of every
// damaged one.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/core/api/registry.h"
#include "engine/models/gigaam/gigaam_model.h"
#include "engine/testing/gguf_fixture.h"
#include "engine/testing/gigaam_fixture.h"
#include "engine/testing/load_checks.h"
#include "engine/testing/log_capture.h"
#include "engine/testing/model_file.h"
#include "transcribe.h"

namespace {

using engine_test::GigaamFixtureConfig;
using transcribe::gigaam::GigaamModel;
using transcribe_test::GgufFixture;
using transcribe_test::LogCapture;
using transcribe_test::TempDir;

// Fills the fixture from c, lets change edit its keys or tensors, and returns the path of the
// written file. A null change keeps the file as filled, which is how the good files below are
// made.
std::string write_with(const TempDir& dir, const GigaamFixtureConfig& c,
                       const std::function<void(GgufFixture&)>& change) {
    return engine_test::write_changed(dir, &engine_test::fill_gigaam_fixture, c, change);
}

using engine_test::load_model_file;

// Runs one RNNT and one CTC file through the same checks, then looks at the tables the loader
// copied to the host for the decoder. Their sizes follow from the fixture's small shapes: encoder
// width 16, predictor width 8, joint width 12 and 10 classes.
TEST(GigaamLoad, GoodFilesOfBothHeads) {
    TempDir dir;
    for (bool ctc : {false, true}) {
        GigaamFixtureConfig c;
        c.ctc = ctc;
        // Two layers, since with one a loader that copied just the first LSTM layer would still
        // pass.
        c.pred_layers = 2;
        transcribe_model* model = nullptr;
        ASSERT_EQ(load_model_file(write_with(dir, c, nullptr), &model), TRANSCRIBE_OK) << ctc;
        EXPECT_EQ(model->arch, &transcribe::families::gigaam);
        EXPECT_EQ(model->variant, "gigaam-v3-e2e-rnnt");
        // 25 s at 16 kHz is 400000 samples, the length the run test uses as the longest audio
        // without a notice.
        EXPECT_EQ(model->caps.max_audio_ms, 25000);
        EXPECT_EQ(model->caps.timestamps, TRANSCRIBE_TIMESTAMPS_TOKEN);
        EXPECT_EQ(model->features, 0x08u);
        const auto& m = *static_cast<const GigaamModel*>(model);
        EXPECT_EQ(m.hparams.head_kind, ctc ? transcribe::gigaam::kHeadCtc : transcribe::gigaam::kHeadRnnt);
        EXPECT_EQ(m.weights.blocks.size(), 2u);
        if (ctc) {
            // The tables of the head that the file lacks stay empty, which the second check of
            // each branch holds.
            EXPECT_EQ(m.head.ctc_w.size(), 16u * 10u);
            EXPECT_TRUE(m.head.embed.empty());
        } else {
            EXPECT_EQ(m.head.lstm_wx.size(), 2u) << "every predictor layer reaches the host";
            // One matrix serves all four LSTM gates: 8 inputs by 4 x 8 = 32 outputs.
            EXPECT_EQ(m.head.lstm_wh[1].size(), 8u * 32u);
            EXPECT_EQ(m.head.embed.size(), 8u * 10u);
            EXPECT_EQ(m.head.joint_out_w.size(), 12u * 10u);
            EXPECT_TRUE(m.head.ctc_w.empty());
        }
        ASSERT_TRUE(m.frontend.has_value());
        EXPECT_EQ(m.frontend->config().pad_mode, "none");
        EXPECT_EQ(m.frontend->config().window_table.size(), 400u);
        transcribe_model_free(model);
    }
}

using BadFile = engine_test::DamagedFile<GigaamFixtureConfig>;

// Each case spoils an otherwise good file. The first function edits the config before the fixture
// is filled, the second edits keys of the filled file, and null means no edit. The messages are
// spelled out, so rewording one in the loader means changing it here too.
TEST(GigaamLoad, EveryCheckAnswersItsMessage) {
    const auto u32 = &engine_test::set_u32_key;
    const auto str = &engine_test::set_str_key;
    auto ctc = [](GigaamFixtureConfig& c) { c.ctc = true; };
    // Zero heads answer with the divisibility message, so the loader has to test for zero before
    // it takes the remainder; 3 heads fail since 16 % 3 = 1. The huge layer count is refused at
    // block 2, the first that the two-block file lacks.
    const std::vector<BadFile> cases = {
        {"upper-case head", nullptr, str("stt.gigaam.head_kind", "RNNT"),
         "gigaam: unsupported stt.gigaam.head_kind=RNNT"},
        {"other head", nullptr, str("stt.gigaam.head_kind", "tdt"),
         "gigaam: unsupported stt.gigaam.head_kind=tdt"},
        {"missing key", nullptr, [](GgufFixture& f) { f.remove("stt.gigaam.encoder.pos_emb_max_len"); },
         "gigaam: required KV \"stt.gigaam.encoder.pos_emb_max_len\" missing or wrong type"},
        {"no heads", nullptr, u32("stt.gigaam.encoder.n_heads", 0),
         "gigaam: invariant d_model % n_heads != 0 (d_model=16, n_heads=0)"},
        {"heads do not divide", nullptr, u32("stt.gigaam.encoder.n_heads", 3),
         "gigaam: invariant d_model % n_heads != 0 (d_model=16, n_heads=3)"},
        {"relative attention", nullptr, str("stt.gigaam.encoder.self_attention_model", "rel_pos"),
         "gigaam: unsupported self_attention_model=rel_pos (expected rotary)"},
        {"batch norm", nullptr, str("stt.gigaam.encoder.conv_norm_type", "batch_norm"),
         "gigaam: unsupported conv_norm_type=batch_norm (expected layer_norm)"},
        {"even convolution kernel", nullptr, u32("stt.gigaam.encoder.conv_kernel", 4),
         "gigaam: encoder conv_kernel (4) must be odd"},
        {"ctc width", ctc, u32("stt.gigaam.head.feat_in", 32),
         "gigaam: ctc head.feat_in (32) != encoder.d_model (16)"},
        {"predictor vocabulary", nullptr, u32("stt.gigaam.predictor.vocab", 11),
         "gigaam: pred_vocab (11) != joint_n_classes (10)"},
        {"feat_in differs from the bands", nullptr, u32("stt.gigaam.encoder.feat_in", 80),
         "gigaam: encoder feat_in (80) != frontend num_mels (8)"},
        {"window longer than the transform", nullptr, u32("stt.frontend.win_length", 600),
         "gigaam: frontend win_length 600 is outside 1..512"},
        {"no predictor layer", nullptr, u32("stt.gigaam.predictor.n_layers", 0),
         "gigaam: the predictor has no LSTM layer"},
        {"missing block tensor", [](GigaamFixtureConfig& c) { c.omit = {"enc.blocks.1.conv.ln.bias"}; },
         nullptr, "gigaam: missing tensor \"enc.blocks.1.conv.ln.bias\""},
        {"missing ctc head",
         [](GigaamFixtureConfig& c) {
             // The head kind has to be switched as well, because an RNNT file does not need this
             // tensor.
             c.ctc = true;
             c.omit = {"head.ctc.weight"};
         },
         nullptr, "gigaam: missing tensor \"head.ctc.weight\""},
        {"more layers than the file holds", nullptr, u32("stt.gigaam.encoder.n_layers", 0x7FFFFFFF),
         "gigaam: missing tensor \"enc.blocks.2.norm_ff1.weight\""},
    };
    engine_test::expect_each_refused(&engine_test::fill_gigaam_fixture, cases);
}

}  // namespace
