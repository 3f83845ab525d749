// Parsing the MOSS decoder's inline timestamps and speaker tags.
#include "engine/models/moss/moss_markup.h"

#include <cmath>
#include <limits>

namespace transcribe::moss {
namespace {

// Compares with the ASCII digits directly, so the bytes of a multi-byte character, which may be
// negative as char, are simply not digits and the locale plays no part.
bool digit(char c) {
    return c >= '0' && c <= '9';
}

// end is the index just past the closing bracket, as in TimeMark, so one parser's result can be
// passed on as the next one's start.
struct Tag {
    int32_t speaker = 0;
    size_t end = 0;
};

// Reads "[S" digits "]" at p: "[S01]" gives speaker 1 and an end of p + 5. Speaker 0 is refused
// because apply_run_options uses 0 for a segment without a speaker.
std::optional<Tag> parse_tag(const std::string& s, size_t p) {
    if (p + 2 >= s.size() || s[p] != '[' || s[p + 1] != 'S' || !digit(s[p + 2])) return std::nullopt;
    int64_t v = 0;
    size_t i = p + 2;
    while (i < s.size() && digit(s[i])) {
        v = v * 10 + (s[i] - '0');
        // Checked after each digit, so v is still small when it is next multiplied by ten and
        // cannot overflow.
        if (v > std::numeric_limits<int32_t>::max()) return std::nullopt;
        ++i;
    }
    if (i >= s.size() || s[i] != ']' || v < 1) return std::nullopt;
    return Tag{static_cast<int32_t>(v), i + 1};
}

// Times stay empty until parse_transcript has seen all turns, since a missing one is filled from
// its neighbours.
struct Turn {
    std::optional<int64_t> start, end;
    int32_t speaker = 0;
    std::string text;
};

std::string trim(const std::string& s) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    size_t a = 0, b = s.size();
    while (a < b && space(s[a])) ++a;
    while (b > a && space(s[b - 1])) --b;
    return s.substr(a, b - a);
}

}  // namespace

std::optional<TimeMark> parse_time_ms(const std::string& s, size_t p) {
    if (p + 1 >= s.size() || s[p] != '[' || !digit(s[p + 1])) return std::nullopt;
    int64_t whole = 0;
    size_t i = p + 1;
    while (i < s.size() && digit(s[i])) {
        // At this bound, ten times the value plus 9 still fits in int64, so the next line cannot
        // overflow.
        if (whole > 922337203685477579LL) return std::nullopt;
        whole = whole * 10 + (s[i] - '0');
        ++i;
    }
    if (i >= s.size()) return std::nullopt;
    int64_t ms = 0;
    if (s[i] == '.') {
        // A point must be followed by a digit, so "[5.]" is not a time and stays in the text.
        if (i + 1 >= s.size() || !digit(s[i + 1])) return std::nullopt;
        ++i;
        int n = 0;
        while (i < s.size() && digit(s[i])) {
            // Three digits are kept and the fourth rounds: "[12.3456]" gives 345, then 346, so
            // 12346 ms. Digits after the fourth are checked for form but change nothing.
            if (n < 3) {
                ms = ms * 10 + (s[i] - '0');
            } else if (n == 3 && s[i] >= '5') {
                // May reach 1000, which carries over in the final sum: "[1.9995]" is 1000 + 1000 =
                // 2000 ms.
                ms += 1;
            }
            // Pads a short fraction at its last digit: "[1.5]" turns 5 into 500.
            if (n < 3 && (i + 1 >= s.size() || !digit(s[i + 1]))) {
                for (int k = n + 1; k < 3; ++k) ms *= 10;
            }
            ++n;
            ++i;
        }
    }
    if (i >= s.size() || s[i] != ']') return std::nullopt;
    // Leaves room for ms, so the sum below stays within int64.
    if (whole > (std::numeric_limits<int64_t>::max() - 1 - ms) / 1000) return std::nullopt;
    return TimeMark{whole * 1000 + ms, i + 1};
}

