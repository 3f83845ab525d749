// The sortformer family: loading and its refusals, runs that give speaker
// segments, the run extension, the segment builder and the stream settings.
#include "engine/models/sortformer/sortformer_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine/core/api/session.h"
#include "engine/core/runtime/debug.h"
#include "engine/models/parakeet/diarizer.h"
#include "engine/models/parakeet/diarizer_stream.h"
#include "engine/testing/family_engine.h"
#include "engine/testing/gguf_fixture.h"
#include "engine/testing/log_capture.h"
#include "engine/testing/python_reference.h"
#include "engine/testing/scoped_env.h"
#include "engine/testing/sortformer_fixture.h"
#include "transcribe.h"
#include "transcribe_sortformer.h"

namespace {

using engine_test::SortformerFixture;
using transcribe_test::GgufFixture;
using transcribe_test::LogCapture;
using transcribe_test::TempDir;

using transcribe_test::ScopedEnv;

// Exercises the diariser through the public C calls on small generated model files, and its
// segment builder and stream settings directly. The fixture writes a GGUF file into a temporary
// directory, Engine loads it and opens a session, and the tests then read results from the session
// through s(). That accessor's static cast holds only for sessions of this family, and only after
// a successful load. Tests that change environment variables or the dump state put them back,
// because both are shared by the whole process.
struct Engine : engine_test::FamilyEngine {
    using FamilyEngine::FamilyEngine;
    transcribe::sortformer::SortformerSession& s() const {
        return *static_cast<transcribe::sortformer::SortformerSession*>(session);
    }
};

// Loads a fixture changed by `mutate` and answers the load status.
transcribe_status load_mutated(const TempDir& dir, const std::function<void(GgufFixture&)>& mutate,
                               const SortformerFixture& fx = {}) {
    // The fixture fills the file first and mutate runs afterwards, so a mutation can replace or
    // remove any key that was written. Tensors are left out through fx.omit instead, which acts
    // during the fill.
    GgufFixture f;
    fx.fill(f);
    mutate(f);
    transcribe_model* model = nullptr;
    const transcribe_status st =
        transcribe_model_load_file(f.write(dir.file("m.gguf")).c_str(), nullptr, &model);
    // A mutation that unexpectedly loads still has its model freed, so the failed expectation in
    // the caller does not come with a leak.
    if (model != nullptr) transcribe_model_free(model);
    return st;
}

// Checks that what set_capabilities wrote arrives at the public capability call, and that the
// diarisation feature and variant name are on the model.
TEST(SortformerModel, LoadsAndReportsDiarisationOnly) {
    TempDir dir;
    Engine e(SortformerFixture{}.write(dir, "sf.gguf"));
    ASSERT_EQ(e.load_status, TRANSCRIBE_OK);
    ASSERT_NE(e.session, nullptr);
    transcribe_capabilities caps;
    transcribe_capabilities_init(&caps);
    ASSERT_EQ(transcribe_model_get_capabilities(e.model, &caps), TRANSCRIBE_OK);
    EXPECT_EQ(caps.timestamps, TRANSCRIBE_TIMESTAMPS_NONE);
    EXPECT_EQ(caps.sample_rate, 16000);
    EXPECT_TRUE(e.model->has_feature(TRANSCRIBE_FEATURE_DIARIZATION));
    EXPECT_EQ(e.model->variant, "diar_streaming_sortformer_4spk-v2.1");
}

// Each case damages one thing in an otherwise loadable file, and expects both the load error and a
// message that names the culprit. The message matters because the status is the same for all
// cases.
TEST(SortformerModel, RefusesDamagedFilesWithTheirMessages) {
    struct Case {
        const char* name;
        std::function<void(GgufFixture&)> mutate;
        // Tensors the fixture must not write. The shape cases also use it to take out the good
        // tensor before mutate adds one of the same name, so that the file never holds two.
        std::vector<std::string> omit;
        const char* message;
    };
    // Some cases pin less obvious rules. A key of the wrong type is reported as missing. Zero
    // heads get the divisibility message and no division by zero. 0x80000000 is 2147483648, one
    // above INT32_MAX, and is refused as a size that is not positive. A speaker head that the case
    // calls unused must still be present.
    const std::vector<Case> cases = {
        {"missing key",
         [](GgufFixture& f) { f.remove("stt.sortformer.frame_hop"); },
         {},
         "sortformer: missing KV stt.sortformer.frame_hop"},
        {"key of another type",
         [](GgufFixture& f) { f.set_str("stt.sortformer.encoder.d_model", "32"); },
         {},
         "sortformer: missing KV stt.sortformer.encoder.d_model"},
        {"head width",
         [](GgufFixture& f) { f.set_u32("stt.sortformer.transformer.n_heads", 5); },
         {},
         "sortformer: tf_d_model 24 not divisible by tf_n_heads 5"},
        {"no head heads",
         [](GgufFixture& f) { f.set_u32("stt.sortformer.transformer.n_heads", 0); },
         {},
         "sortformer: tf_d_model 24 not divisible by tf_n_heads 0"},
        {"pre_ln",
         [](GgufFixture& f) { f.set_bool("stt.sortformer.transformer.pre_ln", true); },
         {},
         "sortformer: pre_ln=true transformer not supported (post-LN only)"},
        {"size above INT32_MAX",
         [](GgufFixture& f) { f.set_u32("stt.sortformer.encoder.d_ff", 0x80000000u); },
         {},
         "sortformer: model sizes must be positive"},
        {"subsampling factor",
         [](GgufFixture& f) { f.set_u32("stt.sortformer.encoder.subsampling_factor", 4); },
         {},
         "sortformer: unsupported subsampling_factor=4 (only 8 implemented)"},
        {"encoder heads",
         [](GgufFixture& f) { f.set_u32("stt.sortformer.encoder.n_heads", 5); },
         {},
         "sortformer: encoder d_model 32 not divisible by n_heads 5"},
        {"conformer tensor",
         [](GgufFixture&) {},
         {"enc.blocks.1.conv.bn.running_var"},
         "sortformer: missing tensor \"enc.blocks.1.conv.bn.running_var\""},
        {"head tensor",
         [](GgufFixture&) {},
         {"tf.blocks.1.ff.out.bias"},
         "sortformer: missing tensor tf.blocks.1.ff.out.bias"},
        {"unused speaker head still required",
         [](GgufFixture&) {},
         {"diar.spk_head.weight"},
         "sortformer: missing tensor diar.spk_head.weight"},
        {"head shape",
         [](GgufFixture& f) {
             // 24 x 20 = 480 values, so the tensor is consistent in itself and only its shape
             // disagrees with the model.
             f.add_f32("diar.fc1.weight", {24, 20}, std::vector<float>(480, 0.0f));
         },
         {"diar.fc1.weight"},
         "sortformer: tensor diar.fc1.weight shape mismatch: have [24,20] want [24,24]"},
        {"conformer shape",
         [](GgufFixture& f) {
             // 32 x 16 = 512 values, again a well-formed tensor of the wrong shape. The expected
             // text stops before the sizes, so only the name and the kind of error are pinned.
             f.add_f32("enc.blocks.0.attn.linear_q.weight", {32, 16}, std::vector<float>(512, 0.0f));
         },
         {"enc.blocks.0.attn.linear_q.weight"},
         "sortformer: tensor \"enc.blocks.0.attn.linear_q.weight\" shape mismatch"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Created anew for each case, so a message logged by one case cannot satisfy the next.
        LogCapture log;
        SortformerFixture fx;
        fx.omit = c.omit;
        EXPECT_EQ(load_mutated(dir, c.mutate, fx), TRANSCRIBE_ERR_GGUF_LOAD);
        // At least one match is asked for, not exactly one, and the whole log is printed when
        // there is none.
        EXPECT_GE(log.count_containing(c.message), 1) << log.joined();
    }
}

// Runs one session several times in a row: a plain run, then runs with good and bad extensions, a
// timestamp request and an abort. This also shows that a refused run leaves the session usable,
// since each later case still gets its own answer.
TEST(SortformerModel, RunsGiveSpeakerSegmentsAndRefuseBadExtensions) {
    TempDir dir;
    SortformerFixture fx;
    fx.head_bias_shift = {8.0f, -8.0f, -8.0f, 8.0f};  // speakers 1 and 4 always talk
    Engine e(fx.write(dir, "sf.gguf"));
    ASSERT_EQ(e.load_status, TRANSCRIBE_OK);
    // One second at 16 kHz. What the noise contains hardly matters, because the shifted head
    // biases decide who talks.
    const std::vector<float> audio = engine_test::uniform_noise(16000, 3, 0.3f);
    ASSERT_EQ(transcribe_run(e.session, audio.data(), static_cast<int32_t>(audio.size()), nullptr),
              TRANSCRIBE_OK);
    // 100 mel frames give 13 output frames of 80 ms.
    ASSERT_EQ(e.s().speaker_segments.size(), 2u);
    // Speakers are numbered from 1, so the first and last of the four columns appear as 1 and 4.
    EXPECT_EQ(e.s().speaker_segments[0].speaker, 1);
    EXPECT_EQ(e.s().speaker_segments[0].t0_ms, 0);
    // 13 frames x 80 ms = 1040 ms. The end lies past the 1000 ms of audio because the last, partly
    // filled frame counts in full.
    EXPECT_EQ(e.s().speaker_segments[0].t1_ms, 1040);
    EXPECT_EQ(e.s().speaker_segments[1].speaker, 4);
    // The builder gives no confidence and marks that with NaN, which needs isnan because NaN is
    // not equal even to itself.
    EXPECT_TRUE(std::isnan(e.s().speaker_segments[1].confidence));
    EXPECT_TRUE(e.s().tokens.empty());
    EXPECT_EQ(e.s().timestamp_kind, TRANSCRIBE_TIMESTAMPS_NONE);

    struct ExtCase {
        int32_t preset;
        uint64_t size;
        transcribe_status expected;
    };
    // Presets 0 and 3 are the two ends of the accepted range, with 4 and -1 just outside it. The
    // last row has a valid preset but a struct of 20 bytes where 24 pass, so its different status
    // shows that the size is judged before the preset.
    const ExtCase ext_cases[] = {
        {0, 24, TRANSCRIBE_OK},
        {3, 24, TRANSCRIBE_OK},
        {4, 24, TRANSCRIBE_ERR_INVALID_ARG},
        {-1, 24, TRANSCRIBE_ERR_INVALID_ARG},
        {1, 20, static_cast<transcribe_status>(14)},
    };
    for (const ExtCase& c : ext_cases) {
        SCOPED_TRACE(c.preset);
        transcribe_sortformer_stream_ext ext;
        // Fills in the size and the tag, so it must come before the two fields that the case
        // overrides.
        transcribe_sortformer_stream_ext_init(&ext);
        ext.preset = c.preset;
        ext.struct_size = c.size;
        transcribe_run_params p;
        transcribe_run_params_init(&p);
        p.ext = &ext;
        EXPECT_EQ(transcribe_run(e.session, audio.data(), static_cast<int32_t>(audio.size()), &p),
                  c.expected);
    }
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    // The family's own parameter check looks only at the extension. This refusal therefore comes
    // from the shared run call, for a model that reports no timestamps.
    p.timestamps = TRANSCRIBE_TIMESTAMPS_WORD;
    EXPECT_EQ(transcribe_run(e.session, audio.data(), static_cast<int32_t>(audio.size()), &p),
              static_cast<transcribe_status>(12));

    // An abort before the run: 13 and no segments.
    transcribe_set_abort_callback(
        e.session, [](void*) -> bool { return true; }, nullptr);
    EXPECT_EQ(transcribe_run(e.session, audio.data(), static_cast<int32_t>(audio.size()), nullptr),
              TRANSCRIBE_ERR_ABORTED);
}

// With dumps on, the diagnostic whole-utterance forward writes its stages; a
// recording shorter than one chunk gives the same probabilities as the walk.
TEST(SortformerModel, OfflineDumpMatchesTheStreamingWalk) {
    TempDir dir;
    const std::string dumps = dir.file("dumps");
    std::filesystem::create_directories(dumps);
    ScopedEnv dump_dir("TRANSCRIBE_DUMP_DIR", dumps.c_str());
    ScopedEnv offline("TRANSCRIBE_SORTFORMER_OFFLINE_DUMP", "1");
    // Drops dump state left by earlier tests. It has to follow the two variables and precede the
    // run, which asks whether dumps are on.
    transcribe::debug::testing::reset_dump_state();
    {
        Engine e(SortformerFixture{}.write(dir, "sf.gguf"));
        ASSERT_EQ(e.load_status, TRANSCRIBE_OK);
        // At 100 mel frames for 16000 samples, 12000 samples make 75 frames and (75 + 7) / 8 = 10
        // output frames. That is far below the default chunk of 188, so the walk sees the
        // recording in one piece.
        const std::vector<float> audio = engine_test::uniform_noise(12000, 9, 0.3f);
        ASSERT_EQ(transcribe_run(e.session, audio.data(), static_cast<int32_t>(audio.size()), nullptr),
                  TRANSCRIBE_OK);
        std::string preds;
        int stages = 0;
        for (const auto& entry : std::filesystem::directory_iterator(dumps)) {
            const std::string name = entry.path().filename().string();
            // Compares only the end of the name, so whatever the dump code puts in front does not
            // matter.
            if (name.ends_with("diar.preds_offline.f32")) preds = entry.path().string();
            for (const char* stage : {"enc.fastconformer.out.f32", "enc.encoder_proj.out.f32",
                                      "enc.transformer.out.f32", "diar.probs.f32"})
                stages += name.ends_with(stage);
        }
        // Three stages come from the diagnostic forward and diar.probs from the ordinary run, so 4
        // means that both paths wrote their files.
        EXPECT_EQ(stages, 4);
        ASSERT_FALSE(preds.empty());
        const std::vector<float> offline_probs = engine_test::read_f32(preds);
        const auto& walk = e.s().workspace.state.output;
        // Must hold before the loop, which indexes both vectors by the length of one.
        ASSERT_EQ(offline_probs.size(), walk.size());
        for (size_t i = 0; i < walk.size(); ++i) EXPECT_NEAR(offline_probs[i], walk[i], 1e-4f) << i;
    }
    // dump_dir is still alive and lets go of its variable only when the test ends. Removing the
    // variable by hand first keeps the reset from leaving a state in which dumps could be switched
    // on again.
    unsetenv("TRANSCRIBE_DUMP_DIR");
    transcribe::debug::testing::reset_dump_state();
}

// Calls probs_to_segments with hand-written probabilities, so threshold, time and order can be
// checked without a model.
TEST(SortformerSegments, FollowThresholdAndSpeakerOrder) {
    struct Case {
        const char* name;
        std::vector<std::vector<float>> probs;  // frames of speakers
        double frame_ms;
        std::vector<std::vector<int64_t>> expected;  // {t0, t1, speaker}
    };
    // A segment starts at its first active frame and ends where the frame after its last one would
    // start: frames 3 to 5 give 3 x 80 = 240 and 6 x 80 = 480. In the overlap case both segments
    // of speaker 1 precede that of speaker 2, although the latter starts earlier than the second
    // of them. With 62.5 ms frames the start of frame 1 rounds up to 63.
    const std::vector<Case> cases = {
        {"exactly 0.5 is silence", {{0.5f}, {0.51f}, {0.5f}}, 80.0, {{80, 160, 1}}},
        {"run of frames 3 to 5", {{0}, {0}, {0}, {0.9f}, {0.9f}, {0.9f}, {0}}, 80.0, {{240, 480, 1}}},
        {"active in the last frame", {{0.1f}, {0.7f}, {0.7f}}, 80.0, {{80, 240, 1}}},
        {"overlaps, by speaker then time",
         {{0.9f, 0.0f}, {0.9f, 0.9f}, {0.0f, 0.9f}, {0.9f, 0.0f}},
         80.0,
         {{0, 160, 1}, {240, 320, 1}, {80, 240, 2}}},
        {"halves round away from zero", {{0}, {0.9f}}, 62.5, {{63, 125, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A plain base session is enough, as the builder writes nothing that belongs to the
        // sortformer session. A new one for each case starts without segments.
        transcribe_session s;
        std::vector<float> flat;
        // Lays the frames end to end, so the value of speaker k in frame t sits at t x S + k. S is
        // taken from the first frame, so all frames of a case need the same width.
        for (const auto& frame : c.probs) flat.insert(flat.end(), frame.begin(), frame.end());
        const auto S = static_cast<int32_t>(c.probs[0].size());
        transcribe::sortformer::probs_to_segments(s, flat.data(), static_cast<int32_t>(c.probs.size()), S,
                                                  c.frame_ms, 0.5f);
        ASSERT_EQ(s.speaker_segments.size(), c.expected.size());
        for (size_t i = 0; i < c.expected.size(); ++i) {
            EXPECT_EQ(s.speaker_segments[i].t0_ms, c.expected[i][0]) << i;
            EXPECT_EQ(s.speaker_segments[i].t1_ms, c.expected[i][1]) << i;
            EXPECT_EQ(s.speaker_segments[i].speaker, c.expected[i][2]) << i;
        }
    }
}

// Pins the order of precedence: a value from the environment beats the preset, and the preset
// beats what the model stores or the defaults.
TEST(SortformerStreamConfig, PresetsAndEnvironmentOverrides) {
    transcribe::sortformer::SortformerHParams hp;  // stream keys 0: the defaults
    struct Case {
        const char* name;
        int32_t preset;
        std::vector<std::pair<const char*, const char*>> env;
        // The case rows are filled by position in this order, with the right context second and
        // the left context last.
        int32_t chunk, rc, fifo, cache, period, lc;
        // How many log lines with the word "ignored" the call must give.
        int warnings;
    };
    // An unknown preset number falls back to the defaults here, whereas a run refuses it earlier.
    // Preset names are case-sensitive, and an unknown one leaves the caller's preset in force.
    // Numbers are read up to the first character that is no digit, so "12abc" is 12 without a
    // warning, while "abc12" is ignored with one. Zero is accepted for the contexts and the FIFO
    // but not for the chunk. 99999999999 does not fit in 32 bits and is ignored.
    const std::vector<Case> cases = {
        {"model defaults", 0, {}, 188, 1, 0, 188, 188, 1, 0},
        {"very high latency", 1, {}, 340, 40, 40, 188, 300, 1, 0},
        {"high latency", 2, {}, 124, 1, 124, 188, 124, 1, 0},
        {"low latency", 3, {}, 6, 7, 188, 188, 144, 1, 0},
        {"preset 4 is none", 4, {}, 188, 1, 0, 188, 188, 1, 0},
        {"environment preset",
         1,
         {{"TRANSCRIBE_SORTFORMER_STREAM_PRESET", "small"}},
         20,
         1,
         10,
         24,
         20,
         1,
         0},
        {"unknown preset name",
         3,
         {{"TRANSCRIBE_SORTFORMER_STREAM_PRESET", "Small"}},
         6,
         7,
         188,
         188,
         144,
         1,
         1},
        {"digits then letters",
         0,
         {{"TRANSCRIBE_SORTFORMER_STREAM_CHUNK_LEN", "12abc"}},
         12,
         1,
         0,
         188,
         188,
         1,
         0},
        {"letters first",
         0,
         {{"TRANSCRIBE_SORTFORMER_STREAM_CHUNK_LEN", "abc12"}},
         188,
         1,
         0,
         188,
         188,
         1,
         1},
        {"zero chunk", 0, {{"TRANSCRIBE_SORTFORMER_STREAM_CHUNK_LEN", "0"}}, 188, 1, 0, 188, 188, 1, 1},
        {"negative cache",
         0,
         {{"TRANSCRIBE_SORTFORMER_STREAM_SPKCACHE_LEN", "-5"}},
         188,
         1,
         0,
         188,
         188,
         1,
         1},
        {"too large",
         0,
         {{"TRANSCRIBE_SORTFORMER_STREAM_UPDATE_PERIOD", "99999999999"}},
         188,
         1,
         0,
         188,
         188,
         1,
         1},
        {"zero contexts and FIFO",
         2,
         {{"TRANSCRIBE_SORTFORMER_STREAM_RC", "0"},
          {"TRANSCRIBE_SORTFORMER_STREAM_LC", "+0"},
          {"TRANSCRIBE_SORTFORMER_STREAM_FIFO_LEN", "0"}},
         124,
         0,
         0,
         188,
         124,
         0,
         0},
        {"every length",
         0,
         {{"TRANSCRIBE_SORTFORMER_STREAM_CHUNK_LEN", "7"},
          {"TRANSCRIBE_SORTFORMER_STREAM_FIFO_LEN", "9"},
          {"TRANSCRIBE_SORTFORMER_STREAM_SPKCACHE_LEN", "30"},
          {"TRANSCRIBE_SORTFORMER_STREAM_UPDATE_PERIOD", "5"},
          {"TRANSCRIBE_SORTFORMER_STREAM_RC", "2"},
          {"TRANSCRIBE_SORTFORMER_STREAM_LC", "3"}},
         7,
         2,
         9,
         30,
         5,
         3,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Holds the case's variables until the end of the iteration, so none reaches the next
        // case. Through pointers the guards stay where they are when the vector grows.
        std::vector<std::unique_ptr<ScopedEnv>> env;
        for (const auto& [name, value] : c.env) env.push_back(std::make_unique<ScopedEnv>(name, value));
        // Must exist before make_stream_config runs, whose warnings it counts.
        LogCapture log;
        const auto cfg = transcribe::sortformer::make_stream_config(hp, c.preset);
        EXPECT_EQ(cfg.chunk_len, c.chunk);
        EXPECT_EQ(cfg.right_context, c.rc);
        EXPECT_EQ(cfg.fifo_len, c.fifo);
        EXPECT_EQ(cfg.spkcache_len, c.cache);
        EXPECT_EQ(cfg.update_period, c.period);
        EXPECT_EQ(cfg.left_context, c.lc);
        EXPECT_EQ(log.count_containing("ignored"), c.warnings) << log.joined();
    }
    // Stored stream keys replace the defaults (a FIFO of 0 stays 0).
    hp.stream_chunk_len = 50;
    hp.stream_spkcache_len = 60;
    // Zero stands for "not stored", so the period keeps the default of 188 although its two
    // neighbours are replaced.
    hp.stream_spkcache_update_period = 0;
    const auto cfg = transcribe::sortformer::make_stream_config(hp, 0);
    EXPECT_EQ(cfg.chunk_len, 50);
    EXPECT_EQ(cfg.spkcache_len, 60);
    EXPECT_EQ(cfg.update_period, 188);
}

}  // namespace
