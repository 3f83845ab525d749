// The greedy choices every decoder shares: the argmax rule, the CTC collapse,
// the end-token rule, and a step graph fed one token at a time.
#include "engine/core/decode/greedy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "engine/core/api/session.h"
#include "engine/core/runtime/cpu_kernels.h"
#include "engine/core/runtime/env.h"
#include "engine/testing/scoped_env.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"

namespace {

using transcribe::first_argmax;

// Holds the greedy decoding helpers to answers worked out apart from them: literal tables for
// short rows, CTC frames and the token list, the standard library's maximum for long random rows,
// and a tiny CPU graph whose results follow from simple sums. The graph fixture builds and
// allocates its graph afresh for each test. Steps within one test share a stepper, its mask and
// the cache tensor, so a later step is checked on top of what the earlier ones left behind.
TEST(GreedyArgmax, LowestIndexOfTheLargest) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        std::vector<float> row;
        int32_t want;
    };
    // A comparison with NaN is false, which fixes both NaN cases: a scan that moves only to a
    // strictly larger element never steps onto a NaN, and never leaves one it started on. So {2,
    // NaN, 1} gives 0, and {NaN, 3, 8} gives 0 as well.
    const Case cases[] = {
        {"empty", {}, 0},
        {"one", {-3.0f}, 0},
        {"largest last", {1.0f, 2.0f, 5.0f}, 2},
        {"tie keeps the first", {1.0f, 7.0f, 3.0f, 7.0f}, 1},
        {"all equal", {4.0f, 4.0f, 4.0f}, 0},
        {"negative scores", {-9.0f, -1.0f, -4.0f}, 1},
        {"a later NaN never wins", {2.0f, nan, 1.0f}, 0},
        {"a NaN first stays", {nan, 3.0f, 8.0f}, 0},
        {"minus infinity loses", {-inf, -inf, -5.0f}, 2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(first_argmax(c.row), c.want) << c.name;
        // The pointer and count form must agree with the vector form, including for the empty row,
        // where the count is 0 and data() may be null.
        EXPECT_EQ(first_argmax(c.row.data(), static_cast<int32_t>(c.row.size())), c.want) << c.name;
    }
    // The larger value sits at index 1, so a call that read the row despite its count would answer
    // 1 instead of 0.
    const float row[] = {1.0f, 9.0f};
    EXPECT_EQ(first_argmax(row, 0), 0) << "a count below one reads nothing";
    EXPECT_EQ(first_argmax(row, -4), 0);
    EXPECT_EQ(first_argmax(nullptr, 3), 0);
}

// One pass of the long-row cases on the kernel set in force.
void long_rows_choose_as_the_first_largest_element() {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // The fixed seed gives each kernel set the same rows, so a failure on one of them can be
    // reproduced and compared with the others.
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> small(-3, 3);
    std::uniform_int_distribution<int> kind(0, 19);
    // 16 and 64 split evenly into blocks of sixteen. The others leave a tail: 17 leaves 1 value,
    // 31 leaves 15, 1501 leaves 13 and 51865 leaves 9.
    for (const size_t n : {size_t{16}, size_t{17}, size_t{31}, size_t{64}, size_t{1501}, size_t{51865}}) {
        for (int trial = 0; trial < 40; ++trial) {
            std::vector<float> row(n);
            // Few distinct values, so that the largest is often tied.
            for (float& v : row) {
                const int k = kind(rng);
                // NaN, minus infinity and negative zero each come up about once in twenty draws;
                // the rest are whole numbers from -3 to 3. Negative zero equals positive zero, so
                // a tie between them must also go to the lower index.
                v = k == 0 ? nan : k == 1 ? -inf : k == 2 ? -0.0f : static_cast<float>(small(rng));
            }
            if (trial % 4 == 1) row[n - 1] = inf;  // the largest last, in a tail where n leaves one
            // With the whole row at minus infinity the answer is index 0, so a search that starts
            // from minus infinity must still name a valid element.
            if (trial % 4 == 2) std::fill(row.begin(), row.end(), -inf);
            // Setting the first value to 0 keeps this row out of the NaN-first case, so the NaN in
            // the middle has to be passed over.
            if (trial % 4 == 3) row[0] = 0.0f, row[n / 2] = nan;
            const auto want = static_cast<int32_t>(std::max_element(row.begin(), row.end()) - row.begin());
            EXPECT_EQ(first_argmax(row), want) << n << " values, trial " << trial;
            // A row that starts with NaN has NaN as its chosen value, and NaN is unequal even to
            // itself, so the equality check could not pass there.
            if (!std::isnan(row[0])) {
                EXPECT_EQ(transcribe::largest_value(row), row[static_cast<size_t>(want)])
                    << n << " values, trial " << trial;
            }
        }
    }
    std::vector<float> row(100, 1.0f);
    row[0] = nan;
    // Index 40 falls in a later block than the NaN, whether the row is read by eight or by
    // sixteen, so the first element's NaN has to count across blocks.
    row[40] = 5.0f;
    EXPECT_EQ(first_argmax(row), 0) << "a NaN first stays in a long row too";
}

