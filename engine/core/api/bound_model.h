// The model of a family that reads its weights into one buffer through
// load_bound_weights: its tokenizer, parameters and weights, the weights'
// context and buffer, and the back ends they live on; and a session bound to
// such a model.
#pragma once

#include <functional>

#include "engine/core/api/model.h"
#include "engine/core/api/session.h"
#include "engine/core/runtime/backend.h"
#include "engine/core/text/tokenizer.h"
#include "ggml-backend.h"

namespace transcribe {

template <class Hparams, class Weights>
class BoundModel : public transcribe_model {
public:
    BoundModel() = default;
    // Runs after the family's own destructor, so whatever the family made on
    // these back ends is gone before they are.
    ~BoundModel() override { release_bound_weights(weight_ctx, weight_buffer, backends); }
    BoundModel(const BoundModel&) = delete;
    BoundModel& operator=(const BoundModel&) = delete;

    const Tokenizer* tokenizer() const override { return &vocab; }

    // load_bound_weights into this model's context, buffer and back ends.
    transcribe_status load_weights(const ModelFileInfo& info, const transcribe_model_load_params* params,
                                   const char* who,
                                   const std::function<transcribe_status(TensorTable&)>& bind) {
        return load_bound_weights(info, params, who, bind, *this, weight_ctx, backends, weight_buffer);
    }

    Tokenizer vocab;
    Hparams hparams;
    Weights weights;
    ggml_context* weight_ctx = nullptr;
    BackendSet backends;
    ggml_backend_buffer_t weight_buffer = nullptr;
};

// A session of a family's Session type with its model of the family's Model
// type, ready to run: both null unless the session is one, its model is the
// other and has back ends.
template <class Session, class Model>
struct ReadySession {
    Session* s = nullptr;
    const Model* m = nullptr;
};

template <class Session, class Model>
ReadySession<Session, Model> ready_session(transcribe_session* session) {
    ReadySession<Session, Model> r;
    auto* s = dynamic_cast<Session*>(session);
    const auto* m = s != nullptr ? dynamic_cast<const Model*>(s->model) : nullptr;
    if (m == nullptr || m->backends.backends.empty()) return r;
    r.s = s;
    r.m = m;
    return r;
}

}  // namespace transcribe
