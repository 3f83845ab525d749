// The Voxtral Realtime decoder on the shared causal graphs, and its text.
#include "engine/models/voxtral_realtime/voxtral_realtime_decoder.h"

namespace transcribe::voxtral_realtime {

// Adapts the shared causal decoder to this family by setting just what differs from the default,
// and turns the generated ids back into text.
causal_lm::Decoder causal_decoder(const Weights& w, const Hparams& hp, ggml_tensor* scale) {
    causal_lm::Decoder d = causal_lm::decoder_of(w, hp, w.token_embd);
    d.audio_added = true;
    d.ffn_norms = scale;
    return d;
}

causal_lm::PrefillNames prefill_names(bool all_logits) {
    causal_lm::PrefillNames names{.who = kWho};
    names.mid_tap = true;
    if (all_logits) names.logits = "dec.logits_all";
    return names;
}

std::string tokens_to_text(const Model& model, const std::vector<int32_t>& tokens) {
    std::vector<int32_t> kept;
    for (int32_t id : tokens) {
        // Control ids go before decoding, so their spelling cannot end up in the text.
        if (!model.vocab.is_control(id)) kept.push_back(id);
    }
    const std::string s = model.vocab.decode(kept.data(), static_cast<int32_t>(kept.size()));
    auto space = [](char c) {
        // Spelled out because isspace depends on the locale and is undefined for negative chars,
        // which UTF-8 bytes can be.
        return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
    };
    // Text of nothing but space leaves a equal to b, hence an empty string.
    size_t a = 0, b = s.size();
    while (a < b && space(s[a])) ++a;
    while (b > a && space(s[b - 1])) --b;
    return s.substr(a, b - a);
}

}  // namespace transcribe::voxtral_realtime
