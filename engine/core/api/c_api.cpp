// Version, status texts, record initialisers, the extension check and the
// read-only accessors of models and sessions.
#include <algorithm>
#include <cstring>

#include "engine/core/api/arch_ops.h"
#include "engine/core/api/model.h"
#include "engine/core/api/session.h"
#include "engine/core/api/status_texts.h"
#include "engine/core/runtime/engine_log.h"
#include "transcribe.h"

namespace {

// Zeroing the whole record first means a field no initialiser names starts as 0 or null. Stamping
// struct_size with the full size is what lets the record pass the minimum-size tests in the
// getters below.
template <class Record>
void init_record(Record* p) {
    if (p == nullptr) return;
    std::memset(static_cast<void*>(p), 0, sizeof(Record));
    p->struct_size = sizeof(Record);
}

// Copies the bytes of `full` after struct_size into `out`, up to the caller's
// struct_size or the record's size, whichever is smaller; struct_size stays.
template <class Record>
void copy_out(Record* out, const Record& full) {
    // The minimum is taken in 64 bits before the cast, so an oversized struct_size is cut down to
    // the record's size first. With a caller's struct_size of 24 and a 40-byte record, limit is 24
    // and the 16 bytes from offset 8 onward are copied.
    const size_t limit = static_cast<size_t>(std::min<uint64_t>(out->struct_size, sizeof(Record)));
    const size_t head = sizeof(uint64_t);
    // Without this test a struct_size below 8 would make limit - head wrap round to a huge length.
    if (limit > head) {
        std::memcpy(reinterpret_cast<char*>(out) + head, reinterpret_cast<const char*>(&full) + head,
                    limit - head);
    }
}

// The text, language, count and entry getters all pass through here, so a null session and one
// without a valid result look the same to the caller.
bool result_readable(const transcribe_session* s) {
    return s != nullptr && s->result_valid;
}

// The accessor contract for one result entry: 1 without a record, 14 below
// its minimum, else the record zeroed past struct_size and, when the index
// is in range of a valid result, filled from the entry.
template <class Record, class Item, class Fill>
transcribe_status copy_entry(const transcribe_session* s, const std::vector<Item>* items, int32_t index,
                             Record* out, uint64_t min_size, Fill fill) {
    // The record is judged before the session, so a null session with a good record still ends in
    // TRANSCRIBE_OK.
    if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    if (out->struct_size < min_size) return TRANSCRIBE_ERR_BAD_STRUCT;
    Record rec{};
    // A negative index is turned away before the cast to size_t. An index out of range is not an
    // error, so callers should bound their loop by the matching count function.
    if (result_readable(s) && items != nullptr && index >= 0 && static_cast<size_t>(index) < items->size()) {
        fill(rec, (*items)[static_cast<size_t>(index)]);
    }
    // This also runs when nothing was filled, so values left in the caller's record by an earlier
    // call are overwritten with zeros.
    copy_out(out, rec);
    return TRANSCRIBE_OK;
}

// The caller works out n from the session's own vector, so it has to test s for null before
// calling.
int32_t count_of(const transcribe_session* s, size_t n) {
    return result_readable(s) ? static_cast<int32_t>(n) : 0;
}

}  // namespace

