// Batching helpers and the batched greedy loop, run for real on the toy
// family's step graph.
#include "engine/core/decode/batch.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <vector>

#include "engine/core/api/model.h"
#include "engine/core/api/session.h"
#include "engine/testing/gguf_fixture.h"
#include "engine/testing/log_capture.h"
#include "engine/testing/toy_family.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "transcribe.h"

namespace {

using transcribe_test::TempDir;
using transcribe_test::ToyOptions;

// The output is laid out as utterance, row, frame, with each row widened to 4 frames. The value 8
// is utterance 1, row 1, frame 0, so it lands at 1*8 + 1*4 + 0 = 12. The input rows are packed by
// the utterance's own length: 5 sits at index 1*3 + 1 = 4 and moves to 1*4 + 1 = 5.
TEST(BatchPacking, RowsLandZeroPadded) {
    // Utterance 0: 2 rows of 3 frames; utterance 1: 2 rows of 1 frame.
    const std::vector<std::vector<float>> feats = {{1, 2, 3, 4, 5, 6}, {7, 8}};
    // The stale 99 shows that earlier contents are replaced, not appended to.
    std::vector<float> out{99};
    transcribe::pack_batch_features(out, feats, {3, 1}, 2, 4);
    EXPECT_EQ(out, (std::vector<float>{1, 2, 3, 0, 4, 5, 6, 0, 7, 0, 0, 0, 8, 0, 0, 0}));

    transcribe::pack_batch_features(out, feats, {3, 1}, 0, 4);
    EXPECT_TRUE(out.empty());
    // Five frames in 2 rows would need 10 values and only 6 are there, so the whole utterance
    // stays zero.
    transcribe::pack_batch_features(out, {{1, 2, 3, 4, 5, 6}}, {5}, 2, 4);
    EXPECT_EQ(out, std::vector<float>(8, 0.0f)) << "a length beyond the matrix is not read";
}

TEST(BatchPacking, LengthMasks) {
    // Comparing the bit pattern with -1e30f pins the exact float that closes a position. It is a
    // large finite value, not minus infinity.
    const float closed = std::bit_cast<float>(0xf149f2cau);
    EXPECT_EQ(closed, -1e30f);
    // Open positions add 0 and closed ones the large negative value. The utterance of length 0 is
    // closed throughout.
    EXPECT_EQ(transcribe::length_mask_additive({3, 0}, 4, 2),
              (std::vector<float>{0, 0, 0, closed, closed, closed, closed, closed}));
    EXPECT_EQ(transcribe::length_mask_valid({3, 0}, 4, 2), (std::vector<float>{1, 1, 1, 0, 0, 0, 0, 0}));
    // Lengths are clamped to the row: -2 counts as 0 and 9 as 2.
    EXPECT_EQ(transcribe::length_mask_valid({-2, 9}, 2, 2), (std::vector<float>{0, 0, 1, 1}));

    ggml_backend_t cpu = ggml_backend_cpu_init();
    ggml_init_params p{};
    p.mem_size = 4 * ggml_tensor_overhead();
    // The context holds only tensor descriptions, which is why a few overheads of memory are
    // enough. The data gets its place from ggml_backend_alloc_ctx_tensors, which must run before
    // the uploads.
    p.no_alloc = true;
    ggml_context* ctx = ggml_init(p);
    ggml_tensor* mask = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 2);
    ggml_tensor* too_small = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 3);
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, cpu);
    transcribe::upload_length_mask_valid(mask, {3, 0}, 4, 2);
    std::vector<float> back(8);
    // 32 bytes are the 4 * 2 floats of the mask.
    ggml_backend_tensor_get(mask, back.data(), 0, 32);
    EXPECT_EQ(back, (std::vector<float>{1, 1, 1, 0, 0, 0, 0, 0}));
    // The mask has 8 values and the tensor room for 3. ggml would abort the process on a write
    // past a tensor's end, so the size has to be checked first.
    transcribe::upload_length_mask_additive(too_small, {3, 0}, 4, 2);  // refused, no abort
    transcribe::upload_length_mask_additive(nullptr, {3, 0}, 4, 2);
    ggml_backend_buffer_free(buf);
    ggml_free(ctx);
    ggml_backend_free(cpu);
}

// Returns true from the third poll on and stays true. The caller's counter must start at 0 and
// outlive the callback's use.
bool abort_on_third(void* user) {
    return ++*static_cast<int*>(user) >= 3;
}

