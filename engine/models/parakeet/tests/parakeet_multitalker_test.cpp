// Multi-speaker runs of a speaker-kernel Parakeet model with an embedded
// diariser, and the merge, remap and kept-frame rules on synthetic results.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/models/parakeet/multitalker.h"
#include "engine/models/parakeet/parakeet_model.h"
#include "engine/testing/log_capture.h"
#include "engine/testing/scoped_env.h"
#include "engine/testing/sortformer_fixture.h"
#include "support/parakeet_fixture.h"
#include "transcribe.h"

namespace {

using engine_test::ParakeetEngine;
using engine_test::ParakeetFixture;
using transcribe::Segment;
using transcribe::Token;
using transcribe::Word;
using transcribe::parakeet::SpeakerResult;

// Writes one GGUF file that holds both a Parakeet model and its diariser, and returns the path.
// shift has one bias per speaker: in these tests +8 makes that speaker talk and -8 or -9 keeps it
// silent. The file name is fixed, so a second call with the same dir replaces the first file; a
// test that needs two models at once gives each its own directory.
std::string write_multitalker(const transcribe_test::TempDir& dir, const std::vector<float>& shift,
                              int32_t att_right = 2, bool cache_aware = false) {
    ParakeetFixture fx;
    fx.speaker_kernels = true;
    fx.background_kernel = true;
    fx.att_left = 4;
    fx.att_right = att_right;
    // These fields must be set before fill writes the model. A conv_right of 0 with a conv_left of
    // 8 makes the convolution look only at past frames, which chunk-by-chunk encoding depends on.
    if (cache_aware) {
        fx.head = "rnnt";
        fx.style = "chunked_limited";
        fx.conv_left = 8;
        fx.conv_right = 0;
    }
    transcribe_test::GgufFixture f;
    fx.fill(f);
    // Written straight into the filled fixture, so these keys have to come after fill and before
    // the file is written.
    if (cache_aware) {
        f.set_i32("stt.parakeet.encoder.streaming.sampling_frames_first", 1);
        f.set_i32("stt.parakeet.encoder.streaming.pre_encode_cache_size", 9);
        f.set_i32("stt.parakeet.encoder.streaming.drop_extra_pre_encoded", 2);
    }
    engine_test::SortformerFixture sf;
    sf.head_bias_shift = shift;
    // The diariser's tensors go under their own prefix because they share one file with the
    // encoder, and without it the names of the two models could collide.
    sf.fill_diarizer(f, "sortformer.");
    f.set_bool("stt.parakeet.diarizer.embedded", true);
    return f.write(dir.file("mt.gguf"));
}

// Returns the raw status and asserts nothing, so callers can expect success, a given error, or any
// outcome. The transcript stays in e.session, which must not be null. The init call comes first
// because it fills the whole struct, and the two fields set after it override its defaults.
int32_t run_diarized(const ParakeetEngine& e, const std::vector<float>& pcm, int32_t timestamps) {
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.diarize = TRANSCRIBE_SWITCH_ON;
    p.timestamps = timestamps;
    return transcribe_run(e.session, pcm.data(), static_cast<int32_t>(pcm.size()), &p);
}

using transcribe_test::ScopedEnv;

// Checks a diarised result of speakers 1 and 3 within one second of audio.
void expect_speakers_one_and_three(const transcribe::parakeet::ParakeetSession& s) {
    EXPECT_TRUE(s.result_valid);
    // ASSERT guards the two index reads below. It leaves only this helper, so the calling test
    // goes on after a failure here.
    ASSERT_EQ(s.speaker_segments.size(), 2u);
    EXPECT_EQ(s.speaker_segments[0].speaker, 1);
    EXPECT_EQ(s.speaker_segments[1].speaker, 3);
    for (const Segment& g : s.segments) {
        EXPECT_TRUE(g.speaker == 1 || g.speaker == 3);
        // 1040 ms is 13 encoder frames of 80 ms. The last frame may end after the final sample, so
        // the limit lies a little above the 1000 ms of audio.
        EXPECT_LE(g.t1_ms, 1040);
    }
    // Segments of both speakers share one list, so this checks that the merge left their starts in
    // ascending order. Starting at 1 also keeps the loop valid when there are no segments at all.
    for (size_t i = 1; i < s.segments.size(); ++i) EXPECT_LE(s.segments[i - 1].t0_ms, s.segments[i].t0_ms);
    for (const Token& t : s.tokens) EXPECT_LE(t.t1_ms, 1040);
    EXPECT_EQ(s.timestamp_kind, 4);
}

TEST(ParakeetMultitalker, CacheAwareModelsTranscribeEachSpeakerChunkByChunk) {
    transcribe_test::TempDir dir;
    const std::vector<float> audio = engine_test::test_audio(16000);
    // The model is loaded once and the variables below change between runs, so the four
    // combinations differ only if the settings are read at run time.
    ParakeetEngine e(write_multitalker(dir, {8.0f, -8.0f, 8.0f, -8.0f}, 2, true));
    ASSERT_EQ(e.load_status, TRANSCRIBE_OK);
    for (const char* mode : {"masked", "kernels"}) {
        // The cast gives both list elements the type const char*; with a bare nullptr beside a
        // string literal the loop's list type could not be deduced.
        for (const char* compat : {static_cast<const char*>(nullptr), "1"}) {
            SCOPED_TRACE(std::string(mode) + (compat != nullptr ? " with the background rebuilt" : ""));
            ScopedEnv m("TRANSCRIBE_MULTITALKER_MODE", mode);
            ScopedEnv b("TRANSCRIBE_MULTITALKER_REF_BG_COMPAT", compat);
            ASSERT_EQ(run_diarized(e, audio, 4), TRANSCRIBE_OK);
            expect_speakers_one_and_three(e.s());
            // The fixture's kernels steer both speakers to text; its masked
            // features give none.
            if (std::string(mode) == "kernels" && compat == nullptr) {
                ASSERT_EQ(e.s().segments.size(), 2u);
                EXPECT_EQ(e.s().segments[0].speaker, 1);
                EXPECT_EQ(e.s().segments[1].speaker, 3);
                EXPECT_FALSE(e.s().tokens.empty());
            }
        }
    }
    // A live stream of the same session still starts from its own state.
    EXPECT_FALSE(e.s().caches_ready);
}

TEST(ParakeetMultitalker, EmbeddedDiariserSplitsTheSpeakers) {
    ScopedEnv offline("TRANSCRIBE_MULTITALKER_OFFLINE", "1");
    transcribe_test::TempDir dir;
    const std::vector<float> audio = engine_test::test_audio(16000);
    ParakeetEngine e(write_multitalker(dir, {8.0f, -8.0f, 8.0f, -8.0f}));  // speakers 1 and 3 talk
    ASSERT_EQ(e.load_status, TRANSCRIBE_OK);
    EXPECT_TRUE(e.model->has_feature(TRANSCRIBE_FEATURE_DIARIZATION));
    for (const char* mode : {"masked", "kernels"}) {
        SCOPED_TRACE(mode);
        ScopedEnv m("TRANSCRIBE_MULTITALKER_MODE", mode);
        ASSERT_EQ(run_diarized(e, audio, 4), TRANSCRIBE_OK);
        expect_speakers_one_and_three(e.s());
    }

    // Without diarize the same model transcribes one speaker.
    ASSERT_EQ(e.run(audio), TRANSCRIBE_OK);
    EXPECT_TRUE(e.s().speaker_segments.empty());
    // Speaker 0 means that no speaker was assigned. Diarised speakers are numbered from 1, so the
    // two cases cannot be confused.
    for (const Segment& g : e.s().segments) EXPECT_EQ(g.speaker, 0);

    // Nobody above 0.5: an empty, ready result with no speaker segments.
    transcribe_test::TempDir quiet_dir;
    ParakeetEngine quiet(write_multitalker(quiet_dir, {-9.0f, -9.0f, -9.0f, -9.0f}));
    ASSERT_EQ(run_diarized(quiet, audio, 4), TRANSCRIBE_OK);
    EXPECT_TRUE(quiet.s().result_valid);
    EXPECT_TRUE(quiet.s().segments.empty());
    EXPECT_TRUE(quiet.s().speaker_segments.empty());
    // Token times were asked for, yet kind 0 comes back, because a result without active speakers
    // has nothing to time.
    EXPECT_EQ(quiet.s().timestamp_kind, 0);

    // No right context: the diariser has no chunk length.
    transcribe_test::TempDir bad_dir;
    ParakeetEngine bad(write_multitalker(bad_dir, {8.0f}, -1));
    // The load succeeds with this setting, and only the diarised run refuses it, so the check
    // belongs to the run and not to the loader.
    ASSERT_EQ(bad.load_status, TRANSCRIBE_OK);
    EXPECT_EQ(run_diarized(bad, audio, 4), TRANSCRIBE_ERR_INVALID_ARG);
}

// Crafted diariser keys and tensors are refused with their messages, and
// damaged multi-speaker files end in a status when loaded and run diarised.
TEST(ParakeetMultitalker, DamagedEmbeddedDiarisersGiveStatuses) {
    // mutate is applied to an otherwise complete fixture, so each case has a single defect.
    // message is matched as a substring of the log.
    struct Case {
        const char* name;
        std::function<void(transcribe_test::GgufFixture&)> mutate;
        const char* message;
    };
    // The width case uses 0x80000000, which is 2147483648, one above INT32_MAX: it fits the
    // unsigned key but not a signed 32-bit size.
    const Case cases[] = {
        {"flag of another type",
         [](transcribe_test::GgufFixture& f) { f.set_str("stt.parakeet.diarizer.embedded", "yes"); },
         "optional KV \"stt.parakeet.diarizer.embedded\" has wrong type"},
        {"prefix of another type",
         [](transcribe_test::GgufFixture& f) { f.set_u32("stt.parakeet.diarizer.tensor_prefix", 3); },
         "optional KV \"stt.parakeet.diarizer.tensor_prefix\" has wrong type"},
        {"prefix naming nothing",
         [](transcribe_test::GgufFixture& f) { f.set_str("stt.parakeet.diarizer.tensor_prefix", "other."); },
         "parakeet: missing tensor \"other.enc.pre_encode.conv.0.weight\""},
        {"empty prefix, the encoder's own names",
         [](transcribe_test::GgufFixture& f) { f.set_str("stt.parakeet.diarizer.tensor_prefix", ""); },
         "parakeet: stt.parakeet.diarizer.tensor_prefix is empty"},
        {"diariser width above INT32_MAX",
         [](transcribe_test::GgufFixture& f) { f.set_u32("stt.sortformer.encoder.d_model", 0x80000000u); },
         "sortformer: model sizes must be positive"},
        {"diariser key missing",
         [](transcribe_test::GgufFixture& f) { f.remove("stt.sortformer.max_speakers"); },
         "sortformer: missing KV stt.sortformer.max_speakers"},
    };
    transcribe_test::TempDir dir;
    const std::string good = write_multitalker(dir, {8.0f, -8.0f, 8.0f, -8.0f});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ParakeetFixture fx;
        fx.speaker_kernels = true;
        transcribe_test::GgufFixture f;
        fx.fill(f);
        engine_test::SortformerFixture{}.fill_diarizer(f, "sortformer.");
        f.set_bool("stt.parakeet.diarizer.embedded", true);
        c.mutate(f);
        // Capture starts after the fixture is built and lasts for one case, so a message logged by
        // an earlier case cannot satisfy this one.
        transcribe_test::LogCapture log;
        transcribe_model* model = nullptr;
        EXPECT_EQ(transcribe_model_load_file(f.write(dir.file("bad.gguf")).c_str(), nullptr, &model),
                  TRANSCRIBE_ERR_GGUF_LOAD);
        EXPECT_EQ(model, nullptr);
        EXPECT_GE(log.count_containing(c.message), 1) << log.joined();
    }