extern "C" {

const char* transcribe_version(void) {
    return "0.2.3";
}

const char* transcribe_status_string(transcribe_status code) {
    return transcribe::status_text(code);
}

// The callback is not tied to a model or session; it is handed to the engine's log.
void transcribe_log_set_callback(transcribe_log_callback callback, void* user_data) {
    transcribe::set_log_callback(callback, user_data);
}

void transcribe_model_load_params_init(transcribe_model_load_params* p) {
    init_record(p);
}
void transcribe_session_params_init(transcribe_session_params* p) {
    init_record(p);
}
void transcribe_run_params_init(transcribe_run_params* p) {
    init_record(p);
    // init_record tolerates null, but the two assignments that follow do not. They must also stay
    // after it, because the zeroing would wipe them.
    if (p == nullptr) return;
    p->timestamps = TRANSCRIBE_TIMESTAMPS_DEFAULT;
    p->spec_tokens = -1;
}
void transcribe_capabilities_init(transcribe_capabilities* p) {
    init_record(p);
}
void transcribe_timings_init(transcribe_timings* p) {
    init_record(p);
}
void transcribe_segment_init(transcribe_segment* p) {
    init_record(p);
}
void transcribe_word_init(transcribe_word* p) {
    init_record(p);
}
void transcribe_token_init(transcribe_token* p) {
    init_record(p);
}
void transcribe_speaker_segment_init(transcribe_speaker_segment* p) {
    init_record(p);
}

// Null counts as "no extension" and passes. Otherwise the size is tested against the header, then
// the tag, then the size against the tag's own minimum, so a wrong tag is reported as an invalid
// argument even when the record is also too short for min_size.
transcribe_status transcribe_ext_check(const void* ext, uint32_t tag, uint64_t min_size) {
    if (ext == nullptr) return TRANSCRIBE_OK;
    transcribe_ext_header header;
    // Only the leading struct_size is read at first, so a record smaller than the header is
    // refused before its tag is touched. memcpy is used because ext is an untyped pointer with no
    // promised alignment.
    std::memcpy(&header.struct_size, ext, sizeof header.struct_size);
    if (header.struct_size < sizeof(transcribe_ext_header)) return TRANSCRIBE_ERR_BAD_STRUCT;
    std::memcpy(&header, ext, sizeof header);
    if (header.tag != tag) return TRANSCRIBE_ERR_INVALID_ARG;
    // A record that covers the header but not min_size gets past the first size test and is
    // stopped here.
    if (header.struct_size < min_size) return TRANSCRIBE_ERR_BAD_STRUCT;
    return TRANSCRIBE_OK;
}

// Null is harmless. Sessions keep a plain pointer to their model, so free them first, and do not
// call this for a model whose session has owns_model set, since transcribe_session_free deletes
// that one.
void transcribe_model_free(transcribe_model* model) {
    delete model;
}

const char* transcribe_model_arch_string(const transcribe_model* model) {
    if (model == nullptr || model->arch == nullptr || model->arch->name == nullptr) return "";
    return model->arch->name;
}

transcribe_status transcribe_model_get_capabilities(const transcribe_model* model,
                                                    transcribe_capabilities* out) {
    if (model == nullptr || out == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    if (out->struct_size < TRANSCRIBE_CAPABILITIES_MIN_SIZE) return TRANSCRIBE_ERR_BAD_STRUCT;
    // The language arrays are copied as pointers into the model's own storage, so they are valid
    // only while the model lives and its lists are not replaced.
    copy_out(out, model->caps);
    return TRANSCRIBE_OK;
}

void transcribe_session_free(transcribe_session* session) {
    if (session == nullptr) return;
    // The model pointer is taken out before the session is deleted, because both it and owns_model
    // live in the session. The session goes first so that its model still exists during its
    // destruction. For a model that is not owned this is null, and the second delete does nothing.
    transcribe_model* model = session->owns_model ? session->model : nullptr;
    delete session;
    delete model;
}

void transcribe_set_abort_callback(transcribe_session* session, transcribe_abort_callback callback,
                                   void* user_data) {
    if (session == nullptr) return;
    // These are two separate assignments, so a reader running between them would pair the new
    // callback with the old user_data.
    session->abort_callback = callback;
    session->abort_user_data = user_data;
}

// Unlike the text and entry getters, this does not ask for a valid result, so times can be read
// after a run that left none.
transcribe_status transcribe_get_timings(const transcribe_session* session, transcribe_timings* out) {
    if (session == nullptr || out == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    if (out->struct_size < TRANSCRIBE_TIMINGS_MIN_SIZE) return TRANSCRIBE_ERR_BAD_STRUCT;
    // Times are kept in whole microseconds and reported in milliseconds, so 1500 becomes 1.5.
    auto ms = [](int64_t us) { return static_cast<float>(us) / 1000.0f; };
    out->load_ms = session->model != nullptr ? ms(session->model->load_us) : 0.0f;
    out->frontend_ms = ms(session->frontend_us);
    out->encoder_ms = ms(session->encoder_us);
    out->decoder_ms = ms(session->decoder_us);
    return TRANSCRIBE_OK;
}

// The pointer is the session's own string buffer, so copy the text before the session is changed
// or freed. The fallback is an empty string, so the caller does not get null.
const char* transcribe_full_text(const transcribe_session* s) {
    return result_readable(s) ? s->full_text.c_str() : "";
}
const char* transcribe_raw_text(const transcribe_session* s) {
    return result_readable(s) ? s->raw_text.c_str() : "";
}
const char* transcribe_detected_language(const transcribe_session* s) {
    return result_readable(s) ? s->language.c_str() : "";
}
int32_t transcribe_returned_timestamp_kind(const transcribe_session* s) {
    return result_readable(s) ? s->timestamp_kind : 0;
}
int32_t transcribe_n_segments(const transcribe_session* s) {
    // s is tested here as well as in count_of, because the argument s->segments.size() is
    // evaluated before count_of can look at s.
    return s ? count_of(s, s->segments.size()) : 0;
}
int32_t transcribe_n_words(const transcribe_session* s) {
    return s ? count_of(s, s->words.size()) : 0;
}
int32_t transcribe_n_tokens(const transcribe_session* s) {
    return s ? count_of(s, s->tokens.size()) : 0;
}
int32_t transcribe_n_speaker_segments(const transcribe_session* s) {
    return s ? count_of(s, s->speaker_segments.size()) : 0;
}

transcribe_status transcribe_get_segment(const transcribe_session* s, int32_t index,
                                         transcribe_segment* out) {
    // A null session gives a null list, which copy_entry treats like an index out of range. The
    // same pattern serves words, tokens and speaker segments.
    return copy_entry(s, s ? &s->segments : nullptr, index, out, TRANSCRIBE_SEGMENT_MIN_SIZE,
                      [](transcribe_segment& rec, const transcribe::Segment& seg) {
                          rec.t0_ms = seg.t0_ms;
                          rec.t1_ms = seg.t1_ms;
                          rec.first_word = seg.first_word;
                          rec.n_words = seg.n_words;
                          rec.first_token = seg.first_token;
                          rec.n_tokens = seg.n_tokens;
                          // Only the pointer is handed out; the text remains the session's and
                          // lasts no longer than this entry.
                          rec.text = seg.text.c_str();
                          rec.speaker = seg.speaker;
                      });
}

transcribe_status transcribe_get_word(const transcribe_session* s, int32_t index, transcribe_word* out) {
    return copy_entry(s, s ? &s->words : nullptr, index, out, TRANSCRIBE_WORD_MIN_SIZE,
                      [](transcribe_word& rec, const transcribe::Word& w) {
                          rec.t0_ms = w.t0_ms;
                          rec.t1_ms = w.t1_ms;
                          rec.segment = w.segment;
                          rec.first_token = w.first_token;
                          rec.n_tokens = w.n_tokens;
                          rec.text = w.text.c_str();
                      });
}

transcribe_status transcribe_get_token(const transcribe_session* s, int32_t index, transcribe_token* out) {
    return copy_entry(s, s ? &s->tokens : nullptr, index, out, TRANSCRIBE_TOKEN_MIN_SIZE,
                      [](transcribe_token& rec, const transcribe::Token& t) {
                          rec.id = t.id;
                          rec.p = t.p;
                          rec.t0_ms = t.t0_ms;
                          rec.t1_ms = t.t1_ms;
                          rec.segment = t.segment;
                          rec.word = t.word;
                          rec.text = t.text.c_str();
                      });
}

// This fill sets no text pointer, unlike the three getters above.
transcribe_status transcribe_get_speaker_segment(const transcribe_session* s, int32_t index,
                                                 transcribe_speaker_segment* out) {
    return copy_entry(s, s ? &s->speaker_segments : nullptr, index, out, TRANSCRIBE_SPEAKER_SEGMENT_MIN_SIZE,
                      [](transcribe_speaker_segment& rec, const transcribe::SpeakerSegment& seg) {
                          rec.t0_ms = seg.t0_ms;
                          rec.t1_ms = seg.t1_ms;
                          rec.speaker = seg.speaker;
                          rec.confidence = seg.confidence;
                      });
}

}  // extern "C"
