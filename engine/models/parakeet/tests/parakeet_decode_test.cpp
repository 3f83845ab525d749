// Parakeet's greedy decoders: the predictor, joint and the TDT, RNN-T and CTC
// loops against an independent numpy loop over the same encoder frames, and
// rigged models whose joint or CTC outputs are constant, so every rule of the
// loops (durations, the per-frame symbol limit, the cap, collapse) is reached
// on purpose.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/decode/greedy.h"
#include "engine/core/runtime/thread_governor.h"
#include "engine/core/runtime/threads.h"
#include "engine/models/parakeet/decoder.h"
#include "engine/models/parakeet/parakeet_model.h"
#include "engine/testing/gguf_fixture.h"
#include "engine/testing/log_capture.h"
#include "engine/testing/python_reference.h"
#include "engine/testing/tensor_compare.h"
#include "support/parakeet_fixture.h"
#include "transcribe.h"

namespace {

using engine_test::ParakeetEngine;
using engine_test::ParakeetFixture;
using engine_test::ParakeetTokens;
using transcribe::parakeet::DecodedToken;
using transcribe_test::GgufFixture;
using transcribe_test::LogCapture;
using transcribe_test::TempDir;

struct LoopCase {
    const char* name;
    std::function<void(ParakeetFixture&)> setup;
};

TEST(ParakeetDecode, LoopsMatchTheNumpyReference) {
    const std::vector<LoopCase> cases = {
        {"tdt, relu", [](ParakeetFixture&) {}},
        {"tdt, sigmoid, one layer",
         [](ParakeetFixture& f) {
             f.activation = "sigmoid";
             f.pred_layers = 1;
             f.seed = 11;
         }},
        {"rnnt, tanh",
         [](ParakeetFixture& f) {
             f.head = "rnnt";
             f.activation = "tanh";
         }},
        {"chunked_limited rnnt",
         [](ParakeetFixture& f) {
             f.head = "rnnt";
             f.style = "chunked_limited";
             f.att_left = 4;
             f.att_right = 1;
             f.seed = 3;
         }},
        {"ctc", [](ParakeetFixture& f) { f.head = "ctc"; }},
        {"f16 head", [](ParakeetFixture& f) { f.matrix_type = GGML_TYPE_F16; }},
    };
    TempDir dir;
    const std::vector<float> audio = engine_test::test_audio(24000, 5);
    std::vector<std::string> args;
    std::vector<std::vector<DecodedToken>> decoded;
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        ParakeetFixture fx;
        cases[i].setup(fx);
        const std::string model = fx.write(dir, "dec" + std::to_string(i) + ".gguf");
        ParakeetEngine e(model);
        ASSERT_EQ(e.load_status, TRANSCRIBE_OK);
        ASSERT_EQ(e.run(audio), TRANSCRIBE_OK);
        const auto& s = e.s();
        const int32_t n = static_cast<int32_t>(s.enc_out.size()) / fx.d_model;
        GgufFixture cf;
        cf.set_str("model", model.c_str());
        cf.add_f32("enc", {fx.d_model, n}, s.enc_out);
        args.push_back(cf.write(dir.file("dcase" + std::to_string(i) + ".gguf")));
        args.push_back(dir.file("dout" + std::to_string(i) + ".gguf"));
        decoded.push_back(s.decoded);
    }
    ASSERT_EQ(engine_test::run_python_reference(
                  "engine/models/parakeet/tests/reference/parakeet_decode_ref.py", args),
              0);
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        auto ref = engine_test::read_gguf_tensors(args[2 * i + 1]);
        ASSERT_EQ(ref.count("n"), 1u);
        const size_t n = static_cast<size_t>(ref["n"].data[0]);
        // The random models are chosen so that every loop emits something.
        EXPECT_GE(n, 3u);
        ASSERT_EQ(decoded[i].size(), n);
        for (size_t k = 0; k < n; ++k) {
            EXPECT_EQ(decoded[i][k].id, static_cast<int32_t>(ref["ids"].data[k])) << k;
            EXPECT_EQ(decoded[i][k].frame, static_cast<int32_t>(ref["frames"].data[k])) << k;
            EXPECT_EQ(decoded[i][k].duration, static_cast<int32_t>(ref["durations"].data[k])) << k;
            EXPECT_NEAR(decoded[i][k].conf, ref["conf"].data[k], 1e-4) << k;
        }
    }
}

