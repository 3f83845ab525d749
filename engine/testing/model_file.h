// What the families' load tests share: a fixture file written with one
// change, and a file loaded through the C interface.
#pragma once

#include <functional>
#include <string>

#include "engine/testing/gguf_fixture.h"
#include "transcribe.h"

namespace engine_test {

// The fixture fill writes for config, changed by change when it is given,
// written to "model.gguf" in dir; the file's path.
template <class Config>
std::string write_fixture_with(const transcribe_test::TempDir& dir,
                               void (*fill)(transcribe_test::GgufFixture&, const Config&),
                               const Config& config,
                               const std::function<void(transcribe_test::GgufFixture&)>& change) {
    transcribe_test::GgufFixture f;
    fill(f, config);
    if (change) change(f);
    return f.write(dir.file("model.gguf"));
}

// transcribe_model_load_file's status for path; the model goes to keep when
// it is given, else it is freed.
inline transcribe_status load_model_file(const std::string& path, transcribe_model** keep = nullptr) {
    transcribe_model* model = nullptr;
    const transcribe_status st = transcribe_model_load_file(path.c_str(), nullptr, &model);
    if (keep != nullptr) {
        *keep = model;
    } else if (model != nullptr) {
        transcribe_model_free(model);
    }
    return st;
}

}  // namespace engine_test
