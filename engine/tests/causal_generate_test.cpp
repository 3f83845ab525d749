// The batched greedy loop of the causal decoders on a toy step graph: the
// next token is the argmax of a table row chosen by the current token (t ->
// t + 1, 15 is the end token), and the graph copies its other inputs aside so
// the test sees what each step was given.
#include "engine/core/decode/causal_generate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/core/api/session.h"
#include "engine/core/runtime/backend.h"
#include "engine/core/text/tokenizer.h"
#include "engine/testing/log_capture.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"

namespace {

using namespace transcribe::causal_lm;
using transcribe_test::LogCapture;

// Drives generate_batched with a graph small enough that its results can be worked out by hand.
// ToyStep owns the graph, the scheduler and a session, and its run method hands them to the loop.
// The session's abort callback, polled before a step, doubles as a probe that reads back what the
// previous step was given. The last test covers the helpers around the loop: prefilled_state,
// which makes its starting state, and append_generated_results, which turns token rows into
// session results.
constexpr int kVocab = 16;
constexpr int kEos = 15;

// Two ggml contexts are kept apart: one for the table and the copies of the inputs, which have
// their own buffer, and one for the graph, whose tensors the scheduler places. The copies
// therefore survive a step and can be read at the next poll.
class ToyStep {
public:
    ToyStep(int n_seq, int max_n_kv) : n_seq_(n_seq), max_n_kv_(max_n_kv) {
        cpu_ = ggml_backend_cpu_init();
        ggml_backend_cpu_set_n_threads(cpu_, 1);
        ggml_init_params p{};
        p.mem_size = 8 * ggml_tensor_overhead();
        // With no_alloc the context holds only tensor descriptions, so a few tensor overheads are
        // enough. The data gets its memory from ggml_backend_alloc_ctx_tensors below.
        p.no_alloc = true;
        keep_ = ggml_init(p);
        table_ = ggml_new_tensor_2d(keep_, GGML_TYPE_F32, kVocab, kVocab);
        seen_mask_ = ggml_new_tensor_2d(keep_, GGML_TYPE_F16, max_n_kv, n_seq);
        seen_pos_ = ggml_new_tensor_1d(keep_, GGML_TYPE_I32, n_seq);
        seen_slot_ = ggml_new_tensor_1d(keep_, GGML_TYPE_I64, n_seq);
        keep_buf_ = ggml_backend_alloc_ctx_tensors(keep_, cpu_);
        std::vector<float> table(kVocab * kVocab, 0.0f);
        // Row t holds a single 1 at column t + 1. For t = 4 that is index 4 * 16 + 5 = 69. The min
        // keeps row 15 inside the table by pointing the end token at itself.
        for (int t = 0; t < kVocab; ++t)
            table[static_cast<size_t>(t * kVocab + std::min(t + 1, kEos))] = 1.0f;
        ggml_backend_tensor_set(table_, table.data(), 0, table.size() * sizeof(float));

        p.mem_size = 64 * ggml_tensor_overhead() + ggml_graph_overhead();
        graph_ctx_ = ggml_init(p);
        step_.input_ids = input(ggml_new_tensor_1d(graph_ctx_, GGML_TYPE_I32, n_seq));
        step_.positions = input(ggml_new_tensor_1d(graph_ctx_, GGML_TYPE_I32, n_seq));
        step_.kv_idx = input(ggml_new_tensor_1d(graph_ctx_, GGML_TYPE_I64, n_seq));
        step_.mask = input(ggml_new_tensor_2d(graph_ctx_, GGML_TYPE_F16, max_n_kv, n_seq));
        // The token picks a row and argmax returns the column of its 1: token 3 selects row 3 and
        // yields 4. Each sequence has its own row in the result.
        step_.argmax = ggml_argmax(graph_ctx_, ggml_get_rows(graph_ctx_, table_, step_.input_ids));
        ggml_set_output(step_.argmax);
        step_.graph = ggml_new_graph(graph_ctx_);
        // The argmax does not depend on the three copies, so each has to be added to the graph by
        // itself; otherwise it would not be computed.
        ggml_build_forward_expand(step_.graph, step_.argmax);
        ggml_build_forward_expand(step_.graph, ggml_cpy(graph_ctx_, step_.mask, seen_mask_));
        ggml_build_forward_expand(step_.graph, ggml_cpy(graph_ctx_, step_.positions, seen_pos_));
        ggml_build_forward_expand(step_.graph, ggml_cpy(graph_ctx_, step_.kv_idx, seen_slot_));
        sched_ = ggml_backend_sched_new(&cpu_, nullptr, 1, 256, false, true);
        EXPECT_TRUE(ggml_backend_sched_alloc_graph(sched_, step_.graph));

        // Polling always goes through observe, even in tests that never abort, because that is
        // where the inputs are recorded.
        session_.abort_callback = [](void* self) { return static_cast<ToyStep*>(self)->observe(); };
        session_.abort_user_data = this;
    }
    ~ToyStep() {
        // The scheduler goes first and the backend last, because the scheduler and the buffer were
        // made on that backend.
        ggml_backend_sched_free(sched_);
        ggml_free(graph_ctx_);
        ggml_backend_buffer_free(keep_buf_);
        ggml_free(keep_);
        ggml_backend_free(cpu_);
    }
    // The session holds this object's address and the destructor frees raw handles, so a copy
    // would observe the wrong object and free everything twice.
    ToyStep(const ToyStep&) = delete;
    ToyStep& operator=(const ToyStep&) = delete;

