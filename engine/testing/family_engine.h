// A model of one family loaded through the C interface with one session on
// it (two threads), for that family's tests: the session and model as the
// family's own types, runs through the C interface or straight through the
// family record, and the family's batched run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/api/arch_ops.h"
#include "engine/core/api/model.h"
#include "engine/core/api/session.h"
#include "transcribe.h"

namespace engine_test {

class FamilyEngine {
public:
    transcribe_model* model = nullptr;
    transcribe_session* session = nullptr;
    transcribe_status load_status = TRANSCRIBE_OK;

    explicit FamilyEngine(const std::string& path, int32_t n_ctx = 0, int32_t kv_precision = 0);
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

}  // namespace engine_test
