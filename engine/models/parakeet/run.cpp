// The Parakeet offline run: log-mel features, the encoder graph on the
// session's scheduler, the greedy decoder of the model's head, and the result
// with token, word and segment times.
#include "engine/models/parakeet/run.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "engine/core/runtime/backend.h"
#include "engine/core/runtime/debug.h"
#include "engine/core/runtime/engine_log.h"
#include "engine/core/runtime/threads.h"
#include "engine/models/parakeet/encoder_graph.h"
#include "engine/models/parakeet/multitalker.h"
#include "engine/models/parakeet/parakeet_model.h"
#include "engine/models/parakeet/run_internal.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace transcribe::parakeet {

// The result is an index into the one-hot prompt rows, or -1, which upload_prompt turns into an
// unsupported-language error. A null or empty language takes the auto id when that is not
// negative, else the first listed index. A named language must equal a stored locale exactly, case
// and region included. prompt_locales and prompt_indices run in parallel, so position i in one
// belongs to position i in the other.
int32_t prompt_id_for_language(const ParakeetHParams& hp, const char* language) {
    if (!hp.has_prompt) return -1;
    if (language == nullptr || language[0] == '\0') {
        if (hp.prompt_auto_id >= 0) return hp.prompt_auto_id;
        return hp.prompt_indices.empty() ? -1 : hp.prompt_indices.front();
    }
    for (size_t i = 0; i < hp.prompt_locales.size(); ++i) {
        if (hp.prompt_locales[i] == language) return hp.prompt_indices[i];
    }
    return -1;
}

// Lays the rows out utterance by utterance, frame by frame, n_prompts floats each. With 4 prompts
// and 3 frames, utterance 1, frame 2, id 1 lands at (1 * 3 + 2) * 4 + 1 = 21 of that utterance's
// last row, 20 to 23. On false the buffer is already resized and may hold the ones of earlier
// utterances, so callers should not upload it.
bool fill_prompt_one_hot(std::vector<float>& out, int32_t n_prompts, int32_t n_frames, int32_t n_utterances,
                         const std::vector<int32_t>& ids) {
    out.assign(static_cast<size_t>(std::max(n_prompts, 0)) * static_cast<size_t>(std::max(n_frames, 0)) *
                   static_cast<size_t>(std::max(n_utterances, 0)),
               0.0f);
    if (ids.empty()) return false;
    for (int32_t b = 0; b < n_utterances; ++b) {
        // A list shorter than the batch lends its first id to the remaining utterances, so a
        // single id can serve a whole batch.
        const int32_t id = static_cast<size_t>(b) < ids.size() ? ids[static_cast<size_t>(b)] : ids[0];
        if (id < 0 || id >= n_prompts) return false;
        for (int32_t t = 0; t < n_frames; ++t) {
            out[(static_cast<size_t>(b) * static_cast<size_t>(n_frames) + static_cast<size_t>(t)) *
                    static_cast<size_t>(n_prompts) +
                static_cast<size_t>(id)] = 1.0f;
        }
    }
    return true;
}

// Row i encodes the relative position c - i, so positions fall from c at the first row through
// zero at row c, which reads 0, 1, 0, 1 and so on. Sines sit in even columns and cosines in odd
// ones; an odd d leaves its last column at zero. Both vectors are the caller's, so their storage
// can be reused between runs.
void fill_positional(const ParakeetHParams& hp, int32_t d, int32_t length, std::vector<float>& rows,
                     std::vector<float>& inv_freq) {
    const int32_t c = positional_centre(hp, length);
    rows.assign(static_cast<size_t>(d) * static_cast<size_t>(length), 0.0f);
    inv_freq.assign(static_cast<size_t>(d / 2), 0.0f);
    // Below two columns there is no sine and cosine pair to fill, and returning here also keeps d
    // = 0 out of the division that follows.
    if (d < 2) return;
    // The frequencies fall geometrically from 1. For d = 4 the step is about -2.3026, so inv_freq
    // is exp(0) = 1 and exp(-4.605), about 0.01.
    const float step = -9.2103405f / static_cast<float>(d);
    for (int32_t k = 0; k < d / 2; ++k)
        inv_freq[static_cast<size_t>(k)] = std::exp(static_cast<float>(2 * k) * step);
    for (int32_t i = 0; i < length; ++i) {
        const float p = static_cast<float>(c - i);
        float* row = rows.data() + static_cast<size_t>(i) * static_cast<size_t>(d);
        for (int32_t k = 0; k < d / 2; ++k) {
            row[2 * k] = std::sin(p * inv_freq[static_cast<size_t>(k)]);
            row[2 * k + 1] = std::cos(p * inv_freq[static_cast<size_t>(k)]);
        }
    }
}