// One pass splits the text into turns, two more fill in missing times, and the last writes the
// outputs. "[0.0][S1]Hi[1.5][S2]Yo[3.0]" gives speaker 1 from 0 to 1500 ms and speaker 2 from 1500
// to 3000 ms.
bool parse_transcript(const std::string& s, int64_t duration_ms, std::vector<Segment>& segments,
                      std::vector<SpeakerSegment>& speakers, std::string& full_text) {
    std::vector<Turn> turns;
    std::optional<Turn> open;
    std::string leading;
    // Until the first tag opens a turn, text collects in leading.
    auto text_of = [&]() -> std::string& { return open ? open->text : leading; };
    auto close = [&](std::optional<int64_t> end) {
        if (!open) return;
        open->end = end;
        turns.push_back(std::move(*open));
        open.reset();
    };
    size_t i = 0;
    while (i < s.size()) {
        if (s[i] != '[') {
            text_of() += s[i++];
            continue;
        }
        if (const auto t1 = parse_time_ms(s, i)) {
            const size_t q = t1->end;
            // A time directly before a tag does two jobs: it ends the turn that is open and starts
            // the new one.
            if (const auto tag = parse_tag(s, q)) {
                close(t1->ms);
                open = Turn{t1->ms, std::nullopt, tag->speaker, {}};
                i = tag->end;
                continue;
            }
            // Two times before a tag leave a gap between turns: in "[1.5][2.0][S2]" the first ends
            // the old turn and the second starts the new one.
            const auto t2 = parse_time_ms(s, q);
            const auto tag2 = t2 ? parse_tag(s, t2->end) : std::nullopt;
            if (t2 && tag2) {
                if (open) {
                    close(t1->ms);
                    open = Turn{t2->ms, std::nullopt, tag2->speaker, {}};
                    i = tag2->end;
                } else {
                    // With no turn to end, the first time is kept as text. The scan resumes at the
                    // second, which then opens the turn through the case above.
                    leading += s.substr(i, q - i);
                    i = q;
                }
                continue;
            }
            // A time with no tag after it is an end mark only as the last thing in the string;
            // elsewhere it is kept as spoken text.
            if (q == s.size() && open) {
                close(t1->ms);
                i = q;
                continue;
            }
            text_of() += s.substr(i, q - i);
            i = q;
            continue;
        }
        if (const auto tag = parse_tag(s, i)) {
            // A tag without a time says nothing about when the previous turn ended, so that is
            // left for the passes below.
            close(std::nullopt);
            open = Turn{std::nullopt, std::nullopt, tag->speaker, {}};
            i = tag->end;
            continue;
        }
        text_of() += s[i++];
    }
    close(std::nullopt);
    if (turns.empty()) return false;

    if (!turns[0].start) turns[0].start = 0;
    for (size_t k = 1; k < turns.size(); ++k) {
        // Going forwards means the previous start is already known when it is needed.
        if (!turns[k].start) turns[k].start = turns[k - 1].end ? *turns[k - 1].end : *turns[k - 1].start;
        if (*turns[k].start < 0) turns[k].start = 0;
    }
    for (size_t k = turns.size(); k-- > 0;) {
        // All starts are set by now, so a missing end can take the next turn's start, and the last
        // turn runs to the end of the audio.
        if (!turns[k].end) turns[k].end = k + 1 < turns.size() ? *turns[k + 1].start : duration_ms;
        // Times from the decoder may run backwards. A turn from 4000 to 3000 becomes an empty one
        // at 4000, not a negative span.
        if (*turns[k].end < *turns[k].start) turns[k].end = *turns[k].start;
    }
    segments.clear();
    speakers.clear();
    full_text.clear();
    // Text before the first turn becomes a segment that ends where that turn begins, and it gets
    // no speaker segment.
    if (const std::string lead = trim(leading); !lead.empty()) {
        Segment seg;
        seg.text = lead;
        seg.t1_ms = *turns[0].start;
        segments.push_back(std::move(seg));
        full_text = lead;
    }
    for (const Turn& t : turns) {
        const std::string text = trim(t.text);
        if (!text.empty()) {
            if (!full_text.empty()) full_text += ' ';
            full_text += text;
        }
        // A turn with blank text still yields a segment and a speaker segment, though it adds
        // nothing to full_text.
        Segment seg;
        seg.text = text;
        seg.t0_ms = *t.start;
        seg.t1_ms = *t.end;
        seg.speaker = t.speaker;
        segments.push_back(std::move(seg));
        speakers.push_back({*t.start, *t.end, t.speaker, std::numeric_limits<float>::quiet_NaN()});
    }
    return true;
}

