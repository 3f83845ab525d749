// The load checks the families' tests share.
#include "engine/testing/load_checks.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "engine/testing/gguf_rewrite.h"
#include "engine/testing/log_capture.h"
#include "engine/testing/model_file.h"
#include "gguf.h"

namespace engine_test {

transcribe_status load_status_of(const std::string& path) {
    return load_model_file(path);
}

// The capabilities are filled into a local struct, so the number can still be read after the model
// is freed.
int64_t max_audio_ms_of(const std::string& path) {
    transcribe_model* model = nullptr;
    if (transcribe_model_load_file(path.c_str(), nullptr, &model) != TRANSCRIBE_OK) return -1;
    transcribe_capabilities caps;
    transcribe_capabilities_init(&caps);
    transcribe_model_get_capabilities(model, &caps);
    transcribe_model_free(model);
    return caps.max_audio_ms;
}

int expect_every_tensor_checked(const std::string& path, const std::vector<std::string>& optional) {
    {
        transcribe_test::LogCapture log;
        EXPECT_EQ(load_status_of(path), TRANSCRIBE_OK) << "the file itself:\n" << log.joined();
    }
    // The file is read once, and each change starts from these bytes, so changes never add up.
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    gguf_init_params params{};
    params.no_alloc = true;
    gguf_context* gguf = gguf_init_from_file(path.c_str(), params);
    if (gguf == nullptr) {
        ADD_FAILURE() << path << " is no GGUF file";
        return 0;
    }
    std::vector<std::string> names;
    // The names are copied because the pointers belong to the gguf context, which is freed next.
    for (int64_t i = 0; i < gguf_get_n_tensors(gguf); ++i) names.emplace_back(gguf_get_tensor_name(gguf, i));
    gguf_free(gguf);
    EXPECT_FALSE(names.empty());

    const std::string mutant = path + ".mutant.gguf", scratch = path + ".scratch";
    const char* kinds[] = {"left out", "of type i32", "twice as wide"};
    // Starts at 1 for the unchanged file. Ten tensors with none optional give 1 + 30 = 31; naming
    // one of them optional gives 30.
    int loads = 1;
    for (size_t index = 0; index < names.size(); ++index) {
        const std::string& name = names[index];
        for (int kind = 0; kind < 3; ++kind) {
            // An optional tensor is excused only from being left out; with a wrong type or width
            // it must still be refused.
            if (kind == 0 && std::find(optional.begin(), optional.end(), name) != optional.end()) continue;
            SCOPED_TRACE(name + " " + kinds[kind]);
            const std::string changed = transcribe_test::rewrite_tensors(
                bytes,
                [&](int64_t i, transcribe_test::TensorDesc& d) {
                    // index counts in the order the names were listed, so exactly one tensor is
                    // changed.
                    if (i != static_cast<int64_t>(index)) return;
                    if (kind == 0) d.drop = true;
                    if (kind == 1) d.type = GGML_TYPE_I32;
                    if (kind == 2) d.ne[0] *= 2;
                },
                scratch);
            if (changed.empty()) {
                ADD_FAILURE() << "cannot write the change";
                continue;
            }
            // The temporary stream closes at the end of this statement, so the whole file is on
            // disk before it is loaded.
            std::ofstream(mutant, std::ios::binary | std::ios::trunc) << changed;
            transcribe_test::LogCapture log;
            EXPECT_EQ(load_status_of(mutant), TRANSCRIBE_ERR_GGUF_LOAD) << log.joined();
            // The status alone could come from some other refusal; the name in the log ties it to
            // this tensor.
            EXPECT_GE(log.count_containing(name), 1) << log.joined();
            ++loads;
        }
    }
    std::remove(mutant.c_str());
    std::remove(scratch.c_str());
    return loads;
}

KeyChange set_u32_key(const std::string& key, uint32_t value) {
    // Captures by copy, so the change can be applied after the caller's strings are gone.
    return [=](transcribe_test::GgufFixture& f) { f.set_u32(key.c_str(), value); };
}

KeyChange set_str_key(const std::string& key, const std::string& value) {
    return [=](transcribe_test::GgufFixture& f) { f.set_str(key.c_str(), value.c_str()); };
}

KeyChange remove_key(const std::string& key) {
    return [=](transcribe_test::GgufFixture& f) { f.remove(key.c_str()); };
}

// Checks the message beside the status, so a file refused for a different reason than the intended
// damage fails the test.
void expect_refused(const std::string& path, const char* what, const std::string& message) {
    transcribe_test::LogCapture log;
    EXPECT_EQ(load_status_of(path), TRANSCRIBE_ERR_GGUF_LOAD) << what;
    EXPECT_TRUE(log.has(message, 3)) << what << ":\n" << log.joined();
}

}  // namespace engine_test