    // max_n_kv is passed on separately from the width the graph was built with, which lets a test
    // hand in a pair that does not match.
    transcribe_status run(const BatchedGenState& state, int32_t max_n_kv, int32_t max_new,
                          std::vector<std::vector<int32_t>>& out, GenTimings* timings,
                          std::vector<uint8_t>* truncated) {
        return generate_batched(&session_, sched_, step_, n_seq_, max_n_kv, kEos, max_new, state, out,
                                timings, truncated);
    }

    // What each evaluated step was given, seen at the next abort poll.
    struct Seen {
        std::vector<int32_t> positions;
        std::vector<int64_t> slots;
        std::vector<int32_t> open;  // open mask columns per sequence (-1: none), checked to be a prefix
    };
    std::vector<Seen> seen;
    // Polls are counted from 0, so -1 never matches and the run is not aborted.
    int abort_at_poll = -1;
    BatchedStepGraph step_;
    transcribe_session session_;

private:
    ggml_tensor* input(ggml_tensor* t) {
        ggml_set_input(t);
        return t;
    }
    // The first poll comes before any step has run, so there is nothing to read yet. Later polls
    // record the step just finished; the last step of a run has no poll after it and is not
    // recorded.
    bool observe() {
        if (polls_ > 0) {
            Seen s;
            s.positions.resize(static_cast<size_t>(n_seq_));
            s.slots.resize(static_cast<size_t>(n_seq_));
            // The factors 4, 8 and 2 in these reads are the byte sizes of the I32, I64 and F16
            // elements and must follow the tensor types set in the constructor.
            ggml_backend_tensor_get(seen_pos_, s.positions.data(), 0, s.positions.size() * 4);
            ggml_backend_tensor_get(seen_slot_, s.slots.data(), 0, s.slots.size() * 8);
            std::vector<ggml_fp16_t> mask(static_cast<size_t>(n_seq_ * max_n_kv_));
            ggml_backend_tensor_get(seen_mask_, mask.data(), 0, mask.size() * 2);
            for (int r = 0; r < n_seq_; ++r) {
                int open = -1;
                for (int c = 0; c < max_n_kv_; ++c) {
                    const float v = ggml_fp16_to_fp32(mask[static_cast<size_t>(r * max_n_kv_ + c)]);
                    // The mask holds 0 for a visible column and minus infinity for a hidden one.
                    // open is the last visible column so far, so a visible column c must find it
                    // at c - 1; a gap fails the check.
                    if (v == 0.0f) {
                        EXPECT_EQ(open, c - 1) << "open columns form a prefix";
                        open = c;
                    } else {
                        EXPECT_TRUE(std::isinf(v) && v < 0);
                    }
                }
                s.open.push_back(open);
            }
            seen.push_back(s);
        }
        // The count goes up on each poll, also on the one that aborts, and it is not reset between
        // runs of the same object.
        return polls_++ == abort_at_poll;
    }