// Rows as long as a vocabulary, read sixteen or eight at a time where the
// CPU can (each kernel set it has, held by the switch): the same choice as
// the standard library's first largest element, with ties, NaNs, infinities
// and zeros of both signs anywhere, and lengths that leave a short tail.
TEST(GreedyArgmax, LongRowsChooseAsTheFirstLargestElement) {
    for (const char* held : {static_cast<const char*>(nullptr), "avx2", "portable"}) {
        const transcribe_test::ScopedEnv kernels(transcribe::env::kCpuKernels, held);
        // Names the kernel set in force after the hold, which tells a failure's reader what ran
        // and not just what was asked for.
        SCOPED_TRACE(transcribe::cpu_kernels_name(transcribe::cpu_kernels()));
        long_rows_choose_as_the_first_largest_element();
    }
}

// Rows of three scores whose argmax is the given token each.
std::vector<float> rows_of(const std::vector<int32_t>& picks) {
    std::vector<float> rows(picks.size() * 3, 0.0f);
    // Each pick must be 0, 1 or 2, as it is used unchecked as an offset into its row of three.
    // Picks {0, 2} give 1 0 0, 0 0 1.
    for (size_t t = 0; t < picks.size(); ++t) rows[t * 3 + static_cast<size_t>(picks[t])] = 1.0f;
    return rows;
}

TEST(GreedyCtc, RunsCollapseAndBlankSeparates) {
    struct Case {
        const char* name;
        std::vector<int32_t> picks;
        int32_t blank;
        std::vector<std::pair<int32_t, int32_t>> want;  // (token, frame)
    };
    // With blank 2, the picks {0, 2, 2, 1, 2} give token 0 at frame 0, nothing at frames 1 and 2,
    // token 1 at frame 3 and nothing at frame 4. Frames count from the start of the input, blanks
    // included.
    const Case cases[] = {
        {"nothing", {}, 0, {}},
        {"only blanks", {0, 0, 0}, 0, {}},
        {"a run gives one token at its start", {1, 1, 1, 2}, 0, {{1, 0}, {2, 3}}},
        {"blank between equal tokens keeps both", {1, 0, 1}, 0, {{1, 0}, {1, 2}}},
        {"blank as the last id", {0, 2, 2, 1, 2}, 2, {{0, 0}, {1, 3}}},
        {"leading blanks shift the frames", {0, 0, 2, 1}, 0, {{2, 2}, {1, 3}}},
    };
    for (const Case& c : cases) {
        const std::vector<float> rows = rows_of(c.picks);
        std::vector<std::pair<int32_t, int32_t>> got;
        transcribe::ctc_greedy(rows.data(), static_cast<int32_t>(c.picks.size()), 3, c.blank,
                               [&](int32_t token, int32_t frame) { got.emplace_back(token, frame); });
        EXPECT_EQ(got, c.want) << c.name;
    }
}

// Unlike the CTC collapse, repeated tokens are kept here: 5, 5 stays two entries. The
// constructor's 2 is the end token, and take() returns false just for it. Token 0 is an ordinary
// id, so "nothing yet" is reported as -1.
TEST(GreedyTokens, EndTokenStopsAndIsNotKept) {
    transcribe::GreedyTokens tokens(2);
    EXPECT_FALSE(tokens.ended());
    EXPECT_EQ(tokens.last(), -1);
    EXPECT_TRUE(tokens.take(5));
    EXPECT_TRUE(tokens.take(5));
    EXPECT_TRUE(tokens.take(0));
    EXPECT_FALSE(tokens.ended());
    EXPECT_EQ(tokens.last(), 0);
    EXPECT_FALSE(tokens.take(2));
    EXPECT_TRUE(tokens.ended());
    EXPECT_EQ(tokens.last(), 2) << "the end token is the last one fed";
    EXPECT_EQ(tokens.ids(), (std::vector<int32_t>{5, 5, 0}));
}

