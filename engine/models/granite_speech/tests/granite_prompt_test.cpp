// The host side of granite_speech: word-time and speaker tags into result
// records, the task's prompt, and the family's check of the run parameters.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/models/granite_speech/granite_output.h"
#include "engine/models/granite_speech/granite_run.h"
#include "engine/models/granite_speech/tests/support/granite_engine.h"
#include "engine/testing/log_capture.h"

namespace {

using engine_test::GraniteEngine;
using engine_test::GraniteFixtureConfig;
using transcribe_test::LogCapture;
using transcribe_test::TempDir;

// Checks the text side of the family without decoding audio: how tags in the model's answer become
// words, turns and segments, and how run parameters become a prompt or a refusal. The output tests
// feed literal answers to the parsers, and then to write_batch_result, which chooses between them.
// The prompt tests load a small fixture model for its vocabulary and variant, call build_prompt
// and decode the ids back to text to compare them. The last test covers check_run_params, first
// directly and then through a full run. TimedWord and the local structs exist to compare whole
// lists at once.
struct TimedWord {
    std::string text;
    int64_t t0, t1;
    bool operator==(const TimedWord&) const = default;
};

// Keeps only the fields that the cases state, so a mismatch in another field of Word does not fail
// the comparison.
std::vector<TimedWord> timed(const std::vector<transcribe::Word>& words) {
    std::vector<TimedWord> out;
    for (const auto& w : words) out.push_back({w.text, w.t0_ms, w.t1_ms});
    return out;
}

// A tag gives the end of the word before it in hundredths of a second, and a word starts where the
// last tag ended.
TEST(GraniteOutput, WordTagsBecomeTimedWords) {
    struct Case {
        const char* text;
        int64_t duration;
        std::vector<TimedWord> words;
    };
    // Tags wrap at 1000: after 980 (9800 ms), a 15 means 1015, so b ends at 10150 ms, and the 20
    // after it at 10200. Untagged text at the end runs to the duration, but never ends before it
    // starts: with 50 ms of audio, tail becomes 100 to 100. A lone underscore or a tag without
    // text gives no word yet still moves the time, so b starts at 250. Tags with no digits, other
    // characters or ten digits stay in the text, while nine digits are read.
    const std::vector<Case> cases = {
        {"hello [T:45] world [T:82]", 1000, {{"hello", 0, 450}, {"world", 450, 820}}},
        {"a [T:980] b [T:15] c [T:20]", 20000, {{"a", 0, 9800}, {"b", 9800, 10150}, {"c", 10150, 10200}}},
        {"a [T:10] tail", 500, {{"a", 0, 100}, {"tail", 100, 500}}},
        {"a [T:10] tail", 50, {{"a", 0, 100}, {"tail", 100, 100}}},
        {"a [T:10] _ [T:20]   [T:25] b [T:30]", 1000, {{"a", 0, 100}, {"b", 250, 300}}},
        {"[T: 7 ]x[T:9]", 1000, {{"x", 70, 90}}},
        {"x [T:] y [T:q] z [T:5 [T:9]", 900, {{"x [T:] y [T:q] z [T:5", 0, 90}}},
        {"a [T:123456789] b", 10, {{"a", 0, 1234567890}, {"b", 1234567890, 1234567890}}},
        {"a [T:1234567890] b [T:3]", 10, {{"a [T:1234567890] b", 0, 30}}},
    };
    for (const Case& c : cases) {
        std::vector<transcribe::Word> words;
        std::vector<transcribe::Segment> segments;
        const std::string joined =
            transcribe::granite::parse_word_timestamps(c.text, c.duration, words, segments);
        EXPECT_EQ(timed(words), c.words) << c.text;
        // An ASSERT, because the lines below index the segment.
        ASSERT_EQ(segments.size(), 1u) << c.text;
        EXPECT_EQ(segments[0].t0_ms, c.words.front().t0);
        EXPECT_EQ(segments[0].t1_ms, c.words.back().t1);
        EXPECT_EQ(segments[0].n_words, static_cast<int32_t>(c.words.size()));
        std::string expected;
        // The words joined by single spaces must match both the returned text and the segment's
        // text, whatever spacing the tags left behind.
        for (const auto& w : c.words) expected += (expected.empty() ? "" : " ") + w.text;
        EXPECT_EQ(joined, expected);
        EXPECT_EQ(segments[0].text, expected);
    }
    // Without a single tag there are no word times to report.
    std::vector<transcribe::Word> words;
    std::vector<transcribe::Segment> segments;
    // A malformed tag does not count as one. The empty return value and the untouched lists tell
    // the caller to fall back to plain text.
    EXPECT_EQ(transcribe::granite::parse_word_timestamps("no [T:x] tags", 500, words, segments), "");
    EXPECT_TRUE(words.empty());
    EXPECT_TRUE(segments.empty());
}

// Covers both outcomes of the speaker parser: a true result that replaces the text, and a false
// one that leaves its arguments alone.
TEST(GraniteOutput, SpeakerTagsBecomeTurns) {
    struct Turn {
        int32_t speaker;
        std::string text;
        bool operator==(const Turn&) const = default;
    };
    struct Case {
        const char* text;
        std::vector<Turn> turns;
        std::string full;
        size_t speakers;
    };
    // Text before the first tag becomes a turn of speaker 0 and gets no speaker segment, so the
    // second case has two turns but one speaker entry. The colon after a tag is optional. A tag
    // with nothing after it still makes a turn and a speaker entry, but adds no space to the full
    // text.
    const std::vector<Case> cases = {
        {"[Speaker 1]: hi [Speaker 2]: yo", {{1, "hi"}, {2, "yo"}}, "hi yo", 2},
        {"pre [Speaker 1]: hi", {{0, "pre"}, {1, "hi"}}, "pre hi", 1},
        {"[Speaker 12]hi [Speaker 1]:", {{12, "hi"}, {1, ""}}, "hi", 2},
    };
    for (const Case& c : cases) {
        std::vector<transcribe::Segment> segments;
        std::vector<transcribe::SpeakerSegment> speakers;
        // Starts with other text to show that a successful parse replaces it and does not append.
        std::string full = "old";
        ASSERT_TRUE(transcribe::granite::parse_speaker_turns(c.text, segments, speakers, full)) << c.text;
        std::vector<Turn> turns;
        for (const auto& s : segments) turns.push_back({s.speaker, s.text});
        EXPECT_EQ(turns, c.turns) << c.text;
        EXPECT_EQ(full, c.full) << c.text;
        ASSERT_EQ(speakers.size(), c.speakers) << c.text;
        for (const auto& s : speakers) {
            // The tags carry neither times nor a score, so the times stay 0 and the confidence is
            // NaN, which needs isnan because NaN is unequal even to itself.
            EXPECT_EQ(s.t0_ms, 0);
            EXPECT_EQ(s.t1_ms, 0);
            EXPECT_TRUE(std::isnan(s.confidence));
        }
    }
    // None of these is a usable tag: number 0, which stands for untagged text, no number, no
    // closing bracket, and a number too large for 32 bits.
    for (const char* literal :
         {"[Speaker 0]: x", "[Speaker ]: x", "[Speaker 1 x", "[Speaker 99999999999]: x"}) {
        // Starts with one segment so that a parser that clears or fills its output before it gives
        // up would be caught.
        std::vector<transcribe::Segment> segments(1);
        std::vector<transcribe::SpeakerSegment> speakers;
        std::string full = "kept";
        EXPECT_FALSE(transcribe::granite::parse_speaker_turns(literal, segments, speakers, full)) << literal;
        EXPECT_EQ(full, "kept");
        EXPECT_EQ(segments.size(), 1u);
    }
}

// The requested form alone does not decide the result: the text must also hold matching tags,
// otherwise it is written as one plain segment.
TEST(GraniteOutput, ResultWriterPicksTheForm) {
    TempDir dir;
    GraniteEngine e(engine_test::write_granite_fixture(dir, "m.gguf", {}));
    ASSERT_NE(e.model, nullptr);
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    // Captures the parameters by reference, so each change to p below applies to the next call.
    // The duration is fixed at 1000 ms.
    auto write = [&](const char* text) {
        transcribe::BatchResult r;
        transcribe::granite::write_batch_result(e.gm(), &p, text, 1000, r);
        return r;
    };
    p.timestamps = TRANSCRIBE_TIMESTAMPS_WORD;
    transcribe::BatchResult r = write("hello [T:45] world [T:82]");
    EXPECT_EQ(r.timestamp_kind, TRANSCRIBE_TIMESTAMPS_WORD);
    EXPECT_EQ(r.full_text, "hello world");
    // The raw text keeps the tags that the full text has lost.
    EXPECT_EQ(r.raw_text, "hello [T:45] world [T:82]");
    EXPECT_EQ(r.words.size(), 2u);
    ASSERT_EQ(r.segments.size(), 1u);
    // The segment ends with the last word at 820 ms and not with the audio at 1000.
    EXPECT_EQ(r.segments[0].t1_ms, 820);
    // Word times asked for but none written: one plain segment.
    r = write("plain words");
    EXPECT_EQ(r.timestamp_kind, TRANSCRIBE_TIMESTAMPS_NONE);
    EXPECT_TRUE(r.words.empty());
    ASSERT_EQ(r.segments.size(), 1u);
    // With no tag to take a time from, the segment spans the whole duration.
    EXPECT_EQ(r.segments[0].t1_ms, 1000);
    // Word times are switched off again before diarization goes on, since the two are separate
    // tasks.
    p.timestamps = TRANSCRIBE_TIMESTAMPS_DEFAULT;
    p.diarize = TRANSCRIBE_SWITCH_ON;
    r = write("[Speaker 1]: a [Speaker 2]: b");
    EXPECT_EQ(r.speaker_segments.size(), 2u);
    EXPECT_EQ(r.full_text, "a b");
    p.diarize = TRANSCRIBE_SWITCH_DEFAULT;
    r = write("[Speaker 1]: a");
    EXPECT_TRUE(r.speaker_segments.empty()) << "tags stay text without diarization";
    EXPECT_EQ(r.full_text, "[Speaker 1]: a");
}

// Turns ids back to text with special pieces included, so the prompts can be compared as strings.
std::string decoded(const GraniteEngine& e, const std::vector<int32_t>& ids) {
    return e.gm().vocab.decode(ids.data(), static_cast<int32_t>(ids.size()));
}

// The chat form needs a template with the role piece and both role pieces in the vocabulary; if
// one is absent, the prompt falls back to USER and ASSISTANT labels.
TEST(GranitePrompt, ChatAndPlainForms) {
    TempDir dir;
    const std::string system =
        "You are a helpful assistant. Please ensure responses are professional, accurate, and safe.";
    std::vector<int32_t> prefix, suffix;
    {
        GraniteEngine e(engine_test::write_granite_fixture(dir, "m.gguf", {}));
        // Null parameters are allowed and give the variant's own transcription instruction.
        ASSERT_EQ(transcribe::granite::build_prompt(e.gm(), nullptr, prefix, suffix), TRANSCRIBE_OK);
        // Checked as an id because decoded text alone could not tell the single special token from
        // the same characters spelled in several pieces.
        EXPECT_EQ(prefix.front(), engine_test::GraniteTokens::kStartOfRole);
        EXPECT_EQ(decoded(e, prefix), "<|start_of_role|>system<|end_of_role|>" + system +
                                          "<|end_of_text|>\n<|start_of_role|>user<|end_of_role|>");
        EXPECT_EQ(decoded(e, suffix),
                  "can you transcribe the speech into a written format?<|end_of_text|>\n"
                  "<|start_of_role|>assistant<|end_of_role|>");
    }
    {
        GraniteFixtureConfig c;
        c.variant = "granite-speech-4.1-2b-plus";
        GraniteEngine e(engine_test::write_granite_fixture(dir, "m.gguf", c));
        ASSERT_EQ(transcribe::granite::build_prompt(e.gm(), nullptr, prefix, suffix), TRANSCRIBE_OK);
        EXPECT_NE(decoded(e, prefix).find("<|end_of_role|>Knowledge Cutoff Date: April 2024.\nToday's Date: "
                                          "December 19, 2024.\nYou are Granite, developed by IBM. You are a "
                                          "helpful AI assistant<|end_of_text|>"),
                  std::string::npos);
        // A search from position 0 that returns 0 means starts with. This variant puts a space
        // before its instruction, which the default variant does not.
        EXPECT_EQ(decoded(e, suffix).rfind(" can you transcribe the speech into a written format?", 0), 0u);
    }
    // No chat template, or one without the role piece, or a vocabulary
    // without the role pieces: the plain form.
    std::vector<GraniteFixtureConfig> plain(3);
    plain[0].chat_template.clear();
    plain[1].variant = "granite-speech-4.1-2b";
    plain[1].tokens = engine_test::granite_vocabulary();
    // Renaming one of the two role pieces is enough to lose the chat form.
    plain[1].tokens[engine_test::GraniteTokens::kEndOfRole] = "<|y|>";
    plain[2].variant = "granite-speech-4.1-2b";
    plain[2].chat_template = "{{ messages }} <|role|>";
    for (size_t i = 0; i < plain.size(); ++i) {
        GraniteEngine e(engine_test::write_granite_fixture(dir, "m.gguf", plain[i]));
        ASSERT_EQ(transcribe::granite::build_prompt(e.gm(), nullptr, prefix, suffix), TRANSCRIBE_OK) << i;
        EXPECT_EQ(decoded(e, prefix), "USER: ") << i;
        // The first configuration keeps the default variant and so its instruction; the other two
        // name a variant whose instruction differs.
        const std::string instruction =
            i == 0 ? "can you transcribe the speech into a written format?"
                   : "transcribe the speech with proper punctuation and capitalization.";
        EXPECT_EQ(decoded(e, suffix), instruction + "\n ASSISTANT:") << i;
    }
}

TEST(GranitePrompt, RunParametersChooseTheInstruction) {
    TempDir dir;
    GraniteFixtureConfig c;
    // Without a template the suffix is just the instruction and the closing label, so each case
    // can be compared in full.
    c.chat_template.clear();
    GraniteEngine e(engine_test::write_granite_fixture(dir, "m.gguf", c));
    ASSERT_NE(e.model, nullptr);
    struct Case {
        // Plain numbers of the C enums: task 1 is translation, timestamps 3 is word times and
        // diarize 2 is ON.
        int32_t task, timestamps, diarize;
        const char* target;
        transcribe_status status;
        std::string instruction_or_message;
    };
    // A target may be a code or a name in either case, and a region after the code is ignored, so
    // zh-CN gives Mandarin. Translation comes first: the third row also asks for word times and
    // speakers, yet gets the translation prompt. An empty target is refused like a null one. Word
    // times and speakers together are refused only for transcription.
    const std::vector<Case> cases = {
        {1, 1, 0, "DE", TRANSCRIBE_OK, "can you translate the speech into German?"},
        {1, 1, 0, "zh-CN", TRANSCRIBE_OK, "can you translate the speech into Mandarin?"},
        {1, 3, 2, "english", TRANSCRIBE_OK, "can you translate the speech into English?"},
        {1, 1, 0, "Klingon", TRANSCRIBE_ERR_INVALID_ARG,
         "granite: target_language 'Klingon' is not advertised"},
        {1, 1, 0, "", TRANSCRIBE_ERR_INVALID_ARG, "granite: translate task requires a target language"},
        {1, 1, 0, nullptr, TRANSCRIBE_ERR_INVALID_ARG, "granite: translate task requires a target language"},
        {0, 3, 0, nullptr, TRANSCRIBE_OK,
         " Timestamps: Transcribe the speech. After each word, add a timestamp tag showing the end time in "
         "centiseconds, e.g. hello [T:45] world [T:82]"},
        {0, 3, 2, nullptr, TRANSCRIBE_ERR_INVALID_ARG,
         "granite: diarize=ON and timestamps=word are mutually exclusive tasks; request one or the other"},
        {0, 1, 2, nullptr, TRANSCRIBE_OK,
         " Speaker attribution: Transcribe and denote who is speaking by adding [Speaker 1]: and [Speaker 2]: tags "
         "before speaker turns."},
    };
    for (const Case& k : cases) {
        transcribe_run_params p;
        transcribe_run_params_init(&p);
        p.task = k.task;
        p.timestamps = k.timestamps;
        p.diarize = k.diarize;
        p.target_language = k.target;
        std::vector<int32_t> prefix, suffix;
        // Made anew for each case, so a message logged by an earlier case cannot satisfy this one.
        LogCapture log;
        ASSERT_EQ(transcribe::granite::build_prompt(e.gm(), &p, prefix, suffix), k.status)
            << k.instruction_or_message;
        if (k.status == TRANSCRIBE_OK) {
            EXPECT_EQ(decoded(e, suffix), k.instruction_or_message + "\n ASSISTANT:");
        } else {
            EXPECT_TRUE(log.has(k.instruction_or_message, 3)) << log.joined();
        }
    }
}

// The checks apply only while diarization is active, which takes both a model with the feature and
// the switch set to ON.
TEST(GranitePrompt, DiarizationExcludesTranslationAndTimestamps) {
    TempDir dir;
    struct Case {
        bool feature;
        int32_t task, timestamps, diarize;
        transcribe_status status;
    };
    // Translation and timestamps give different errors, and timestamps 2 is refused like 3.
    // Diarize 1 is not ON, so translation passes. In the last row the model has no diarization, so
    // a request that combines all three still passes.
    const std::vector<Case> cases = {
        {true, 1, 1, 2, TRANSCRIBE_ERR_INVALID_ARG},
        {true, 0, 3, 2, TRANSCRIBE_ERR_UNSUPPORTED_TIMESTAMPS},
        {true, 0, 2, 2, TRANSCRIBE_ERR_UNSUPPORTED_TIMESTAMPS},
        {true, 0, 1, 2, TRANSCRIBE_OK},
        {true, 1, 1, 1, TRANSCRIBE_OK},
        {false, 1, 3, 2, TRANSCRIBE_OK},
    };
    // Loads one engine per feature value and runs only the rows meant for it, which saves loading
    // a model for each row.
    for (bool feature : {true, false}) {
        GraniteFixtureConfig c;
        c.diarization = feature;
        GraniteEngine e(engine_test::write_granite_fixture(dir, "m.gguf", c));
        ASSERT_NE(e.session, nullptr);
        for (const Case& k : cases) {
            if (k.feature != feature) continue;
            transcribe_run_params p;
            transcribe_run_params_init(&p);
            p.task = k.task;
            p.timestamps = k.timestamps;
            p.diarize = k.diarize;
            EXPECT_EQ(transcribe::granite::check_run_params(e.session, &p), k.status)
                << k.task << " " << k.timestamps << " " << k.diarize;
        }
    }
    // The engine core asks the family before any work: word times with
    // diarization are refused through the C interface.
    GraniteEngine e(engine_test::write_granite_fixture(dir, "m.gguf", {}));
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.timestamps = TRANSCRIBE_TIMESTAMPS_WORD;
    p.diarize = TRANSCRIBE_SWITCH_ON;
    // build_prompt refuses the same pair with an invalid-argument status, so this different status
    // shows that the parameter check came first.
    EXPECT_EQ(e.run(engine_test::granite_test_audio(1600, 1), &p), TRANSCRIBE_ERR_UNSUPPORTED_TIMESTAMPS);
}

}  // namespace
