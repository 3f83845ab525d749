// Dumping the decoder graph's taps.
#include "engine/core/nn/decoder_taps.h"

#include "engine/core/runtime/debug.h"

namespace transcribe {

// Walks the taps from the embeddings through the blocks to the logits, handing each single tensor,
// null or not, to debug::dump_optional with a short "dec." name and a longer "decoder." one.
void dump_decoder_taps(const DecoderTaps& taps,
                       const std::function<void(const std::vector<ggml_tensor*>&)>& dump_blocks) {
    debug::dump_optional("dec.token_emb", taps.token_emb, "decoder.embedding");
    debug::dump_optional("dec.pos_emb", taps.pos_emb, "decoder.position_embedding");
    debug::dump_optional("dec.embed_sum", taps.embed_sum, "decoder.embed_sum");
    // The default nullptr makes an empty std::function, which tests false here; calling it
    // unchecked would throw std::bad_function_call.
    if (dump_blocks) {
        dump_blocks(taps.block_outs);
    } else {
        debug::dump_block_outputs("dec", "decoder", taps.block_outs);
    }
    debug::dump_optional("dec.out_before_head", taps.out_before_head, "decoder.output_before_head");
    debug::dump_optional("dec.logits_raw", taps.logits_raw, "decoder.logits_raw");
    debug::dump_optional("dec.logits", taps.logits, "decoder.logits");
}

}  // namespace transcribe
