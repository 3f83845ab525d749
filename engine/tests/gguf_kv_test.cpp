// GGUF key readers: every helper against absent, wrong-typed and present keys.
#include "engine/core/runtime/gguf_kv.h"

#include <gtest/gtest.h>

#include <cmath>

#include "engine/core/api/model.h"
#include "engine/testing/gguf_fixture.h"
#include "engine/testing/log_capture.h"
#include "gguf.h"
#include "transcribe.h"

namespace {

namespace kv = transcribe::gguf_kv;
using transcribe_test::GgufFixture;
using transcribe_test::LogCapture;

class GgufKv : public ::testing::Test {
protected:
    void SetUp() override {
        // SetUp runs before each test of the fixture, so each starts from fresh keys. "big" is
        // 2147483648, one above INT32_MAX, and "ia0" is an array that is present but empty, which
        // must not be taken for an absent key.
        f_.set_str("s", "text")
            .set_u32("u", 42)
            .set_i32("i", -5)
            .set_f32("f", 1.5f)
            .set_bool("b", true)
            .set_u8("u8", 1)
            .set_u32("big", 0x80000000u)
            .set_str_array("sa", {"en", "de"})
            .set_i32_array("ia", {3, -1, 7})
            .set_i32_array("ia0", {})
            .set_f32_array("fa", {1.0f});
    }
    const gguf_context* ctx() const { return f_.context(); }
    GgufFixture f_;
};

// The try helpers return 0 for an absent key, 1 for a value read and 2 for a wrong type. The
// output changes only on 1, so a caller can put its default there beforehand.
TEST_F(GgufKv, TryHelpersReportAbsentWrongAndFound) {
    std::string s = "keep";
    EXPECT_EQ(kv::try_str(ctx(), "none", s), 0);
    EXPECT_EQ(kv::try_str(ctx(), "u", s), 2);
    EXPECT_EQ(s, "keep");
    EXPECT_EQ(kv::try_str(ctx(), "s", s), 1);
    EXPECT_EQ(s, "text");

    uint32_t u = 0;
    // Types are matched strictly: an INT32 is not read as a UINT32, nor a UINT32 as a float two
    // checks below.
    EXPECT_EQ(kv::try_u32(ctx(), "i", u), 2);
    EXPECT_EQ(kv::try_u32(ctx(), "u", u), 1);
    EXPECT_EQ(u, 42u);

    float f = 0;
    EXPECT_EQ(kv::try_f32(ctx(), "u", f), 2);
    EXPECT_EQ(kv::try_f32(ctx(), "f", f), 1);
    EXPECT_EQ(f, 1.5f);

    int32_t i = 0;
    // try_int is the lenient one and takes both 32-bit integer types, as long as the value fits an
    // int32_t.
    EXPECT_EQ(kv::try_int(ctx(), "i", i), 1);
    EXPECT_EQ(i, -5);
    EXPECT_EQ(kv::try_int(ctx(), "u", i), 1);
    EXPECT_EQ(i, 42);
    EXPECT_EQ(kv::try_int(ctx(), "f", i), 2);
    EXPECT_EQ(kv::try_int(ctx(), "big", i), 2) << "a UINT32 beyond int32 would wrap negative";

    std::vector<std::string> sa{"old"};
    // Both an array of another element type and a plain string count as a wrong type, and neither
    // clears the old list.
    EXPECT_EQ(kv::try_str_array(ctx(), "ia", sa), 2);
    EXPECT_EQ(kv::try_str_array(ctx(), "s", sa), 2);
    EXPECT_EQ(sa, std::vector<std::string>{"old"});
    EXPECT_EQ(kv::try_str_array(ctx(), "sa", sa), 1);
    EXPECT_EQ(sa, (std::vector<std::string>{"en", "de"}));

    std::vector<int32_t> ia{9};
    EXPECT_EQ(kv::try_i32_array(ctx(), "fa", ia), 2);
    EXPECT_EQ(kv::try_i32_array(ctx(), "ia", ia), 1);
    EXPECT_EQ(ia, (std::vector<int32_t>{3, -1, 7}));
    // An empty array counts as found and replaces the three values read just before.
    EXPECT_EQ(kv::try_i32_array(ctx(), "ia0", ia), 1);
    EXPECT_TRUE(ia.empty());

    // A null context or a null key reads as absent and is not an error of its own.
    EXPECT_EQ(kv::try_str(nullptr, "s", s), 0);
    EXPECT_EQ(kv::try_u32(ctx(), nullptr, u), 0);
}

// A float no parameter can have reads as a wrong type; an epsilon must not
// be negative (ggml's normalisations stop the process on one).
TEST(GgufKvFloats, UnusableValuesReadAsWrongTypes) {
    struct Case {
        const char* key;
        float value;
        int found;
    };
    // The rule depends on the key's name: -2 is accepted for rope_theta, while a negative value
    // under an epsilon key is refused. Zero is still a valid epsilon, and NaN and the infinities
    // are refused under the keys tried here.
    const Case cases[] = {
        {"stt.x.rope_theta", 1e4f, 1},      {"stt.x.rope_theta", -2.0f, 1},
        {"stt.x.rope_theta", NAN, 2},       {"stt.x.rope_theta", INFINITY, 2},
        {"stt.x.rope_theta", -INFINITY, 2}, {"stt.x.rms_norm_eps", 1e-6f, 1},
        {"stt.x.rms_norm_eps", 0.0f, 1},    {"stt.x.rms_norm_eps", -1e-6f, 2},
        {"stt.x.layer_norm_eps", NAN, 2},
    };
    for (const Case& c : cases) {
        GgufFixture f;
        f.set_f32(c.key, c.value);
        float out = 7.0f;
        EXPECT_EQ(kv::try_f32(f.context(), c.key, out), c.found) << c.key << " = " << c.value;
        // A refused value must leave the 7 in place. NaN is never compared with itself here,
        // because its cases expect 2.
        EXPECT_EQ(out, c.found == 1 ? c.value : 7.0f) << c.key << " = " << c.value;
    }
    // Through the reader the same refusal becomes a load failure, logged with the text used for a
    // missing key.
    GgufFixture f;
    f.set_f32("stt.x.rms_norm_eps", -1.0f);
    LogCapture log;
    kv::KeyReader r(f.context(), "fam");
    float eps = 0.0f;
    r.f32("stt.x.rms_norm_eps", eps);
    EXPECT_EQ(r.status(), TRANSCRIBE_ERR_GGUF_LOAD);
    EXPECT_TRUE(log.has("fam: required KV \"stt.x.rms_norm_eps\" missing or wrong type", 3)) << log.joined();
}

// The require and optional helpers return 0 on success and 4 on failure. An absent key is a
// failure only for the require helpers; the optional ones then store the default, but still fail
// on a key that is present with another type.
TEST_F(GgufKv, RequiredAndOptionalLogOnFailure) {
    LogCapture log;
    uint32_t u = 0;
    EXPECT_EQ(kv::require_u32(ctx(), "u", "fam", u), 0);
    EXPECT_EQ(kv::require_u32(ctx(), "i", "fam", u), 4) << "require_u32 accepts only UINT32";
    EXPECT_TRUE(log.has("fam: required KV \"i\" missing or wrong type", 3));
    float f = 0;
    EXPECT_EQ(kv::require_f32(ctx(), "nope", "fam", f), 4);
    EXPECT_TRUE(log.has("fam: required KV \"nope\" missing or wrong type", 3));
    std::string s;
    EXPECT_EQ(kv::require_str(ctx(), "s", "fam", s), 0);
    EXPECT_EQ(s, "text");

    bool b = false;
    EXPECT_EQ(kv::optional_bool(ctx(), "absent", "fam", true, b), 0);
    EXPECT_TRUE(b);
    // The default passed here is the opposite of the stored value, so a true result can only come
    // from the file.
    EXPECT_EQ(kv::optional_bool(ctx(), "b", "fam", false, b), 0);
    EXPECT_TRUE(b);
    // A UINT8 holding 1 is not taken as a boolean.
    EXPECT_EQ(kv::optional_bool(ctx(), "u8", "fam", false, b), 4);
    EXPECT_TRUE(log.has("fam: optional KV \"u8\" has wrong type", 3));

    EXPECT_EQ(kv::optional_str(ctx(), "absent", "fam", "dflt", s), 0);
    EXPECT_EQ(s, "dflt");
    EXPECT_EQ(kv::optional_str(ctx(), "i", "fam", "dflt", s), 4);

    int32_t i = 0;
    EXPECT_EQ(kv::optional_i32(ctx(), "absent", "fam", 17, i), 0);
    EXPECT_EQ(i, 17);
    EXPECT_EQ(kv::optional_i32(ctx(), "u", "fam", 17, i), 4) << "optional_i32 accepts only INT32";
    EXPECT_EQ(kv::optional_i32(ctx(), "i", "fam", 17, i), 0);
    EXPECT_EQ(i, -5);

    // Earlier failures have filled the log, so it is cleared before a wrong-typed read, the case
    // in which a helper would have something to report.
    log.clear();
    std::string t;
    kv::try_str(ctx(), "u", t);
    EXPECT_TRUE(log.lines().empty()) << "try helpers never log";
}

TEST_F(GgufKv, KeyReaderKeepsTheFirstFailure) {
    LogCapture log;
    kv::KeyReader r(ctx(), "fam");
    // The targets that start at 7 show whether a read wrote to them: the absent optional keys must
    // turn them to 0, and the read after a failure must leave its 7.
    int32_t u = 0, wrapped = 0, absent = 7, later = 7;
    uint32_t absent_u = 7;
    float f = 0;
    std::string s, dflt;
    bool b = false;
    r.u32("u", u);
    // The reader was built without its third argument, so the value above INT32_MAX is stored
    // wrapped to a negative number and the reader stays ok.
    r.u32(std::string("big"), wrapped);
    r.f32("f", f);
    r.str("s", s);
    r.opt_bool("absent", true, b);
    r.opt_str("absent", "dflt", dflt);
    r.opt_u32("absent", absent);
    r.opt_u32("absent", absent_u);
    ASSERT_TRUE(r.ok()) << log.joined();
    EXPECT_EQ(u, 42);
    EXPECT_LT(wrapped, 0) << "without refusal a large value wraps for the family's own checks";
    EXPECT_EQ(f, 1.5f);
    EXPECT_EQ(s, "text");
    EXPECT_TRUE(b);
    EXPECT_EQ(dflt, "dflt");
    EXPECT_EQ(absent, 0);
    EXPECT_EQ(absent_u, 0u);

    r.u32("nope", u);
    // "u" is present and was read above without trouble, so only the failure on "nope" can keep
    // this read from storing 42. Callers can thus read a run of keys and check the status once at
    // the end.
    r.u32("u", later);
    EXPECT_EQ(r.status(), TRANSCRIBE_ERR_GGUF_LOAD);
    EXPECT_EQ(later, 7) << "reads after a failure do nothing";
    EXPECT_TRUE(log.has("fam: required KV \"nope\" missing or wrong type", 3));
    EXPECT_EQ(log.count_containing("fam:"), 1);
    // A later, different error must not replace the first one, which is the cause worth reporting.
    r.fail_with(TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_EQ(r.status(), TRANSCRIBE_ERR_GGUF_LOAD) << "the first failure stays";
}

TEST_F(GgufKv, KeyReaderRefusesWrongTypesAndValuesAboveInt32) {
    struct Case {
        const char* name;
        bool refuse_above_int32;
        // A plain function pointer suffices because the lambdas capture nothing; the reader they
        // act on is passed in.
        void (*read)(kv::KeyReader&);
        const char* message;
    };
    // With refusal switched on, required and optional reads reject 2147483648 with the same
    // message. The two type cases run with it off, since a wrong type is refused either way.
    const Case cases[] = {
        {"required above INT32_MAX", true,
         [](kv::KeyReader& r) {
             int32_t v = 0;
             r.u32("big", v);
         },
         "fam: \"big\" = 2147483648 is above INT32_MAX"},
        {"optional above INT32_MAX", true,
         [](kv::KeyReader& r) {
             int32_t v = 0;
             r.opt_u32("big", v);
         },
         "fam: \"big\" = 2147483648 is above INT32_MAX"},
        {"optional of another type", false,
         [](kv::KeyReader& r) {
             uint32_t v = 0;
             r.opt_u32("i", v);
         },
         "fam: \"i\" has wrong type"},
        {"optional bool of another type", false,
         [](kv::KeyReader& r) {
             bool v = false;
             r.opt_bool("u8", false, v);
         },
         "fam: optional KV \"u8\" has wrong type"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        // A failure sticks to its reader, so each case needs a new one, and a new log keeps a
        // message from counting for the next case.
        kv::KeyReader r(ctx(), "fam", c.refuse_above_int32);
        c.read(r);
        EXPECT_EQ(r.status(), TRANSCRIBE_ERR_GGUF_LOAD) << c.name;
        EXPECT_TRUE(log.has(c.message, 3)) << c.name << ": " << log.joined();
    }
}

TEST(CapabilityKeys, OverrideFlagsAndFillLanguageLists) {
    GgufFixture f;
    f.set_bool("stt.capability.translate", true)
        .set_bool("stt.capability.streaming", false)
        .set_str_array("general.languages", {"en", "fr"})
        .set_str_array("stt.translation.target_languages", {"de"})
        .set_str_array("stt.translation.pairs", {"en>de"});
    transcribe_model model;
    // These stand for flags a family set before the file is read: the file has no lang_detect key,
    // so that flag stays 1, while its streaming key turns the other to 0.
    model.caps.lang_detect = 1;
    model.caps.streaming = 1;
    ASSERT_EQ(transcribe::read_capability_flags(f.context(), model.caps), TRANSCRIBE_OK);
    EXPECT_EQ(model.caps.translate, 1);
    EXPECT_EQ(model.caps.lang_detect, 1) << "an absent key leaves the family's flag";
    EXPECT_EQ(model.caps.streaming, 0);
    ASSERT_EQ(transcribe::read_language_lists(f.context(), model), TRANSCRIBE_OK);
    ASSERT_EQ(model.caps.n_languages, 2);
    EXPECT_STREQ(model.caps.languages[1], "fr");
    ASSERT_EQ(model.caps.n_target_languages, 1);
    EXPECT_STREQ(model.caps.target_languages[0], "de");

    // The single entry "en>de" permits only that direction from that source. Once a list exists,
    // an empty source or a null target matches nothing.
    EXPECT_TRUE(model.accepts_pair("en", "de"));
    EXPECT_FALSE(model.accepts_pair("fr", "de"));
    EXPECT_FALSE(model.accepts_pair("", "de"));
    EXPECT_FALSE(model.accepts_pair("en", nullptr));
    // Without a list there is no restriction, so even a pair of nulls is accepted.
    transcribe_model no_pairs;
    EXPECT_TRUE(no_pairs.accepts_pair(nullptr, nullptr));
    EXPECT_EQ(no_pairs.caps.languages, nullptr);

    GgufFixture bad;
    bad.set_u8("stt.capability.lang_detect", 1);
    EXPECT_EQ(transcribe::read_capability_flags(bad.context(), model.caps), TRANSCRIBE_ERR_GGUF_LOAD);
    // Here a null context is an invalid argument, unlike in the try helpers, where it reads as an
    // absent key.
    EXPECT_EQ(transcribe::read_capability_flags(nullptr, model.caps), TRANSCRIBE_ERR_INVALID_ARG);

    GgufFixture ints;
    ints.set_i32_array("general.languages", {1, 2});
    transcribe_model fresh;
    EXPECT_EQ(transcribe::read_language_lists(ints.context(), fresh), TRANSCRIBE_ERR_GGUF_LOAD);
    EXPECT_EQ(fresh.caps.n_languages, 0);
    EXPECT_TRUE(fresh.languages.empty());

    GgufFixture late_bad;
    // The pairs key holds one string where an array is needed. The failed read above left this
    // model's lists empty, so the count of 1 below comes from this file's languages, which are
    // read before the pairs.
    late_bad.set_str_array("general.languages", {"en"}).set_str("stt.translation.pairs", "en>de");
    EXPECT_EQ(transcribe::read_language_lists(late_bad.context(), fresh), TRANSCRIBE_ERR_GGUF_LOAD);
    EXPECT_EQ(fresh.caps.n_languages, 1) << "lists read before the bad key stay installed";
}

}  // namespace
