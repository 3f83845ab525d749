// A model of one family loaded through the C interface with one session on
// it (two threads unless told otherwise), for that family's tests: the session and model as the
// family's own types, runs through the C interface or straight through the
// family record, and the family's batched run.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/api/arch_ops.h"
#include "engine/core/api/model.h"
#include "engine/core/api/session.h"
#include "engine/testing/gguf_fixture.h"
#include "transcribe.h"

namespace engine_test {

class FamilyEngine {
public:
    transcribe_model* model = nullptr;
    transcribe_session* session = nullptr;
    transcribe_status load_status = TRANSCRIBE_OK;

    explicit FamilyEngine(const std::string& path, int32_t n_ctx = 0, int32_t kv_precision = 0,
                          int32_t n_threads = 2);
    ~FamilyEngine();
    FamilyEngine(const FamilyEngine&) = delete;
    FamilyEngine& operator=(const FamilyEngine&) = delete;

    // Through the C interface, which releases the session's scheduler after the run.
    transcribe_status run_params(const std::vector<float>& pcm, const transcribe_run_params* params);
    // Straight through the family record, so the session keeps its scheduler;
    // the result, flags and timers are cleared first as the C interface would.
    transcribe_status run_direct(const transcribe::ArchOps& family, const std::vector<float>& pcm,
                                 const transcribe_run_params* params);
    // The family's batched run over the utterances (null: a missing one).
    transcribe_status run_batch_of(const transcribe::ArchOps& family,
                                   const std::vector<const std::vector<float>*>& utterances,
                                   const transcribe_run_params* params = nullptr);
};

template <class Model, class Session>
class TypedEngine : public FamilyEngine {
public:
    using FamilyEngine::FamilyEngine;

    Session& typed_session() { return *static_cast<Session*>(session); }
    const Model& typed_model() const { return *static_cast<const Model*>(model); }
};

// A family's fixture written by write into a folder of its own, which must
// load, with one session on it; runs go through the C interface and batches
// through the family the model names.
template <class Model, class Session>
class FixtureEngine {
public:
    template <class Write>
    explicit FixtureEngine(Write&& write) : path_(write(dir_)), engine_(path_) {
        EXPECT_EQ(engine_.load_status, TRANSCRIBE_OK);
    }

    const std::string& path() const { return path_; }
    transcribe_session* session() const { return engine_.session; }
    Session& s() const { return *static_cast<Session*>(engine_.session); }
    const Model& m() const { return *static_cast<const Model*>(engine_.model); }
    transcribe_status run(const std::vector<float>& pcm, const transcribe_run_params* p = nullptr) {
        return engine_.run_params(pcm, p);
    }
    transcribe_status run_batch(const std::vector<const std::vector<float>*>& audio,
                                const transcribe_run_params* p = nullptr) {
        return engine_.run_batch_of(*engine_.model->arch, audio, p);
    }

private:
    transcribe_test::TempDir dir_;
    std::string path_;
    FamilyEngine engine_;
};

}  // namespace engine_test
