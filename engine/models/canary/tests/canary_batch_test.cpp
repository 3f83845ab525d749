// The twins' batched run: on the CPU the sequential fallback gives each
// utterance a single run's result; the batched path (forced on the CPU back
// end, which has flash attention and set_rows) decodes the same tokens as
// single runs, with invalid and too long utterances left out.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engine/models/canary/canary_run.h"
#include "engine/testing/canary_fixture.h"
#include "engine/testing/log_capture.h"
#include "support/canary_engine.h"

namespace {

using engine_test::CanaryEngine;
using engine_test::CanaryFixture;
using T = engine_test::CanaryTokens;
using transcribe_test::LogCapture;
using transcribe_test::TempDir;

// Owns the samples of a batch and the two parallel arrays that the batch calls take. The pointers
// in ptrs lead into audio, so a Batch has to outlive any call that uses them, and entry i of ptrs
// and counts describes utterance i.
struct Batch {
    std::vector<std::vector<float>> audio;
    std::vector<const float*> ptrs;
    std::vector<int32_t> counts;

    // Both arrays are rebuilt from audio on each call, which keeps them the same length and in the
    // order of adding. A ptrs.data() or counts.data() taken before a further add may no longer be
    // valid.
    void add(std::vector<float> pcm) {
        audio.push_back(std::move(pcm));
        ptrs.clear();
        counts.clear();
        for (const auto& a : audio) {
            // An empty utterance is passed as a null pointer with count 0, whatever data() of an
            // empty vector would return. It stays in the batch and should come back as
            // TRANSCRIBE_ERR_INVALID_ARG at its own index.
            ptrs.push_back(a.empty() ? nullptr : a.data());
            counts.push_back(static_cast<int32_t>(a.size()));
        }
    }
    int32_t n() const { return static_cast<int32_t>(audio.size()); }
};

TEST(CanaryBatch, SequentialFallbackGivesEachUtteranceItsSingleRun) {
    TempDir dir;
    CanaryFixture fx;
    CanaryEngine e(fx.write(dir, "seq.gguf"), 24);
    ASSERT_EQ(e.load_status, TRANSCRIBE_OK);
    Batch b;
    b.add(engine_test::speech_like(8000, 1));
    b.add({});
    b.add(engine_test::speech_like(12000, 2));
    std::vector<std::string> single;
    // Utterance 1 is empty and has no single run to compare with, so single[0] belongs to
    // utterance 0 and single[1] to utterance 2.
    for (int32_t i : {0, 2}) {
        // Truncated at the context: the text is kept, as in the batched path.
        EXPECT_EQ(transcribe_run(e.session, b.ptrs[static_cast<size_t>(i)], b.counts[static_cast<size_t>(i)],
                                 nullptr),
                  TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
        single.push_back(e.s().full_text);
        EXPECT_FALSE(single.back().empty());
    }
    auto& s = e.s();
    // Cleared so that the size check below counts the results of this call alone.
    s.batch_results.clear();
    // The call as a whole answers OK although none of its utterances does; their own statuses are
    // in batch_results.
    ASSERT_EQ(transcribe::canary::run_batch(e.session, b.ptrs.data(), b.counts.data(), b.n(), nullptr),
              TRANSCRIBE_OK);
    ASSERT_EQ(s.batch_results.size(), 3u);
    EXPECT_EQ(s.batch_results[0].status, TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
    EXPECT_EQ(s.batch_results[0].full_text, single[0]);
    EXPECT_EQ(s.batch_results[1].status, TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_TRUE(s.batch_results[1].full_text.empty());
    EXPECT_EQ(s.batch_results[2].status, TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
    EXPECT_EQ(s.batch_results[2].full_text, single[1]);
    // Two equal texts would let swapped or repeated results pass the comparisons above.
    EXPECT_NE(single[0], single[1]);
}

TEST(CanaryBatch, BatchedPathDecodesWhatSingleRunsDecode) {
    TempDir dir;
    for (bool cohere : {false, true}) {
        SCOPED_TRACE(cohere ? "cohere" : "canary");
        CanaryFixture fx;
        fx.cohere = cohere;
        fx.pos_emb_max_len = 10;  // 0.75 s at most
        CanaryEngine e(fx.write(dir, cohere ? "bc.gguf" : "bk.gguf"), 24);
        ASSERT_EQ(e.load_status, TRANSCRIBE_OK);
        Batch b;
        b.add(engine_test::speech_like(8000, 1));
        b.add({});                                  // invalid: 1
        b.add(engine_test::speech_like(16000, 3));  // too long: 17
        b.add(engine_test::speech_like(4800, 2));   // shorter than the first
        // Indexed by utterance here, unlike a list of the valid ones: slots 1 and 2 stay empty
        // because those utterances get no single run.
        std::vector<std::string> single(4);
        for (int32_t i : {0, 3}) {
            const auto k = static_cast<size_t>(i);
            EXPECT_EQ(transcribe_run(e.session, b.ptrs[k], b.counts[k], nullptr),
                      TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
            single[k] = e.s().raw_text;
        }
        auto& s = e.s();
        s.batch_results.clear();
        // Capture starts after the single runs, so the count of one below is due to the batched
        // call.
        LogCapture log;
        ASSERT_EQ(
            transcribe::canary::run_batch_batched(e.session, b.ptrs.data(), b.counts.data(), b.n(), nullptr),
            TRANSCRIBE_OK);
        ASSERT_EQ(s.batch_results.size(), 4u);
        EXPECT_EQ(s.batch_results[1].status, TRANSCRIBE_ERR_INVALID_ARG);
        EXPECT_EQ(s.batch_results[2].status, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
        EXPECT_EQ(log.count_containing(std::string(cohere ? "cohere" : "canary") +
                                       " run_batch: utterance 2 too long — 13 encoder frames exceed the 10"),
                  1)
            << log.joined();
        // Utterances left out of the decoding still hold their places in the results, with a
        // status and no text.
        for (size_t k : {size_t{1}, size_t{2}}) EXPECT_TRUE(s.batch_results[k].raw_text.empty());
        for (size_t k : {size_t{0}, size_t{3}}) {
            SCOPED_TRACE(k);
            const auto& r = s.batch_results[k];
            // The context ends both; the batched loop fills its last position
            // too, so it may hold one token more.
            EXPECT_EQ(r.status, TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
            EXPECT_TRUE(r.result_valid);
            ASSERT_FALSE(single[k].empty());
            // The single run's text must be a prefix of the batched one. If the batched text were
            // shorter, substr would return all of it and the comparison would fail.
            EXPECT_EQ(r.raw_text.substr(0, single[k].size()), single[k]);
        }
        EXPECT_NE(single[0], single[3]);

        // The same shape again reuses the cache.
        const ggml_backend_buffer_t buffer = s.kv.buffer;
        // The first call's results go, but the session and its cache stay, which is what the
        // second call is meant to find.
        s.batch_results.clear();
        ASSERT_EQ(
            transcribe::canary::run_batch_batched(e.session, b.ptrs.data(), b.counts.data(), b.n(), nullptr),
            TRANSCRIBE_OK);
        EXPECT_EQ(s.kv.buffer, buffer);
        // The cache has four rows, the size of the whole batch, although only utterances 0 and 3
        // are decoded.
        EXPECT_EQ(s.kv.n_batch, 4);
    }
}

TEST(CanaryBatch, PromptProblemsAppendNothing) {
    TempDir dir;
    CanaryFixture fx;
    // The fixture's decoder is rigged to repeat one token, so the decoded text at the end of the
    // test is known in advance.
    fx.rig_token = T::kHel;
    CanaryEngine e(fx.write(dir, "p.gguf"), 8);
    ASSERT_EQ(e.load_status, TRANSCRIBE_OK);
    Batch b;
    b.add(engine_test::speech_like(4000));
    b.add(engine_test::speech_like(4000, 5));
    // Nothing to decode: one empty result each, and no cache is made.
    Batch silent;
    silent.add({});
    silent.add({});
    ASSERT_EQ(transcribe::canary::run_batch_batched(e.session, silent.ptrs.data(), silent.counts.data(), 2,
                                                    nullptr),
              TRANSCRIBE_OK);
    ASSERT_EQ(e.s().batch_results.size(), 2u);
    EXPECT_EQ(e.s().batch_results[1].status, TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_EQ(e.s().kv.buffer, nullptr);
    // Emptied so that the next check shows that the refused call added nothing.
    e.s().batch_results.clear();

    transcribe_run_params p;
    transcribe_run_params_init(&p);
    // A language the model lacks fails the whole call, whereas a bad utterance only marks its own
    // result.
    p.language = "xx";
    LogCapture log;
    EXPECT_EQ(transcribe::canary::run_batch_batched(e.session, b.ptrs.data(), b.counts.data(), b.n(), &p),
              TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE);
    EXPECT_TRUE(e.s().batch_results.empty());
    EXPECT_EQ(log.count_containing("language"), 0);  // quiet in the batched path
    // Here the array of pointers itself is null, which is refused for the whole call; a null entry
    // within the array only fails that utterance, as in the silent batch.
    EXPECT_EQ(transcribe::canary::run_batch(e.session, nullptr, b.counts.data(), 2, nullptr),
              TRANSCRIBE_ERR_INVALID_ARG);
    // Rigged rows read the same piece until the context ends; the timing
    // line is written when asked for.
    setenv("TRANSCRIBE_PERF_DEBUG", "1", 1);
    // The status is kept and checked only after the variable is unset, so the later run is made
    // without it.
    const transcribe_status st =
        transcribe::canary::run_batch_batched(e.session, b.ptrs.data(), b.counts.data(), b.n(), nullptr);
    unsetenv("TRANSCRIBE_PERF_DEBUG");
    EXPECT_EQ(st, TRANSCRIBE_OK);
    // 4000 samples are 0.25 s, about 25 feature frames of 10 ms, and a subsampling by 8 rounds
    // that up to 4 encoder frames.
    EXPECT_EQ(log.count_containing("canary run_batch: n=2 T_enc_max=4 kv_cap=8 prompt=5"), 1) << log.joined();
    e.s().batch_results.clear();
    ASSERT_EQ(
        transcribe::canary::run_batch_batched(e.session, b.ptrs.data(), b.counts.data(), b.n(), nullptr),
        TRANSCRIBE_OK);
    ASSERT_EQ(e.s().batch_results.size(), 2u);
    for (const auto& r : e.s().batch_results) {
        EXPECT_EQ(r.status, TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
        // The prompt takes 5 of the 8 positions. Its pass gives the first token and the 3
        // positions left give one more each, hence four pieces.
        EXPECT_EQ(r.full_text, "hel hel hel hel");
        EXPECT_GT(r.encoder_us, 0);
    }
}

}  // namespace
