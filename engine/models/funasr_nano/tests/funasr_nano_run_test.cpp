// The Fun-ASR-Nano run: encoder, adaptor and decoder against an independent
// PyTorch reference (tests/reference/funasr_nano_ref.py) with fused and plain
// decoder attention, the instruction prompt, the graphs' shapes and names,
// and on rigged models the end token first, the output cap, the context limit
// and the abort callback.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "engine/core/decode/audio_prompt_batch.h"
#include "engine/models/funasr_nano/funasr_nano_graphs.h"
#include "engine/models/funasr_nano/tests/support/funasr_nano_engine.h"
#include "engine/testing/abort_polls.h"
#include "engine/testing/gguf_fixture.h"
#include "engine/testing/log_capture.h"
#include "engine/testing/python_reference.h"
#include "engine/testing/rigged_decoder.h"
#include "engine/testing/tensor_compare.h"
#include "ggml.h"

namespace {

using engine_test::FunAsrEngine;
using engine_test::FunAsrFixtureConfig;
using engine_test::FunAsrTokens;
using transcribe_test::GgufFixture;
using transcribe_test::LogCapture;
using transcribe_test::TempDir;
namespace fn = transcribe::funasr_nano;

// Checks a single run from samples to text, stage by stage. The numeric test runs the engine
// first, then hands the session's own features and a rebuilt prompt to a Python script and
// compares the encoder, adaptor, logits and tokens it returns, which this struct carries. The
// prompt and graph tests call the family's builders directly, without decoding. The remaining
// tests use models rigged to emit one token, so that the end, the output cap, the context limit
// and an abort can be reached on purpose. A session's buffers hold the latest run, so values
// needed later are copied first.
struct Reference {
    std::vector<float> encoder, adaptor, logits;
    std::vector<int32_t> tokens;
};

// Must follow a run on e, because it takes the features from the session. The script therefore
// gets the engine's own front-end output, and a difference found afterwards lies in the encoder or
// later. Inputs and outputs travel as GGUF files in a scratch directory, and n_gen bounds the
// tokens the script generates.
Reference reference(const std::string& model, FunAsrEngine& e, const std::vector<int32_t>& ids,
                    int32_t prefix, int32_t t_audio, int32_t n_gen) {
    auto& s = e.fa();
    // The features are one flat array with 56 values per stacked row, so 952 values are 17 rows.
    const int32_t t_lfr = static_cast<int32_t>(s.features.size()) / 56;
    GgufFixture c;
    c.set_u32("prefix_len", static_cast<uint32_t>(prefix));
    c.set_u32("t_audio", static_cast<uint32_t>(t_audio));
    c.set_u32("n_gen", static_cast<uint32_t>(n_gen));
    c.set_u32("eos", FunAsrTokens::kEndOfText);
    // ggml order, fastest dimension first: 56 values within a row, then t_lfr rows.
    c.add_f32("features", {56, t_lfr}, s.features);
    c.add_i32("prompt", {static_cast<int64_t>(ids.size())}, ids);
    const std::string in = c.write(engine_test::scratch_path("funasr_case.gguf"));
    const std::string out = engine_test::scratch_path("funasr_out.gguf");
    EXPECT_EQ(engine_test::run_python_reference(
                  "engine/models/funasr_nano/tests/reference/funasr_nano_ref.py", {model, in, out}),
              0);
    auto t = engine_test::read_gguf_tensors(out);
    Reference r{t["encoder"].data, t["adaptor"].data, t["logits"].data, {}};
    r.tokens = engine_test::token_ids(t["tokens"]);
    return r;
}

// Both endings count as a completed run, because the fixture's decoder is not bound to produce the
// end token within the output cap.
bool ended(transcribe_status st) {
    return st == TRANSCRIBE_OK || st == TRANSCRIBE_ERR_OUTPUT_TRUNCATED;
}

TEST(FunAsrNanoRun, MatchesTheReference) {
    TempDir dir;
    const std::string model = engine_test::write_funasr_fixture(dir, "m.gguf", {});
    FunAsrEngine e(model, 0, 1);
    ASSERT_NE(e.session, nullptr);
    // One second: 98 filter-bank frames, 17 stacked frames, 3 audio tokens.
    const auto pcm = engine_test::funasr_test_audio(16000, 2);
    const transcribe_status st = e.run(pcm, "en");
    ASSERT_TRUE(ended(st)) << st;
    ASSERT_EQ(e.fa().features.size(), 17u * 56u);
    // The adaptor keeps all 17 rows at the decoder's width of 32. Picking the 3 that become audio
    // tokens happens after it.
    ASSERT_EQ(e.fa().adaptor_out.size(), 17u * 32u);
    // Copies, because the second run below overwrites both session fields.
    const std::vector<float> logits = e.fa().first_logits;
    const std::vector<int32_t> tokens = e.fa().generated;

    std::vector<int32_t> ids;
    int32_t prefix = 0;
    // The arguments have to mirror the run above: the same language, normalisation off and 3 audio
    // tokens for 17 stacked frames. Otherwise the script would decode a different prompt from the
    // engine.
    ASSERT_EQ(fn::build_prompt(e.fa_model().vocab, e.fa_model().pieces, "en", false, 3, ids, prefix),
              TRANSCRIBE_OK);
    const Reference ref = reference(model, e, ids, prefix, 3, 12);
    EXPECT_LE(engine_test::max_abs_diff(e.fa().encoder_out, ref.encoder), 1e-3f);
    EXPECT_LE(engine_test::max_abs_diff(e.fa().adaptor_out, ref.adaptor), 1e-3f);
    EXPECT_LE(engine_test::max_abs_diff(logits, ref.logits), 1e-3f);
    ASSERT_FALSE(ref.tokens.empty());
    // The script stops after at most 12 tokens while the engine may go on to 256, so just the part
    // both have produced is compared.
    EXPECT_EQ(engine_test::leading_tokens(tokens, ref.tokens.size()), ref.tokens);

    // Plain attention in the decoder: the same numbers.
    e.fa().use_flash_dec = false;
    // The flag is read at run time, so the same session can switch attention without a reload.
    // Both paths run in the same engine on the same input, which allows a tolerance ten times
    // tighter than the one against the script.
    ASSERT_EQ(e.run(pcm, "en"), st);
    EXPECT_LE(engine_test::max_abs_diff(e.fa().first_logits, logits), 1e-4f);
    EXPECT_EQ(e.fa().generated, tokens);
}

TEST(FunAsrNanoRun, PromptCarriesLanguageAndNormalisation) {
    TempDir dir;
    FunAsrEngine e(engine_test::write_funasr_fixture(dir, "m.gguf", {}));
    ASSERT_NE(e.model, nullptr);
    const auto& m = e.fa_model();
    const std::string head = "<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n<|im_start|>user\n";
    const std::string tail = "<|im_end|>\n<|im_start|>assistant\n";
    struct Case {
        const char* language;
        bool itn;
        std::string instruction;
    };
    // A null and an empty language both leave out the language clause. The clause about
    // normalisation is added when it is off, so switching it on gives the shorter instruction.
    for (const Case& c :
         {Case{"en", false, "语音转写成en，不进行文本规整："}, Case{"en", true, "语音转写成en："},
          Case{nullptr, true, "语音转写："}, Case{"", false, "语音转写，不进行文本规整："}}) {
        std::vector<int32_t> ids;
        int32_t prefix = 0;
        ASSERT_EQ(fn::build_prompt(m.vocab, m.pieces, c.language, c.itn, 4, ids, prefix), TRANSCRIBE_OK);
        // prefix counts the ids before the audio, which decode back to the system turn, the
        // opening of the user turn and the instruction.
        EXPECT_EQ(m.vocab.decode(ids.data(), prefix), head + c.instruction) << c.instruction;
        // The audio positions hold id 0 as a placeholder. They lie between the instruction and the
        // closing tail, 4 of them for the 4 audio tokens requested.
        EXPECT_EQ(std::vector<int32_t>(ids.begin() + prefix, ids.begin() + prefix + 4),
                  std::vector<int32_t>(4, 0));
        EXPECT_EQ(m.vocab.decode(ids.data() + prefix + 4, static_cast<int32_t>(ids.size()) - prefix - 4),
                  tail);
        EXPECT_EQ(ids.front(), FunAsrTokens::kImStart);
        // One closes the system turn and one the user turn. The assistant turn stays open for the
        // decoder to continue.
        EXPECT_EQ(std::count(ids.begin(), ids.end(), FunAsrTokens::kImEnd), 2);
        EXPECT_EQ(std::count(ids.begin(), ids.end(), FunAsrTokens::kSystem), 0)
            << "role words are ordinary text";
    }
    // Starts with an id already present to show that encoding appends and does not clear the
    // vector. The two markers stand side by side, so nothing may be inserted for the empty text
    // between them.
    std::vector<int32_t> ids = {7};
    ASSERT_EQ(fn::encode_with_specials(m.vocab, m.pieces, "a<|im_end|><|im_start|>s", ids), TRANSCRIBE_OK);
    EXPECT_EQ(ids, (std::vector<int32_t>{7, engine_test::funasr_token("a"), FunAsrTokens::kImEnd,
                                         FunAsrTokens::kImStart, engine_test::funasr_token("s")}));
    LogCapture quiet;
    int32_t unused = 0;
    EXPECT_NE(fn::build_prompt(m.vocab, m.pieces, "zz", false, 1, ids, unused), TRANSCRIBE_OK)
        << "a language the vocabulary cannot spell";
}

// With no_alloc the context stores tensor descriptions but no tensor data, so its 32 MiB suffice
// for building a graph that is not computed. The caller releases it with ggml_free.
ggml_context* graph_ctx() {
    ggml_init_params p{};
    p.mem_size = 32u << 20;
    p.no_alloc = true;
    return ggml_init(p);
}

TEST(FunAsrNanoRun, FramesTokensAndGraphNames) {
    // At the low frame rate eight stacked frames make one token and a remainder counts as a whole
    // one: 17 gives 3, 16 gives 2. Without it the count is unchanged.
    EXPECT_EQ(fn::audio_token_count(17, true), 3);
    EXPECT_EQ(fn::audio_token_count(16, true), 2);
    EXPECT_EQ(fn::audio_token_count(17, false), 17);
    EXPECT_EQ(fn::audio_token_count(0, true), 0);
    // 300 + 256 = 556 lies above 512, so the window becomes the next power of two, 1024.
    EXPECT_EQ(transcribe::causal_lm::pow2_window(300 + 256), 1024);
    TempDir dir;
    struct Shape {
        int32_t blocks, tp;
        const char* mid;
        const char* last;
        const char* tp0;
    };
    // A null means that the graph must leave the tensor unset. Two blocks name layer 0 alone,
    // three add a middle layer, and four have a last layer distinct from the middle one. The tp
    // output is absent when there are no tp blocks.
    for (const Shape& s :
         {Shape{2, 0, nullptr, nullptr, nullptr},
          Shape{3, 1, "enc.encoders.1.out", nullptr, "enc.tp_encoders.0.out"},
          Shape{4, 3, "enc.encoders.1.out", "enc.encoders.2.out", "enc.tp_encoders.0.out"}}) {
        FunAsrFixtureConfig c;
        c.n_blocks = s.blocks;
        c.tp_blocks = s.tp;
        FunAsrEngine e(engine_test::write_funasr_fixture(dir, "m.gguf", c));
        ASSERT_NE(e.model, nullptr);
        ggml_context* ctx = graph_ctx();
        const auto g = fn::build_encoder_graph(ctx, e.fa_model().weights, e.fa_model().hparams, 17);
        ASSERT_NE(g.graph, nullptr);
        EXPECT_STREQ(ggml_get_name(g.layer0_out), "enc.encoders.0.out");
        // EXPECT_STREQ treats two null pointers as equal and a null as different from any string,
        // so one line covers both the named and the unset case.
        EXPECT_STREQ(g.layer_mid_out ? ggml_get_name(g.layer_mid_out) : nullptr, s.mid) << s.blocks;
        EXPECT_STREQ(g.layer_last_out ? ggml_get_name(g.layer_last_out) : nullptr, s.last) << s.blocks;
        EXPECT_STREQ(g.tp0_out ? ggml_get_name(g.tp0_out) : nullptr, s.tp0) << s.tp;
        // The tp norm closes the encoder whether or not there are tp layers.
        EXPECT_EQ(g.out, g.tp_norm_out);
        EXPECT_STREQ(ggml_get_name(g.out), "enc.tp_norm.out");
        EXPECT_EQ(g.out->ne[0], 32);
        EXPECT_EQ(g.out->ne[1], 17);
        EXPECT_STREQ(ggml_get_name(g.features_in), "frontend.fbank.lfr.cmvn.out");
        // The tensors in g live inside this context, so all checks on them have to come before it
        // is freed.
        ggml_free(ctx);
    }
    FunAsrEngine e(engine_test::write_funasr_fixture(dir, "m.gguf", {}));
    std::vector<float> out;
    // 400 samples fill exactly one 25 ms window, the shortest input that yields a row. One sample
    // fewer yields none, and the run then refuses the input.
    const auto one = engine_test::funasr_test_audio(400, 1);
    EXPECT_EQ(e.fa_model().frontend->compute(one.data(), one.size(), &out), 1);
    LogCapture log;
    EXPECT_EQ(e.run(engine_test::funasr_test_audio(399, 1)), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_TRUE(log.has("funasr_nano run: input too short (n_samples=399 -> T_lfr=0)", 3)) << log.joined();
}

std::string rigged(const TempDir& dir, int32_t token) {
    return engine_test::write_rigged(dir, &engine_test::write_funasr_fixture, token);
}

TEST(FunAsrNanoRun, RiggedDecoderReachesEveryEnding) {
    TempDir dir;
    {
        FunAsrEngine e(rigged(dir, FunAsrTokens::kEndOfText));
        ASSERT_EQ(e.run(engine_test::funasr_test_audio(24000, 1)), TRANSCRIBE_OK);
        EXPECT_STREQ(transcribe_full_text(e.session), "");
        // The end token stays in generated although it adds nothing to the text.
        EXPECT_EQ(e.fa().generated, std::vector<int32_t>{FunAsrTokens::kEndOfText});
        // An empty transcript still gets its one segment, covering the whole audio: 24000 samples
        // / 16 = 1500 ms.
        ASSERT_EQ(transcribe_n_segments(e.session), 1);
        EXPECT_EQ(e.fa().segments[0].t1_ms, 1500);
    }
    FunAsrEngine e(rigged(dir, engine_test::funasr_token("a")));
    ASSERT_NE(e.session, nullptr);
    // The same audio serves the abort checks below, after a run that filled the transcript with
    // 256 letters. Polls 1 and 2 precede any decoding, while poll 6 falls before the fourth step.
    // The text must be empty in all three cases, so neither the old transcript nor a partial new
    // one may survive.
    const auto pcm = engine_test::funasr_test_audio(8000, 3);
    {
        LogCapture log;
        // A truncated run reports its own status yet keeps the text decoded so far.
        ASSERT_EQ(e.run(pcm), TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
        EXPECT_EQ(std::string(transcribe_full_text(e.session)), std::string(256, 'a'));
        EXPECT_TRUE(e.fa().truncated);
        EXPECT_TRUE(
            log.has("funasr_nano run: output truncated at 256 tokens — decode reached the generation budget "
                    "before end-of-stream; the transcript may be incomplete.",
                    2));
    }
    // Polls: the run's start (before the front end), before the prefill, one
    // before every step.
    engine_test::expect_aborts_at_polls(
        e.session, {1, 2, 6}, [&] { return e.run(pcm); },
        [&] { EXPECT_STREQ(transcribe_full_text(e.session), ""); });
}

TEST(FunAsrNanoRun, ContextLimitRefusesLongPrompts) {
    TempDir dir;
    const std::string model = rigged(dir, FunAsrTokens::kEndOfText);
    const auto pcm = engine_test::funasr_test_audio(16000, 1);
    int32_t prompt = 0;
    {
        FunAsrEngine probe(model);
        std::vector<int32_t> ids;
        int32_t prefix = 0;
        ASSERT_EQ(
            fn::build_prompt(probe.fa_model().vocab, probe.fa_model().pieces, nullptr, false, 3, ids, prefix),
            TRANSCRIBE_OK);
        // Counts the 3 audio positions as well, because the prompt already contains their
        // placeholders.
        prompt = static_cast<int32_t>(ids.size());
    }
    // The check reserves the full 256 output tokens on top of the prompt, even though this model
    // stops after one. A context of prompt + 256 is thus the smallest that is accepted, and the
    // engine below has one position fewer.
    FunAsrEngine fits(model, prompt + 256);
    EXPECT_EQ(fits.run(pcm), TRANSCRIBE_OK);
    FunAsrEngine e(model, prompt + 255);
    LogCapture log;
    ASSERT_EQ(e.run(pcm), TRANSCRIBE_ERR_AUDIO_TOO_LONG);
    // The audio tokens are reported apart from the rest, so the second number is prompt - 3, and
    // the two add up to the whole prompt.
    const std::string expected =
        "funasr_nano run: input too long — 3 audio + " + std::to_string(prompt - 3) +
        " prompt tokens leave no room for output within the " + std::to_string(prompt + 255) +
        "-token context (need " + std::to_string(prompt + 256) +
        "). Shorten the audio (see transcribe_capabilities.max_audio_ms) or split it into "
        "segments.";
    EXPECT_TRUE(log.has(expected, 3)) << log.joined();
}

}  // namespace