// A step graph whose greedy "token" is the highest open position of the
// mask, argmax(mask + [0, 1, 2, ...]), and which writes token + position into
// row kv_idx of a cache of kPositions rows.
class GreedyStepGraphTest : public ::testing::Test {
protected:
    static constexpr int32_t kPositions = 8;
    // Tokens and positions are both looked up in this one table, so each id a test feeds must be
    // below 64.
    static constexpr int32_t kTable = 64;

    void SetUp() override {
        cpu_ = ggml_backend_cpu_init();
        ASSERT_NE(cpu_, nullptr);
        ggml_init_params p{};
        // Room for tensor headers and one graph only; with no_alloc set, the data gets its memory
        // from the scheduler later.
        p.mem_size = 64 * ggml_tensor_overhead() + ggml_graph_overhead();
        p.no_alloc = true;
        ctx_ = ggml_init(p);
        io_.token_id = input(GGML_TYPE_I32, 1);
        io_.pos_id = input(GGML_TYPE_I32, 1);
        io_.kv_idx = input(GGML_TYPE_I64, 1);
        io_.mask = input(GGML_TYPE_F16, kPositions);
        // The fixed tensors live in a buffer of their own, as weights and
        // caches do: the scheduler places only the graph's inputs and results.
        ggml_init_params wp{};
        wp.mem_size = 4 * ggml_tensor_overhead();
        wp.no_alloc = true;
        fixed_ctx_ = ggml_init(wp);
        ramp_ = ggml_new_tensor_1d(fixed_ctx_, GGML_TYPE_F32, kPositions);
        table_ = ggml_new_tensor_2d(fixed_ctx_, GGML_TYPE_F32, 1, kTable);
        cache_ = ggml_new_tensor_2d(fixed_ctx_, GGML_TYPE_F32, 1, kPositions);
        // The fixed tensors need their buffer before the scheduler allocates the graph that refers
        // to them, and before any values can be uploaded.
        fixed_buf_ = ggml_backend_alloc_ctx_tensors(fixed_ctx_, cpu_);
        ASSERT_NE(fixed_buf_, nullptr);
        // With positions 0 to 3 open at 0 and the rest at minus infinity, the scores are 0, 1, 2,
        // 3 and then minus infinity, so the argmax is 3.
        ggml_tensor* scores = ggml_add(ctx_, ggml_cast(ctx_, io_.mask, GGML_TYPE_F32), ramp_);
        io_.argmax = ggml_argmax(ctx_, ggml_reshape_2d(ctx_, scores, kPositions, 1));
        // Marked as an output so that the allocator does not reuse its memory for nodes computed
        // later, and it can still be read after the run.
        ggml_set_output(io_.argmax);
        // Row i of the table holds i, so the two lookups add up to token plus position: 41 at
        // position 3 gives 44.
        ggml_tensor* sum = ggml_add(ctx_, ggml_get_rows(ctx_, table_, io_.token_id),
                                    ggml_get_rows(ctx_, table_, io_.pos_id));
        ggml_tensor* written = ggml_set_rows(ctx_, cache_, sum, io_.kv_idx);
        io_.graph = ggml_new_graph(ctx_);
        ggml_build_forward_expand(io_.graph, io_.argmax);
        // The argmax does not depend on the cache write, so the write must be added to the graph
        // as a root of its own or it would never run.
        ggml_build_forward_expand(io_.graph, written);
        ggml_backend_t backends[] = {cpu_};
        sched_ = ggml_backend_sched_new(backends, nullptr, 1, 64, false, true);
        ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched_, io_.graph));
        std::vector<float> ramp(kPositions);
        for (int32_t i = 0; i < kPositions; ++i) ramp[static_cast<size_t>(i)] = static_cast<float>(i);
        ggml_backend_tensor_set(ramp_, ramp.data(), 0, ramp.size() * sizeof(float));
        std::vector<float> table(kTable);
        for (int32_t i = 0; i < kTable; ++i) table[static_cast<size_t>(i)] = static_cast<float>(i);
        ggml_backend_tensor_set(table_, table.data(), 0, table.size() * sizeof(float));
        // Allocation does not clear the buffer, and the tests compare the whole cache, including
        // slots no step has written.
        const std::vector<float> zeros(kPositions, 0.0f);
        ggml_backend_tensor_set(cache_, zeros.data(), 0, zeros.size() * sizeof(float));
    }
    void TearDown() override {
        // A failed assertion in SetUp returns early but TearDown still runs, hence the null
        // checks. The backend goes last because the scheduler and the buffer were made on it.
        if (sched_ != nullptr) ggml_backend_sched_free(sched_);
        if (ctx_ != nullptr) ggml_free(ctx_);
        if (fixed_buf_ != nullptr) ggml_backend_buffer_free(fixed_buf_);
        if (fixed_ctx_ != nullptr) ggml_free(fixed_ctx_);
        if (cpu_ != nullptr) ggml_backend_free(cpu_);
    }
    ggml_tensor* input(ggml_type type, int64_t n) {
        ggml_tensor* t = ggml_new_tensor_1d(ctx_, type, n);
        ggml_set_input(t);
        return t;
    }
    // Copies the cache out through the backend, giving one value for each position.
    std::vector<float> cache() {
        std::vector<float> rows(kPositions);
        ggml_backend_tensor_get(cache_, rows.data(), 0, rows.size() * sizeof(float));
        return rows;
    }

    ggml_backend_t cpu_ = nullptr;
    ggml_context* ctx_ = nullptr;
    ggml_context* fixed_ctx_ = nullptr;
    ggml_backend_buffer_t fixed_buf_ = nullptr;
    ggml_backend_sched_t sched_ = nullptr;
    ggml_tensor* ramp_ = nullptr;
    ggml_tensor* table_ = nullptr;
    ggml_tensor* cache_ = nullptr;
    transcribe::StepGraphIO io_;
    transcribe_session session_;
};