    // Binary mode keeps the bytes exact; text mode would translate line endings on some platforms
    // and damage the copy before the test does.
    std::ifstream in(good, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    const std::string original = bytes.str();
    const std::vector<float> pcm = engine_test::test_audio(4000);
    // The fixed seed makes the same 60 files on every run, so a failure at a given i can be
    // reproduced.
    std::mt19937 rng(42);
    transcribe_test::LogCapture quiet;
    for (int i = 0; i < 60; ++i) {
        std::string bad = original;
        // Of the 60 rounds, the 20 with i divisible by 3 cut the file short and the other 40
        // overwrite bytes.
        const bool truncate = i % 3 == 0;
        if (truncate) {
            // The remainder is at most size - 1, so the file always loses at least one byte, and
            // the load can be required to fail.
            bad.resize(rng() % original.size());
        } else {
            // GGUF keeps its header, keys and tensor table at the front, which is where the first
            // 6000 bytes begin. A new byte may equal the old one or land in a harmless value, so
            // the load is allowed to succeed here.
            for (int k = 0; k < 2; ++k) bad[rng() % 6000] = static_cast<char>(rng() & 0xff);
        }
        const std::string path = dir.write_bytes("damaged.gguf", bad);
        ParakeetEngine e(path);
        if (truncate) {
            EXPECT_NE(e.load_status, TRANSCRIBE_OK) << "truncated at " << bad.size();
        }
        if (e.session != nullptr) run_diarized(e, pcm, 4);  // any status; it must simply return
    }
}

// Builds a speaker's result by hand: each segment lasts 100 ms and has one word and two tokens.
// Links count from 0 within this speaker, as in speaker(0, {{500, "b"}, {900, "d"}}), where "d"
// gets first_word 1 and first_token 2. raw_text is set even without segments, which the merge test
// relies on.
SpeakerResult speaker(int32_t spk, const std::vector<std::pair<int64_t, std::string>>& segments) {
    SpeakerResult r;
    r.speaker = spk;
    r.raw_text = "raw" + std::to_string(spk);
    for (const auto& [t0, text] : segments) {
        Segment g;
        g.text = text;
        g.t0_ms = t0;
        g.t1_ms = t0 + 100;
        // Both indices are read before the word and tokens are pushed, so they point at the
        // entries about to be added.
        g.first_word = static_cast<int32_t>(r.words.size());
        g.first_token = static_cast<int32_t>(r.tokens.size());
        g.n_words = 1;
        g.n_tokens = 2;
        Word w{text, t0, t0 + 100, 0, g.first_token, 2};
        r.words.push_back(w);
        for (int k = 0; k < 2; ++k) {
            // The token's segment is not set here, so the values checked after a merge must come
            // from the merge.
            Token t;
            t.t0_ms = t0;
            t.t1_ms = t0 + 100;
            t.word = g.first_word;
            r.tokens.push_back(t);
        }
        r.segments.push_back(g);
    }
    return r;
}

TEST(ParakeetMultitalker, MergeOrdersSegmentsAndRelinksWordsAndTokens) {
    std::vector<SpeakerResult> results = {
        speaker(0, {{500, "b"}, {900, "d"}}),
        speaker(2, {{100, "a"}, {500, "c"}}),
        speaker(3, {}),
    };
    transcribe_session s;
    // Starts 500 and 900 from speaker 0 and 100 and 500 from speaker 2 merge to 100, 500, 500,
    // 900. Speaker numbers go up by one on the way: 0 becomes 1 and 2 becomes 3.
    transcribe::parakeet::merge_speaker_results(s, results);
    ASSERT_EQ(s.segments.size(), 4u);
    const char* texts[] = {"a", "b", "c", "d"};
    const int32_t speakers[] = {3, 1, 3, 1};  // equal starts keep the speakers' order
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(s.segments[i].text, texts[i]);
        EXPECT_EQ(s.segments[i].speaker, speakers[i]);
        EXPECT_EQ(s.segments[i].first_word, static_cast<int32_t>(i));
        // With two tokens per segment, merged segment i starts at token 2 * i. Segment "c" had
        // first_token 2 within its own speaker and must now have 4.
        EXPECT_EQ(s.segments[i].first_token, static_cast<int32_t>(2 * i));
        EXPECT_EQ(s.words[i].first_token, static_cast<int32_t>(2 * i));
        EXPECT_EQ(s.words[i].segment, static_cast<int32_t>(i));
        EXPECT_EQ(s.tokens[2 * i + 1].word, static_cast<int32_t>(i));
        EXPECT_EQ(s.tokens[2 * i + 1].segment, static_cast<int32_t>(i));
    }
    EXPECT_EQ(s.full_text, "a b c d");
    EXPECT_EQ(s.raw_text, "raw2 raw0");  // a speaker without segments gives no raw text

