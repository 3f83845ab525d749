// Opening model files: statuses and messages of each failure, the file
// summary, the registry and the hand-off to a family's load.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/core/api/model.h"
#include "engine/core/api/registry.h"
#include "engine/testing/gguf_fixture.h"
#include "engine/testing/log_capture.h"
#include "transcribe.h"

namespace {

using transcribe_test::GgufFixture;
using transcribe_test::LogCapture;
using transcribe_test::TempDir;

// Writes small model files into a temporary directory and checks what the load entry,
// read_model_file_info and the family registry make of them. Loads expected to fail go through
// load(), which starts the out pointer at a non-null dummy, so null afterwards shows that the
// entry wrote it; the one load expected to succeed calls the entry directly. Made-up families are
// put in with set_extra_family and taken out by setting null. Their load functions end in a model,
// an error or an exception, and g_destroyed counts the half-built models that the entry deletes.
transcribe_status load(const std::string& path, const transcribe_model_load_params* params = nullptr) {
    transcribe_model* model = reinterpret_cast<transcribe_model*>(0x1);
    const transcribe_status st = transcribe_model_load_file(path.c_str(), params, &model);
    EXPECT_EQ(model, nullptr) << "a failed load leaves *out null";
    return st;
}

TEST(ModelLoad, FailuresGiveTheirStatusAndMessage) {
    TempDir dir;
    LogCapture log;
    EXPECT_EQ(load(dir.file("missing.gguf")), TRANSCRIBE_ERR_FILE_NOT_FOUND);
    // An empty path counts as a missing file, while a null path is an invalid argument (see
    // ParameterChecks).
    EXPECT_EQ(load(""), TRANSCRIBE_ERR_FILE_NOT_FOUND);

    // One byte short of the four-byte magic, so the read itself fails before there is a value to
    // compare.
    const std::string three = dir.write_bytes("three.bin", "GGU");
    EXPECT_EQ(load(three), TRANSCRIBE_ERR_GGUF_LOAD);
    EXPECT_TRUE(log.has("transcribe_model_load_file: short read on file magic for " + three, 3))
        << log.joined();

    // Long enough for the magic, so this one fails on its value and not on its length.
    EXPECT_EQ(load(dir.write_bytes("junk.gguf", std::string(64, 'x'))), TRANSCRIBE_ERR_GGUF_LOAD);
    // A GGUF header claiming more tensors than the file holds.
    std::string truncated = "GGUF";
    // The explicit lengths keep the zero bytes, at which a plain C string would end. The fields
    // are little-endian: version 3, then a tensor count of 0x0fffffff, or 268435455.
    truncated += std::string("\x03\x00\x00\x00", 4) + std::string("\xff\xff\xff\x0f\x00\x00\x00\x00", 8);
    // One key-value pair is claimed too, but the file ends here, after 4 + 4 + 8 + 8 = 24 bytes.
    truncated += std::string("\x01\x00\x00\x00\x00\x00\x00\x00", 8);
    EXPECT_EQ(load(dir.write_bytes("truncated.gguf", truncated)), TRANSCRIBE_ERR_GGUF_LOAD);

    // Family names match by exact case, so the capital W makes this as unknown as a name that no
    // row has.
    EXPECT_EQ(load(transcribe_test::write_arch_only_gguf(dir, "upper.gguf", "Whisper")),
              TRANSCRIBE_ERR_UNSUPPORTED_ARCH);
    EXPECT_EQ(load(transcribe_test::write_arch_only_gguf(dir, "unknown.gguf", "nosuchfamily")),
              TRANSCRIBE_ERR_UNSUPPORTED_ARCH);
    // A family known by name only (every shipped row is built now).
    static constexpr transcribe::ArchOps kNameOnly{.name = "name_only_family"};
    // The row sets nothing but its name, so the lookup succeeds and there is no load to call. That
    // gives a status of its own, apart from the one for an unknown family.
    transcribe::testing::set_extra_family(&kNameOnly);
    EXPECT_EQ(load(transcribe_test::write_arch_only_gguf(dir, "name-only.gguf", "name_only_family")),
              TRANSCRIBE_ERR_NOT_IMPLEMENTED);
    transcribe::testing::set_extra_family(nullptr);
    // A built family refuses a file without its keys.
    EXPECT_EQ(load(transcribe_test::write_arch_only_gguf(dir, "sortformer.gguf", "sortformer")),
              TRANSCRIBE_ERR_GGUF_LOAD);

    // Without an architecture the file counts as broken, not as one of an unsupported family; an
    // architecture of the wrong type, as in int_arch, is treated the same way.
    GgufFixture no_arch;
    no_arch.set_str("stt.variant", "tiny");
    EXPECT_EQ(load(no_arch.write(dir.file("noarch.gguf"))), TRANSCRIBE_ERR_GGUF_LOAD);
    GgufFixture int_arch;
    int_arch.set_u32("general.architecture", 7);
    EXPECT_EQ(load(int_arch.write(dir.file("intarch.gguf"))), TRANSCRIBE_ERR_GGUF_LOAD);
    GgufFixture int_variant;
    int_variant.set_str("general.architecture", "gigaam").set_i32("stt.variant", 2);
    EXPECT_EQ(load(int_variant.write(dir.file("intvariant.gguf"))), TRANSCRIBE_ERR_GGUF_LOAD);
}

TEST(ModelLoad, LegacyMagicGoesToTheLegacyLoader) {
    // A file with an unknown magic gets the same status as the load below, so this check is what
    // shows that a legacy loader is there at all.
    ASSERT_NE(transcribe::legacy_loader(), nullptr);
    TempDir dir;
    // 6c 6d 67 67: the older single-file whisper format. Cut short, it is a
    // broken model file rather than a GGUF file of an unknown kind.
    EXPECT_EQ(load(dir.write_bytes("legacy.bin", std::string("lmgg", 4) + std::string(32, '\0'))),
              TRANSCRIBE_ERR_GGUF_LOAD);
}

TEST(ModelLoad, ParameterChecks) {
    TempDir dir;
    const std::string path = transcribe_test::write_arch_only_gguf(dir, "g.gguf", "gigaam");
    transcribe_model* model = nullptr;
    // Called directly because load() always passes an out pointer and cannot pass a null path.
    EXPECT_EQ(transcribe_model_load_file(path.c_str(), nullptr, nullptr), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_EQ(transcribe_model_load_file(nullptr, nullptr, &model), TRANSCRIBE_ERR_INVALID_ARG);

    transcribe_model_load_params p;
    transcribe_model_load_params_init(&p);
    p.struct_size = 23;
    EXPECT_EQ(load(path, &p), TRANSCRIBE_ERR_BAD_STRUCT);

    LogCapture log;
    for (int32_t bad : {-1, 7, 1000}) {
        // Starting afresh restores the struct_size spoiled above; otherwise the size check would
        // answer first with BAD_STRUCT and the backend would not be reached.
        transcribe_model_load_params_init(&p);
        p.backend = bad;
        EXPECT_EQ(load(path, &p), TRANSCRIBE_ERR_INVALID_ARG);
        EXPECT_TRUE(log.has("transcribe_model_load_file: invalid backend request " + std::to_string(bad), 3));
    }
    // The parameter check comes before the file is looked at.
    p.backend = -1;
    EXPECT_EQ(load(dir.file("missing"), &p), TRANSCRIBE_ERR_INVALID_ARG);
}

TEST(ModelFileInfo, SummarisesTheFile) {
    TempDir dir;
    GgufFixture f;
    // Of these five keys three hold plain strings: architecture, variant and name. The integer and
    // the string array are there to be left out of kv, hence the count of 3 below.
    f.set_str("general.architecture", "whisper")
        .set_str("stt.variant", "tiny.en")
        .set_str("general.name", "Tiny")
        .set_u32("stt.whisper.n_mels", 80)
        .set_str_array("general.languages", {"en"});
    const std::string path = f.write(dir.file("m.gguf"));

    transcribe::ModelFileInfo info;
    ASSERT_EQ(transcribe::read_model_file_info(info, path.c_str()), TRANSCRIBE_OK);
    EXPECT_EQ(info.path, path);
    EXPECT_EQ(info.architecture, "whisper");
    EXPECT_EQ(info.variant, "tiny.en");
    ASSERT_NE(info.gguf, nullptr);
    // Only string-valued keys land in kv.
    EXPECT_EQ(info.kv.size(), 3u);
    EXPECT_EQ(info.kv.at("general.name"), "Tiny");
    EXPECT_EQ(info.kv.count("stt.whisper.n_mels"), 0u);

    transcribe::ModelFileInfo bare;
    ASSERT_EQ(transcribe::read_model_file_info(
                  bare, transcribe_test::write_arch_only_gguf(dir, "b.gguf", "x").c_str()),
              TRANSCRIBE_OK);
    // A missing variant reads as an empty string and is no failure; good_load below relies on that
    // to choose its default.
    EXPECT_EQ(bare.variant, "");
    EXPECT_EQ(transcribe::read_model_file_info(bare, nullptr), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_EQ(transcribe::read_model_file_info(bare, dir.file("none").c_str()),
              TRANSCRIBE_ERR_FILE_NOT_FOUND);
}

TEST(Registry, EighteenFamiliesInTableOrder) {
    const char* expected[] = {
        "parakeet",         "cohere_asr",  "canary",    "qwen3_asr",      "voxtral",
        "voxtral_realtime", "canary_qwen", "whisper",   "moonshine",      "moonshine_streaming",
        "sensevoice",       "funasr_nano", "gigaam",    "granite_speech", "granite_speech_nar",
        "medasr",           "moss",        "sortformer"};
    ASSERT_EQ(transcribe::registry_size(), 18);
    for (int32_t i = 0; i < 18; ++i) {
        const transcribe::ArchOps* row = transcribe::registry_row(i);
        ASSERT_NE(row, nullptr);
        EXPECT_STREQ(row->name, expected[i]);
        // Comparing pointers shows that the lookup by name returns the table's own row, the same
        // one that the index gives.
        EXPECT_EQ(transcribe::find_arch_ops(expected[i]), row);
        EXPECT_EQ(row->reserved, nullptr);
    }
    // The rows are 0 to 17, so 18 is the first index past the end and must give null.
    EXPECT_EQ(transcribe::registry_row(18), nullptr);
    EXPECT_EQ(transcribe::find_arch_ops(nullptr), nullptr);
    EXPECT_EQ(transcribe::find_arch_ops("WHISPER"), nullptr);
    EXPECT_EQ(transcribe::find_arch_ops(""), nullptr);
}

// A family whose load fails after building part of the model: the entry must
// destroy it and leave *out null.
int g_destroyed = 0;
// The base destructor is virtual, so deleting through a transcribe_model pointer still reaches
// this counter.
struct HalfBuilt : transcribe_model {
    ~HalfBuilt() override { ++g_destroyed; }
};

// Returns an error with *out already set, which leaves the entry as the owner that has to delete
// the model.
transcribe_status failing_load(const transcribe::ModelFileInfo&, const transcribe_model_load_params*,
                               transcribe_model** out) {
    *out = new HalfBuilt;
    return TRANSCRIBE_ERR_GGUF_LOAD;
}

// Stores the model before throwing, so cleanup has to work from *out and not from a returned
// status. The file's variant picks the exception, since running out of memory has a different
// status from other exceptions.
transcribe_status throwing_load(const transcribe::ModelFileInfo& info, const transcribe_model_load_params*,
                                transcribe_model** out) {
    *out = new HalfBuilt;
    if (info.variant == "oom") throw std::bad_alloc();
    throw std::runtime_error("device lost");
}

transcribe_status good_load(const transcribe::ModelFileInfo& info, const transcribe_model_load_params* params,
                            transcribe_model** out) {
    // The test passes null parameters to the entry, so a non-null pointer here means that the
    // entry filled in defaults.
    EXPECT_NE(params, nullptr);
    auto* m = new transcribe_model;
    m->variant = info.variant.empty() ? "default" : info.variant;
    *out = m;
    return TRANSCRIBE_OK;
}

TEST(ModelLoad, FamilyLoadOutcomes) {
    TempDir dir;
    LogCapture log;
    transcribe::ArchOps ops{};
    ops.name = "testfamily";
    // Registered once by address; the later assignments to ops.load take effect through that
    // pointer.
    transcribe::testing::set_extra_family(&ops);
    const std::string path = transcribe_test::write_arch_only_gguf(dir, "t.gguf", "testfamily");

    ops.load = failing_load;
    // The count is not reset again, so each failing load below must raise it by exactly one: 1, 2,
    // then 3.
    g_destroyed = 0;
    EXPECT_EQ(load(path), TRANSCRIBE_ERR_GGUF_LOAD);
    EXPECT_EQ(g_destroyed, 1);

    ops.load = throwing_load;
    EXPECT_EQ(load(path), TRANSCRIBE_ERR_BACKEND);
    EXPECT_EQ(g_destroyed, 2);
    EXPECT_TRUE(log.has("transcribe_model_load_file: caught backend exception: device lost", 3))
        << log.joined();
    GgufFixture oom;
    oom.set_str("general.architecture", "testfamily").set_str("stt.variant", "oom");
    EXPECT_EQ(load(oom.write(dir.file("oom.gguf"))), TRANSCRIBE_ERR_OUT_OF_MEMORY);
    EXPECT_EQ(g_destroyed, 3);
    EXPECT_TRUE(log.has("transcribe_model_load_file: out of memory", 3));

    ops.load = good_load;
    GgufFixture full;
    // No variant is set, so good_load falls back to "default".
    full.set_str("general.architecture", "testfamily").set_str("tokenizer.ggml.model", "gpt2");
    transcribe_model* model = nullptr;
    ASSERT_EQ(transcribe_model_load_file(full.write(dir.file("ok.gguf")).c_str(), nullptr, &model),
              TRANSCRIBE_OK);
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->variant, "default");
    // good_load does not touch kv, so the entry must have passed the file's string keys on to the
    // model.
    EXPECT_EQ(model->kv.at("tokenizer.ggml.model"), "gpt2");
    transcribe_model_free(model);
    // ops is a local, so the registry must let go of its address before the test returns.
    transcribe::testing::set_extra_family(nullptr);
}

}  // namespace
