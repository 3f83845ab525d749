// Word-time and speaker tags of the generated text, and the result records
// they become.
#include "engine/models/granite_speech/granite_output.h"

#include <algorithm>
#include <limits>

namespace transcribe::granite {
namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Empty or all-blank input gives an empty string, since the two ends meet; the parsers below use
// that to drop blank words and turns.
std::string trim(const std::string& s) {
    size_t a = 0, b = s.size();
    while (a < b && is_space(s[a])) ++a;
    while (b > a && is_space(s[b - 1])) --b;
    return s.substr(a, b - a);
}

// A longer digit run than this stays literal text: its value would not fit
// the millisecond arithmetic.
constexpr int kMaxTagDigits = 9;

// "[T:" digits "]" with optional whitespace around the digits, at pos: the
// tag's end and value, or false.
bool read_time_tag(const std::string& s, size_t pos, size_t& end, int64_t& value) {
    // compare() throws when pos lies beyond the end of s, so callers must pass a valid index; a
    // remainder shorter than three characters simply doesn't match.
    if (s.compare(pos, 3, "[T:") != 0) return false;
    size_t i = pos + 3;
    while (i < s.size() && is_space(s[i])) ++i;
    const size_t first = i;
    int64_t v = 0;
    while (i < s.size() && is_digit(s[i])) {
        // Reached with nine digits read and a tenth waiting: "[T:123456789]" is a tag,
        // "[T:1234567890]" is not.
        if (static_cast<int>(i - first) == kMaxTagDigits) return false;
        v = v * 10 + (s[i] - '0');
        ++i;
    }
    if (i == first) return false;
    while (i < s.size() && is_space(s[i])) ++i;
    if (i >= s.size() || s[i] != ']') return false;
    // The outputs are written only after the closing bracket is seen, so a refused tag leaves end
    // and value as the caller set them.
    end = i + 1;
    value = v;
    return true;
}

// One plain segment over the whole audio.
void plain(const std::string& text, int64_t duration_ms, std::vector<Segment>& segments) {
    // This appends, so the list must arrive empty for the segment to be the only one.
    Segment seg;
    seg.text = text;
    seg.t1_ms = duration_ms;
    segments.push_back(std::move(seg));
}

}  // namespace

// Collects characters until a tag closes them as a word. A tag gives only an end time, so each
// word starts where the previous tag ended: "hello [T:45] world [T:82]" gives hello from 0 to 450
// ms, world from 450 to 820 ms, and returns "hello world".
std::string parse_word_timestamps(const std::string& text, int64_t duration_ms, std::vector<Word>& words,
                                  std::vector<Segment>& segments) {
    std::string buffer;
    int64_t previous_tag = -1, wraps = 0, previous_end = 0;
    const size_t first_word = words.size();
    auto emit = [&](int64_t t0, int64_t t1) {
        const std::string w = trim(buffer);
        // A lone "_" makes no word, but its tag still moves previous_end, so that stretch becomes
        // a gap instead of lengthening the next word.
        if (!w.empty() && w != "_") {
            Word word;
            word.text = w;
            word.t0_ms = t0;
            word.t1_ms = t1;
            words.push_back(std::move(word));
        }
        buffer.clear();
    };
    for (size_t i = 0; i < text.size();) {
        size_t end = 0;
        int64_t v = 0;
        if (text[i] == '[' && read_time_tag(text, i, end, v)) {
            // A value below the previous one means the count has started over, and each restart
            // adds 10 seconds. Tags 950 and then 30 give 9500 ms and 300 + 10000 = 10300 ms; an
            // equal value adds nothing.
            if (previous_tag >= 0 && v < previous_tag) ++wraps;
            const int64_t t1 = v * 10 + wraps * 10000;
            emit(previous_end, t1);
            previous_end = t1;
            previous_tag = v;
            i = end;
            continue;
        }
        buffer.push_back(text[i]);
        ++i;
    }
    // Text after the last tag is a last word; without any tag the model did
    // not write word times at all and the text stays whole.
    if (previous_tag >= 0) emit(previous_end, std::max(previous_end, duration_ms));
    std::string joined;
    for (size_t i = first_word; i < words.size(); ++i) {
        if (!joined.empty()) joined += ' ';
        joined += words[i].text;
    }
    if (words.size() > first_word) {
        Segment seg;
        seg.text = joined;
        seg.t0_ms = words[first_word].t0_ms;
        seg.t1_ms = words.back().t1_ms;
        // The index counts from the start of the whole list, so words that were there before the
        // call are skipped.
        seg.first_word = static_cast<int32_t>(first_word);
        seg.n_words = static_cast<int32_t>(words.size() - first_word);
        segments.push_back(std::move(seg));
    }
    return joined;
}