TEST(BatchCollection, PerUtteranceResultsAndAbort) {
    transcribe_session s;
    const float base[] = {10, 11, 12, 13};
    std::vector<float> seen;
    // Stands in for a family's decode of one utterance: it leaves its result in the session, from
    // where run_per_utterance moves it into that utterance's entry before the next call overwrites
    // it.
    auto body = [&](int32_t i, const float* in) {
        seen.push_back(*in);
        s.full_text = "u" + std::to_string(i);
        s.result_valid = i != 1;
        s.decoder_us = 7;
        return i == 1 ? TRANSCRIBE_ERR_GGUF_LOAD : TRANSCRIBE_OK;
    };
    // The input advances by 1 float per utterance. The last two numbers are encoder and front-end
    // times for the whole batch, shared out evenly: 1000 / 4 = 250 and 400 / 4 = 100. The decoder
    // time is the body's own and is not divided.
    ASSERT_EQ(transcribe::run_per_utterance(&s, 4, base, 1, 1000, 400, body), TRANSCRIBE_OK);
    EXPECT_EQ(seen, (std::vector<float>{10, 11, 12, 13}));
    ASSERT_EQ(s.batch_results.size(), 4u);
    EXPECT_EQ(s.batch_results[1].status, TRANSCRIBE_ERR_GGUF_LOAD) << "a failure stays in its entry";
    EXPECT_EQ(s.batch_results[2].full_text, "u2");
    EXPECT_EQ(s.batch_results[2].encoder_us, 250);
    EXPECT_EQ(s.batch_results[2].frontend_us, 100);
    EXPECT_EQ(s.batch_results[2].decoder_us, 7);

    // Emptied so that the count after the abort comes from the second run alone.
    s.batch_results.clear();
    int polls = 0;
    s.abort_callback = abort_on_third;
    s.abort_user_data = &polls;
    EXPECT_EQ(transcribe::run_per_utterance(&s, 4, base, 1, 0, 0, body), TRANSCRIBE_ERR_ABORTED);
    EXPECT_TRUE(s.aborted);
    EXPECT_EQ(s.batch_results.size(), 2u) << "results collected before the abort stay";
}

TEST(BatchCollection, UtterancesRunAloneKeepTheirOwnResults) {
    transcribe_session s;
    const float audio[] = {0.5f, 0.25f};
    // Utterance 1 has a count but no samples, utterance 2 samples but a count of 0. Both are
    // refused without a call to one, and each still takes an entry, so entries keep matching the
    // caller's indices.
    const float* samples[] = {audio, nullptr, audio, audio};
    const int32_t counts[] = {2, 2, 0, 1};
    std::vector<int32_t> ran;
    auto one = [&](int32_t i) {
        ran.push_back(i);
        s.full_text = "u" + std::to_string(i);
        s.result_valid = true;
        return i == 3 ? TRANSCRIBE_ERR_OUTPUT_TRUNCATED : TRANSCRIBE_OK;
    };
    ASSERT_EQ(transcribe::run_each_alone(&s, samples, counts, 4, one), TRANSCRIBE_OK);
    EXPECT_EQ(ran, (std::vector<int32_t>{0, 3})) << "only utterances with samples run";
    ASSERT_EQ(s.batch_results.size(), 4u);
    EXPECT_EQ(s.batch_results[0].full_text, "u0");
    EXPECT_EQ(s.batch_results[1].status, TRANSCRIBE_ERR_INVALID_ARG) << "no samples";
    EXPECT_EQ(s.batch_results[2].status, TRANSCRIBE_ERR_INVALID_ARG) << "no sample count";
    // The session still held "u0" from the utterance that ran before, and that text must not leak
    // into a refused entry.
    EXPECT_TRUE(s.batch_results[2].full_text.empty());
    EXPECT_EQ(s.batch_results[3].status, TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
    // Truncation is an error status that keeps its text.
    EXPECT_EQ(s.batch_results[3].full_text, "u3");

    s.batch_results.clear();
    int polls = 0;
    s.abort_callback = abort_on_third;
    s.abort_user_data = &polls;
    EXPECT_EQ(transcribe::run_each_alone(&s, samples, counts, 4, one), TRANSCRIBE_ERR_ABORTED);
    // Utterances without samples are polled for as well: the third poll comes before utterance 2,
    // leaving the entries of 0 and 1.
    EXPECT_EQ(s.batch_results.size(), 2u) << "results collected before the abort stay";
}

// Gives each test a toy model written to a temporary directory, loaded through the public API, and
// a session on it. The toy family predicts the previous token plus one, and 15 is its eos, so the
// expected rows can be worked out by hand.
class BatchedDecode : public ::testing::Test {
protected:
    void SetUp() override {
        o_.kv_cap = 64;
        // The first step graph covers 8 positions. Longer decodes have to move to a larger window,
        // which the truncation and refusal tests rely on.
        o_.window0 = 8;
        const std::string path = transcribe_test::write_toy_model(dir_, "toy.gguf", o_);
        ASSERT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &model_), TRANSCRIBE_OK);
        transcribe_session_params p;
        transcribe_session_params_init(&p);
        p.n_threads = 1;
        ASSERT_EQ(transcribe_session_init(model_, &p, &session_), TRANSCRIBE_OK);
    }
    void TearDown() override {
        // The session was made from the model, so it is freed first.
        transcribe_session_free(session_);
        transcribe_model_free(model_);
    }
    TempDir dir_;
    ToyOptions o_;
    // As a member, it registers the family before SetUp loads the model and stays until after
    // TearDown.
    transcribe_test::ToyFamilyRegistration toy_;
    transcribe_model* model_ = nullptr;
    transcribe_session* session_ = nullptr;
};