// The predictor steps (gate order input, forget, cell, output, carried from
// step to step) and the joint against numpy, on F32 and on Q8_0 weights,
// which the decoder expands to F32 once at load; and a predictor wide enough
// that its gate products are shared out over the decoder's thread pool.
TEST(ParakeetDecode, PredictorAndJointMatchNumpyOnF32AndQ8_0) {
    struct StepCase {
        const char* name;
        ggml_type type;
        const char* activation;
        int32_t pred_hidden;  // a multiple of 32: whole Q8_0 blocks
        bool pool;            // every product on the whole pool
    };
    const StepCase cases[] = {
        {"f32, relu", GGML_TYPE_F32, "relu", 32, false},
        {"q8_0, tanh", GGML_TYPE_Q8_0, "tanh", 32, false},
        // 8 x 384 x 384 weights per layer: over the one-thread limit.
        {"f32, sigmoid, 384 wide on two threads", GGML_TYPE_F32, "sigmoid", 384, true},
    };
    const std::vector<int32_t> tokens = {-1, ParakeetTokens::kWor, ParakeetTokens::kA, ParakeetTokens::kWor,
                                         0};
    constexpr int32_t kFrames = 3;
    TempDir dir;
    std::vector<std::string> args;
    struct Got {
        std::vector<float> h, c, joint;
    };
    std::vector<Got> got;
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        ParakeetFixture fx;
        fx.head = "rnnt";
        // Widths of whole Q8_0 blocks, so every matrix is quantised.
        fx.pred_hidden = cases[i].pred_hidden;
        fx.joint_hidden = 32;
        fx.matrix_type = cases[i].type;
        fx.activation = cases[i].activation;
        fx.seed = 17;
        const std::string model = fx.write(dir, "steps" + std::to_string(i) + ".gguf");
        ParakeetEngine e(model);
        ASSERT_EQ(e.load_status, TRANSCRIBE_OK);
        EXPECT_EQ(e.m().weights.pred_layers[0].wx->type, cases[i].type);
        EXPECT_EQ(e.m().weights.joint_out_w->type, cases[i].type);
        const auto& dec = e.m().decoder;
        const std::vector<float> enc = engine_test::uniform_noise(kFrames * 32, 3, 1.0f);

        transcribe::testing::set_whole_pool(cases[i].pool);
        transcribe::parakeet::DecodeSteps steps(dec, 2);
        ASSERT_TRUE(steps.ready());
        std::vector<float> proj, logits;
        ASSERT_TRUE(steps.enc_proj(enc.data(), kFrames, proj));
        transcribe::parakeet::LstmState current, candidate;
        current.reset(dec.pred_layers, dec.pred_hidden);
        candidate.reset(dec.pred_layers, dec.pred_hidden);
        Got g;
        for (int32_t token : tokens) {
            const std::vector<float>& out = steps.predictor_step(token, current, candidate);
            for (int32_t l = 0; l < dec.pred_layers; ++l) {
                g.h.insert(g.h.end(), candidate.h[l].begin(), candidate.h[l].end());
                g.c.insert(g.c.end(), candidate.c[l].begin(), candidate.c[l].end());
            }
            for (int32_t f = 0; f < kFrames; ++f) {
                steps.joint_step(proj.data() + static_cast<size_t>(f) * 32, out, logits);
                g.joint.insert(g.joint.end(), logits.begin(), logits.end());
            }
            std::swap(current, candidate);
        }
        transcribe::testing::set_whole_pool(false);
        got.push_back(std::move(g));

        GgufFixture cf;
        cf.set_str("model", model.c_str()).set_str("mode", "steps");
        cf.add_f32("enc", {32, kFrames}, enc);
        cf.add_f32("tokens", {static_cast<int64_t>(tokens.size())},
                   std::vector<float>(tokens.begin(), tokens.end()));
        args.push_back(cf.write(dir.file("scase" + std::to_string(i) + ".gguf")));
        args.push_back(dir.file("sout" + std::to_string(i) + ".gguf"));
    }
    ASSERT_EQ(engine_test::run_python_reference(
                  "engine/models/parakeet/tests/reference/parakeet_decode_ref.py", args),
              0);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        auto ref = engine_test::read_gguf_tensors(args[2 * i + 1]);
        ASSERT_EQ(ref["h"].data.size(), got[i].h.size());
        ASSERT_EQ(ref["c"].data.size(), got[i].c.size());
        ASSERT_EQ(ref["joint"].data.size(), got[i].joint.size());
        EXPECT_LE(engine_test::max_abs_diff(ref["h"].data, got[i].h), 1e-5f);
        EXPECT_LE(engine_test::max_abs_diff(ref["c"].data, got[i].c), 1e-5f);
        EXPECT_LE(engine_test::max_abs_diff(ref["joint"].data, got[i].joint), 1e-4f);
        // The state must have moved: the cell carries across steps.
        const auto step = static_cast<std::ptrdiff_t>(2 * cases[i].pred_hidden);
        const auto& c = ref["c"].data;
        EXPECT_GT(engine_test::max_abs_diff(std::vector<float>(c.begin(), c.begin() + step),
                                            std::vector<float>(c.begin() + step, c.begin() + 2 * step)),
                  1e-2f);
    }
}