    int n_seq_;
    int max_n_kv_;
    int polls_ = 0;
    ggml_backend_t cpu_ = nullptr;
    ggml_context* keep_ = nullptr;
    ggml_backend_buffer_t keep_buf_ = nullptr;
    ggml_context* graph_ctx_ = nullptr;
    ggml_backend_sched_t sched_ = nullptr;
    ggml_tensor* table_ = nullptr;
    ggml_tensor* seen_mask_ = nullptr;
    ggml_tensor* seen_pos_ = nullptr;
    ggml_tensor* seen_slot_ = nullptr;
};

using Rows = std::vector<std::vector<int32_t>>;

// The state lists the active flags, last tokens and past lengths. Sequence 0 goes from 10 to 15 in
// five steps and sequence 2 from 12 to 15 in three, while sequence 1 is padding.
TEST(GenerateBatched, RaggedSequencesEndAtTheirOwnEosAndPaddingStaysEmpty) {
    ToyStep toy(3, 16);
    Rows out = {{99}, {}, {}};  // outputs are appended to
    GenTimings timings;
    std::vector<uint8_t> truncated;
    ASSERT_EQ(toy.run({{1, 0, 1}, {10, 3, 12}, {4, 0, 2}}, 16, 256, out, &timings, &truncated),
              TRANSCRIBE_OK);
    EXPECT_EQ(out, (Rows{{99, 11, 12, 13, 14, 15}, {}, {13, 14, 15}})) << "the end token is appended";
    EXPECT_EQ(truncated, (std::vector<uint8_t>{0, 0, 0}));
    EXPECT_EQ(timings.n_steps, 5) << "finished sequences ride along until the last ends";
    EXPECT_GE(timings.elapsed_us, 0);

    ASSERT_EQ(toy.seen.size(), 4u) << "the inputs of steps 1 to 4, seen before the next step";
    // The first step writes at the past length itself, 4 and 2, and the mask opens the columns up
    // to and including that slot.
    EXPECT_EQ(toy.seen[0].positions[0], 4);
    EXPECT_EQ(toy.seen[0].positions[2], 2);
    EXPECT_EQ(toy.seen[0].open, (std::vector<int32_t>{4, -1, 2})) << "a padding slot sees nothing";
    EXPECT_EQ(toy.seen[1].positions[0], 5);
    EXPECT_EQ(toy.seen[1].slots[0], 5);
    EXPECT_EQ(toy.seen[1].open, (std::vector<int32_t>{5, -1, 3}));
    EXPECT_EQ(toy.seen[3].open, (std::vector<int32_t>{7, -1, 5}))
        << "an ended sequence's row stays as it was";
    // Sequence 2 began at 2 and drew three tokens, which gives position 5.
    EXPECT_EQ(toy.seen[3].positions[2], 5);
}

// Three ways to stop, each with its own toy: the end token, the limit on new tokens and the end of
// the cache. Only the last two mark a sequence as truncated.
TEST(GenerateBatched, StopsAtEosFirstMaxNewAndTheCacheEnd) {
    {
        ToyStep toy(1, 16);
        Rows out;
        GenTimings timings;
        std::vector<uint8_t> truncated;
        ASSERT_EQ(toy.run({{1}, {kEos}, {3}}, 16, 256, out, &timings, &truncated), TRANSCRIBE_OK);
        EXPECT_EQ(out, Rows{{}}) << "already at the end token";
        EXPECT_EQ(timings.n_steps, 1);
        EXPECT_EQ(truncated, std::vector<uint8_t>{0});
    }
    {
        ToyStep toy(2, 16);
        Rows out;
        std::vector<uint8_t> truncated;
        // With a limit of one token, sequence 0 goes from 3 to 4 and is cut short, while sequence
        // 1 goes from 14 to 15 and ends by itself on that same token.
        ASSERT_EQ(toy.run({{1, 1}, {3, 14}, {2, 2}}, 16, 1, out, nullptr, &truncated), TRANSCRIBE_OK);
        EXPECT_EQ(out, (Rows{{4}, {15}}));
        EXPECT_EQ(truncated, (std::vector<uint8_t>{1, 0})) << "one token, the end token only for the second";
    }
    {
        // n_past at max_n_kv - 1: one more token; three short of it: three.
        ToyStep toy(2, 6);
        Rows out;
        GenTimings timings;
        std::vector<uint8_t> truncated;
        // Sequence 0 has only slot 5 left in a cache of 6, while sequence 1 has slots 3, 4 and 5.
        // Sequence 0 is therefore carried through two more steps after its last token.
        ASSERT_EQ(toy.run({{1, 1}, {0, 0}, {5, 3}}, 6, 256, out, &timings, &truncated), TRANSCRIBE_OK);
        EXPECT_EQ(out, (Rows{{1}, {1, 2, 3}}));
        EXPECT_EQ(truncated, (std::vector<uint8_t>{1, 1}));
        EXPECT_EQ(timings.n_steps, 3);
        for (const auto& s : toy.seen)
            EXPECT_LE(s.slots[0], 5) << "a finished sequence never writes past the cache";
    }
}

TEST(GenerateBatched, AbortBadInputsAndFailures) {
    ToyStep toy(2, 16);
    // Aborts at the first poll, before any step, so the output already has its two rows but no
    // tokens in them.
    toy.abort_at_poll = 0;
    Rows out;
    // The odd starting values show whether an aborted run writes to its optional outputs.
    GenTimings timings{-7, -7};
    std::vector<uint8_t> truncated{9};
    EXPECT_EQ(toy.run({{1, 1}, {3, 4}, {2, 2}}, 16, 256, out, &timings, &truncated), TRANSCRIBE_ERR_ABORTED);
    EXPECT_TRUE(toy.session_.aborted);
    EXPECT_EQ(out, (Rows{{}, {}}));
    EXPECT_EQ(timings.n_steps, -7) << "timings and truncated stay unwritten";
    EXPECT_EQ(truncated, std::vector<uint8_t>{9});

    ToyStep later(1, 16);
    // Polls 0 and 1 let two steps run, giving 4 and 5, and poll 2 stops the third.
    later.abort_at_poll = 2;
    Rows part;
    EXPECT_EQ(later.run({{1}, {3}, {0}}, 16, 256, part, nullptr, nullptr), TRANSCRIBE_ERR_ABORTED);
    EXPECT_EQ(part, (Rows{{4, 5}})) << "the tokens so far stay";

    LogCapture log;
    Rows none;
    // This and the calls below are refused before the output is sized, so none stays empty, unlike
    // after an abort.
    EXPECT_EQ(toy.run({{1}, {3}, {2}}, 16, 256, none, nullptr, nullptr), TRANSCRIBE_ERR_INVALID_ARG)
        << "state vectors shorter than the batch";
    EXPECT_EQ(toy.run({{1, 1}, {3, 4}, {2, 2}}, 32, 256, none, nullptr, nullptr), TRANSCRIBE_ERR_GGUF_LOAD)
        << "a mask wider than the graph's";
    EXPECT_TRUE(log.has("causal_lm generate_batched: step graph inputs missing or mis-sized", 3));
    BatchedStepGraph empty;
    // The session and scheduler are null as well, so the graph's inputs have to be checked before
    // either is used.
    EXPECT_EQ(
        generate_batched(nullptr, nullptr, empty, 1, 16, kEos, 8, {{1}, {3}, {0}}, none, nullptr, nullptr),
        TRANSCRIBE_ERR_GGUF_LOAD);
    EXPECT_TRUE(none.empty());
}

TEST(GenerateBatched, PrefilledStateAndResultsFollowTheReadySequences) {
    Rows out = {{42}};  // replaced, not appended to
    // The prefill has already produced a first token for each ready sequence, so that token is
    // both the start of its output and the input of the next step. The padding slot's token 3 and
    // length 5 are replaced by 0.
    const BatchedGenState state = prefilled_state(std::vector<int32_t>{7, 3, 9}, {1, 0, 1}, {4, 5, 6}, out);
    EXPECT_EQ(state.active, (std::vector<uint8_t>{1, 0, 1}));
    EXPECT_EQ(state.last_token, (std::vector<int32_t>{7, 0, 9})) << "a padding slot feeds token 0";
    EXPECT_EQ(state.n_past, (std::vector<int32_t>{4, 0, 6}));
    EXPECT_EQ(out, (Rows{{7}, {}, {9}}));

    transcribe::Tokenizer vocab;
    ASSERT_EQ(vocab.load_raw_vocab({" a", "b", "c", "<e>"}, -1, -1, 3, -1), TRANSCRIBE_OK);
    transcribe_session session;
    // Sequence 0 ends in token 3, the end token, and sequence 2 was cut before reaching it.
    // Sequence 1 has a token as well, which must not show up because its active flag is 0.
    Rows tokens = {{0, 1, 3}, {2}, {1, 2}};
    const std::vector<int32_t> n_samples = {16000, 800, 32000};
    // finish is an optional hook on the text: null keeps the raw text, while the second case drops
    // the leading space. raw_text must be the same in both.
    struct Case {
        const char* name;
        std::string (*finish)(const std::string&);
        const char* first_text;
    };
    const Case cases[] = {
        {"raw text", nullptr, " ab"},
        {"finished text", [](const std::string& s) { return s.substr(1); }, "ab"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Results are appended and the truncated flag is only expected to be set, so both are
        // cleared to let each case prove its own outcome.
        session.batch_results.clear();
        session.truncated = false;
        // The helper gets a copy, so both cases start from the same token rows.
        Rows rows = tokens;
        // With two ready sequences, the totals 900, 600 and 300 become 450, 300 and 150 each. The
        // segment's end comes from the audio length: 16000 samples at 16000 per second make 1000
        // ms.
        transcribe::causal_lm::append_generated_results(
            session, vocab, 3, {1, 0, 1}, {0, TRANSCRIBE_ERR_AUDIO_TOO_LONG, 0}, rows, {0, 0, 1},
            n_samples.data(), 16000, 900, 600, 300, c.finish);
        ASSERT_EQ(session.batch_results.size(), 3u);
        const transcribe::BatchResult& first = session.batch_results[0];
        EXPECT_EQ(first.raw_text, " ab") << "the closing end token is dropped";
        EXPECT_EQ(first.full_text, c.first_text);
        EXPECT_EQ(first.status, TRANSCRIBE_OK);
        EXPECT_TRUE(first.result_valid);
        ASSERT_EQ(first.segments.size(), 1u);
        EXPECT_EQ(first.segments[0].text, c.first_text);
        EXPECT_EQ(first.segments[0].t1_ms, 1000);
        EXPECT_EQ(first.frontend_us, 450) << "totals are shared among the two ready sequences";
        EXPECT_EQ(first.encoder_us, 300);
        EXPECT_EQ(first.decoder_us, 150);
        const transcribe::BatchResult& padding = session.batch_results[1];
        EXPECT_EQ(padding.status, TRANSCRIBE_ERR_AUDIO_TOO_LONG)
            << "a sequence not generated keeps its status";
        EXPECT_FALSE(padding.result_valid);
        EXPECT_TRUE(padding.raw_text.empty());
        const transcribe::BatchResult& cut = session.batch_results[2];
        EXPECT_EQ(cut.raw_text, "bc") << "no end token to drop";
        // A truncated result carries an error status but keeps its text and segment, so a caller
        // can still use what was decoded.
        EXPECT_EQ(cut.status, TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
        EXPECT_EQ(cut.segments[0].t1_ms, 2000);
        // One cut sequence is enough to set the flag for the whole session.
        EXPECT_TRUE(session.truncated);
    }
}

}  // namespace
