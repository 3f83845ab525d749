// The prediction network and joint of a transducer head (RNN-T and TDT), as
// GigaAM's and Parakeet's files hold them under the same names: their sizes,
// and the weights of a token embedding, LSTM layers, and the joint's
// encoder, prediction and output projections.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ggml_tensor;

namespace transcribe {

class TensorTable;

namespace transducer {

// The sizes the file's keys give, and the joint's activation.
struct PredictionJointParams {
    int32_t pred_hidden = 0;       // H, the LSTM's width
    int32_t pred_n_layers = 0;     // LSTM layers
    int32_t pred_vocab = 0;        // V, rows of the token embedding
    int32_t joint_hidden = 0;      // J
    std::string joint_activation;  // between the joint's sum and its output
};

struct LstmLayerWeights {
    ggml_tensor* wx = nullptr;    // [H, 4H] over the layer's input
    ggml_tensor* wh = nullptr;    // [H, 4H] over the last hidden state
    ggml_tensor* bias = nullptr;  // [4H]
};

struct PredictionJointWeights {
    ggml_tensor* pred_embed = nullptr;  // [H, V]
    std::vector<LstmLayerWeights> pred_layers;
    ggml_tensor* joint_enc_w = nullptr;   // [d, J] over an encoder frame
    ggml_tensor* joint_enc_b = nullptr;   // [J]
    ggml_tensor* joint_pred_w = nullptr;  // [H, J] over the prediction
    ggml_tensor* joint_pred_b = nullptr;  // [J]
    ggml_tensor* joint_out_w = nullptr;   // [J, outputs]
    ggml_tensor* joint_out_b = nullptr;   // [outputs]
};

// The extents the head's tensors are checked against.
struct PredictionJointShape {
    int64_t d_model = 0;  // the encoder's width
    int64_t pred_hidden = 0;
    int64_t pred_vocab = 0;  // embedding rows
    int32_t pred_n_layers = 0;
    int64_t joint_hidden = 0;
    int64_t joint_outputs = 0;
};

// Binds pred.embed.weight, pred.lstm.<i>.{Wx,Wh,bias} and
// joint.{enc,pred,out}.{weight,bias}, in that order. Layers are added one by
// one, so that a damaged layer count stops at the first missing layer
// instead of reserving room for it.
void bind_prediction_joint(TensorTable& b, const PredictionJointShape& shape, PredictionJointWeights& w);

}  // namespace transducer
}  // namespace transcribe
