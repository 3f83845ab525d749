// Binding a transducer head's prediction network and joint.
#include "engine/core/nn/transducer_head.h"

#include <string>

#include "engine/core/runtime/tensor_table.h"

namespace transcribe::transducer {

// Failure is read from the table, not returned: after a failed bind, pred_layers can hold fewer
// than pred_n_layers entries, so check b.failed() before using w.
void bind_prediction_joint(TensorTable& b, const PredictionJointShape& shape, PredictionJointWeights& w) {
    using weight_types::kMatrix;
    using weight_types::kVector;
    const int64_t d = shape.d_model, H = shape.pred_hidden, J = shape.joint_hidden;
    b.bind(w.pred_embed, "pred.embed.weight", kMatrix, {H, shape.pred_vocab});
    // Without this, a w bound before would keep its old layers ahead of the new ones.
    w.pred_layers.clear();
    for (int32_t i = 0; i < shape.pred_n_layers && !b.failed(); ++i) {
        LstmLayerWeights l;
        const std::string p = "pred.lstm." + std::to_string(i) + ".";
        // 4·H covers an LSTM's three gates and its cell candidate, H values each: H = 320 gives
        // [320, 1280].
        b.bind(l.wx, p + "Wx", kMatrix, {H, 4 * H});
        b.bind(l.wh, p + "Wh", kMatrix, {H, 4 * H});
        b.bind(l.bias, p + "bias", kVector, {4 * H});
        if (!b.failed()) w.pred_layers.push_back(l);
    }
    // Both projections end at width J, since the joint adds them elementwise.
    b.bind(w.joint_enc_w, "joint.enc.weight", kMatrix, {d, J});
    b.bind(w.joint_enc_b, "joint.enc.bias", kVector, {J});
    b.bind(w.joint_pred_w, "joint.pred.weight", kMatrix, {H, J});
    b.bind(w.joint_pred_b, "joint.pred.bias", kVector, {J});
    b.bind(w.joint_out_w, "joint.out.weight", kMatrix, {J, shape.joint_outputs});
    b.bind(w.joint_out_b, "joint.out.bias", kVector, {shape.joint_outputs});
}

}  // namespace transcribe::transducer