// Builds a t by t table, row i for the attending frame, with 0 where frame j is visible and
// -INFINITY where it is not. Frames see their whole own chunk and a number of whole chunks before
// it. With left 4 and right 1 a chunk is 2 frames and 2 chunks are kept on the left, so frame 7,
// in chunk 3, sees frames 2 to 7.
std::vector<float> chunked_mask(const ParakeetHParams& hp, int32_t t) {
    const int32_t r = hp.att_context_right;
    const int32_t chunk = r + 1;
    // The division rounds down, so a left context that is not a multiple of the chunk loses its
    // remainder: 5 frames with chunks of 2 give 2 chunks. A negative right context means no limit,
    // making the whole table 0; testing for it first avoids dividing by zero when r is -1.
    const int32_t left_chunks = r < 0 ? 0 : hp.att_context_left / (r + 1);
    std::vector<float> mask(static_cast<size_t>(t) * static_cast<size_t>(t), -INFINITY);
    for (int32_t i = 0; i < t; ++i) {
        const int32_t k = r < 0 ? 0 : i / chunk;
        const int32_t start = std::max(k - left_chunks, 0) * chunk;
        // The last chunk may run past t, which is why the loop below clamps its end.
        const int32_t end = r < 0 ? t : (k + 1) * chunk;
        for (int32_t j = std::max(start, 0); j < std::min(end, t); ++j)
            mask[static_cast<size_t>(i) * static_cast<size_t>(t) + static_cast<size_t>(j)] = 0.0f;
    }
    return mask;
}

// Besides control tokens, this catches pieces shaped like a locale tag: two or three lower-case
// letters, a hyphen, then two to four letters of either case, all in angle brackets. "<en-US>"
// passes with i = 2 and rest = 2, while "<es-419>" fails on its digits.
bool is_special_token(const Tokenizer& tok, int32_t id) {
    if (tok.is_control(id)) return true;
    const std::string& p = tok.piece(id);
    // Seven is the shortest possible tag: two brackets, two letters, a hyphen and two letters. The
    // size test comes first so that front() and back() are not reached on an empty piece.
    if (p.size() < 7 || p.front() != '<' || p.back() != '>') return false;
    const std::string_view inner(p.data() + 1, p.size() - 2);
    size_t i = 0;
    while (i < inner.size() && inner[i] >= 'a' && inner[i] <= 'z') ++i;
    if (i < 2 || i > 3 || i >= inner.size() || inner[i] != '-') return false;
    const size_t rest = inner.size() - i - 1;
    if (rest < 2 || rest > 4) return false;
    for (size_t j = i + 1; j < inner.size(); ++j) {
        const char ch = inner[j];
        if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'))) return false;
    }
    return true;
}

// Only the ASCII space is collapsed and trimmed; tabs, newlines and other Unicode spaces stay.
// Text made of nothing but spaces becomes empty.
void normalize_spaces(std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        if (ch == ' ' && !out.empty() && out.back() == ' ') continue;
        out.push_back(ch);
    }
    const size_t first = out.find_first_not_of(' ');
    if (first == std::string::npos) {
        text.clear();
        return;
    }
    const size_t last = out.find_last_not_of(' ');
    text = out.substr(first, last - first + 1);
}

