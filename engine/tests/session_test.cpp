// Sessions and the run entry, driven through the C interface on the toy
// family: session checks, every run check, warnings, results, abort,
// truncation and the input limit.
#include "engine/core/api/session.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/core/api/model.h"
#include "engine/core/runtime/backend.h"
#include "engine/testing/gguf_fixture.h"
#include "engine/testing/log_capture.h"
#include "engine/testing/toy_family.h"
#include "ggml.h"
#include "transcribe.h"
#include "transcribe_stream.h"

namespace {

using transcribe_test::LogCapture;
using transcribe_test::TempDir;
using transcribe_test::ToyOptions;

// Fixture that owns what a test creates. load() and session() record each handle they get, and
// TearDown frees them, so a test can write session(load()) and forget both. Models or sessions
// that a test builds on its own stack, or creates through the C interface directly, are not
// recorded here and stay that test's business.
class ToyRun : public ::testing::Test {
protected:
    // Writes a toy model file and loads it through the public entry. The counter gives each call a
    // file of its own (toy1.gguf, toy2.gguf), so a test can hold several models with different
    // options. A failed load is reported without stopping the test and may return null.
    transcribe_model* load(const ToyOptions& o = {}) {
        const std::string path =
            transcribe_test::write_toy_model(dir_, "toy" + std::to_string(++n_) + ".gguf", o);
        transcribe_model* m = nullptr;
        EXPECT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &m), TRANSCRIBE_OK);
        if (m != nullptr) models_.push_back(m);
        return m;
    }
    // Opens a session with one thread and, unless told otherwise, an n_ctx of 0, which leaves the
    // cache length to the model's own cap. The truncation test passes 100 to see the cap move.
    transcribe_session* session(transcribe_model* m, int32_t n_ctx = 0) {
        transcribe_session_params p;
        transcribe_session_params_init(&p);
        p.n_ctx = n_ctx;
        p.n_threads = 1;  // the toy graph is tiny; spinning workers only cost time
        transcribe_session* s = nullptr;
        EXPECT_EQ(transcribe_session_init(m, &p, &s), TRANSCRIBE_OK);
        if (s != nullptr) sessions_.push_back(s);
        return s;
    }
    // A record filled in by the library's init function, so struct_size and the defaults are valid
    // and a test changes just the field it is about.
    static transcribe_run_params params() {
        transcribe_run_params p;
        transcribe_run_params_init(&p);
        return p;
    }
    // Sessions go first because each one refers to its model; freeing the models first would leave
    // the sessions with dangling pointers while they are torn down.
    void TearDown() override {
        for (transcribe_session* s : sessions_) transcribe_session_free(s);
        for (transcribe_model* m : models_) transcribe_model_free(m);
    }
    TempDir dir_;
    int n_ = 0;
    std::vector<transcribe_model*> models_;
    std::vector<transcribe_session*> sessions_;
    transcribe_test::ToyFamilyRegistration toy_;
    // 1600 samples are 100 ms at the toy model's rate of 16000 Hz, which is where the segment end
    // of 100 ms in the results test comes from.
    std::vector<float> audio_ = std::vector<float>(1600, 0.0f);
    // The toy model takes its first token from the first sample and counts up from there: pcm(12)
    // yields "w12 w13 w14", and 15 ends the text. The one shared buffer is changed in place, so a
    // pointer from an earlier call sees the new value as well.
    const float* pcm(float first_token) {
        audio_[0] = first_token;
        return audio_.data();
    }
};

