// The merged capture transcript: segments on the session clock, the notice
// about failed windows, timeline order, the timestamped and plain texts, and
// re-cleaning.
#include <gtest/gtest.h>

#include "core/capture/transcript.h"

namespace kelo::capture_model {
namespace {

// Ids "id-1", "id-2", ... in call order.
IdSource counting_ids() {
    // The counter lives inside the returned function, so each call of counting_ids starts again at
    // "id-1" and tests do not affect each other. An id that was skipped or used up needlessly
    // shows as a gap or shift in the numbers.
    return [n = 0]() mutable { return "id-" + std::to_string(++n); };
}

// The capture id is fixed to "c". The defaults let a test state only the fields it is about.
CaptureSegment segment(std::string id, std::uint32_t start, std::uint32_t end,
                       CaptureSource source = CaptureSource::Microphone, std::string text = "x",
                       std::string track = "t") {
    return CaptureSegment{std::move(id), "c", std::move(track), std::move(text), start, end, source};
}

TEST(CaptureTranscript, WindowsBecomeSegmentsOnTheSessionClock) {
    // The track starts 4000 ms into the session, and that offset is added to each window's own
    // start. The first window begins at 4000 + 2500 = 6500 and lasts 24000 samples, 1500 ms at 16
    // samples per millisecond, so it ends at 8000.
    const SegmentTrack track{"t1", 4000, CaptureSource::SystemOutput};
    const TranscriptionWindow windows[] = {
        {0, 24000, 2500, "  hello there \n"},
        {24000, 48000, 4000, "   "},      // blank: no segment, the next one still comes
        {48000, 40000, 6000, "back"},     // end below first: zero length
        {0, 16000, 4294967000u, "late"},  // start saturates, and so does the end
    };
    // The blank window must not use up an id: "back" is the third window but gets "id-2". For
    // "late", 4000 + 4294967000 exceeds 32 bits, so both times stop at 4294967295 instead of
    // wrapping to a small number.
    const auto segs = segments_for_track("cap", track, windows, counting_ids());
    EXPECT_EQ(segs, (std::vector<CaptureSegment>{
                        {"id-1", "cap", "t1", "hello there", 6500, 8000, CaptureSource::SystemOutput},
                        {"id-2", "cap", "t1", "back", 10000, 10000, CaptureSource::SystemOutput},
                        {"id-3", "cap", "t1", "late", 4294967295u, 4294967295u, CaptureSource::SystemOutput},
                    }));
}

TEST(CaptureTranscript, FailedWindowNotice) {
    // The first number counts windows that succeeded and the second those that failed, so 8 and 2
    // read as "2 of 10". A track without failures is left out of the sentence.
    const WindowTally some[] = {{"Microphone", 8, 2}, {"System audio", 10, 0}, {"App audio", 3, 1}};
    EXPECT_EQ(
        describe_failed_windows(some),
        "Part of this recording could not be transcribed: 2 of 10 windows failed on Microphone, 1 of 4 on "
        "App audio.");
    // A track where nothing succeeded still has a valid total, 0 + 3, and the sentence must not
    // begin with a separator for the healthy track before it.
    const WindowTally later_only[] = {{"Microphone", 8, 0}, {"System audio", 0, 3}};
    EXPECT_EQ(describe_failed_windows(later_only),
              "Part of this recording could not be transcribed: 3 of 3 windows failed on System audio.");
    const WindowTally none[] = {{"Microphone", 8, 0}, {"System audio", 10, 0}};
    // No failures means no notice at all, the same as for an empty list.
    EXPECT_EQ(describe_failed_windows(none), std::nullopt);
    EXPECT_EQ(describe_failed_windows({}), std::nullopt);
}

// Segments are ordered by start, then end, then microphone before system output, then id. "x"
// starts first, "y" ends earlier than the rest, "a" and "z" are both microphone and differ by id,
// and "b" comes last because its source outranks its id.
TEST(CaptureTranscript, TimelineOrder) {
    const std::vector<CaptureSegment> in = {
        segment("b", 100, 200, CaptureSource::SystemOutput),
        segment("z", 100, 200, CaptureSource::Microphone),
        segment("a", 100, 200, CaptureSource::Microphone),
        segment("y", 100, 150, CaptureSource::SystemOutput),
        segment("x", 50, 900, CaptureSource::SystemOutput),
    };
    std::vector<std::string> ids;
    for (const auto& s : sort_timeline(in)) ids.push_back(s.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"x", "y", "a", "z", "b"}));
    EXPECT_EQ(in[0].id, "b");  // the input is left alone
}

