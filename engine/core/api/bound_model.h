// The base of a family model whose weights load_bound_weights reads into one
// buffer: the file's tensor descriptions, the back ends and that buffer, freed
// with the model after the family's own members.
#pragma once

#include <functional>

#include "engine/core/api/model.h"
#include "engine/core/runtime/backend.h"

namespace transcribe {

class BoundWeightsModel : public transcribe_model {
public:
    BoundWeightsModel() = default;
    ~BoundWeightsModel() override { release_bound_weights(weight_ctx, weight_buffer, backends); }
    BoundWeightsModel(const BoundWeightsModel&) = delete;
    BoundWeightsModel& operator=(const BoundWeightsModel&) = delete;

    // Reads the weights into this model's members through load_bound_weights,
    // with its statuses.
    transcribe_status load_weights(const ModelFileInfo& info, const transcribe_model_load_params* params,
                                   const char* who,
                                   const std::function<transcribe_status(ggml_context*)>& bind) {
        return load_bound_weights(info, params, who, bind, *this, weight_ctx, backends, weight_buffer);
    }

    ggml_context* weight_ctx = nullptr;  // the file's tensor descriptions, no data
    BackendSet backends;
    ggml_backend_buffer_t weight_buffer = nullptr;
};

}  // namespace transcribe
