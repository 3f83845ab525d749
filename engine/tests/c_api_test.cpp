// The C interface's records: initialisers, the extension check, capability
// copies and result accessors that respect the caller's struct_size.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/api/model.h"
#include "engine/core/api/session.h"
#include "transcribe.h"

namespace {

// Checks how the C interface fills caller-owned records and reads models and sessions. Most tests
// build a transcribe_model or transcribe_session directly, set its fields and read them back
// through the C functions; only the log test writes a file. Output buffers are often filled with a
// marker byte first, so a write past the caller's struct_size shows. This template serves the
// initialiser and out-of-range tests: it starts at byte 8 by default, past struct_size, and
// returns true only if the rest of the record is zero.
template <class Record>
bool zero_after_size(const Record& r, size_t from = sizeof(uint64_t)) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(&r);
    for (size_t i = from; i < sizeof(Record); ++i) {
        if (bytes[i] != 0) return false;
    }
    return true;
}

TEST(Records, InitialisersFillSizeAndDefaults) {
    transcribe_run_params run;
    // Starting from garbage proves that the initialiser writes the whole record and does not rely
    // on the caller having cleared it.
    std::memset(&run, 0xab, sizeof run);
    transcribe_run_params_init(&run);
    EXPECT_EQ(run.struct_size, 72u);
    EXPECT_EQ(run.timestamps, 1);
    EXPECT_EQ(run.spec_tokens, -1);
    // These are the two defaults that are not zero. Once they are checked and cleared, a single
    // zero test covers the rest of the record.
    run.timestamps = 0;
    run.spec_tokens = 0;
    EXPECT_TRUE(zero_after_size(run));

    transcribe_segment seg;
    std::memset(&seg, 0xab, sizeof seg);
    transcribe_segment_init(&seg);
    EXPECT_EQ(seg.struct_size, 56u);
    EXPECT_TRUE(zero_after_size(seg));

    transcribe_capabilities caps;
    std::memset(&caps, 0xab, sizeof caps);
    transcribe_capabilities_init(&caps);
    EXPECT_EQ(caps.struct_size, 56u);
    EXPECT_TRUE(zero_after_size(caps));

    transcribe_run_params_init(nullptr);  // must not crash
    EXPECT_STREQ(transcribe_version(), "0.2.3");
}

// Each step repairs one fault and expects the next one to be reported. A null extension passes,
// since it means that none was given; a wrong tag is an invalid argument, and a record that is too
// short is a bad struct.
TEST(Records, ExtensionCheckRunsInOrder) {
    const uint32_t whrn = TRANSCRIBE_TAG('W', 'H', 'R', 'N');
    // The first letter lands in the lowest byte: W is 0x57, H 0x48, R 0x52 and N 0x4e, which gives
    // 0x4e524857.
    EXPECT_EQ(whrn, 0x4e524857u);
    struct {
        transcribe_ext_header h;
        char body[64];
    } ext{};
    EXPECT_EQ(transcribe_ext_check(nullptr, whrn, 80), TRANSCRIBE_OK);
    ext.h.struct_size = 15;
    ext.h.tag = whrn;
    EXPECT_EQ(transcribe_ext_check(&ext, whrn, 80), TRANSCRIBE_ERR_BAD_STRUCT);
    // Two things are wrong now: 24 is below the required 80 and the tag is another family's. The
    // tag error is the one expected, so the tag must be compared before the required size.
    ext.h.struct_size = 24;
    ext.h.tag = TRANSCRIBE_TAG('S', 'F', 'S', 'T');
    EXPECT_EQ(transcribe_ext_check(&ext, whrn, 80), TRANSCRIBE_ERR_INVALID_ARG);
    ext.h.tag = whrn;
    EXPECT_EQ(transcribe_ext_check(&ext, whrn, 80), TRANSCRIBE_ERR_BAD_STRUCT);
    ext.h.struct_size = 80;
    EXPECT_EQ(transcribe_ext_check(&ext, whrn, 80), TRANSCRIBE_OK);
}