// The joint of several frames in one product gives each frame the bits of
// its own joint step, on one thread and with the products on the pool, for
// every block width (a batch the blocked kernels sum in another order would
// differ in the last bits and could flip a greedy choice).
TEST(ParakeetDecode, JointOverFramesHasTheBitsOfSingleSteps) {
    constexpr int32_t kFrames = 8;
    TempDir dir;
    for (const bool pool : {false, true}) {
        SCOPED_TRACE(pool ? "whole pool" : "one thread");
        ParakeetFixture fx;
        fx.head = "tdt";
        fx.pred_hidden = 64;
        fx.joint_hidden = 96;
        // 13 tokens and 3 durations: 16 outputs, a count the blocked kernels take.
        fx.durations = {0, 1, 2};
        fx.seed = 29;
        ParakeetEngine e(fx.write(dir, pool ? "frames_pool.gguf" : "frames.gguf"));
        ASSERT_EQ(e.load_status, TRANSCRIBE_OK);
        const auto& dec = e.m().decoder;
        const size_t N = static_cast<size_t>(dec.joint_outputs);
        ASSERT_EQ(N, 16u);
        const std::vector<float> enc = engine_test::uniform_noise(kFrames * fx.d_model, 5, 1.0f);
        transcribe::testing::set_whole_pool(pool);
        transcribe::parakeet::DecodeSteps steps(dec, 3);
        ASSERT_TRUE(steps.ready());
        std::vector<float> proj;
        ASSERT_TRUE(steps.enc_proj(enc.data(), kFrames, proj));
        transcribe::parakeet::LstmState current, candidate;
        current.reset(dec.pred_layers, dec.pred_hidden);
        candidate.reset(dec.pred_layers, dec.pred_hidden);
        const std::vector<float> g = steps.predictor_step(ParakeetTokens::kA, current, candidate);
        std::vector<float> single, one, block;
        for (int32_t f = 0; f < kFrames; ++f) {
            steps.joint_step(proj.data() + static_cast<size_t>(f) * dec.joint_hidden, g, one);
            single.insert(single.end(), one.begin(), one.end());
        }
        for (int32_t n = 1; n <= kFrames; ++n) {
            for (int32_t at = 0; at + n <= kFrames; at += n) {
                SCOPED_TRACE("frames " + std::to_string(at) + " + " + std::to_string(n));
                steps.joint_frames(proj.data() + static_cast<size_t>(at) * dec.joint_hidden, n, g, block);
                ASSERT_EQ(block.size(), static_cast<size_t>(n) * N);
                EXPECT_EQ(0, std::memcmp(block.data(), single.data() + static_cast<size_t>(at) * N,
                                         block.size() * sizeof(float)));
            }
        }
        transcribe::testing::set_whole_pool(false);
    }
}

