// The load checks the families' tests share.
#include "engine/testing/load_checks.h"

#include "engine/testing/log_capture.h"

namespace engine_test {

transcribe_status load_status_of(const std::string& path) {
    transcribe_model* model = nullptr;
    const transcribe_status st = transcribe_model_load_file(path.c_str(), nullptr, &model);
    if (model != nullptr) transcribe_model_free(model);
    return st;
}

int64_t max_audio_ms_of(const std::string& path) {
    transcribe_model* model = nullptr;
    if (transcribe_model_load_file(path.c_str(), nullptr, &model) != TRANSCRIBE_OK) return -1;
    transcribe_capabilities caps;
    transcribe_capabilities_init(&caps);
    transcribe_model_get_capabilities(model, &caps);
    transcribe_model_free(model);
    return caps.max_audio_ms;
}

KeyChange set_u32_key(const std::string& key, uint32_t value) {
    return [=](transcribe_test::GgufFixture& f) { f.set_u32(key.c_str(), value); };
}

KeyChange set_str_key(const std::string& key, const std::string& value) {
    return [=](transcribe_test::GgufFixture& f) { f.set_str(key.c_str(), value.c_str()); };
}

KeyChange remove_key(const std::string& key) {
    return [=](transcribe_test::GgufFixture& f) { f.remove(key.c_str()); };
}

void expect_refused(const std::string& path, const char* what, const std::string& message) {
    transcribe_test::LogCapture log;
    EXPECT_EQ(load_status_of(path), TRANSCRIBE_ERR_GGUF_LOAD) << what;
    EXPECT_TRUE(log.has(message, 3)) << what << ":\n" << log.joined();
}

}  // namespace engine_test
