// What every family's load tests check the same way: loading a fixture file
// with a change to its knobs or keys, a table of damaged files each refused
// with "gguf load error" and its own message, and sessions that follow the
// KV precision and the flash-attention switches.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/testing/gguf_fixture.h"
#include "engine/testing/scoped_env.h"
#include "ggml.h"
#include "transcribe.h"

namespace engine_test {

// The status of loading path through the C interface (the model is freed).
transcribe_status load_status_of(const std::string& path);
// The capability block's max_audio_ms of the model at path; -1 when it does not load.
int64_t max_audio_ms_of(const std::string& path);

// Loads the model file at path, which must load, then every one of its
// tensors changed in each of three ways: left out, of a type no weight may
// have (I32), its first extent doubled. Each change must be refused at load
// with a line naming the tensor, which shows every tensor of the file is a
// row of its family's checked table. Tensors named in optional may be left
// out. Returns how many files were loaded.
int expect_every_tensor_checked(const std::string& path, const std::vector<std::string>& optional = {});

using KeyChange = std::function<void(transcribe_test::GgufFixture&)>;
KeyChange set_u32_key(const std::string& key, uint32_t value);
KeyChange set_str_key(const std::string& key, const std::string& value);
KeyChange remove_key(const std::string& key);

template <class Config>
using FillFixture = void (*)(transcribe_test::GgufFixture&, const Config&);

// The fixture of config c with change applied to its keys, written to dir.
template <class Config>
std::string write_changed(const transcribe_test::TempDir& dir, FillFixture<Config> fill, const Config& c,
                          const KeyChange& change) {
    transcribe_test::GgufFixture f;
    fill(f, c);
    if (change) change(f);
    return f.write(dir.file("model.gguf"));
}

template <class Config>
struct DamagedFile {
    const char* what;
    std::function<void(Config&)> config;  // a change to the fixture's knobs, or null
    KeyChange keys;                       // a change to its keys after filling, or null
    std::string message;                  // the level-3 line of the refusal
};

// A knob change that renames pieces of the vocabulary, so the file lacks them.
template <class Config>
std::function<void(Config&)> without_pieces(std::vector<std::string> (*vocabulary)(),
                                            std::vector<std::string> pieces) {
    return [=](Config& c) {
        c.tokens = vocabulary();
        for (std::string& t : c.tokens) {
            for (const std::string& p : pieces) {
                if (t == p) t = "x" + p;
            }
        }
    };
}

// path loads with "gguf load error" and logs message at level 3.
void expect_refused(const std::string& path, const char* what, const std::string& message);

template <class Config>
void expect_each_refused(FillFixture<Config> fill, const std::vector<DamagedFile<Config>>& cases) {
    transcribe_test::TempDir dir;
    for (const DamagedFile<Config>& bad : cases) {
        Config c;
        if (bad.config) bad.config(c);
        expect_refused(write_changed(dir, fill, c, bad.keys), bad.what, bad.message);
    }
}

// A session of KV precision 2 keeps an F16 cache; TRANSCRIBE_NO_FLASH turns
// both flash-attention paths off and TRANSCRIBE_FORCE_FLASH beside it turns
// them on again. Engine is a TypedEngine of the family.
template <class Engine>
void expect_sessions_follow_switches(const std::string& path) {
    {
        Engine e(path, 0, 2);
        ASSERT_NE(e.session, nullptr);
        EXPECT_EQ(e.typed_session().kv.k->type, GGML_TYPE_F16);
    }
    transcribe_test::ScopedEnv off("TRANSCRIBE_NO_FLASH", "1");
    {
        Engine e(path);
        ASSERT_NE(e.session, nullptr);
        EXPECT_FALSE(e.typed_session().use_flash_enc);
        EXPECT_FALSE(e.typed_session().use_flash_dec);
    }
    transcribe_test::ScopedEnv force("TRANSCRIBE_FORCE_FLASH", "1");
    Engine e(path);
    ASSERT_NE(e.session, nullptr);
    EXPECT_TRUE(e.typed_session().use_flash_enc);
    EXPECT_TRUE(e.typed_session().use_flash_dec);
}

}  // namespace engine_test
