// A model file loaded through the C interface, its model kept when a test
// asks for it (load_checks.h writes the changed fixture files).
#pragma once

#include <string>

#include "transcribe.h"

namespace engine_test {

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