TEST_F(BatchedDecode, RowsEndAtTheirOwnEos) {
    std::vector<std::vector<int32_t>> rows;
    std::vector<uint8_t> truncated;
    int32_t steps = 0;
    ASSERT_EQ(transcribe_test::toy_decode(session_, {11, 15, 13, 2}, {1, 1, 1, 0}, 100, 64, &rows, &steps,
                                          &truncated),
              TRANSCRIBE_OK);
    EXPECT_EQ(rows[0], (std::vector<int32_t>{11, 12, 13, 14}));
    EXPECT_TRUE(rows[1].empty()) << "eos as the first token";
    EXPECT_EQ(rows[2], (std::vector<int32_t>{13, 14}));
    EXPECT_TRUE(rows[3].empty()) << "an inactive row never receives tokens";
    EXPECT_EQ(truncated, (std::vector<uint8_t>{0, 0, 0, 0}));
    // The prompt fills 2 positions. Row 0 then feeds 11, 12, 13 and 14, and the last of these
    // yields eos, which makes 4 more steps. Row 2 finished earlier and gains nothing from them.
    EXPECT_EQ(steps, 2 + 4) << "prompt, then until the longest row sees eos";
}

TEST_F(BatchedDecode, OneNewTokenComesFromThePromptAlone) {
    std::vector<std::vector<int32_t>> rows;
    std::vector<uint8_t> truncated;
    int32_t steps = 0;
    ASSERT_EQ(transcribe_test::toy_decode(session_, {3, 15, 9}, {1, 1, 0}, 1, 64, &rows, &steps, &truncated),
              TRANSCRIBE_OK);
    EXPECT_EQ(rows[0], (std::vector<int32_t>{3}));
    EXPECT_TRUE(rows[1].empty());
    EXPECT_TRUE(rows[2].empty());
    EXPECT_EQ(steps, 2) << "no generation step runs";
    // Row 0 stopped at the limit without seeing eos, so it counts as truncated. Row 1 did see eos,
    // and the inactive row is not marked.
    EXPECT_EQ(truncated, (std::vector<uint8_t>{1, 0, 0}));
}

TEST_F(BatchedDecode, CapTruncatesRowsWithoutEos) {
    std::vector<std::vector<int32_t>> rows;
    std::vector<uint8_t> truncated;
    int32_t steps = 0;
    ASSERT_EQ(transcribe_test::toy_decode(session_, {1, 13}, {1, 1}, 100, 10, &rows, &steps, &truncated),
              TRANSCRIBE_OK);
    EXPECT_EQ(steps, 10);
    // With a cap of 10 positions, 2 go to the prompt and 8 to generation steps. The prompt's own
    // token plus 8 more makes 9.
    EXPECT_EQ(rows[0].size(), 9u);
    EXPECT_EQ(truncated, (std::vector<uint8_t>{1, 0}));
    // The window grows once, from 8, and is held to the cap of 10.
    EXPECT_EQ(transcribe_test::toy_stats().windows, (std::vector<int32_t>{8, 10}));

    ASSERT_EQ(transcribe_test::toy_decode(session_, {1}, {1}, 5, 64, &rows, &steps, &truncated),
              TRANSCRIBE_OK);
    EXPECT_EQ(rows[0], (std::vector<int32_t>{1, 2, 3, 4, 5})) << "max_new_tokens counts the prompt's token";
    EXPECT_EQ(truncated, (std::vector<uint8_t>{1}));
}

