// Request checks, prompts, window encoding and language detection shared by
// the whisper runs.
#include "engine/models/whisper/run_setup.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "engine/core/runtime/debug.h"
#include "engine/core/runtime/engine_log.h"
#include "engine/core/runtime/threads.h"
#include "engine/models/whisper/decode_rules.h"
#include "engine/models/whisper/whisper_graphs.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace transcribe::whisper {

namespace {

constexpr size_t kMiB = size_t{1} << 20;
constexpr int32_t kGraphNodes = 16384;

// Compares against four ASCII characters only, so a byte of a multi-byte UTF-8 character is never
// taken for a space and trimming cannot cut such a character in half.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// text must not be null. Text made of spaces only comes back empty, because the second loop stops
// at the first one's position; prepare_prompt takes that as no prompt at all.
std::string trim(const char* text) {
    std::string s(text);
    size_t a = 0, b = s.size();
    while (a < b && is_space(s[a])) ++a;
    while (b > a && is_space(s[b - 1])) --b;
    return s.substr(a, b - a);
}

// Refuses every "<|...|>" piece of text that names a special token.
transcribe_status refuse_special_pieces(const Tokenizer& tok, const std::string& text, int32_t eot,
                                        bool report) {
    size_t at = 0;
    while ((at = text.find("<|", at)) != std::string::npos) {
        // The search for the closing mark starts after the opening one, so the bar in "<|>" is not
        // used twice. Without a closing mark no complete piece can follow, and the scan ends.
        const size_t close = text.find("|>", at + 2);
        if (close == std::string::npos) break;
        const std::string piece = text.substr(at, close + 2 - at);
        const int32_t id = tok.token_id(piece);
        // Only ids from end-of-text upwards count as special. A piece that the tokenizer maps to a
        // lower id stays in the text and is encoded like the rest.
        if (id >= eot) {
            if (report) {
                log_printf(kLogError,
                           "whisper run: initial_prompt contains disallowed special token \"%s\" (id %d)",
                           piece.c_str(), id);
            }
            return TRANSCRIBE_ERR_INVALID_ARG;
        }
        at = close + 2;
    }
    return TRANSCRIBE_OK;
}

}  // namespace

// Gathers the numbers the runs need from the model's hyperparameters, with defaults where the
// model gives no end-of-text id, window length or frame count.
RunConstants make_constants(const WhisperModel& model) {
    const WhisperHParams& hp = model.hparams;
    RunConstants c;
    c.n_text_ctx = hp.max_target_positions;
    c.n_vocab = hp.vocab_size;
    c.d = hp.dec_d_model;
    c.n_layers = hp.dec_n_layers;
    c.n_mels = hp.num_mel_bins;
    c.eot = model.vocab.eos_id >= 0 ? model.vocab.eos_id : kDefaultEot;
    // Both ids are derived from their neighbour <|notimestamps|>: the first timestamp follows it
    // and the no-speech token precedes it. With 50363 for <|notimestamps|>, timestamps begin at
    // 50364 and no-speech is 50362.
    c.ts_begin = hp.no_timestamps_token_id + 1;
    c.no_speech = hp.no_timestamps_token_id - 1;
    c.window_samples = hp.n_samples > 0 ? hp.n_samples : kDefaultWindowSamples;
    c.window_frames = hp.nb_max_frames > 0 ? hp.nb_max_frames : kDefaultWindowFrames;
    c.multilingual = model.caps.lang_detect != 0;
    return c;
}

// Returns the caller's extension record, or one filled with the library's defaults when there is
// none. The copy is shallow: initial_prompt and prompt_tokens still point at the caller's memory,
// which has to stay valid while the record is in use.
transcribe_whisper_run_ext effective_ext(const transcribe_run_params* params) {
    if (params != nullptr && params->ext != nullptr) {
        transcribe_whisper_run_ext ext;
        // Copies the full size of the whisper record, so ext has to point at a complete one of
        // that type; nothing here checks its kind.
        std::memcpy(&ext, params->ext, sizeof ext);
        return ext;
    }
    transcribe_whisper_run_ext ext;
    transcribe_whisper_run_ext_init(&ext);
    return ext;
}