// Appends to the session's tokens, words and segments, so those must have been reset beforehand,
// as run does. kept and s.tokens grow together and share indices, which lets the word ranges below
// address both. Full detail is built first and trimmed to the requested granularity at the end,
// because word and segment times come from the tokens.
transcribe_status write_result(ParakeetSession& s, const ParakeetModel& m,
                               const transcribe_run_params* params) {
    const ParakeetHParams& hp = m.hparams;
    const Tokenizer& tok = m.vocab;
    const bool keep_special = params != nullptr && params->keep_special_tokens != 0;
    // Decoder frames are encoder frames, each spanning subsampling_factor hops. With a factor of
    // 8, a hop of 160 and 16000 Hz a frame lasts 80 ms, so a token at frame 12 with duration 3
    // runs from 960 to 1200 ms.
    const double ms_per_frame = static_cast<double>(hp.subsampling_factor) * 1000.0 *
                                static_cast<double>(hp.hop_length) / static_cast<double>(hp.sample_rate);
    std::vector<int32_t> kept, all;
    for (const DecodedToken& d : s.decoded) {
        all.push_back(d.id);
        if (!keep_special && is_special_token(tok, d.id)) continue;
        kept.push_back(d.id);
        Token t;
        t.id = d.id;
        t.text = tok.decode(&d.id, 1);
        t.p = d.conf;
        t.t0_ms = std::llround(ms_per_frame * d.frame);
        t.t1_ms = std::llround(ms_per_frame * (d.frame + d.duration));
        t.segment = 0;
        t.word = -1;
        s.tokens.push_back(std::move(t));
    }
    // When no token is kept the call still succeeds, leaving the texts, segments, timestamp_kind
    // and result_valid as they were. The front() and back() calls further down rely on at least
    // one token.
    if (s.tokens.empty()) return TRANSCRIBE_OK;

    for (size_t i = 0; i < s.tokens.size(); ++i) {
        const std::string& piece = tok.piece(s.tokens[i].id);
        // The three bytes are the UTF-8 form of U+2581, the SentencePiece word-start mark. The
        // first token opens a word even without it, so s.words.back() below has an element to
        // refer to.
        const bool opens = i == 0 || (piece.size() > 2 && static_cast<unsigned char>(piece[0]) == 0xE2 &&
                                      static_cast<unsigned char>(piece[1]) == 0x96 &&
                                      static_cast<unsigned char>(piece[2]) == 0x81);
        if (opens) {
            Word w;
            w.t0_ms = s.tokens[i].t0_ms;
            w.first_token = static_cast<int32_t>(i);
            s.words.push_back(w);
        }
        Word& w = s.words.back();
        w.t1_ms = s.tokens[i].t1_ms;
        ++w.n_tokens;
        s.tokens[i].segment = 0;
        s.tokens[i].word = static_cast<int32_t>(s.words.size() - 1);
    }
    for (Word& w : s.words) {
        // Each word is decoded from its own range of kept ids rather than by joining token texts,
        // so pieces that split a character between them are decoded together. One leading space,
        // if present, is dropped.
        w.text = tok.decode(kept.data() + w.first_token, w.n_tokens);
        if (!w.text.empty() && w.text.front() == ' ') w.text.erase(0, 1);
    }
    s.full_text = tok.decode(kept.data(), static_cast<int32_t>(kept.size()));
    normalize_spaces(s.full_text);
    // The raw text is decoded from every id, special ones included, and keeps its spacing, unlike
    // full_text.
    s.raw_text = tok.decode(all.data(), static_cast<int32_t>(all.size()));

    Segment seg;
    seg.text = s.full_text;
    seg.t0_ms = s.tokens.front().t0_ms;
    seg.t1_ms = s.tokens.back().t1_ms;
    seg.first_word = 0;
    seg.n_words = static_cast<int32_t>(s.words.size());
    seg.first_token = 0;
    seg.n_tokens = static_cast<int32_t>(s.tokens.size());
    s.segments.push_back(seg);

    // The default is resolved to token detail before the switch, so timestamp_kind reports what
    // was actually delivered and not the default marker.
    int32_t granularity = params != nullptr ? params->timestamps : TRANSCRIBE_TIMESTAMPS_DEFAULT;
    if (granularity == TRANSCRIBE_TIMESTAMPS_DEFAULT) granularity = TRANSCRIBE_TIMESTAMPS_TOKEN;
    Segment& sg = s.segments.front();
    // Each case drops the levels finer than the one asked for and zeroes the ranges that pointed
    // into them, so no count refers to a cleared vector. The segment and its text survive in every
    // case; its times are zeroed only for NONE.
    switch (granularity) {
        case TRANSCRIBE_TIMESTAMPS_NONE:
            s.tokens.clear();
            s.words.clear();
            sg.t0_ms = sg.t1_ms = 0;
            sg.first_word = sg.n_words = sg.first_token = sg.n_tokens = 0;
            break;
        case TRANSCRIBE_TIMESTAMPS_SEGMENT:
            s.tokens.clear();
            s.words.clear();
            sg.first_word = sg.n_words = sg.first_token = sg.n_tokens = 0;
            break;
        case TRANSCRIBE_TIMESTAMPS_WORD:
            s.tokens.clear();
            for (Word& w : s.words) w.first_token = w.n_tokens = 0;
            sg.first_token = sg.n_tokens = 0;
            break;
        default:
            break;
    }
    s.timestamp_kind = granularity;
    s.result_valid = true;
    return TRANSCRIBE_OK;
}