// The RNN-T loop, whose runs of blanks take the joint of several frames at
// once, emits what a loop of single steps by hand emits, to the bit of every
// confidence, on frames that give blank runs between emissions.
TEST(ParakeetDecode, RnntLoopOverBlankRunsMatchesSingleSteps) {
    TempDir dir;
    ParakeetFixture fx;
    fx.head = "rnnt";
    fx.seed = 5;
    ParakeetEngine e(fx.write(dir, "runs.gguf"));
    ASSERT_EQ(e.load_status, TRANSCRIBE_OK);
    const auto& dec = e.m().decoder;
    // A head that favours the blank a little, as a trained one does between words.
    static_cast<float*>(dec.out_b->data)[dec.blank_id] += 2.0f;
    constexpr int32_t kFrames = 48;
    const std::vector<float> enc = engine_test::uniform_noise(kFrames * fx.d_model, 13, 1.0f);
    std::vector<DecodedToken> got;
    ASSERT_EQ(transcribe::parakeet::decode_rnnt(dec, enc.data(), kFrames, fx.d_model, 2, got), TRANSCRIBE_OK);

    transcribe::parakeet::DecodeSteps steps(dec, 2);
    ASSERT_TRUE(steps.ready());
    std::vector<float> proj, logits, scratch;
    ASSERT_TRUE(steps.enc_proj(enc.data(), kFrames, proj));
    transcribe::parakeet::LstmState current, candidate;
    current.reset(dec.pred_layers, dec.pred_hidden);
    candidate.reset(dec.pred_layers, dec.pred_hidden);
    std::vector<float> g = steps.predictor_step(-1, current, candidate);
    std::vector<DecodedToken> want;
    int32_t symbols = 0, run = 0, longest_run = 0;
    for (int32_t t = 0; t < kFrames;) {
        steps.joint_step(proj.data() + static_cast<size_t>(t) * dec.joint_hidden, g, logits);
        const int32_t k = transcribe::first_argmax(logits.data(), dec.vocab);
        if (k == dec.blank_id) {
            longest_run = std::max(longest_run, ++run);
            ++t;
            symbols = 0;
            continue;
        }
        run = 0;
        want.push_back({k, transcribe::parakeet::token_confidence(logits.data(), dec.vocab, scratch), t, 1});
        std::swap(current, candidate);
        g = steps.predictor_step(k, current, candidate);
        if (++symbols >= dec.max_symbols) {
            ++t;
            symbols = 0;
        }
    }
    // Emissions with blank runs between them, long enough for a batch.
    EXPECT_GE(want.size(), 3u);
    EXPECT_GE(longest_run, 4);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].id, want[i].id) << i;
        EXPECT_EQ(got[i].frame, want[i].frame) << i;
        EXPECT_EQ(got[i].duration, 1) << i;
        EXPECT_EQ(0, std::memcmp(&got[i].conf, &want[i].conf, sizeof(float))) << i;
    }
}

// A joint whose outputs are always bias: V token logits, then the durations.
std::vector<float> joint_bias(int32_t token, int32_t duration_index, size_t n_durations) {
    std::vector<float> b(static_cast<size_t>(ParakeetTokens::kCount + 1) + n_durations, -5.0f);
    b[static_cast<size_t>(token)] = 5.0f;
    if (n_durations > 0) b[static_cast<size_t>(ParakeetTokens::kCount + 1 + duration_index)] = 5.0f;
    return b;
}

std::vector<int32_t> frames_of(const std::vector<DecodedToken>& tokens) {
    std::vector<int32_t> out;
    for (const auto& t : tokens) out.push_back(t.frame);
    return out;
}