// Turns the public parameters into the task token, language and timestamp choice. out is reset
// first, so fields a request does not set keep their defaults. report only switches the log lines;
// the returned status is the same either way.
transcribe_status resolve_request(const WhisperModel& model, const RunConstants& c,
                                  const transcribe_run_params* params, RunRequest& out, bool report) {
    out = RunRequest{};
    const int32_t granularity = params != nullptr ? params->timestamps : TRANSCRIBE_TIMESTAMPS_NONE;
    if (granularity == TRANSCRIBE_TIMESTAMPS_WORD) return TRANSCRIBE_ERR_UNSUPPORTED_TIMESTAMPS;
    // The default granularity means segment timestamps here. Null params were mapped to NONE
    // above, so they run without timestamps.
    out.want_timestamps =
        granularity == TRANSCRIBE_TIMESTAMPS_DEFAULT || granularity == TRANSCRIBE_TIMESTAMPS_SEGMENT;

    const bool translate = params != nullptr && params->task == TRANSCRIBE_TASK_TRANSLATE;
    if (c.multilingual) {
        out.task_token = translate ? model.hparams.translate_token_id : model.hparams.transcribe_token_id;
        if (out.task_token < 0) {
            if (report)
                log_printf(kLogError, "whisper run: model has no token for the %s task",
                           translate ? "translate" : "transcribe");
            return TRANSCRIBE_ERR_GGUF_LOAD;
        }
    } else if (translate) {
        if (report)
            log_printf(kLogError,
                       "whisper run: this model does not support translate (non-multilingual variant)");
        return TRANSCRIBE_ERR_INVALID_ARG;
    }

    const char* language = params != nullptr ? params->language : nullptr;
    // No language is not an error: language and language_token stay at their defaults, which tells
    // the two cases apart for whoever reads the request.
    if (language == nullptr || language[0] == '\0') return TRANSCRIBE_OK;
    if (!c.multilingual) {
        if (std::strcmp(language, "en") != 0) {
            if (report) {
                log_printf(
                    kLogError,
                    "whisper run: language '%s' is not supported by this non-multilingual model (only 'en')",
                    language);
            }
            return TRANSCRIBE_ERR_INVALID_ARG;
        }
        out.language = language;
        return TRANSCRIBE_OK;
    }
    const auto& names = model.language_names;
    const auto it = std::find(names.begin(), names.end(), language);
    const size_t index = static_cast<size_t>(it - names.begin());
    // language_names and language_token_ids are parallel tables matched by index. A name beyond
    // the end of the id table has no token to put in the prompt, so it is refused like an unknown
    // language.
    if (it == names.end() || index >= model.language_token_ids.size()) {
        if (report) {
            log_printf(
                kLogError,
                "whisper run: language '%s' not in model's language table — cannot build decoder prompt",
                language);
        }
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    out.language = language;
    out.language_token = model.language_token_ids[index];
    return TRANSCRIBE_OK;
}

// Settles the text that conditions the decoder: explicit token ids if given, otherwise
// initial_prompt, which is ignored when both are present. Either way the result holds at most
// max_prompt ids, taken from the end, and never includes <|startofprev|> itself.
transcribe_status prepare_prompt(const WhisperModel& model, const RunConstants& c,
                                 const transcribe_whisper_run_ext& ext, PromptSetup& out, bool report) {
    out = PromptSetup{};
    if (ext.prompt_condition == TRANSCRIBE_WHISPER_PROMPT_ALL_SEGMENTS && !ext.condition_on_prev_tokens) {
        if (report) {
            log_printf(
                kLogError,
                "whisper run: prompt_condition=ALL_SEGMENTS requires condition_on_prev_tokens=true (HF parity)");
        }
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    // The id from the hyperparameters comes first, then a lookup by text in the tokenizer. Ending
    // up without one matters only if the request needs a prompt or conditioning on earlier tokens;
    // other requests go on with -1.
    out.prev_sot = model.hparams.prev_sot_token_id;
    if (out.prev_sot < 0) out.prev_sot = model.vocab.token_id("<|startofprev|>");
    // A tokenizer longer than the model's vocabulary can name an id the
    // decoder has no embedding for; such a token is no token.
    if (out.prev_sot >= c.n_vocab) out.prev_sot = -1;
    const bool have_ids = ext.prompt_tokens != nullptr && ext.n_prompt_tokens != 0;
    const bool have_text = ext.initial_prompt != nullptr && ext.initial_prompt[0] != '\0';
    if (out.prev_sot < 0 && (have_ids || have_text || ext.condition_on_prev_tokens)) {
        if (report) {
            log_printf(
                kLogError,
                "whisper run: model has no <|startofprev|> token; initial_prompt / condition_on_prev_tokens "
                "unavailable");
        }
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    // By default the prompt may fill just under half the text context: 448 positions give 448 / 2
    // - 1 = 223 ids.
    out.max_prompt = ext.max_prompt_tokens > 0 ? ext.max_prompt_tokens : c.n_text_ctx / 2 - 1;
    // Clamped before the cast, since a negative limit would turn into a huge size_t and keep
    // everything.
    const size_t keep = static_cast<size_t>(std::max(out.max_prompt, 0));

    if (have_ids) {
        // prev_sot is known to be a valid id here, as a request with ids and no such token was
        // refused above. The test looks at the caller's first id even when the cut below would
        // drop it.
        if (ext.prompt_tokens[0] == out.prev_sot) {
            if (report) {
                log_printf(
                    kLogError,
                    "whisper run: prompt_tokens must not include <|startofprev|> (id %d) at index 0; the library "
                    "prepends it. See transcribe_whisper_run_ext docs.",
                    out.prev_sot);
            }
            return TRANSCRIBE_ERR_INVALID_ARG;
        }
        // Only the last max_prompt ids are kept, so only those are read.
        const uint64_t n = ext.n_prompt_tokens;
        // With 300 ids and keep = 223, first is 77 and ids 77 to 299 are copied. The comparison
        // keeps the unsigned subtraction from wrapping when the list is shorter than the limit.
        const uint64_t first = n > keep ? n - keep : 0;
        out.prompt.assign(ext.prompt_tokens + first, ext.prompt_tokens + n);
        // The ids index the token embedding; one outside it would stop ggml.
        for (size_t i = 0; i < out.prompt.size(); ++i) {
            const int32_t id = out.prompt[i];
            if (id < 0 || id >= c.n_vocab) {
                if (report) {
                    // first + i gives the position in the caller's own array, not in the shortened
                    // copy.
                    log_printf(
                        kLogError,
                        "whisper run: prompt_tokens id %d at index %llu is outside the vocabulary of %d tokens",
                        id, static_cast<unsigned long long>(first + i), c.n_vocab);
                }
                out.prompt.clear();
                return TRANSCRIBE_ERR_INVALID_ARG;
            }
        }
        return TRANSCRIBE_OK;
    }
    if (!have_text) return TRANSCRIBE_OK;

    const std::string trimmed = trim(ext.initial_prompt);
    if (trimmed.empty()) return TRANSCRIBE_OK;
    // In whisper's byte-level BPE a leading space belongs to the word's token, so the first word
    // of the prompt is encoded as it would be in the middle of a sentence.
    const std::string text = " " + trimmed;
    const Tokenizer& tok = model.vocab;
    // Checked on the text before encoding, so that the message can quote the offending piece. The
    // ids are checked once more after encoding.
    if (transcribe_status st = refuse_special_pieces(tok, text, c.eot, report); st != TRANSCRIBE_OK)
        return st;
    std::vector<int32_t> ids;
    int32_t st = 0;
    try {
        st = tok.encode(text, &ids);
    } catch (const std::invalid_argument&) {
        // Text from the caller: malformed UTF-8 is a bad argument, not an engine fault.
        if (report) log_printf(kLogError, "whisper run: initial_prompt is not valid UTF-8");
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    if (st != 0) {
        if (report) log_printf(kLogError, "whisper run: tokenizer.encode failed on initial_prompt");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    for (int32_t id : ids) {
        if (id >= c.eot) {
            if (report)
                log_printf(kLogError, "whisper run: initial_prompt contains disallowed special token id %d",
                           id);
            return TRANSCRIBE_ERR_INVALID_ARG;
        }
        // Reached only by ids below end-of-text, so it can fire only when the model's vocabulary
        // is smaller than that. It protects the embedding lookup, and blames the model's tables
        // rather than the caller's text.
        if (id >= c.n_vocab) {
            if (report) {
                log_printf(kLogError,
                           "whisper run: initial_prompt token id %d is outside the vocabulary of %d tokens",
                           id, c.n_vocab);
            }
            return TRANSCRIBE_ERR_GGUF_LOAD;
        }
    }
    // Drops the oldest ids, so the prompt keeps the words nearest to the audio. This runs after
    // the checks: a special token in the dropped part still refuses the request.
    if (ids.size() > keep) ids.erase(ids.begin(), ids.end() - static_cast<ptrdiff_t>(keep));
    out.prompt = std::move(ids);
    return TRANSCRIBE_OK;
}

bool ensure_scheduler(WhisperSession& session, const WhisperModel& model) {
    return session.ensure_scheduler(model.backends, "whisper run", kGraphNodes);
}

// offset and n count floats, not bytes. The tensor must hold float data and out must have room for
// n values.
void read_floats(const ggml_tensor* t, size_t offset, size_t n, float* out) {
    ggml_backend_tensor_get(t, out, offset * sizeof(float), n * sizeof(float));
}

// Encodes one window of window_frames × n_mels mel values into session.enc_out. The graph lives in
// session.batch_ctx and runs on session.batch_sched, both of which detect_language uses too. Both
// the session's t_enc and the caller's are set only after a successful compute.
transcribe_status encode_window(WhisperSession& session, const WhisperModel& model, const float* window_mel,
                                int32_t n_mels, int32_t window_frames, bool dump, int32_t* t_enc) {
    using P = WhisperPerfCounters;
    int64_t t0 = ggml_time_us();
    if (!ensure_compute_ctx(session, 8 * kMiB)) {
        log_printf(kLogError, "whisper run: ensure_compute_ctx (encoder) failed");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    ggml_context* ctx = session.batch_ctx;
    // The output outlives the graph in enc_out, which the encoder writes
    // itself. A window the encoder refuses (it says why) leaves enc_out as
    // it was.
    const int32_t d = model.hparams.enc_d_model, t = encoder_output_length(model.hparams, window_frames);
    if (t == 0) return TRANSCRIBE_ERR_GGUF_LOAD;
    // The output tensor is kept from window to window and made anew only when its width or length
    // changes.
    if (session.enc_out.tensor == nullptr || session.enc_out.d != d || session.enc_out.t_enc != t) {
        if (!enc_out_init(session.enc_out, model.backends.buffer_type(model.backends.primary), d, t)) {
            log_printf(kLogError, "whisper run: enc_out_init failed");
            return TRANSCRIBE_ERR_GGUF_LOAD;
        }
    }
    // The view covers the whole of enc_out with its own row stride, so the graph writes straight
    // into the lasting tensor and no copy is needed after the compute.
    ggml_tensor* dst = ggml_view_2d(ctx, session.enc_out.tensor, d, t, session.enc_out.tensor->nb[1], 0);
    const WhisperEncoderGraph g =
        build_encoder_graph(ctx, model.weights, model.hparams, window_frames, session.flash_encoder, dst);
    if (g.graph == nullptr || g.out == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    session.perf.add(P::kEncBuild, ggml_time_us() - t0);

    t0 = ggml_time_us();
    if (!ensure_scheduler(session, model)) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!sched_alloc_fresh(session.batch_sched, g.graph)) {
        log_printf(kLogError, "whisper run: ggml_backend_sched_alloc_graph failed (encoder)");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    // The input can be written only now: graph tensors have no back-end memory until the scheduler
    // has allocated the graph. The size is computed in size_t throughout; 3000 frames of 80 bands
    // make 960000 bytes.
    ggml_backend_tensor_set(g.mel_in, window_mel, 0,
                            sizeof(float) * static_cast<size_t>(window_frames) * n_mels);
    session.perf.add(P::kEncAlloc, ggml_time_us() - t0);

    t0 = ggml_time_us();
    const ggml_status status = session.backends.compute(session.batch_sched, g.graph);
    if (status != GGML_STATUS_SUCCESS) {
        log_printf(kLogError, "whisper run: encoder graph compute failed (%d)", static_cast<int>(status));
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    session.perf.add(P::kEncCompute, ggml_time_us() - t0);

    if (dump) {
        debug::dump_optional("enc.mel.in", g.mel_tap, "encoder.mel");
        debug::dump_optional("enc.conv1.out", g.conv1_out, "encoder.conv1");
        debug::dump_optional("enc.conv2.out", g.conv2_out, "encoder.conv2");
        debug::dump_optional("enc.pos_emb", g.pos_emb, "encoder.pos_emb");
        debug::dump_optional("enc.embed.out", g.embed_out, "encoder.embed");
        debug::dump_block_outputs("enc", "encoder", g.block_outs);
        debug::dump_optional("enc.final", g.final, "encoder.final");
    }
    session.t_enc = t;
    *t_enc = t;
    return TRANSCRIBE_OK;
}

// Runs the decoder for a single step, with the start token at position 0 and the encoder output as
// context, and picks the best language from that one row of logits. TRANSCRIBE_OK does not promise
// a language: *token stays -1 when the model lists no usable language id.
transcribe_status detect_language(WhisperSession& session, const WhisperModel& model,
                                  const std::vector<float>& enc, int32_t t_enc, int32_t* token,
                                  std::string* name) {
    *token = -1;
    if (!ensure_compute_ctx(session, 16 * kMiB)) return TRANSCRIBE_ERR_GGUF_LOAD;
    const WhisperDecoderGraph g =
        build_decoder_graph(session.batch_ctx, model.weights, model.hparams, 1, t_enc, session.flash_decoder);
    if (g.graph == nullptr || g.out == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!ensure_scheduler(session, model)) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!sched_alloc_fresh(session.batch_sched, g.graph)) return TRANSCRIBE_ERR_GGUF_LOAD;
    const int32_t sot = model.hparams.decoder_start_token_id;
    ggml_backend_tensor_set(g.token_ids, &sot, 0, sizeof sot);
    const size_t n_enc = static_cast<size_t>(t_enc) * static_cast<size_t>(model.hparams.dec_d_model);
    // enc may be longer than needed but not shorter, since the upload below reads n_enc floats
    // from it.
    if (enc.size() < n_enc) return TRANSCRIBE_ERR_GGUF_LOAD;
    ggml_backend_tensor_set(g.encoder_out, enc.data(), 0, n_enc * sizeof(float));
    // Some decoder graphs have no position input, in which case there is nothing to set.
    if (g.pos_ids != nullptr) {
        const int32_t zero = 0;
        ggml_backend_tensor_set(g.pos_ids, &zero, 0, sizeof zero);
    }
    if (session.backends.compute(session.batch_sched, g.graph) != GGML_STATUS_SUCCESS) {
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    std::vector<float> row(static_cast<size_t>(model.hparams.vocab_size));
    read_floats(g.out, 0, row.size(), row.data());
    pick_language(model, row, token, name);
    return TRANSCRIBE_OK;
}

// Compares raw logits, which is enough because softmax keeps their order. *name is left untouched
// when no language is found, so test *token first.
void pick_language(const WhisperModel& model, std::span<const float> logits, int32_t* token,
                   std::string* name) {
    *token = -1;
    const auto n_vocab = static_cast<int64_t>(logits.size());
    float best = 0.0f;
    for (size_t i = 0; i < model.language_token_ids.size(); ++i) {
        const int32_t id = model.language_token_ids[i];
        if (id < 0 || id >= n_vocab) continue;
        // The first usable language is taken whatever its value, so the initial 0 in best never
        // competes with negative logits. On a tie the earlier entry stays: values -3, -1, -1 pick
        // the second.
        if (*token < 0 || logits[static_cast<size_t>(id)] > best) {
            best = logits[static_cast<size_t>(id)];
            *token = id;
            *name = i < model.language_names.size() ? model.language_names[i] : std::string();
        }
    }
}

// Chooses the next token from one row and adds its log-probability to the attempt's running sum
// and count. The row is changed in place and must hold n_vocab values. first_step enables the
// extra suppression list and decides which set of timers is charged; perf may be null.
int32_t TokenPicker::pick(std::span<float> logits, const std::vector<int32_t>& generated, bool first_step,
                          float temperature, std::mt19937& generator, std::vector<double>* scratch,
                          double& sum, int32_t& count, WhisperPerfCounters* perf) const {
    using P = WhisperPerfCounters;
    auto timed = [&](P::Timer prompt_timer, P::Timer step_timer, int64_t since) {
        if (perf != nullptr) perf->add(first_step ? prompt_timer : step_timer, ggml_time_us() - since);
    };
    const int32_t n_vocab = c->n_vocab;
    int64_t t0 = ggml_time_us();
    auto suppress = [&](const std::vector<int32_t>& ids) {
        for (int32_t id : ids) {
            if (id >= 0 && id < n_vocab)
                logits[static_cast<size_t>(id)] = -std::numeric_limits<float>::infinity();
        }
    };
    // Suppression has to come before the timestamp rules, which weigh the timestamps' total mass
    // against the text tokens: a token that is banned anyway must not take part in that
    // comparison.
    suppress(hp->suppress_tokens);
    if (first_step) suppress(hp->begin_suppress_tokens);
    timed(P::kPromptSuppress, P::kStepSuppress, t0);

    t0 = ggml_time_us();
    apply_timestamp_rules(logits, generated, want_timestamps, hp->no_timestamps_token_id, c->ts_begin,
                          n_vocab, c->eot, max_initial_index);
    timed(P::kPromptTs, P::kStepTs, t0);

    t0 = ggml_time_us();
    int32_t id = 0;
    float logprob = 0.0f;
    // At temperature zero the choice is the plain maximum and the generator is not touched, so
    // greedy steps leave the random sequence where it was. Above zero the log-probability needs a
    // second pass over the same masked row.
    if (temperature <= 0.0f) {
        id = greedy_token(logits, &logprob);
        timed(P::kPromptSample, P::kStepSample, t0);
    } else {
        id = sample_token(logits, temperature, generator, scratch);
        timed(P::kPromptSample, P::kStepSample, t0);
        t0 = ggml_time_us();
        logprob = token_logprob(logits, id, temperature);
        timed(P::kPromptLogprob, P::kStepLogprob, t0);
    }
    // sum / count is the average log-probability of the attempt, so both must start at zero for
    // each new attempt and grow together.
    sum += static_cast<double>(logprob);
    count += 1;
    return id;
}

}  // namespace transcribe::whisper