// Decodes one utterance of frame-major encoder output, n_frames rows of d_model floats, and turns
// the tokens into the session's result. A non-negative utterance only adds a batch suffix to the
// dump name. If decoding fails, neither decoder_us nor the result is written.
transcribe_status decode_utterance(ParakeetSession& s, const ParakeetModel& m,
                                   const transcribe_run_params* params, const float* enc, int32_t n_frames,
                                   int32_t d_model, int32_t utterance) {
    if (debug::dump_active() && n_frames >= 1 && d_model >= 1) {
        const bool prompted = m.hparams.has_prompt;
        char name[64];
        std::snprintf(name, sizeof name, "%s", prompted ? "dec.enc_out_prompted" : "dec.enc_out");
        if (utterance >= 0)
            std::snprintf(name, sizeof name, "%s.b%d", prompted ? "dec.enc_out_prompted" : "dec.enc_out",
                          utterance);
        const int64_t shape[2] = {n_frames, d_model};
        debug::dump_host_f32(name, enc, int64_t{n_frames} * d_model, shape, 2,
                             prompted ? "decoder.enc_out_prompted" : "decoder.enc_out");
    }
    s.decoded.clear();
    const int64_t start = ggml_time_us();
    transcribe_status st;
    switch (m.decoder.head_kind) {
        case kHeadTdt:
            st = decode_tdt(m.decoder, enc, n_frames, d_model, s.n_threads, s.decoded,
                            s.backends.governor.get());
            break;
        case kHeadRnnt:
            st = decode_rnnt(m.decoder, enc, n_frames, d_model, s.n_threads, s.decoded,
                             s.backends.governor.get());
            break;
        default:
            st = decode_ctc(m.decoder, enc, n_frames, d_model, s.n_threads, s.decoded);
            break;
    }
    if (st != TRANSCRIBE_OK) return st;
    s.decoder_us = ggml_time_us() - start;
    return write_result(s, m, params);
}

// The 8192 is the same figure new_compute_ctx sizes its context for.
bool ensure_scheduler(ParakeetSession& s, const ParakeetModel& m, const char* who) {
    return s.ensure_scheduler(m.backends, who, 8192);
}