void apply_run_options(const transcribe_run_params* params, std::vector<Segment>& segments,
                       std::vector<SpeakerSegment>& speakers) {
    // Only an explicit ON keeps the speakers; null params drop both speakers and times. The
    // segments stay split by turn even when their speakers are cleared.
    if (params == nullptr || params->diarize != TRANSCRIBE_SWITCH_ON) {
        speakers.clear();
        for (Segment& s : segments) s.speaker = 0;
    }
    if (params == nullptr || params->timestamps == TRANSCRIBE_TIMESTAMPS_NONE) {
        for (Segment& s : segments) s.t0_ms = s.t1_ms = 0;
        for (SpeakerSegment& s : speakers) s.t0_ms = s.t1_ms = 0;
    }
}

// The markup times whole turns, so any requested granularity is reported as segments.
int32_t timestamp_kind(const transcribe_run_params* params) {
    return params != nullptr && params->timestamps != TRANSCRIBE_TIMESTAMPS_NONE
               ? TRANSCRIBE_TIMESTAMPS_SEGMENT
               : TRANSCRIBE_TIMESTAMPS_NONE;
}

namespace {

// Shared by the session and the batch result, which hold the same fields under the same names.
template <typename Result>
void fill(Result& r, const transcribe_run_params* params, const std::string& raw, int64_t duration_ms) {
    r.raw_text = raw;
    if (parse_transcript(raw, duration_ms, r.segments, r.speaker_segments, r.full_text)) {
        apply_run_options(params, r.segments, r.speaker_segments);
        r.timestamp_kind = timestamp_kind(params);
        return;
    }
    // Without a speaker tag parse_transcript has left the outputs alone, so the raw text becomes
    // one segment over the whole duration. It is appended, so r.segments must be empty on entry.
    r.full_text = raw;
    r.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
    Segment seg;
    seg.text = raw;
    seg.t1_ms = duration_ms;
    r.segments.push_back(std::move(seg));
}

}  // namespace

void write_result(transcribe_session& session, const transcribe_run_params* params, const std::string& raw,
                  int64_t duration_ms) {
    fill(session, params, raw, duration_ms);
}

void fill_batch_result(BatchResult& out, const MossModel& model, const transcribe_run_params* params,
                       std::vector<int32_t> tokens, int64_t n_samples) {
    // Clears whatever an earlier use left behind, which fill relies on when it appends.
    out = BatchResult{};
    // Takes off a single closing end token so that it is not decoded into the text; tokens is the
    // function's own copy.
    if (!tokens.empty() && tokens.back() == model.eos_id) tokens.pop_back();
    const std::string raw = model.vocab.decode(tokens.data(), static_cast<int32_t>(tokens.size()));
    const int32_t rate = model.hparams.fe_sample_rate;
    // Multiplies before dividing to keep the milliseconds: 40000 samples at 16000 Hz give 2500 ms.
    // A rate of zero gives a duration of 0 instead of a division by zero.
    fill(out, params, raw, rate > 0 ? n_samples * 1000 / rate : 0);
    out.result_valid = true;
    out.status = TRANSCRIBE_OK;
}

}  // namespace transcribe::moss