// The second step must find position 3 still open and 44 still in slot 3, while its own 7 + 4 = 11
// goes into slot 4.
TEST_F(GreedyStepGraphTest, EachStepOpensItsPositionAndUploadsItsInputs) {
    transcribe::GreedyStepGraph stepper(session_, sched_, io_, kPositions, 3);
    int32_t next = -1;
    ASSERT_EQ(stepper.step(41, 3, next), GGML_STATUS_SUCCESS);
    EXPECT_EQ(next, 3) << "positions 0 to 2 were open, the step opened 3";
    EXPECT_EQ(cache(), (std::vector<float>{0, 0, 0, 44, 0, 0, 0, 0})) << "token 41 at position 3 into slot 3";

    ASSERT_EQ(stepper.step(7, 4, next), GGML_STATUS_SUCCESS);
    EXPECT_EQ(next, 4) << "the earlier step's position stays open";
    EXPECT_EQ(cache(), (std::vector<float>{0, 0, 0, 44, 11, 0, 0, 0}));
}

TEST_F(GreedyStepGraphTest, NothingOpenBeforeTheFirstStep) {
    transcribe::GreedyStepGraph stepper(session_, sched_, io_, kPositions, 0);
    // Starting from -1, which the graph cannot produce, shows that the step really wrote the 0.
    int32_t next = -1;
    ASSERT_EQ(stepper.step(1, 0, next), GGML_STATUS_SUCCESS);
    EXPECT_EQ(next, 0) << "only position 0 is open";
}

TEST_F(GreedyStepGraphTest, APositionOutsideTheCacheIsRefused) {
    transcribe::GreedyStepGraph stepper(session_, sched_, io_, kPositions, kPositions + 5);
    int32_t next = -1;
    // Positions 8 and -1 lie just outside the valid range of 0 to 7; position 7, stepped below, is
    // the last valid one.
    EXPECT_NE(stepper.step(1, kPositions, next), GGML_STATUS_SUCCESS);
    EXPECT_NE(stepper.step(1, -1, next), GGML_STATUS_SUCCESS);
    EXPECT_EQ(next, -1) << "a refused step leaves the token alone";
    ASSERT_EQ(stepper.step(1, kPositions - 1, next), GGML_STATUS_SUCCESS);
    EXPECT_EQ(next, kPositions - 1) << "an n_open beyond the cache opens all of it";
}

}  // namespace