    struct Granularity {
        int32_t g;
        size_t tokens, words;
        int64_t t1;
        int32_t n_words;
    };
    const Granularity table[] = {{1, 8, 4, 200, 1}, {3, 0, 4, 200, 1}, {2, 0, 0, 200, 0}, {0, 0, 0, 0, 0}};
    for (const Granularity& c : table) {
        SCOPED_TRACE(c.g);
        transcribe_session g;
        // A fresh copy per row keeps the rows independent. results has already been through one
        // merge above, so the counts also depend on that merge leaving its words and tokens in
        // place.
        std::vector<SpeakerResult> copy = results;
        transcribe::parakeet::merge_speaker_results(g, copy);
        transcribe::parakeet::apply_granularity(g, c.g);
        EXPECT_EQ(g.tokens.size(), c.tokens);
        EXPECT_EQ(g.words.size(), c.words);
        EXPECT_EQ(g.segments[0].t1_ms, c.t1);
        EXPECT_EQ(g.segments[0].n_words, c.n_words);
        EXPECT_EQ(g.segments[0].speaker, 3);
        // A request of 1 is reported as 4, the token kind; the other requests are reported as they
        // were made.
        EXPECT_EQ(g.timestamp_kind, c.g == 1 ? 4 : c.g);
    }
}

