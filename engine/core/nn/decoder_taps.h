// The tensors an encoder-decoder's decoder graph names and keeps for the
// debug dumps on its first pass, and their dump.
#pragma once

#include <functional>
#include <vector>

struct ggml_tensor;

namespace transcribe {

// Each is null where the graph keeps no such tensor (pos_emb where the
// positions are rotary).
struct DecoderTaps {
    ggml_tensor* token_emb = nullptr;
    ggml_tensor* pos_emb = nullptr;
    ggml_tensor* embed_sum = nullptr;
    std::vector<ggml_tensor*> block_outs;
    ggml_tensor* out_before_head = nullptr;
    ggml_tensor* logits_raw = nullptr;
    ggml_tensor* logits = nullptr;  // the log-probabilities
};

// Dumps the taps as "dec.token_emb", "dec.pos_emb", "dec.embed_sum", the
// blocks, "dec.out_before_head", "dec.logits_raw" and "dec.logits".
// dump_blocks, when given, dumps the blocks in place of one
// "dec.block.<i>.out" each.
void dump_decoder_taps(const DecoderTaps& taps,
                       const std::function<void(const std::vector<ggml_tensor*>&)>& dump_blocks = nullptr);

}  // namespace transcribe