// The copy covers the smaller of the caller's struct_size and the 56-byte record, with 31 as the
// least size accepted. struct_size itself keeps the caller's value.
TEST(Records, CapabilitiesCopyStopsAtStructSize) {
    transcribe_model model;
    model.caps.sample_rate = 16000;
    model.caps.timestamps = 2;
    model.caps.lang_detect = 1;
    model.caps.streaming = 1;
    model.caps.spec_control = 1;
    model.caps.max_audio_ms = 30000;
    model.set_languages({"en", "de"});

    // The buffer is longer than the 56-byte record, so bytes written past the record's end can be
    // seen as well.
    unsigned char buf[80];
    auto* out = reinterpret_cast<transcribe_capabilities*>(buf);
    std::memset(buf, 0xee, sizeof buf);
    out->struct_size = 30;
    EXPECT_EQ(transcribe_model_get_capabilities(&model, out), TRANSCRIBE_ERR_BAD_STRUCT);
    EXPECT_EQ(buf[8], 0xee) << "nothing written to a short record";

    // The shortest accepted record: fields that end within 31 bytes are filled, and the bytes from
    // 31 on must keep the marker.
    out->struct_size = 31;
    ASSERT_EQ(transcribe_model_get_capabilities(&model, out), TRANSCRIBE_OK);
    EXPECT_EQ(out->struct_size, 31u);
    EXPECT_EQ(out->sample_rate, 16000);
    EXPECT_EQ(out->n_languages, 2);
    EXPECT_STREQ(out->languages[1], "de");
    EXPECT_EQ(out->streaming, 1);
    for (size_t i = 31; i < sizeof buf; ++i) ASSERT_EQ(buf[i], 0xee) << "byte " << i;

    // A caller with a larger record than the library's gets 56 bytes. The 8 bytes up to its own
    // size, and those after it, stay as they were.
    out->struct_size = 64;
    ASSERT_EQ(transcribe_model_get_capabilities(&model, out), TRANSCRIBE_OK);
    EXPECT_EQ(out->struct_size, 64u);
    EXPECT_EQ(out->spec_control, 1);
    EXPECT_EQ(out->max_audio_ms, 30000);
    for (size_t i = 56; i < sizeof buf; ++i) ASSERT_EQ(buf[i], 0xee) << "byte " << i;

    EXPECT_EQ(transcribe_model_get_capabilities(nullptr, out), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_EQ(transcribe_model_get_capabilities(&model, nullptr), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_STREQ(transcribe_model_arch_string(&model), "");
    EXPECT_STREQ(transcribe_model_arch_string(nullptr), "");
}

// Holds a session filled by hand, with one entry in each result list. SetUp leaves result_valid
// unset, so a test that wants to read the results has to set it first.
class Accessors : public ::testing::Test {
protected:
    void SetUp() override {
        s_.full_text = "hello world";
        s_.raw_text = " hello world";
        s_.language = "en";
        s_.timestamp_kind = 2;
        // The counts inside a record are plain data here: this segment claims 3 tokens although
        // only one is stored below.
        s_.segments.push_back({"hello world", 0, 1500, 0, 2, 0, 3, 2});
        s_.words.push_back({"hello", 0, 700, 0, 0, 2});
        s_.tokens.push_back({11, " hel", 0.5f, 0, 300, 0, 0});
        s_.speaker_segments.push_back({0, 1500, 1, NAN});
    }
    transcribe_session s_;
};

TEST_F(Accessors, NothingIsReadableUntilTheResultIsValid) {
    EXPECT_STREQ(transcribe_full_text(&s_), "");
    EXPECT_STREQ(transcribe_detected_language(&s_), "");
    EXPECT_EQ(transcribe_n_segments(&s_), 0);
    EXPECT_EQ(transcribe_returned_timestamp_kind(&s_), 0);
    // An unreadable entry is no error: the call returns TRANSCRIBE_OK and the record comes back
    // empty, so a caller must look at the counts or the text and not at the status alone.
    transcribe_segment seg;
    transcribe_segment_init(&seg);
    EXPECT_EQ(transcribe_get_segment(&s_, 0, &seg), TRANSCRIBE_OK);
    EXPECT_EQ(seg.text, nullptr);

    // The flag alone opens the results; the stored data has not changed since the calls above.
    s_.result_valid = true;
    EXPECT_STREQ(transcribe_full_text(&s_), "hello world");
    EXPECT_STREQ(transcribe_raw_text(&s_), " hello world");
    EXPECT_STREQ(transcribe_detected_language(&s_), "en");
    EXPECT_EQ(transcribe_returned_timestamp_kind(&s_), 2);
    EXPECT_EQ(transcribe_n_segments(&s_), 1);
    EXPECT_EQ(transcribe_n_words(&s_), 1);
    EXPECT_EQ(transcribe_n_tokens(&s_), 1);
    EXPECT_EQ(transcribe_n_speaker_segments(&s_), 1);

    EXPECT_STREQ(transcribe_full_text(nullptr), "");
    EXPECT_EQ(transcribe_n_tokens(nullptr), 0);
}

// 48 bytes is the older segment record, without the speaker, and also the least size accepted, as
// 47 is refused below. The size is read on each call, so raising it to 56 in the same buffer
// brings the speaker in.
TEST_F(Accessors, SegmentCopyHonoursTheOlderRecord) {
    s_.result_valid = true;
    unsigned char buf[64];
    std::memset(buf, 0xee, sizeof buf);
    auto* seg = reinterpret_cast<transcribe_segment*>(buf);
    seg->struct_size = 48;
    ASSERT_EQ(transcribe_get_segment(&s_, 0, seg), TRANSCRIBE_OK);
    EXPECT_STREQ(seg->text, "hello world");
    EXPECT_EQ(seg->t1_ms, 1500);
    EXPECT_EQ(seg->n_tokens, 3);
    EXPECT_EQ(buf[48], 0xee) << "speaker lies beyond a 48-byte record";

    seg->struct_size = 56;
    ASSERT_EQ(transcribe_get_segment(&s_, 0, seg), TRANSCRIBE_OK);
    EXPECT_EQ(seg->speaker, 2);

    // Index out of range: 0 and a zeroed record.
    for (int32_t index : {1, -1}) {
        ASSERT_EQ(transcribe_get_segment(&s_, index, seg), TRANSCRIBE_OK);
        EXPECT_EQ(seg->struct_size, 56u);
        EXPECT_TRUE(zero_after_size(*seg));
    }
    seg->struct_size = 47;
    EXPECT_EQ(transcribe_get_segment(&s_, 0, seg), TRANSCRIBE_ERR_BAD_STRUCT);
    EXPECT_EQ(transcribe_get_segment(&s_, 0, nullptr), TRANSCRIBE_ERR_INVALID_ARG);
    // The initialiser restores struct_size after the 47 above. With a usable record, even a null
    // session gives TRANSCRIBE_OK, whereas a null record is an error.
    transcribe_segment_init(seg);
    EXPECT_EQ(transcribe_get_segment(nullptr, 0, seg), TRANSCRIBE_OK);
}

TEST_F(Accessors, WordTokenAndSpeakerRecords) {
    s_.result_valid = true;
    transcribe_word w;
    transcribe_word_init(&w);
    ASSERT_EQ(transcribe_get_word(&s_, 0, &w), TRANSCRIBE_OK);
    EXPECT_STREQ(w.text, "hello");
    EXPECT_EQ(w.n_tokens, 2);
    EXPECT_EQ(w.reserved0, 0);

    transcribe_token t;
    transcribe_token_init(&t);
    ASSERT_EQ(transcribe_get_token(&s_, 0, &t), TRANSCRIBE_OK);
    EXPECT_EQ(t.id, 11);
    EXPECT_FLOAT_EQ(t.p, 0.5f);
    EXPECT_STREQ(t.text, " hel");

    transcribe_speaker_segment sp;
    transcribe_speaker_segment_init(&sp);
    ASSERT_EQ(transcribe_get_speaker_segment(&s_, 0, &sp), TRANSCRIBE_OK);
    EXPECT_EQ(sp.speaker, 1);
    // NaN compares unequal to itself, so an equality check could not show that the confidence came
    // through.
    EXPECT_TRUE(std::isnan(sp.confidence));

    sp.struct_size = 31;
    EXPECT_EQ(transcribe_get_speaker_segment(&s_, 0, &sp), TRANSCRIBE_ERR_BAD_STRUCT);
    // The word record has no shorter accepted form at 40 bytes, although a segment may be 8 bytes
    // short of its full size.
    w.struct_size = 40;
    EXPECT_EQ(transcribe_get_word(&s_, 0, &w), TRANSCRIBE_ERR_BAD_STRUCT);
}

// Times are kept in whole microseconds and returned as fractional milliseconds, so 1500 becomes
// 1.5. result_valid stays unset here: timings can be read without a valid result.
TEST_F(Accessors, TimingsInMilliseconds) {
    transcribe_timings t;
    transcribe_timings_init(&t);
    s_.frontend_us = 1500;
    s_.encoder_us = 2000;
    s_.decoder_us = 250;
    ASSERT_EQ(transcribe_get_timings(&s_, &t), TRANSCRIBE_OK);
    EXPECT_FLOAT_EQ(t.load_ms, 0.0f) << "no model: no load time";
    EXPECT_FLOAT_EQ(t.frontend_ms, 1.5f);
    EXPECT_FLOAT_EQ(t.encoder_ms, 2.0f);
    EXPECT_FLOAT_EQ(t.decoder_ms, 0.25f);

    transcribe_model model;
    model.load_us = 12000;
    s_.model = &model;
    // A size above the 24-byte record is accepted and left as the caller set it.
    t.struct_size = 100;
    ASSERT_EQ(transcribe_get_timings(&s_, &t), TRANSCRIBE_OK);
    EXPECT_EQ(t.struct_size, 100u);
    EXPECT_FLOAT_EQ(t.load_ms, 12.0f);
    // model is a local that dies before the fixture's session, so the pointer is cleared to keep
    // it from dangling.
    s_.model = nullptr;

    t.struct_size = 23;
    EXPECT_EQ(transcribe_get_timings(&s_, &t), TRANSCRIBE_ERR_BAD_STRUCT);
    EXPECT_EQ(transcribe_get_timings(nullptr, &t), TRANSCRIBE_ERR_INVALID_ARG);
}

// The null calls pass simply by returning. The second half shows that freeing a session also
// deletes its model when owns_model is set.
TEST(Handles, FreeingNullAndOwnedModels) {
    transcribe_model_free(nullptr);
    transcribe_session_free(nullptr);
    transcribe_set_abort_callback(nullptr, nullptr, nullptr);

    // A local class cannot use an automatic variable of the enclosing function, so the counter has
    // to be static.
    static int destroyed = 0;
    struct CountedModel : transcribe_model {
        ~CountedModel() override { ++destroyed; }
    };
    auto* s = new transcribe_session;
    s->model = new CountedModel;
    s->owns_model = true;
    transcribe_session_free(s);
    EXPECT_EQ(destroyed, 1);
}

}  // namespace

// An embedding application takes the engine's messages through the C
// interface; without a callback they go to standard error again.
TEST(Log, TheCallbackTakesEveryMessageUntilItIsCleared) {
    struct Seen {
        std::vector<std::pair<int32_t, std::string>> lines;
    } seen;
    // The lambda captures nothing, so it converts to a plain function pointer, and its state
    // travels through the user pointer. seen must therefore outlive the registration.
    transcribe_log_set_callback([](int32_t level, const char* text,
                                   void* user) { static_cast<Seen*>(user)->lines.emplace_back(level, text); },
                                &seen);
    const std::string path = ::testing::TempDir() + "kelo-c-api-short.bin";
    {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        // Two bytes are too few for the four-byte magic, so the load fails at its first read and
        // logs one message.
        std::fputs("GG", f);
        std::fclose(f);
    }
    transcribe_model* model = nullptr;
    EXPECT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &model), TRANSCRIBE_ERR_GGUF_LOAD);
    // Cleared before the assertions, since a failing ASSERT returns at once and would leave the
    // callback pointing at a destroyed seen.
    transcribe_log_set_callback(nullptr, nullptr);
    ASSERT_EQ(seen.lines.size(), 1u);
    EXPECT_EQ(seen.lines[0].first, 3);
    EXPECT_EQ(seen.lines[0].second, "transcribe_model_load_file: short read on file magic for " + path);

    ::testing::internal::CaptureStderr();
    EXPECT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &model), TRANSCRIBE_ERR_GGUF_LOAD);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("short read on file magic"), std::string::npos);
    // Still one line: the second load's message went to standard error and not to the old callback
    // as well.
    EXPECT_EQ(seen.lines.size(), 1u);
    std::remove(path.c_str());
}