TEST_F(ToyRun, LoadsWithCapabilitiesAndRefusesBadWeights) {
    ToyOptions o;
    o.languages = {"en", "de"};
    o.variant = "mini";
    transcribe_model* m = load(o);
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(transcribe_model_arch_string(m), "toy");
    EXPECT_EQ(m->variant, "mini");
    EXPECT_EQ(m->backend_name, "CPU");
    transcribe_capabilities caps;
    transcribe_capabilities_init(&caps);
    ASSERT_EQ(transcribe_model_get_capabilities(m, &caps), TRANSCRIBE_OK);
    EXPECT_EQ(caps.sample_rate, 16000);
    EXPECT_EQ(caps.timestamps, 2);
    ASSERT_EQ(caps.n_languages, 2);
    EXPECT_STREQ(caps.languages[1], "de");

    LogCapture log;
    ToyOptions half;
    // The family declares this table as f32 alone, so a half-precision copy has to be refused by
    // type, before its values could be misread.
    half.table_type = GGML_TYPE_F16;
    const std::string p1 = transcribe_test::write_toy_model(dir_, "half.gguf", half);
    transcribe_model* bad = nullptr;
    EXPECT_EQ(transcribe_model_load_file(p1.c_str(), nullptr, &bad), TRANSCRIBE_ERR_GGUF_LOAD);
    EXPECT_EQ(bad, nullptr);
    EXPECT_TRUE(log.has("toy: tensor \"dec.next\" type mismatch: expected one of {f32}, got f16", 3))
        << log.joined();

    ToyOptions short_table;
    // One row fewer than the 16 the family expects, with the type left valid, so that the shape
    // check is what refuses the file.
    short_table.table_rows = 15;
    const std::string p2 = transcribe_test::write_toy_model(dir_, "short.gguf", short_table);
    EXPECT_EQ(transcribe_model_load_file(p2.c_str(), nullptr, &bad), TRANSCRIBE_ERR_GGUF_LOAD);
    EXPECT_TRUE(log.has("toy: tensor \"dec.next\" shape mismatch: expected ne[1]=16, got 15", 3));

    // The file used here is the half-precision one, which fails with a GGUF error by itself.
    // Getting the backend error instead shows that the backend is chosen before the weights are
    // checked. The expectation holds where no CUDA device is available.
    transcribe_model_load_params lp;
    transcribe_model_load_params_init(&lp);
    lp.backend = TRANSCRIBE_BACKEND_CUDA;
    EXPECT_EQ(transcribe_model_load_file(p1.c_str(), &lp, &bad), TRANSCRIBE_ERR_BACKEND);
    EXPECT_TRUE(log.has("toy: cuda backend requested but not available", 3));
    // The address of a plain int stands for a device that is not registered. It points to no
    // device object, so the loader has to recognise it by comparing pointers and must not read
    // through it. The backend request goes back to 0 and the file is a good one, which leaves the
    // device as the sole reason for refusal.
    int foreign = 0;
    lp.backend = 0;
    lp.device = reinterpret_cast<ggml_backend_device*>(&foreign);
    const std::string good = transcribe_test::write_toy_model(dir_, "good.gguf");
    EXPECT_EQ(transcribe_model_load_file(good.c_str(), &lp, &bad), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_EQ(bad, nullptr);
}

TEST_F(ToyRun, SessionParameterChecks) {
    transcribe_model* m = load();
    transcribe_session* s = nullptr;
    transcribe_session_params p;
    transcribe_session_params_init(&p);
    EXPECT_EQ(transcribe_session_init(m, &p, nullptr), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_EQ(transcribe_session_init(nullptr, &p, &s), TRANSCRIBE_ERR_INVALID_ARG);

    // One row is a declared record size, the field values and the status they must give.
    // struct_size tells the library how much of the record the caller knows: n_ctx occupies bytes
    // 16 to 20, so a size of 16 ends just before it and 15 is too short for any accepted record.
    struct Case {
        uint64_t size;
        int32_t n_threads, kv, n_ctx;
        transcribe_status expected;
    } cases[] = {
        {15, 0, 0, 0, TRANSCRIBE_ERR_BAD_STRUCT},
        {24, -1, 0, 0, TRANSCRIBE_ERR_INVALID_ARG},
        {24, 0, 3, 0, TRANSCRIBE_ERR_INVALID_ARG},
        {24, 0, -1, 0, TRANSCRIBE_ERR_INVALID_ARG},
        {24, 0, 0, -1, TRANSCRIBE_ERR_INVALID_ARG},
        {16, 0, 2, -1, TRANSCRIBE_OK},  // n_ctx beyond the record
        {24, 4, 1, 64, TRANSCRIBE_OK},
    };
    for (const Case& c : cases) {
        p.struct_size = c.size;
        p.n_threads = c.n_threads;
        p.kv_precision = c.kv;
        p.n_ctx = c.n_ctx;
        // A non-null junk value, so that the null check below proves a refused call writes the
        // output pointer and does not just leave it alone.
        s = reinterpret_cast<transcribe_session*>(0x1);
        EXPECT_EQ(transcribe_session_init(m, &p, &s), c.expected)
            << c.size << " " << c.n_threads << " " << c.kv;
        if (c.expected != TRANSCRIBE_OK) {
            EXPECT_EQ(s, nullptr);
            continue;
        }
        ASSERT_NE(s, nullptr);
        // With size 16 the -1 in n_ctx lies outside the record and must be ignored, giving 0; the
        // same -1 with size 24 is refused in the row above it.
        EXPECT_EQ(s->n_ctx, c.size >= 20 ? c.n_ctx : 0);
        EXPECT_EQ(s->n_threads, c.n_threads);
        EXPECT_EQ(s->kv_precision, c.kv);
        // These sessions bypass the fixture's session(), so TearDown does not know them and the
        // test frees each one itself.
        transcribe_session_free(s);
    }
    ASSERT_EQ(transcribe_session_init(m, nullptr, &s), TRANSCRIBE_OK) << "null parameters take the defaults";
    transcribe_session_free(s);

    transcribe_model no_family;
    EXPECT_EQ(transcribe_session_init(&no_family, nullptr, &s), TRANSCRIBE_ERR_NOT_IMPLEMENTED);
    // This table has a session_init slot, taken from the toy family, but another name and address.
    // The expected status is therefore the one for a model of the wrong family, not the one for a
    // model without a family as in the case before.
    transcribe::ArchOps other{};
    other.name = "other";
    other.session_init = transcribe_test::toy_ops().session_init;
    transcribe_model foreign;
    foreign.arch = &other;
    EXPECT_EQ(transcribe_session_init(&foreign, nullptr, &s), TRANSCRIBE_ERR_INVALID_ARG)
        << "a foreign model";
}

TEST_F(ToyRun, RunFillsResultsAndTimings) {
    transcribe_session* s = session(load());
    // Starting at 3, the model counts to 14 and stops at 15, its end token, which is not part of
    // the result: 14 - 3 + 1 = 12 tokens. Null parameters stand for the defaults.
    ASSERT_EQ(transcribe_run(s, pcm(3), 1600, nullptr), TRANSCRIBE_OK);
    EXPECT_STREQ(transcribe_full_text(s), "w3 w4 w5 w6 w7 w8 w9 w10 w11 w12 w13 w14");
    // The raw text keeps the leading space that each token text carries; the full text above has
    // it trimmed.
    EXPECT_STREQ(transcribe_raw_text(s), " w3 w4 w5 w6 w7 w8 w9 w10 w11 w12 w13 w14");
    EXPECT_STREQ(transcribe_detected_language(s), "en");
    EXPECT_EQ(transcribe_returned_timestamp_kind(s), 2);
    EXPECT_EQ(transcribe_n_tokens(s), 12);
    EXPECT_EQ(transcribe_n_segments(s), 1);
    transcribe_token t;
    transcribe_token_init(&t);
    // Index 11 is the last of the 12 tokens, and its id is 3 + 11 = 14.
    ASSERT_EQ(transcribe_get_token(s, 11, &t), TRANSCRIBE_OK);
    EXPECT_EQ(t.id, 14);
    EXPECT_STREQ(t.text, " w14");
    transcribe_segment seg;
    transcribe_segment_init(&seg);
    ASSERT_EQ(transcribe_get_segment(s, 0, &seg), TRANSCRIBE_OK);
    EXPECT_EQ(seg.t1_ms, 100);
    transcribe_timings tm;
    transcribe_timings_init(&tm);
    ASSERT_EQ(transcribe_get_timings(s, &tm), TRANSCRIBE_OK);
    EXPECT_GT(tm.load_ms, 0.0f);
    EXPECT_GT(tm.decoder_ms, 0.0f);
    // Kept to compare after the next run. A session holds on to its scheduler, so a second run
    // must not build another.
    ggml_backend_sched* sched = s->batch_sched;
    EXPECT_NE(sched, nullptr) << "the scheduler and its buffers stay for the next run";
    EXPECT_NE(s->batch_ctx, nullptr);

    // A new run replaces the result; eos as the first token leaves it empty.
    ASSERT_EQ(transcribe_run(s, pcm(15), 1600, nullptr), TRANSCRIBE_OK);
    EXPECT_EQ(s->batch_sched, sched) << "the same scheduler serves the next run";
    EXPECT_STREQ(transcribe_full_text(s), "");
    EXPECT_EQ(transcribe_n_tokens(s), 0);
    // An empty transcript still has one segment, so the segment count does not tell whether there
    // is text; the token count does.
    EXPECT_EQ(transcribe_n_segments(s), 1);
}

// Runs a table of edits against two sessions. The first model lists languages and a pair but
// cannot translate and stops at segment timestamps; the second has the same lists, can translate
// and allows finer timestamps. Each row breaks one rule, and picking the right session keeps an
// earlier check from answering in place of the one the row is about.
TEST_F(ToyRun, EveryRunCheckHasItsStatus) {
    ToyOptions o;
    o.languages = {"en", "fr"};
    o.target_languages = {"de"};
    o.pairs = {"en>de"};
    transcribe_session* s = session(load(o));
    ToyOptions tr = o;
    tr.translate = true;
    tr.timestamps = 4;
    transcribe_session* st = session(load(tr));

    // The body gives the extension real storage behind its header, enough for the 24 bytes that
    // the accepted row declares. Starting from zeros, the tag is 0 until a row sets it.
    struct {
        transcribe_ext_header h;
        char body[16];
    } ext{};
    struct Case {
        const char* what;
        transcribe_session* session;
        // A plain function pointer, which a lambda converts to just when it captures nothing.
        void (*edit)(transcribe_run_params&);
        transcribe_status expected;
    };
    // The lambdas cannot capture the local extension, but they can name a static. The pointer is
    // assigned in a separate statement because a static initialiser runs once, and a repeated run
    // of this test would then use the address of a stack object that is gone.
    static void* ext_ptr;
    ext_ptr = &ext;
    const Case cases[] = {
        {"task 2", s, [](transcribe_run_params& p) { p.task = 2; }, TRANSCRIBE_ERR_INVALID_ARG},
        {"timestamps 5", s, [](transcribe_run_params& p) { p.timestamps = 5; }, TRANSCRIBE_ERR_INVALID_ARG},
        {"timestamps -1", s, [](transcribe_run_params& p) { p.timestamps = -1; }, TRANSCRIBE_ERR_INVALID_ARG},
        {"pnc 3", s, [](transcribe_run_params& p) { p.pnc = 3; }, TRANSCRIBE_ERR_INVALID_ARG},
        {"itn -1", s, [](transcribe_run_params& p) { p.itn = -1; }, TRANSCRIBE_ERR_INVALID_ARG},
        {"diarize 7", s, [](transcribe_run_params& p) { p.diarize = 7; }, TRANSCRIBE_ERR_INVALID_ARG},
        {"word on segment model", s, [](transcribe_run_params& p) { p.timestamps = 3; },
         TRANSCRIBE_ERR_UNSUPPORTED_TIMESTAMPS},
        {"segment", s, [](transcribe_run_params& p) { p.timestamps = 2; }, TRANSCRIBE_OK},
        {"none", s, [](transcribe_run_params& p) { p.timestamps = 0; }, TRANSCRIBE_OK},
        {"language listed", s, [](transcribe_run_params& p) { p.language = "fr"; }, TRANSCRIBE_OK},
        {"language not listed", s, [](transcribe_run_params& p) { p.language = "EN"; },
         TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE},
        {"translate without capability", s,
         [](transcribe_run_params& p) {
             // Task 1 is translation. The target is a listed one, so the missing capability is the
             // reason for refusal.
             p.task = 1;
             p.target_language = "de";
         },
         TRANSCRIBE_ERR_UNSUPPORTED_TASK},
        {"target not listed", st,
         [](transcribe_run_params& p) {
             p.task = 1;
             p.target_language = "es";
         },
         TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE},
        {"pair not listed", st,
         [](transcribe_run_params& p) {
             // "fr" is a listed source and "de" a listed target, yet the model's one pair is
             // "en>de": passing both lists is not enough, the combination has to be listed too.
             p.task = 1;
             p.language = "fr";
             p.target_language = "de";
         },
         TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE},
        {"empty source against pairs", st,
         [](transcribe_run_params& p) {
             // An empty source language does not act as a wildcard here; it matches no pair, so
             // the caller has to name the source when a model lists pairs.
             p.task = 1;
             p.language = "";
             p.target_language = "de";
         },
         TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE},
        {"pair listed", st,
         [](transcribe_run_params& p) {
             p.task = 1;
             p.language = "en";
             p.target_language = "de";
         },
         TRANSCRIBE_OK},
        {"family check", st,
         [](transcribe_run_params& p) {
             // Timestamps of 3 lie within this model's limit of 4, so the general check lets them
             // through. It is the combination with kept special tokens that the family itself
             // refuses.
             p.timestamps = 3;
             p.keep_special_tokens = 1;
         },
         TRANSCRIBE_ERR_UNSUPPORTED_TIMESTAMPS},
        {"extension shorter than a header", s,
         [](transcribe_run_params& p) {
             // Eight bytes end before the header does, so the tag cannot be relied on and the size
             // has to be judged first. The extension is shared by the rows that follow, which is
             // why each of them sets both size and tag again.
             static_cast<transcribe_ext_header*>(ext_ptr)->struct_size = 8;
             p.ext = ext_ptr;
         },
         TRANSCRIBE_ERR_BAD_STRUCT},
        {"extension not accepted", s,
         [](transcribe_run_params& p) {
             auto* h = static_cast<transcribe_ext_header*>(ext_ptr);
             // A generous size, so that the tag alone decides the refusal.
             h->struct_size = 32;
             h->tag = TRANSCRIBE_TAG('W', 'H', 'R', 'N');
             p.ext = ext_ptr;
         },
         TRANSCRIBE_ERR_INVALID_ARG},
        {"accepted extension too short for the family", s,
         [](transcribe_run_params& p) {
             auto* h = static_cast<transcribe_ext_header*>(ext_ptr);
             // Two checks look at the size. Twenty bytes satisfy the general one for the header
             // and the tag is accepted, but the family wants its own fields as well; the next row
             // passes with 24.
             h->struct_size = 20;
             h->tag = TRANSCRIBE_TAG('T', 'O', 'Y', 'X');
             p.ext = ext_ptr;
         },
         TRANSCRIBE_ERR_BAD_STRUCT},
        {"accepted extension", s,
         [](transcribe_run_params& p) {
             auto* h = static_cast<transcribe_ext_header*>(ext_ptr);
             h->struct_size = 24;
             h->tag = TRANSCRIBE_TAG('T', 'O', 'Y', 'X');
             p.ext = ext_ptr;
         },
         TRANSCRIBE_OK},
    };
    for (const Case& c : cases) {
        // A valid result from before must survive every refused request.
        ASSERT_EQ(transcribe_run(c.session, pcm(12), 1600, nullptr), TRANSCRIBE_OK);
        // Each row edits a fresh record, so nothing set by one row leaks into the next.
        transcribe_run_params p = params();
        c.edit(p);
        // The run before this one started at 12 and this one starts at 13, so the text tells which
        // of them the session's result belongs to: "w12 w13 w14" after a refusal, "w13 w14" after
        // a run that went through.
        EXPECT_EQ(transcribe_run(c.session, pcm(13), 1600, &p), c.expected) << c.what;
        if (c.expected != TRANSCRIBE_OK) {
            EXPECT_STREQ(transcribe_full_text(c.session), "w12 w13 w14") << c.what << ": result kept";
        } else {
            EXPECT_STREQ(transcribe_full_text(c.session), "w13 w14") << c.what;
        }
    }
}

TEST_F(ToyRun, ArgumentAndRecordChecks) {
    transcribe_session* s = session(load());
    // Two planted entries show at which point a run clears the batch results. Bad arguments return
    // before the clearing, a bad parameter record after it, so the order inside transcribe_run is
    // argument check, clearing, record check.
    s->batch_results.resize(2);
    EXPECT_EQ(transcribe_run(s, pcm(3), 0, nullptr), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_EQ(s->batch_results.size(), 2u) << "invalid arguments leave batch_results alone";
    EXPECT_EQ(transcribe_run(s, nullptr, 100, nullptr), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_EQ(transcribe_run(nullptr, pcm(3), 100, nullptr), TRANSCRIBE_ERR_INVALID_ARG);
    transcribe_run_params p = params();
    // Sixty bytes are too few for any accepted version of the record; 68, tried next, is an older
    // version that must go on working for callers built against it.
    p.struct_size = 60;
    EXPECT_EQ(transcribe_run(s, pcm(3), 100, &p), TRANSCRIBE_ERR_BAD_STRUCT);
    EXPECT_TRUE(s->batch_results.empty()) << "cleared once the arguments are valid";

    p = params();
    p.struct_size = 68;  // the older record without its last reserved word
    EXPECT_EQ(transcribe_run(s, pcm(13), 100, &p), TRANSCRIBE_OK);

    // A copy of the toy family's table, so that removing the run slot does not touch the table
    // other tests use.
    transcribe::ArchOps no_run = transcribe_test::toy_ops();
    no_run.run = nullptr;
    transcribe_model runless;
    runless.arch = &no_run;
    runless.caps.timestamps = 2;
    // Built by hand, without transcribe_session_init, and not recorded in the fixture. It is
    // declared after the model it points to and is therefore destroyed before it.
    transcribe_session on_runless;
    on_runless.model = &runless;
    EXPECT_EQ(transcribe_run(&on_runless, pcm(3), 100, nullptr), TRANSCRIBE_ERR_NOT_IMPLEMENTED)
        << "no run slot";

    transcribe_session bare;
    EXPECT_EQ(transcribe_run(&bare, pcm(3), 100, nullptr), TRANSCRIBE_ERR_NOT_IMPLEMENTED) << "no model";
}

TEST_F(ToyRun, UnsupportedSwitchesWarnOnceAndRunOn) {
    transcribe_session* s = session(load());
    LogCapture log;
    transcribe_run_params p = params();
    // In these switches 0 leaves the choice to the model, 1 means off and 2 means on. An explicit
    // off is a request as well, so both settings here warn on a model that supports neither
    // control, one line each, and the run still succeeds.
    p.pnc = 2;
    p.diarize = 1;
    ASSERT_EQ(transcribe_run(s, pcm(13), 1600, &p), TRANSCRIBE_OK);
    EXPECT_EQ(log.count_containing("transcribe_run: caller requested"), 2) << log.joined();
    EXPECT_TRUE(
        log.has("transcribe_run: caller requested pnc=ON but model 'toy' (variant 'toy-default') does not "
                "support pnc control; output will use the model's default behavior. Use "
                "transcribe_model_supports(model, TRANSCRIBE_FEATURE_PNC) to pre-check.",
                2));
    EXPECT_EQ(log.count_containing("diarize=OFF"), 1);
    EXPECT_STREQ(transcribe_full_text(s), "w13 w14");

    ToyOptions o;
    // The same pnc=2 on a model that declares the feature. With diarize back at 0 nothing
    // unsupported is asked for, so no warning may appear.
    o.features = TRANSCRIBE_FEATURE_PNC;
    transcribe_session* with_pnc = session(load(o));
    // Drops the two warnings of the first run, which would otherwise be counted below.
    log.clear();
    p.diarize = 0;
    ASSERT_EQ(transcribe_run(with_pnc, pcm(13), 1600, &p), TRANSCRIBE_OK);
    EXPECT_EQ(log.count_containing("transcribe_run: caller requested"), 0) << log.joined();
}

// Answers false for the first five polls and true from the sixth on. The caller owns the counter,
// and it must outlive the callback's registration.
bool abort_after_five(void* user) {
    int* polls = static_cast<int*>(user);
    return ++*polls > 5;
}

TEST_F(ToyRun, AbortStopsTheRun) {
    transcribe_session* s = session(load());
    int polls = 0;
    transcribe_set_abort_callback(s, abort_after_five, &polls);
    EXPECT_EQ(transcribe_run(s, pcm(1), 1600, nullptr), TRANSCRIBE_ERR_ABORTED);
    EXPECT_TRUE(s->aborted);
    // The sixth poll is the one that answers true; a count that stays at 6 shows that the run does
    // not ask again once it was told to stop.
    EXPECT_EQ(polls, 6);
    // Prompt of two steps, then three generation steps: four tokens decoded so far.
    EXPECT_EQ(s->tokens.size(), 4u) << "the partial result stays in the session";
    EXPECT_STREQ(transcribe_full_text(s), "") << "but it is not a valid result";
    EXPECT_NE(s->batch_sched, nullptr) << "an aborted run leaves the scheduler for the next";

    // The counter is already past five, so with the callback still set the next run would be
    // aborted at its first poll.
    transcribe_set_abort_callback(s, nullptr, nullptr);
    EXPECT_EQ(transcribe_run(s, pcm(1), 1600, nullptr), TRANSCRIBE_OK);
    EXPECT_FALSE(s->aborted);
    EXPECT_EQ(transcribe_n_tokens(s), 14);
}

TEST_F(ToyRun, TruncationKeepsTheText) {
    ToyOptions o;
    // Makes the toy count in a circle and not reach its end token, so that a full cache is what
    // ends the run.
    o.cycle = true;
    transcribe_session* s = session(load(o));
    LogCapture log;
    EXPECT_EQ(transcribe_run(s, pcm(1), 1600, nullptr), TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
    EXPECT_TRUE(s->truncated);
    // Of the 448 steps two read the prompt, which gives the first token, and 446 generate: 1 + 446
    // = 447. Unlike after an abort, the result stays valid and readable although the call returns
    // an error status.
    EXPECT_EQ(transcribe_n_tokens(s), 447) << "one token from the prompt and one per step up to the cap";
    // The cache starts at 64 positions and doubles as it fills; after 256 the next doubling would
    // be 512, which is cut to the cap of 448.
    EXPECT_EQ(transcribe_test::toy_stats().windows, (std::vector<int32_t>{64, 128, 256, 448}));
    EXPECT_EQ(transcribe_test::toy_stats().steps, 448);

    // Uses the model loaded above again, this time with a cap of 100, so the doubling from 64 is
    // cut from 128 to 100. The toy's counters describe the latest run, so they have to be read
    // before another one starts.
    transcribe_session* small = session(models_.back(), 100);
    EXPECT_EQ(transcribe_run(small, pcm(1), 1600, nullptr), TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
    EXPECT_EQ(transcribe_test::toy_stats().steps, 100) << "n_ctx caps the cache";
    EXPECT_EQ(transcribe_test::toy_stats().windows, (std::vector<int32_t>{64, 100}));
}

TEST_F(ToyRun, InputBeyondTheModelLimit) {
    ToyOptions o;
    // 50 ms at 16000 Hz are exactly 800 samples, which is still accepted. 801 samples are 50.06
    // ms: a comparison in whole milliseconds would round that down and let it through.
    o.max_audio_ms = 50;
    transcribe_session* s = session(load(o));
    EXPECT_EQ(transcribe_run(s, pcm(3), 800, nullptr), TRANSCRIBE_OK);
    EXPECT_EQ(transcribe_run(s, pcm(3), 801, nullptr), TRANSCRIBE_ERR_AUDIO_TOO_LONG);
    // A valid result existed after the first run. Audio that is too long discards it, unlike the
    // refused parameters in the table of run checks, which leave the earlier result readable.
    EXPECT_STREQ(transcribe_full_text(s), "");
}

TEST(StreamStatus, FilledFromTheSessionCounters) {
    transcribe_session session;
    session.revision = 7;
    session.received_us = 2'345'678;
    session.committed_us = 1'000'999;
    transcribe_stream_status st;
    // Fills every byte with a known pattern so that a byte the function leaves alone can be told
    // from one it wrote. That spoils struct_size too, so it is set again right after.
    std::memset(&st, 0xab, sizeof st);
    st.struct_size = 40;

    transcribe::fill_stream_status(&session, &st, true, false);
    EXPECT_EQ(st.struct_size, 40u);
    EXPECT_EQ(st.text_changed, 1);
    EXPECT_EQ(st.padding[0], 0xab) << "the padding is never written";
    EXPECT_EQ(st.revision, 7);
    EXPECT_EQ(st.received_ms, 2345);
    EXPECT_EQ(st.committed_ms, 1000);
    // 2345678 - 1000999 = 1344679 microseconds give 1344 ms; subtracting the already rounded
    // milliseconds would give 2345 - 1000 = 1345.
    EXPECT_EQ(st.pending_ms, 1344) << "the difference is taken in microseconds, then divided";

    // The last argument marks a flush. The counters have not changed, so without it the pending
    // time would again be 1344.
    transcribe::fill_stream_status(&session, &st, false, true);
    EXPECT_EQ(st.text_changed, 0);
    EXPECT_EQ(st.pending_ms, 0) << "nothing pends after a flush";
    // Both calls pass true for the changed text while the status still holds 0 from the call
    // before, so a write by the first of them would show in the check below.
    transcribe::fill_stream_status(nullptr, &st, true, false);
    transcribe::fill_stream_status(&session, nullptr, true, false);
    EXPECT_EQ(st.text_changed, 0);
}

TEST(SessionState, ParamsGraphContextAndScheduler) {
    transcribe_session s;
    s.take_params(nullptr);
    EXPECT_EQ(s.n_threads, 0) << "no record keeps the defaults";
    transcribe_session_params p;
    transcribe_session_params_init(&p);
    p.n_threads = 3;
    p.kv_precision = TRANSCRIBE_KV_F32;
    p.n_ctx = 512;
    s.take_params(&p);
    EXPECT_EQ(s.n_threads, 3);
    EXPECT_EQ(s.kv_precision, TRANSCRIBE_KV_F32);
    EXPECT_EQ(s.n_ctx, 512);
    // The record still carries 512 in n_ctx, but its declared size ends before that field. The
    // session must fall back to 0 and keep neither the unread value nor the 512 it took earlier.
    p.struct_size = 16;  // a record from before the context length
    s.take_params(&p);
    EXPECT_EQ(s.n_ctx, 0);

    // The size is given in MiB: 2 << 20 is 2097152 bytes.
    ASSERT_TRUE(s.reuse_batch_ctx(2));
    ggml_context* made = s.batch_ctx;
    EXPECT_EQ(s.batch_ctx_bytes, size_t{2} << 20);
    // Something to lose: the reset below is visible because this tensor is no longer in the
    // context.
    ggml_new_tensor_1d(made, GGML_TYPE_F32, 4);
    ASSERT_TRUE(s.reuse_batch_ctx(1));
    EXPECT_EQ(s.batch_ctx, made) << "a large enough context is kept";
    EXPECT_EQ(ggml_get_first_tensor(s.batch_ctx), nullptr) << "and reset";
    // Four MiB do not fit into the two at hand, so the context is replaced and the pointer saved
    // above must not be used from here on.
    ASSERT_TRUE(s.reuse_batch_ctx(4));
    EXPECT_EQ(s.batch_ctx_bytes, size_t{4} << 20) << "one too small is replaced";
    // Asks for less than the 4 MiB held. Reusing would keep the larger context; renewing brings
    // the size down to 1 MiB.
    ASSERT_TRUE(s.renew_batch_ctx(1));
    EXPECT_EQ(s.batch_ctx_bytes, size_t{1} << 20) << "renewing always makes a new one";

    transcribe::BackendSet model_backends;
    ASSERT_EQ(transcribe::init_backends(1, nullptr, "test", model_backends), TRANSCRIBE_OK);
    // The records taken above left 3 threads here; the session's own back ends need just one for
    // this test.
    s.n_threads = 1;
    ASSERT_TRUE(s.ensure_scheduler(model_backends, "test"));
    ggml_backend_sched_t sched = s.batch_sched;
    ASSERT_NE(sched, nullptr);
    EXPECT_FALSE(s.backends.backends.empty()) << "the session has back ends of its own";
    ASSERT_TRUE(s.ensure_scheduler(model_backends, "test"));
    EXPECT_EQ(s.batch_sched, sched) << "made once";
}

// The default setting and explicit F16 give the same cache type, so F32 is what a caller has to
// ask for by name.
TEST(StreamStatus, KvPrecisionMapsToCacheType) {
    EXPECT_EQ(transcribe::kv_type_for_precision(TRANSCRIBE_KV_F32), GGML_TYPE_F32);
    EXPECT_EQ(transcribe::kv_type_for_precision(TRANSCRIBE_KV_F16), GGML_TYPE_F16);
    EXPECT_EQ(transcribe::kv_type_for_precision(TRANSCRIBE_KV_DEFAULT), GGML_TYPE_F16);
}

}  // namespace