// Frees the previous graph's context, and with it every tensor handle made there, which is why
// enc_out_tensor is cleared too. On failure batch_ctx is left null.
bool new_compute_ctx(ParakeetSession& s) {
    if (s.batch_ctx != nullptr) ggml_free(s.batch_ctx);
    s.batch_ctx = nullptr;
    s.enc_out_tensor = nullptr;
    ggml_init_params p{};
    // With no_alloc set the context holds only tensor and graph records, not data, so its size
    // follows from 8192 tensors plus one graph of that many nodes, with a floor of 4 MiB.
    p.mem_size = std::max<size_t>(size_t{4} << 20,
                                  ggml_tensor_overhead() * 8192 + ggml_graph_overhead_custom(8192, false));
    p.no_alloc = true;
    s.batch_ctx = ggml_init(p);
    return s.batch_ctx != nullptr;
}

int32_t kv_type_of(const ParakeetSession& s) {
    if (s.kv_precision == 2) return 1;
    if (s.kv_precision == 1) return 0;
    return 43;
}

// A null tensor is skipped, so inputs the graph lacks need no check by the caller. The smaller
// size wins: extra values are ignored, and a short vector leaves the tensor's tail unwritten. The
// tensor must already have storage from the scheduler.
void upload(ggml_tensor* t, const std::vector<float>& values) {
    if (t == nullptr) return;
    ggml_backend_tensor_set(t, values.data(), 0, std::min(values.size() * sizeof(float), ggml_nbytes(t)));
}