TEST(CaptureTranscript, RenderedTextWithTimesAndLabels) {
    // The times check the clock format: 309 s is 5 min 9 s, 3725 s is 1 h 2 min 5 s, 360000 s
    // needs three hour digits, and 999 ms rounds down to zero. The end times are all 0 because
    // only the start is printed.
    const std::vector<CaptureSegment> segs = {
        segment("1", 309'000, 0, CaptureSource::Microphone, "hi", "mic"),
        segment("2", 3'725'000, 0, CaptureSource::SystemOutput, "there", "sys"),
        segment("3", 360'000'000, 0, CaptureSource::SystemOutput, " as stored ", "other"),
        segment("4", 999, 0, CaptureSource::Microphone, "unlabelled", "gone"),
    };
    // "mic" appears twice and the first entry wins. The tracks "other" and "gone" have no entry,
    // so their lines fall back to the general name of their source.
    const TrackLabel labels[] = {{"mic", "USB Mic"}, {"sys", "Zoom"}, {"mic", "second entry"}};
    EXPECT_EQ(render_transcript(segs, labels),
              "[00:05:09] USB Mic: hi\n"
              "[01:02:05] Zoom: there\n"
              "[100:00:00] System audio:  as stored \n"
              "[00:00:00] Microphone: unlabelled\n");
    EXPECT_EQ(render_transcript({}, labels), "");
}

TEST(CaptureTranscript, JoinedText) {
    // The blank segment must add neither text nor a second space, and the others are trimmed
    // before being joined with one space.
    const std::vector<CaptureSegment> segs = {segment("1", 0, 0, CaptureSource::Microphone, "first"),
                                              segment("2", 0, 0, CaptureSource::Microphone, "   "),
                                              segment("3", 0, 0, CaptureSource::Microphone, " second ")};
    EXPECT_EQ(join_segment_texts(segs), "first second");
    EXPECT_EQ(join_segment_texts({}), "");
}

TEST(CaptureTranscript, RecleaningDropsEmptyResultsAndNeverKeepsAnId) {
    // The chain can empty a text completely: "um" becomes nothing, so that segment is dropped,
    // while " um ok " becomes "ok" after trimming.
    const std::vector<TextStage> chain = {TextStage::FindReplace{true, {{"um", ""}, {"teh", "the"}}}};
    const std::vector<CaptureSegment> segs = {
        segment("old-1", 0, 100, CaptureSource::Microphone, "teh plan"),
        segment("old-2", 100, 200, CaptureSource::SystemOutput, "um"),
        segment("old-3", 200, 300, CaptureSource::SystemOutput, " um ok "),
    };
    // Times, track and source are carried over and only text and id change. The dropped segment
    // takes no id, so the third input becomes "id-2".
    const auto out = reclean_segments(segs, chain, counting_ids());
    EXPECT_EQ(out,
              (std::vector<CaptureSegment>{{"id-1", "c", "t", "the plan", 0, 100, CaptureSource::Microphone},
                                           {"id-2", "c", "t", "ok", 200, 300, CaptureSource::SystemOutput}}));
    // Without stages the text is only trimmed, and the id is still new.
    const auto plain = reclean_segments(segs, {}, counting_ids());
    // Stops here on a wrong size, because the checks below index into the result. Without stages
    // "um" is kept, so all three segments remain.
    ASSERT_EQ(plain.size(), 3u);
    EXPECT_EQ(plain[2].text, "um ok");
    EXPECT_EQ(plain[0].id, "id-1");
    EXPECT_TRUE(reclean_segments({}, chain, counting_ids()).empty());
}

}  // namespace
}  // namespace kelo::capture_model
