// Prompt and output parse of the Qwen3-ASR family.
#include "engine/models/qwen3_asr/qwen3_asr_decoder.h"

#include <algorithm>
#include <cstring>

#include "engine/core/runtime/engine_log.h"

namespace transcribe::qwen3_asr {
namespace {

// Both prompt and parse rest on these two strings: language_hint_tokens writes them into a hint,
// parse_output looks for them in the decoded text. The trailing space of kLanguage counts in its
// size(), so skipping the prefix lands on the first letter of the name.
constexpr std::string_view kAsrText = "<asr_text>";
constexpr std::string_view kLanguage = "language ";

}  // namespace

const PublisherName kPublisherNames[30] = {
    {"zh", "Chinese"}, {"en", "English"}, {"yue", "Cantonese"}, {"ar", "Arabic"},     {"de", "German"},
    {"fr", "French"},  {"es", "Spanish"}, {"pt", "Portuguese"}, {"id", "Indonesian"}, {"it", "Italian"},
    {"ko", "Korean"},  {"ru", "Russian"}, {"th", "Thai"},       {"vi", "Vietnamese"}, {"ja", "Japanese"},
    {"tr", "Turkish"}, {"hi", "Hindi"},   {"ms", "Malay"},      {"nl", "Dutch"},      {"sv", "Swedish"},
    {"da", "Danish"},  {"fi", "Finnish"}, {"pl", "Polish"},     {"cs", "Czech"},      {"fil", "Filipino"},
    {"fa", "Persian"}, {"el", "Greek"},   {"ro", "Romanian"},   {"hu", "Hungarian"},  {"mk", "Macedonian"},
};

// The match is exact and case-sensitive: "en" finds "English", while "EN" and "en-US" give null.
const char* publisher_name(std::string_view code) {
    for (const PublisherName& row : kPublisherNames) {
        if (code == row.code) return row.name;
    }
    return nullptr;
}

// A null or empty code is no error: out stays empty and the status is OK, so the caller gets no
// hint.
transcribe_status language_hint_tokens(const Tokenizer& tok, const char* code, std::vector<int32_t>& out) {
    out.clear();
    if (code == nullptr || *code == '\0') return TRANSCRIBE_OK;
    const char* name = publisher_name(code);
    if (name == nullptr) {
        log_printf(kLogError, "qwen3_asr: no canonical publisher name for language=\"%s\"", code);
        return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
    }
    if (!tok.can_encode()) {
        log_printf(kLogError,
                   "qwen3_asr: tokenizer missing encoder (merges unavailable); cannot render language hint");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    const int32_t tag = tok.token_id(kAsrText);
    if (tag < 0) {
        log_printf(kLogError, "qwen3_asr: tokenizer vocab missing <asr_text> special token");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    // For "en" the encoder gets "language English". The tag is then appended by its vocabulary id,
    // so it stays one token however the encoder would split its text.
    const std::string text = std::string(kLanguage) + name;
    if (const int32_t st = tok.encode(text, &out); st != 0) return static_cast<transcribe_status>(st);
    out.push_back(tag);
    return TRANSCRIBE_OK;
}

void build_prompt(const Hparams& hp, const ChatTokens& c, int32_t t_enc, const std::vector<int32_t>* hint,
                  std::vector<int32_t>& ids, std::vector<int64_t>& placeholders) {
    // An empty system turn, then the user turn: eight ids, and audio_start makes nine. The first
    // placeholder is thus index 9, and with t_enc = 3 placeholders becomes 9, 10, 11.
    ids = {c.im_start, c.system, c.newline, c.im_end, c.newline, c.im_start, c.user, c.newline};
    ids.push_back(hp.audio_start_token_id);
    placeholders.clear();
    for (int32_t i = 0; i < t_enc; ++i) {
        placeholders.push_back(static_cast<int64_t>(ids.size()));
        ids.push_back(hp.audio_token_id);
    }
    ids.push_back(hp.audio_end_token_id);
    for (int32_t id : {c.im_end, c.newline, c.im_start, c.assistant, c.newline}) ids.push_back(id);
    // The hint goes after the assistant header, as the start of the reply that the decoder
    // continues.
    if (hint != nullptr) ids.insert(ids.end(), hint->begin(), hint->end());
}

ParsedOutput parse_output(const std::string& raw, bool parse_language) {
    ParsedOutput out;
    const size_t tag = raw.find(kAsrText);
    if (tag == std::string::npos) {
        out.text = raw;
        return out;
    }
    if (parse_language) {
        const size_t g = raw.find(kLanguage);
        // A "language " beyond the tag belongs to the transcript. Since the prefix holds no '<',
        // it ends at or before the tag, and the length below cannot wrap. In "language
        // English<asr_text>Hi", g is 0 and tag 16, so 16 - 0 - 9 = 7 characters give "English" and
        // the text starts at 26.
        if (g != std::string::npos && g < tag) {
            std::string name = raw.substr(g + kLanguage.size(), tag - g - kLanguage.size());
            while (!name.empty() && (name.back() == ' ' || name.back() == '\t' || name.back() == '\n'))
                name.pop_back();
            for (const PublisherName& row : kPublisherNames) {
                if (name == row.name) {
                    out.language = row.code;
                    break;
                }
            }
        }
    }
    out.text = raw.substr(tag + kAsrText.size());
    return out;
}

int32_t kv_length(int32_t needed, int32_t cap) {
    // Doubling in 64 bits lets n pass 2^30 without overflow before cap bounds it. A need of 1500
    // gives 2048, or 1536 under a cap of 1536; a cap below needed wins, so the result can be
    // shorter than needed.
    int64_t n = 1024;
    while (n < needed) n *= 2;
    return static_cast<int32_t>(std::min<int64_t>(n, cap));
}

int32_t context_limit(const QwenAsrSession& session) {
    return causal_lm::context_limit(session, model_of(session).hparams.dec_max_position_embeddings);
}

}  // namespace transcribe::qwen3_asr