TEST(ParakeetMultitalker, KeptFramesAndTheirTimesMapBackOntoTheUtterance) {
    // One speaker over 10 frames, talking in frames 4 and 5; blocks of 3.
    std::vector<float> P(10, 0.1f);
    P[4] = P[5] = 0.9f;
    const auto keep = transcribe::parakeet::kept_frames(P, 10, 1, 0, 3);
    // Block 1 (3..5) talks; block 2 (6..8) follows a talking block.
    EXPECT_EQ(keep, (std::vector<int32_t>{3, 4, 5, 6, 7, 8}));
    P[9] = 0.9f;
    EXPECT_EQ(transcribe::parakeet::kept_frames(P, 10, 1, 0, 3),
              (std::vector<int32_t>{3, 4, 5, 6, 7, 8, 9, 10}));
    // Values run frame by frame: speaker 0 has 0.5 and 0.2, speaker 1 has 0.51 and 0.4. One frame
    // above the threshold is enough, and exactly 0.5 does not count.
    EXPECT_EQ(transcribe::parakeet::active_speakers({0.5f, 0.51f, 0.2f, 0.4f}, 2, 2),
              (std::vector<int32_t>{1}));

    SpeakerResult r = speaker(0, {{0, "x"}, {160, "y"}});
    r.segments[1].t1_ms = 1;  // below 2: maps onto the first kept frame
    // keep still holds the first list, 3 to 8. A start is divided by 80 to index that list; an end
    // first loses 1 ms, so that an end on a frame boundary belongs to the frame before it.
    transcribe::parakeet::remap_kept_times(r, keep, 80);
    EXPECT_EQ(r.segments[0].t0_ms, 240);  // kept frame 0 is frame 3
    EXPECT_EQ(r.segments[0].t1_ms, 400);  // (100 - 1) / 80 = 1 -> frame 4, to its end
    EXPECT_EQ(r.segments[1].t0_ms, 400);  // 160 / 80 = 2 -> frame 5
    // The end maps to frame 3 and so to (3 + 1) * 80 = 320. It is mapped independently of the
    // start and is not raised to the start's 400.
    EXPECT_EQ(r.segments[1].t1_ms, 320);
    SpeakerResult late = speaker(0, {{8000, "z"}});
    transcribe::parakeet::remap_kept_times(late, keep, 80);
    EXPECT_EQ(late.segments[0].t0_ms, 640);  // past the list: its last entry
}

}  // namespace
