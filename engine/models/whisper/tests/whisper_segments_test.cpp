// Whisper segments from a window's tokens, the advance of the window loop, the
// segment and raw texts, and the end of a run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engine/core/text/tokenizer.h"
#include "engine/models/whisper/segments.h"
#include "engine/models/whisper/whisper_model.h"
#include "engine/testing/log_capture.h"
#include "engine/testing/scoped_env.h"

namespace {

namespace tw = transcribe::whisper;

// Ids from 60 up are timestamps in this vocabulary and all text ids, kEot included, lie below. The
// range reaches far enough for a full window: 30 s is id 60 + 1500 = 1560, under kVocab.
constexpr int32_t kTsBegin = 60;
constexpr int32_t kVocab = 2000;
constexpr int32_t kWindow = 3000;

// Text ids of the test vocabulary.
constexpr int32_t kHello = 1, kWorld = 2, kMore = 3, kHi = 4, kBlank = 5, kEot = 50;

// Id of the timestamp token for a time, at 0.02 s per step. The added 0.5 rounds to the nearest
// step, since the quotient can land just under a whole number and the cast would then drop a step.
// ts(1.2) is 60 + 60 = 120 and ts(2.4) is 180.
int32_t ts(double seconds) {
    return kTsBegin + static_cast<int32_t>(seconds / 0.02 + 0.5);
}

// Timestamp ids keep an empty piece, so a text such as "<|1.20|>" expected below has to be
// computed from the id and can't come from the vocabulary.
transcribe::Tokenizer make_tokenizer() {
    std::vector<std::string> pieces(kVocab, "");
    pieces[kHello] = " Hello";
    pieces[kWorld] = " world";
    pieces[kMore] = " more";
    pieces[kHi] = " Hi";
    pieces[kBlank] = " \t";
    pieces[kEot] = "<|endoftext|>";
    transcribe::Tokenizer tok;
    EXPECT_EQ(tok.load_raw_vocab(std::move(pieces), -1, kEot, kEot, -1), 0);
    return tok;
}

// Cuts one window with the test vocabulary; the tokenizer is built on the first call and shared by
// later ones. The advance starts at -7, a value no test expects, so a path of build_segments that
// forgets to set it fails the check.
tw::Segmentation cut(const std::vector<int32_t>& tokens, int64_t offset_ms = 0, bool make_segments = true) {
    static const transcribe::Tokenizer tok = make_tokenizer();
    tw::Segmentation s;
    s.advance = -7;
    tw::build_segments(s, tokens, tok, offset_ms, kWindow, make_segments, kTsBegin, kVocab);
    return s;
}

void expect_segment(const transcribe::Segment& s, int64_t t0, int64_t t1, const std::string& text) {
    EXPECT_EQ(s.t0_ms, t0);
    EXPECT_EQ(s.t1_ms, t1);
    EXPECT_EQ(s.text, text);
    EXPECT_EQ(s.first_word, 0);
    EXPECT_EQ(s.n_tokens, 0);
}

TEST(WhisperSegments, UnfinishedSegmentIsLeftForTheNextWindow) {
    // Two timestamps in a row mark a cut. The pairs sit at indices 2-3 and 5-6, so the first slice
    // is indices 0 to 2. The last slice runs from 3 to 6 and also keeps the second timestamp of
    // its pair, which makes 7 tokens consumed and leaves kMore at index 7.
    const std::vector<int32_t> t = {ts(0), kHello, ts(1.2), ts(1.2), kWorld, ts(2.4), ts(2.5), kMore};
    const auto s = cut(t);
    ASSERT_EQ(s.segments.size(), 2u);
    expect_segment(s.segments[0], 0, 1200, "Hello");
    expect_segment(s.segments[1], 1200, 2400, "world");
    ASSERT_EQ(s.token_lists.size(), 2u);
    EXPECT_EQ(s.token_lists[0], (std::vector<int32_t>{ts(0), kHello, ts(1.2)}));
    EXPECT_EQ(s.token_lists[1], (std::vector<int32_t>{ts(1.2), kWorld, ts(2.4), ts(2.5)}));
    // [2.40] is step 180 - 60 = 120, and a step of 20 ms spans two frames of 10 ms, hence 240.
    EXPECT_EQ(s.advance, 240) << "the closing [2.40], two frames per step";
    EXPECT_EQ(s.consumed, 7u) << "\"more\" comes again in the next window";

    // The offset is added to both segment times, 1200 + 30000 and 2400 + 30000, while the token
    // ids stay as they were.
    const auto shifted = cut(t, 30000);
    expect_segment(shifted.segments[1], 31200, 32400, "world");
    EXPECT_EQ(shifted.advance, 240) << "the advance is window-relative";
}

TEST(WhisperSegments, SingleTimestampEndingTakesTheWholeWindow) {
    // The list ends with one timestamp after text rather than a pair, so nothing is left
    // unfinished: all six tokens are consumed and the window advances by its full 3000 frames.
    const auto s = cut({ts(0), kHello, ts(1.2), ts(1.2), kWorld, ts(2.4)});
    ASSERT_EQ(s.segments.size(), 2u);
    expect_segment(s.segments[1], 1200, 2400, "world");
    EXPECT_EQ(s.token_lists.back(), (std::vector<int32_t>{ts(1.2), kWorld, ts(2.4)}));
    EXPECT_EQ(s.advance, kWindow);
    EXPECT_EQ(s.consumed, 6u);
}

TEST(WhisperSegments, WindowsWithoutTimestampPairs) {
    // With no pair the whole list is one slice, and its last timestamp gives the end: 5000 + 800
    // ms.
    auto s = cut({ts(0), kHi, ts(0.8)}, 5000);
    ASSERT_EQ(s.segments.size(), 1u);
    expect_segment(s.segments[0], 5000, 5800, "Hi");
    EXPECT_EQ(s.advance, kWindow);
    EXPECT_EQ(s.token_lists.size(), 1u);

    // No closing timestamp here, so the segment runs to the end of the window: 5000 + 3000 frames
    // of 10 ms = 35000.
    s = cut({ts(0), kHi, kWorld}, 5000);
    ASSERT_EQ(s.segments.size(), 1u);
    expect_segment(s.segments[0], 5000, 35000, "Hi world");

    s = cut({kHi, kWorld});  // timestamps off: no timestamp at all
    ASSERT_EQ(s.segments.size(), 1u);
    expect_segment(s.segments[0], 0, 30000, "Hi world");
    EXPECT_EQ(s.token_lists[0], (std::vector<int32_t>{kHi, kWorld}));

    // Even an empty window must advance in full; an advance of zero would have the loop decode the
    // same audio again.
    s = cut({});
    EXPECT_TRUE(s.segments.empty());
    EXPECT_TRUE(s.token_lists.empty());
    EXPECT_EQ(s.advance, kWindow);
    s = cut({ts(0)});
    EXPECT_TRUE(s.segments.empty()) << "no text";
    EXPECT_EQ(s.token_lists.size(), 1u);
}

TEST(WhisperSegments, BackwardsAndEmptySlices) {
    // A closing timestamp lower than its opening one: end = start.
    auto s = cut({ts(2.0), kHello, ts(1.0), ts(1.0), kWorld, ts(3.0)});
    ASSERT_EQ(s.segments.size(), 2u);
    // The end is raised to the start, 2000, so a segment's duration can't be negative.
    expect_segment(s.segments[0], 2000, 2000, "Hello");

    // A slice of whitespace only: no segment, still a token list.
    s = cut({ts(0), kBlank, ts(1.0), ts(1.0), kWorld, ts(2.0)});
    ASSERT_EQ(s.segments.size(), 1u);
    expect_segment(s.segments[0], 1000, 2000, "world");
    // Token lists therefore can't be paired with segments by index: list 0 is the blank slice,
    // while segment 0 comes from list 1.
    EXPECT_EQ(s.token_lists.size(), 2u);

    // With segments off the token lists and advance are the same.
    const std::vector<int32_t> t = {ts(0), kHello, ts(1.2), ts(1.2), kWorld, ts(2.4), ts(2.5), kMore};
    s = cut(t, 0, false);
    EXPECT_TRUE(s.segments.empty());
    EXPECT_EQ(s.token_lists.size(), 2u);
    EXPECT_EQ(s.advance, 240);
}

TEST(WhisperSegments, Texts) {
    const auto tok = make_tokenizer();
    const std::vector<int32_t> t = {ts(0), kHello, ts(1.2), kEot};
    // This text keeps the leading space and the end token, and writes each timestamp with two
    // decimals: id 120 gives (120 - 60) * 0.02 = 1.20.
    EXPECT_EQ(tw::timestamped_text(tok, t, kTsBegin), "<|0.00|> Hello<|1.20|><|endoftext|>");
    EXPECT_EQ(tw::timestamped_text(tok, {ts(30.0)}, kTsBegin), "<|30.00|>");
    EXPECT_EQ(tw::segment_text(t, tok, 0, 4, kTsBegin, kVocab), "Hello<|endoftext|>")
        << "specials below 50257 are text to the segment builder";
    // Whitespace is trimmed from both ends of the joined text, here " \t Hi \t".
    EXPECT_EQ(tw::segment_text({kBlank, kHi, kBlank}, tok, 0, 3, kTsBegin, kVocab), "Hi");
    EXPECT_EQ(tw::segment_text({ts(0), ts(1)}, tok, 0, 2, kTsBegin, kVocab), "");
}

// RunTotals holds pointers to the token vectors, so these must outlive each finish_run call. One
// session goes through three runs, with reset_results between them so that a segment of the
// previous run can't satisfy a later check.
TEST(WhisperSegments, FinishRun) {
    tw::WhisperModel model;
    model.vocab = make_tokenizer();
    tw::WhisperSession session;
    const std::vector<int32_t> text = {kHello, kWorld};
    const std::vector<int32_t> generated = {kHello, kWorld, kEot};
    tw::RunTotals totals;
    totals.text_tokens = &text;
    totals.generated = &generated;
    totals.ts_begin = kTsBegin;

    // A leftover value that finish_run must overwrite even though decoding_started was not set.
    session.decoder_us = 99;
    tw::finish_run(session, model, totals);
    EXPECT_EQ(session.decoder_us, 0) << "no window was encoded";
    EXPECT_EQ(session.full_text, "Hello world");
    EXPECT_EQ(session.raw_text, " Hello world<|endoftext|>");
    ASSERT_EQ(session.segments.size(), 1u);
    // Without timestamps the whole trimmed text becomes one segment, with both times 0.
    expect_segment(session.segments[0], 0, 0, "Hello world");
    EXPECT_EQ(session.timestamp_kind, TRANSCRIBE_TIMESTAMPS_NONE);
    EXPECT_TRUE(session.result_valid);

    // Timestamps on: the window loop's segments stand alone.
    session.reset_results();
    const std::vector<int32_t> none;
    totals.text_tokens = &none;
    totals.generated = &none;
    totals.want_timestamps = true;
    totals.decoding_started = true;
    // Setting the start 5 ms in the past gives a known lower bound without sleeping. The clock
    // runs on until finish_run reads it, so the check is >= and not ==.
    totals.decode_start_us = ggml_time_us() - 5000;
    tw::finish_run(session, model, totals);
    EXPECT_TRUE(session.segments.empty());
    EXPECT_EQ(session.full_text, "");
    EXPECT_EQ(session.timestamp_kind, TRANSCRIBE_TIMESTAMPS_SEGMENT);
    EXPECT_GE(session.decoder_us, 5000);

    // Timestamps off with nothing said still leaves one empty segment.
    session.reset_results();
    totals.want_timestamps = false;
    tw::finish_run(session, model, totals);
    ASSERT_EQ(session.segments.size(), 1u);
    EXPECT_EQ(session.segments[0].text, "");
}

TEST(WhisperSegments, PerfReport) {
    tw::WhisperModel model;
    model.vocab = make_tokenizer();
    tw::WhisperSession session;
    // Each add counts as one step as well as adding its time: two steps and 4000 us in total give
    // the average of 2000.0 expected below.
    session.perf.add(tw::WhisperPerfCounters::kStepCompute, 3000);
    session.perf.add(tw::WhisperPerfCounters::kStepCompute, 1000);
    session.perf.n_windows = 1;
    tw::RunTotals totals;
    totals.ts_begin = kTsBegin;
    transcribe_test::LogCapture log;
    {
        transcribe_test::ScopedEnv perf("TRANSCRIBE_PERF_DEBUG", "1");
        tw::finish_run(session, model, totals);
    }
    EXPECT_EQ(log.count_containing("[whisper-perf]"), 6);
    EXPECT_TRUE(log.has("[whisper-perf] chunks=1  encs=0  crosses=0  prompts=0  steps=2", 4)) << log.joined();
    EXPECT_EQ(log.count_containing("step avg us  build=   0.0  alloc=   0.0  compute=2000.0"), 1)
        << log.joined();
    // Clearing between calls makes each count cover a single report: 6 lines for "1", 9 for "cpu".
    log.clear();
    {
        transcribe_test::ScopedEnv perf("TRANSCRIBE_PERF_DEBUG", "cpu");
        tw::finish_run(session, model, totals);
    }
    EXPECT_EQ(log.count_containing("[whisper-perf]"), 9);
    log.clear();
    // The ScopedEnv objects ended with their blocks, so this call runs without their setting and
    // must log no report.
    tw::finish_run(session, model, totals);
    EXPECT_EQ(log.count_containing("[whisper-perf]"), 0);
}

}  // namespace