TEST(ParakeetDecode, RiggedJointsFollowTheLoopRules) {
    TempDir dir;
    const std::vector<float> audio = engine_test::test_audio(16000);  // 13 encoder frames
    constexpr int32_t kBlank = ParakeetTokens::kCount;

    // A token of duration 0 on every step: the tenth moves on a frame.
    {
        ParakeetFixture fx;
        fx.joint_out_bias = joint_bias(ParakeetTokens::kHel, 0, 5);
        ParakeetEngine e(fx.write(dir, "dur0.gguf"));
        ASSERT_EQ(e.run(audio), TRANSCRIBE_OK);
        const auto& d = e.s().decoded;
        ASSERT_EQ(d.size(), 130u);
        EXPECT_EQ(d[9].frame, 0);
        EXPECT_EQ(d[10].frame, 1);
        EXPECT_EQ(d[129].frame, 12);
        EXPECT_EQ(d[0].duration, 0);
        // One dominant logit: a confidence near 1.
        EXPECT_GT(d[0].conf, 0.9f);
    }
    // Duration 2: tokens on every second frame.
    {
        ParakeetFixture fx;
        fx.joint_out_bias = joint_bias(ParakeetTokens::kA, 2, 5);
        ParakeetEngine e(fx.write(dir, "dur2.gguf"));
        ASSERT_EQ(e.run(audio), TRANSCRIBE_OK);
        EXPECT_EQ(frames_of(e.s().decoded), (std::vector<int32_t>{0, 2, 4, 6, 8, 10, 12}));
    }
    // A blank of duration 0 with the limit: the frame advances silently.
    {
        ParakeetFixture fx;
        fx.joint_out_bias = joint_bias(kBlank, 0, 5);
        ParakeetEngine e(fx.write(dir, "blank0.gguf"));
        ASSERT_EQ(e.run(audio), TRANSCRIBE_OK);
        EXPECT_TRUE(e.s().decoded.empty());
        EXPECT_STREQ(transcribe_full_text(e.session), "");
        EXPECT_EQ(transcribe_n_segments(e.session), 0);
        EXPECT_EQ(transcribe_returned_timestamp_kind(e.session), 0);
    }
    // Without a limit the same blank repeats until the cap.
    {
        ParakeetFixture fx;
        fx.joint_out_bias = joint_bias(kBlank, 0, 5);
        fx.max_symbols = 0;
        ParakeetEngine e(fx.write(dir, "cap.gguf"));
        LogCapture log;
        EXPECT_EQ(e.run(audio), TRANSCRIBE_ERR_BACKEND);
        EXPECT_TRUE(
            log.has("parakeet decoder: hit iteration cap (1232) — pathological logits or loop bug", 3))
            << log.joined();
        EXPECT_EQ(log.count_containing("decoder: 1232 iters, 0 tokens, T_enc=13"), 1);
    }
    // A single duration value is used without reading the duration outputs.
    {
        ParakeetFixture fx;
        fx.durations = {3};
        fx.joint_out_bias = joint_bias(ParakeetTokens::kB, 0, 1);
        ParakeetEngine e(fx.write(dir, "single.gguf"));
        ASSERT_EQ(e.run(audio), TRANSCRIBE_OK);
        EXPECT_EQ(frames_of(e.s().decoded), (std::vector<int32_t>{0, 3, 6, 9, 12}));
    }
    // RNN-T: a token on every step advances after the tenth on a frame.
    {
        ParakeetFixture fx;
        fx.head = "rnnt";
        fx.joint_out_bias = joint_bias(ParakeetTokens::kLo, 0, 0);
        ParakeetEngine e(fx.write(dir, "rnnt.gguf"));
        ASSERT_EQ(e.run(audio), TRANSCRIBE_OK);
        const auto& d = e.s().decoded;
        ASSERT_EQ(d.size(), 130u);
        EXPECT_EQ(d[10].frame, 1);
        EXPECT_EQ(d[10].duration, 1);
    }
    // CTC: one class everywhere collapses to one token.
    {
        ParakeetFixture fx;
        fx.head = "ctc";
        fx.ctc_bias.assign(static_cast<size_t>(fx.vocab()), 0.0f);
        fx.ctc_bias[ParakeetTokens::kWor] = 4.0f;
        ParakeetEngine e(fx.write(dir, "ctc.gguf"));
        ASSERT_EQ(e.run(audio), TRANSCRIBE_OK);
        const auto& d = e.s().decoded;
        ASSERT_EQ(d.size(), 1u);
        EXPECT_EQ(d[0].id, ParakeetTokens::kWor);
        EXPECT_EQ(d[0].frame, 0);
        // exp(4) / (exp(4) + 12).
        EXPECT_NEAR(d[0].conf, 54.59815f / (54.59815f + 12.0f), 1e-5);
    }
}