TEST_F(BatchedDecode, BatchedRunCollectsEachUtterance) {
    std::vector<float> a(160, 0.0f), b(320, 0.0f), c(480, 0.0f);
    // The toy family takes the first sample as the first token: 12 runs to 14, 14 stands alone,
    // and 15 is eos at once. That gives an empty text which is still a valid result.
    a[0] = 12;
    b[0] = 15;
    c[0] = 14;
    const float* pcm[] = {a.data(), b.data(), c.data()};
    const int32_t n[] = {160, 320, 480};
    const transcribe::ArchOps* ops = model_->arch;
    ASSERT_EQ(ops->run_batch(session_, pcm, n, 3, nullptr), TRANSCRIBE_OK);
    ASSERT_EQ(session_->batch_results.size(), 3u);
    EXPECT_EQ(session_->batch_results[0].full_text, "w12 w13 w14");
    EXPECT_EQ(session_->batch_results[1].full_text, "");
    EXPECT_EQ(session_->batch_results[2].full_text, "w14");
    // 480 samples at 16 per millisecond end at 30 ms.
    EXPECT_EQ(session_->batch_results[2].segments[0].t1_ms, 30);
    for (const auto& r : session_->batch_results) {
        EXPECT_EQ(r.status, TRANSCRIBE_OK);
        EXPECT_TRUE(r.result_valid);
    }

    int polls = 0;
    transcribe_set_abort_callback(session_, abort_on_third, &polls);
    EXPECT_EQ(ops->run_batch(session_, pcm, n, 3, nullptr), TRANSCRIBE_ERR_ABORTED);
    EXPECT_TRUE(session_->aborted);
}

TEST_F(BatchedDecode, RefusedGraphsGiveTheirStatus) {
    // Returning false refuses the very first graph, which is reported as a load failure. A refusal
    // at a later, larger window is reported as out of memory.
    transcribe::EncDecStepFn refuse = [](int32_t, transcribe::EncDecStepIO&) { return false; };
    std::vector<std::vector<int32_t>> rows;
    EXPECT_EQ(transcribe::encdec_batched_decode(session_, nullptr, refuse, {0}, 1, 8, 10, 64, 15, 1, {1},
                                                &rows, nullptr, nullptr),
              TRANSCRIBE_ERR_GGUF_LOAD);

    // The first graph builds, the larger window's does not.
    transcribe_test::ToyOptions small = o_;
    small.max_window = 8;
    transcribe_model* model = nullptr;
    transcribe_session* session = nullptr;
    ASSERT_EQ(transcribe_model_load_file(transcribe_test::write_toy_model(dir_, "small.gguf", small).c_str(),
                                         nullptr, &model),
              TRANSCRIBE_OK);
    transcribe_session_params p;
    transcribe_session_params_init(&p);
    p.n_threads = 1;
    ASSERT_EQ(transcribe_session_init(model, &p, &session), TRANSCRIBE_OK);
    transcribe_test::LogCapture log;
    int32_t steps = 0;
    EXPECT_EQ(transcribe_test::toy_decode(session, {1}, {1}, 100, 64, &rows, &steps, nullptr),
              TRANSCRIBE_ERR_OUT_OF_MEMORY);
    EXPECT_TRUE(
        log.has("batched decode: step graph allocation failed — out of memory. Lower "
                "transcribe_session_params.n_ctx or the batch size.",
                3));
    // The window of 8 holds 2 prompt positions and 6 steps, so 1 + 6 = 7 tokens exist when the
    // larger graph is refused.
    EXPECT_EQ(rows[0].size(), 7u) << "tokens decoded before the failure stay";
    transcribe_session_free(session);
    transcribe_model_free(model);

    // A callback that fills nothing: the upload refuses instead of handing ggml null tensors.
    transcribe::EncDecStepFn empty = [](int32_t, transcribe::EncDecStepIO&) { return true; };
    EXPECT_EQ(transcribe::encdec_batched_decode(session_, nullptr, empty, {0}, 1, 8, 10, 64, 15, 1, {1},
                                                &rows, nullptr, nullptr),
              TRANSCRIBE_ERR_GGUF_LOAD);
}

}  // namespace