// Cuts the text at each tag into turns, then turns them into records. "[Speaker 1]: Hi [Speaker
// 2]: Yes" gives two segments, two speaker segments and the full text "Hi Yes".
bool parse_speaker_turns(const std::string& text, std::vector<Segment>& segments,
                         std::vector<SpeakerSegment>& speakers, std::string& full_text) {
    // The list starts with a turn for speaker 0, so turns.back() is valid before any tag has been
    // read.
    std::vector<SpeakerTurn> turns(1);
    bool found = false;
    static const std::string kTag = "[Speaker ";
    for (size_t i = 0; i < text.size();) {
        if (text.compare(i, kTag.size(), kTag) == 0 && i + kTag.size() < text.size() &&
            is_digit(text[i + kTag.size()])) {
            size_t j = i + kTag.size();
            int64_t v = 0;
            // The bound keeps v within int32_t. A digit that would pass it ends the loop and then
            // stands where "]" is required, so the tag stays literal text.
            while (j < text.size() && is_digit(text[j]) && v * 10 + (text[j] - '0') <= 2147483647) {
                v = v * 10 + (text[j] - '0');
                ++j;
            }
            // Number 0 is refused because 0 already marks text before the first tag.
            if (v >= 1 && j < text.size() && text[j] == ']') {
                ++j;
                if (j < text.size() && text[j] == ':') ++j;
                if (j < text.size() && text[j] == ' ') ++j;
                turns.push_back({static_cast<int32_t>(v), {}});
                found = true;
                i = j;
                continue;
            }
        }
        turns.back().text.push_back(text[i]);
        ++i;
    }
    if (!found) return false;
    segments.clear();
    speakers.clear();
    full_text.clear();
    for (const SpeakerTurn& turn : turns) {
        const std::string t = trim(turn.text);
        // Only the untagged opening turn is dropped when blank; a tagged speaker with no text
        // still gets both records.
        if (turn.speaker == 0 && t.empty()) continue;
        Segment seg;
        seg.text = t;
        seg.speaker = turn.speaker;
        segments.push_back(std::move(seg));
        if (!full_text.empty() && !t.empty()) full_text += ' ';
        full_text += t;
        if (turn.speaker >= 1) {
            SpeakerSegment sp;
            sp.speaker = turn.speaker;
            // The text carries no confidence. NaN compares unequal even to itself, so readers need
            // an isnan test.
            sp.confidence = std::numeric_limits<float>::quiet_NaN();
            speakers.push_back(sp);
        }
    }
    return true;
}

bool diarize_active(const GraniteModel& model, const transcribe_run_params* params) {
    return params != nullptr && model.has_feature(kFeatureDiarization) &&
           params->diarize == TRANSCRIBE_SWITCH_ON;
}

namespace {

// One body serves the session and the batch result, so both types must keep the same field names.
// Word times are tried first, then speaker turns, then a plain segment.
template <typename Result>
void fill(const GraniteModel& model, const transcribe_run_params* params, const std::string& text,
          int64_t duration_ms, Result& r) {
    r.raw_text = text;
    if (params != nullptr && params->timestamps == TRANSCRIBE_TIMESTAMPS_WORD) {
        // Parsing goes into local lists so that r keeps its segments untouched when no word is
        // found and a later form is used.
        std::vector<Word> words;
        std::vector<Segment> segments;
        const std::string joined = parse_word_timestamps(text, duration_ms, words, segments);
        if (!words.empty()) {
            r.full_text = joined;
            r.words = std::move(words);
            r.segments = std::move(segments);
            r.timestamp_kind = TRANSCRIBE_TIMESTAMPS_WORD;
            return;
        }
    }
    if (diarize_active(model, params) &&
        parse_speaker_turns(text, r.segments, r.speaker_segments, r.full_text)) {
        r.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
        return;
    }
    // Reached also when word times or speakers were requested but the text held none; the
    // timestamp kind then reports none.
    r.full_text = text;
    r.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
    plain(text, duration_ms, r.segments);
}

}  // namespace

void write_result(const GraniteModel& model, const transcribe_run_params* params, const std::string& text,
                  int64_t duration_ms, transcribe_session& session) {
    fill(model, params, text, duration_ms, session);
}

void write_batch_result(const GraniteModel& model, const transcribe_run_params* params,
                        const std::string& text, int64_t duration_ms, BatchResult& result) {
    fill(model, params, text, duration_ms, result);
}

}  // namespace transcribe::granite