// A CTC decoder over d = C classes whose head is the identity: each frame's
// arg-max is the arg-max of the frame itself.
struct IdentityCtc {
    transcribe::parakeet::Decoder dec;
    explicit IdentityCtc(int32_t classes) {
        ggml_init_params p{};
        p.mem_size = 1 << 16;
        dec.ctx = ggml_init(p);
        dec.head_kind = 2;
        dec.ctc_classes = classes;
        dec.d_enc = classes;
        dec.blank_id = classes - 1;
        dec.ctc_w = ggml_new_tensor_2d(dec.ctx, GGML_TYPE_F32, classes, classes);
        dec.ctc_b = ggml_new_tensor_1d(dec.ctx, GGML_TYPE_F32, classes);
        auto* w = static_cast<float*>(dec.ctc_w->data);
        for (int32_t i = 0; i < classes * classes; ++i) w[i] = (i % (classes + 1) == 0) ? 1.0f : 0.0f;
        std::fill_n(static_cast<float*>(dec.ctc_b->data), classes, 0.0f);
    }
};

TEST(ParakeetDecode, CtcCollapsesRepeatsAndDropsBlanks) {
    constexpr int32_t kC = 4;  // classes a, b, c and the blank 3
    IdentityCtc h(kC);
    const int32_t picks[] = {0, 0, 3, 0, 1, 1};  // a a blank a b b
    std::vector<float> enc;
    for (int32_t k : picks) {
        for (int32_t c = 0; c < kC; ++c) enc.push_back(c == k ? 3.0f : 0.0f);
    }
    std::vector<DecodedToken> out;
    ASSERT_EQ(transcribe::parakeet::decode_ctc(h.dec, enc.data(), 6, kC, 1, out), TRANSCRIBE_OK);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].id, 0);
    EXPECT_EQ(out[0].frame, 0);
    EXPECT_EQ(out[1].id, 0);
    EXPECT_EQ(out[1].frame, 3);
    EXPECT_EQ(out[2].id, 1);
    EXPECT_EQ(out[2].frame, 4);
    for (const auto& t : out) {
        EXPECT_NEAR(t.conf, std::exp(3.0f) / (std::exp(3.0f) + 3.0f), 1e-5);
        EXPECT_EQ(t.duration, 1);
    }

    // All blank: nothing; a silent refusal of no frames; a loud one of a width.
    const std::vector<float> blank = {0, 0, 0, 5, 0, 0, 0, 5};
    out.clear();
    EXPECT_EQ(transcribe::parakeet::decode_ctc(h.dec, blank.data(), 2, kC, 1, out), TRANSCRIBE_OK);
    EXPECT_TRUE(out.empty());
    LogCapture log;
    EXPECT_EQ(transcribe::parakeet::decode_ctc(h.dec, blank.data(), 0, kC, 1, out),
              TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(transcribe::parakeet::decode_ctc(h.dec, blank.data(), 2, kC - 1, 1, out),
              TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_TRUE(log.has("parakeet decoder (ctc): enc d_model mismatch (got 3, expected 4)", 3));
}

constexpr int64_t kOwnSlice = 700'000;  // a thread's own, apart from the default

TEST(ParakeetDecode, ADecodeWithinAHeldShortSliceRunsInTheCallersOwn) {
    if (transcribe::thread_slice_ns() <= 0)
        GTEST_SKIP() << "this kernel keeps no scheduling slice per thread";
    // Its products run on ggml's threads, not the helper pool: the decode
    // gives the caller its own slice back.
    TempDir dir;
    ParakeetFixture fx;
    fx.head = "rnnt";
    ParakeetEngine e(fx.write(dir, "slice.gguf"));
    ASSERT_EQ(e.load_status, TRANSCRIBE_OK);
    const std::vector<float> enc = engine_test::uniform_noise(8 * fx.d_model, 13, 1.0f);
    constexpr int32_t kC = 4;
    IdentityCtc ctc(kC);
    const std::vector<float> blank = {0, 0, 0, 5, 0, 0, 0, 5};
    const std::function<transcribe_status(std::vector<DecodedToken>&)> decodes[] = {
        [&](std::vector<DecodedToken>& out) {
            return transcribe::parakeet::decode_rnnt(e.m().decoder, enc.data(), 8, fx.d_model, 2, out);
        },
        [&](std::vector<DecodedToken>& out) {
            return transcribe::parakeet::decode_ctc(ctc.dec, blank.data(), 2, kC, 2, out);
        },
    };
    for (const auto& decode : decodes) {
        std::thread([&decode] {
            ASSERT_GE(transcribe::set_thread_slice_ns(kOwnSlice), 0);
            const transcribe::ComputeSliceHold hold;
            ASSERT_TRUE(transcribe::hold_compute_slice());
            ASSERT_EQ(transcribe::thread_slice_ns(), transcribe::kComputeSliceNs);
            std::vector<DecodedToken> out;
            EXPECT_EQ(decode(out), TRANSCRIBE_OK);
            EXPECT_EQ(transcribe::thread_slice_ns(), kOwnSlice);
        }).join();
    }
}

TEST(ParakeetDecode, StreamingLoopCarriesItsStateAndRefusesOtherHeads) {
    TempDir dir;
    ParakeetFixture fx;
    fx.head = "rnnt";
    ParakeetEngine e(fx.write(dir, "stream.gguf"));
    ASSERT_EQ(e.run(engine_test::test_audio(24000, 5)), TRANSCRIBE_OK);
    const auto& s = e.s();
    const auto& dec = e.m().decoder;
    const int32_t d = fx.d_model;
    const int32_t n = static_cast<int32_t>(s.enc_out.size()) / d;
    ASSERT_GE(s.decoded.size(), 2u);

    // Any split of the frames, carried chunk to chunk, decodes like the whole.
    for (int32_t split : {1, 5, n - 1}) {
        SCOPED_TRACE(split);
        transcribe::parakeet::LstmState state;  // empty: reset to zeros
        int32_t last = 7;                       // replaced along with the state
        std::vector<DecodedToken> out;
        ASSERT_EQ(
            transcribe::parakeet::decode_rnnt_stream(dec, s.enc_out.data(), split, d, state, last, 0, 1, out),
            TRANSCRIBE_OK);
        ASSERT_EQ(
            transcribe::parakeet::decode_rnnt_stream(dec, s.enc_out.data() + static_cast<size_t>(split * d),
                                                     n - split, d, state, last, split, 1, out),
            TRANSCRIBE_OK);
        ASSERT_EQ(out.size(), s.decoded.size());
        for (size_t k = 0; k < out.size(); ++k) {
            EXPECT_EQ(out[k].id, s.decoded[k].id);
            EXPECT_EQ(out[k].frame, s.decoded[k].frame);
        }
        EXPECT_EQ(last, s.decoded.back().id);
    }

    ParakeetFixture tdt;
    ParakeetEngine t(tdt.write(dir, "tdt.gguf"));
    transcribe::parakeet::LstmState state;
    int32_t last = -1;
    std::vector<DecodedToken> out;
    LogCapture log;
    EXPECT_EQ(transcribe::parakeet::decode_rnnt_stream(t.m().decoder, s.enc_out.data(), n, d, state, last, 0,
                                                       1, out),
              TRANSCRIBE_ERR_NOT_IMPLEMENTED);
    EXPECT_TRUE(log.has(
        "parakeet decoder (rnnt-stream): streaming decode requires an RNN-T head; this model's head is not RNN-T",
        3));
    EXPECT_EQ(transcribe::parakeet::decode_tdt(t.m().decoder, s.enc_out.data(), n, d - 1, 1, out),
              TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_TRUE(log.has("parakeet decoder: enc d_model mismatch (got 31, expected 32)", 3));
    EXPECT_EQ(transcribe::parakeet::decode_tdt(t.m().decoder, s.enc_out.data(), 0, d, 1, out),
              TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_TRUE(out.empty());
}

TEST(ParakeetDecode, ConfidenceSpansPeakedToFlat) {
    std::vector<float> scratch;
    const std::vector<float> flat(13, 0.5f);
    EXPECT_NEAR(transcribe::parakeet::token_confidence(flat.data(), 13, scratch), 0.0f, 1e-5);
    std::vector<float> peaked(13, -20.0f);
    peaked[4] = 20.0f;
    EXPECT_NEAR(transcribe::parakeet::token_confidence(peaked.data(), 13, scratch), 1.0f, 1e-5);
    const float one = 0.0f;
    EXPECT_EQ(transcribe::parakeet::token_confidence(&one, 1, scratch), 1.0f);
}

}  // namespace