// Gives all n_batch utterances the same language. A graph without a prompt input accepts any
// language, since the name is not looked up at all.
transcribe_status upload_prompt(const EncoderGraph& g, const ParakeetModel& m, const char* language,
                                int32_t n_batch, const char* who) {
    if (g.prompt_one_hot_in == nullptr) return TRANSCRIBE_OK;
    const int32_t id = prompt_id_for_language(m.hparams, language);
    if (id < 0) {
        log_printf(kLogError, "%s: language %s%s%s not in prompt dictionary", who,
                   language != nullptr ? "\"" : "", language != nullptr ? language : "<null>",
                   language != nullptr ? "\"" : "");
        return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
    }
    std::vector<float> rows;
    const int32_t P = static_cast<int32_t>(g.prompt_one_hot_in->ne[0]);
    const int32_t T = static_cast<int32_t>(g.prompt_one_hot_in->ne[1]);
    // The id is known to be non-negative here, so a failure means it lies beyond the graph's P
    // prompt rows: the file's dictionary and its tensor shapes disagree, hence a load error and
    // not a language error.
    if (!fill_prompt_one_hot(rows, P, T, n_batch, std::vector<int32_t>(static_cast<size_t>(n_batch), id))) {
        log_printf(kLogError, "%s: prompt_id %d out of range [0, %d)", who, id, P);
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    upload(g.prompt_one_hot_in, rows);
    return TRANSCRIBE_OK;
}

// Positional table, chunked mask and prompt rows shared by both runs.
transcribe_status fill_common_inputs(ParakeetSession& s, const ParakeetModel& m, const EncoderGraph& g,
                                     const transcribe_run_params* params, int32_t n_batch, const char* who) {
    const ParakeetHParams& hp = m.hparams;
    const char* language = params != nullptr ? params->language : nullptr;
    if (transcribe_status st = upload_prompt(g, m, language, n_batch, who); st != TRANSCRIBE_OK) return st;
    // Lengths are read from the input tensors, not computed again, so the tables match the graph
    // as built.
    if (g.pos_emb_in != nullptr) {
        fill_positional(hp, hp.d_model, static_cast<int32_t>(g.pos_emb_in->ne[1]), s.pos_buf, s.inv_freq);
        upload(g.pos_emb_in, s.pos_buf);
        debug::dump_optional("enc.pos_emb", g.pos_emb_in, "encoder.pos_emb");
    }
    if (g.chunked_mask_in != nullptr) {
        upload(g.chunked_mask_in, chunked_mask(hp, static_cast<int32_t>(g.chunked_mask_in->ne[0])));
        debug::dump_optional("enc.attn.chunked_mask", g.chunked_mask_in, "encoder.attn.chunked_mask");
    }
    return TRANSCRIBE_OK;
}

// The taps hold values only once the graph has been computed. The middle and last blocks carry
// their index in the dump name, because it depends on the model's depth.
void dump_encoder_taps(const EncoderGraph& g) {
    debug::dump_optional("enc.pre_encode.out", g.pre_encode_out, "encoder.pre_encode");
    debug::dump_optional("enc.block.0.ff1", g.block0_after_ff1, "encoder.block0.ff1");
    debug::dump_optional("enc.block.0.attn", g.block0_after_attn, "encoder.block0.attn");
    debug::dump_optional("enc.block.0.conv", g.block0_after_conv, "encoder.block0.conv");
    debug::dump_optional("enc.block.0.ff2", g.block0_after_ff2, "encoder.block0.ff2");
    debug::dump_optional("enc.block.0.out", g.block0_out, "encoder.block0.out");
    char name[48];
    std::snprintf(name, sizeof name, "enc.block.%d.out", g.mid_block_index);
    debug::dump_optional(name, g.mid_block_out, "encoder.block.mid.out");
    std::snprintf(name, sizeof name, "enc.block.%d.out", g.last_block_index);
    debug::dump_optional(name, g.last_block_out, "encoder.block.last.out");
}

// Resets the audio, the results and the decoder's carried state together, so the first token is
// predicted with no history. It does not itself set samples_fed, samples_dropped, frames_consumed
// or the cache fields.
void open_stream(ParakeetSession& s, const ParakeetModel& m, const transcribe_run_params* params) {
    s.pcm.clear();
    s.decoded.clear();
    // A new stream starts from an empty result, not the last run's.
    s.reset_results();
    s.received_us = 0;
    s.committed_us = 0;
    if (params != nullptr) {
        s.run_params = *params;
    } else {
        transcribe_run_params_init(&s.run_params);
    }
    s.carry.reset(m.decoder.pred_layers, m.decoder.pred_hidden);
    s.last_token = -1;
    s.frames_decoded = 0;
}

namespace {

// Masked mode: features of frames where the speaker is quiet become 0, and
// exact zeros the fill value, so the encoder hears only that speaker.
void mask_features(std::vector<float>& mel, int32_t n_mels, int32_t n_frames, int32_t factor,
                   const SpeakerSupervision& sup) {
    const int32_t sub = factor < 1 ? 8 : factor;
    for (int32_t r = 0; r < n_mels; ++r) {
        for (int32_t j = 0; j < n_frames; ++j) {
            float& v = mel[static_cast<size_t>(r) * static_cast<size_t>(n_frames) + static_cast<size_t>(j)];
            // Several feature frames share one encoder frame, the unit of spk_probs: with a factor
            // of 8, feature frame 17 reads probability 2. Frames past the end of spk_probs count
            // as quiet.
            const auto e = static_cast<size_t>(j / sub);
            const bool speaking = e < sup.spk_probs.size() && sup.spk_probs[e] > sup.threshold;
            // The zero test must come first and exclude the other branch. A value that was already
            // zero gets the fill even in a quiet frame, while zeros written for silence stay zero.
            if (v == 0.0f) {
                v = sup.fill;
            } else if (!speaking) {
                v = 0.0f;
            }
        }
    }
}

// The speaker probabilities right-aligned on the subsampled frames, through
// the kept-frame selection when there is one.
void upload_speaker_probs(ggml_tensor* mask, int64_t n_sub, const std::vector<float>& probs, float pad,
                          const std::vector<int32_t>& keep) {
    if (mask == nullptr || n_sub < 1) return;
    std::vector<float> aligned(static_cast<size_t>(n_sub), pad);
    const size_t A = aligned.size();
    // The last probability always meets the last frame. Three values on five frames give pad, pad,
    // p0, p1, p2; seven values on five frames give p2 to p6.
    if (probs.size() < A) {
        std::copy(probs.begin(), probs.end(), aligned.end() - static_cast<ptrdiff_t>(probs.size()));
    } else {
        std::copy(probs.end() - static_cast<ptrdiff_t>(A), probs.end(), aligned.begin());
    }
    if (keep.empty()) return upload(mask, aligned);
    // Slot i takes the probability of the i-th kept frame, so keep = {1, 3} yields aligned[1],
    // aligned[3]. Slots beyond the list keep the pad.
    std::vector<float> buf(static_cast<size_t>(mask->ne[1]), pad);
    for (size_t i = 0; i < keep.size() && i < buf.size(); ++i) {
        if (keep[i] >= 0 && static_cast<size_t>(keep[i]) < A) buf[i] = aligned[static_cast<size_t>(keep[i])];
    }
    upload(mask, buf);
}

}  // namespace

// Runs features, encoder and decoder in sequence for one utterance. Without sup it is a plain run;
// with sup, use_kernels chooses between silencing other speakers in the features and feeding
// speaker probabilities to the graph. Each stage returns its own error, and the buffers stay in
// the session for reuse.
transcribe_status run_offline(ParakeetSession& s, const ParakeetModel& m, const float* pcm, int32_t n_samples,
                              const transcribe_run_params* params, const SpeakerSupervision* sup) {
    if (s.poll_abort()) return TRANSCRIBE_ERR_ABORTED;
    debug::dump_enabled();
    if (!m.frontend.has_value()) {
        log_printf(kLogError, "parakeet run: model has no MelFrontend (load skipped?)");
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    const int64_t fe_start = ggml_time_us();
    int32_t n_mels = 0, n_frames = 0;
    const int32_t fst =
        m.frontend->compute(pcm, static_cast<size_t>(n_samples), &s.mel, &n_mels, &n_frames, 0);
    if (fst != 0) {
        log_printf(kLogError, "parakeet run: MelFrontend::compute failed (%s)",
                   transcribe_status_string(static_cast<transcribe_status>(fst)));
        return static_cast<transcribe_status>(fst);
    }
    s.frontend_us = ggml_time_us() - fe_start;
    if (sup != nullptr && sup->use_kernels == 0)
        mask_features(s.mel, n_mels, n_frames, m.hparams.subsampling_factor, *sup);
    const bool kernels = sup != nullptr && sup->use_kernels != 0;
    std::vector<int32_t> keep;
    // The kept frames must be settled before the graph is built, since their number is one of its
    // dimensions. Indices outside the subsampled length are dropped here.
    if (kernels) {
        const bool causal = causal_subsampling(m.hparams);
        const int32_t t_enc = subsample3(n_frames, causal);
        for (int32_t k : sup->keep_frames)
            if (k >= 0 && k < t_enc) keep.push_back(k);
    }

    if (!new_compute_ctx(s)) {
        log_printf(kLogError, "parakeet run: ggml_init for compute_ctx failed");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    const EncoderGraph g = build_encoder_graph(s.batch_ctx, m.weights, m.hparams, n_frames, kv_type_of(s),
                                               m.backend_name.c_str(), nullptr, 1, false, kernels,
                                               static_cast<int32_t>(keep.size()));
    if (g.mel_in == nullptr || g.out == nullptr || g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (kernels && g.spk_mask_in == nullptr) {
        log_printf(kLogError, "parakeet run: speaker supervision requested but model has no spk kernel");
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    if (!ensure_scheduler(s, m, "parakeet run")) return TRANSCRIBE_ERR_GGUF_LOAD;
    // Graph inputs have no storage until this allocation, so all uploads come after it and before
    // the compute.
    if (!sched_alloc_fresh(s.batch_sched, g.graph)) {
        log_printf(kLogError, "parakeet run: ggml_backend_sched_alloc_graph failed");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    upload(g.mel_in, s.mel);
    debug::dump_optional("enc.mel.in", g.mel_in, "encoder.mel");
    if (kernels) {
        const int64_t n_sub = g.pre_encode_out->ne[1];
        // The pads are neutral: frames without a probability count as fully the target speaker and
        // as having no background.
        upload_speaker_probs(g.spk_mask_in, n_sub, sup->spk_probs, 1.0f, keep);
        upload_speaker_probs(g.bg_mask_in, n_sub, sup->bg_probs, 0.0f, keep);
        // The indices go up in the same order the masks were packed, so mask slot i and kept frame
        // i refer to the same encoder frame.
        if (g.keep_idx_in != nullptr)
            ggml_backend_tensor_set(g.keep_idx_in, keep.data(), 0, keep.size() * sizeof(int32_t));
    }
    if (transcribe_status st = fill_common_inputs(s, m, g, params, 1, "parakeet run"); st != TRANSCRIBE_OK)
        return st;

    const int64_t enc_start = ggml_time_us();
    const ggml_status cst = s.backends.compute(s.batch_sched, g.graph);
    if (cst != GGML_STATUS_SUCCESS) {
        log_printf(kLogError, "parakeet run: ggml_backend_sched_graph_compute failed (%d)",
                   static_cast<int>(cst));
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    s.encoder_us = ggml_time_us() - enc_start;
    // Cleared so that a decode that fails does not leave an earlier run's time behind.
    s.decoder_us = 0;
    dump_encoder_taps(g);
    debug::dump_optional("enc.final", g.final, "encoder.final");
    debug::dump_optional("enc.prompted", g.prompted, "encoder.prompted");

    // The handle points into batch_ctx and is valid only until new_compute_ctx runs again; enc_out
    // receives a host copy for the decoder.
    s.enc_out_tensor = g.out;
    // ggml's first dimension is contiguous in memory, so the copy comes out as T rows of D floats,
    // the layout decode_utterance expects.
    const int32_t D = static_cast<int32_t>(g.out->ne[0]);
    const int32_t T = static_cast<int32_t>(g.out->ne[1]);
    if (D < 1 || T < 1) {
        log_printf(kLogError, "parakeet run: encoder output has degenerate shape [%d, %d]", D, T);
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    s.enc_out.resize(static_cast<size_t>(D) * static_cast<size_t>(T));
    ggml_backend_tensor_get(g.out, s.enc_out.data(), 0, s.enc_out.size() * sizeof(float));
    // In a prompted model g.out already includes the prompt, so the unprompted output is dumped
    // separately here; decode_utterance dumps the prompted one under its own name.
    if (m.hparams.has_prompt && g.final != nullptr && debug::dump_active()) {
        std::vector<float> plain(s.enc_out.size());
        ggml_backend_tensor_get(g.final, plain.data(), 0, plain.size() * sizeof(float));
        const int64_t shape[2] = {T, D};
        debug::dump_host_f32("dec.enc_out", plain.data(), static_cast<int64_t>(plain.size()), shape, 2,
                             "decoder.enc_out");
    }
    // A long encoder pass may have outlived the caller's patience.
    if (s.poll_abort()) return TRANSCRIBE_ERR_ABORTED;
    return decode_utterance(s, m, params, s.enc_out.data(), T, D);
}

transcribe_status run(transcribe_session* session, const float* pcm, int32_t n_samples,
                      const transcribe_run_params* params) {
    if (session == nullptr || pcm == nullptr || n_samples < 1) return TRANSCRIBE_ERR_INVALID_ARG;
    const auto b = ready_session<ParakeetSession, ParakeetModel>(session);
    if (b.s == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    // Must precede either path, because write_result appends to the result vectors.
    b.s->reset_results();
    // Asking for diarization on a model without an embedded diariser is not an error; it falls
    // back to the plain run.
    if (params != nullptr && params->diarize == TRANSCRIBE_SWITCH_ON && b.m->diarizer != nullptr)
        return run_multitalker(*b.s, *b.m, pcm, n_samples, params);
    return run_offline(*b.s, *b.m, pcm, n_samples, params);
}

}  // namespace transcribe::parakeet
