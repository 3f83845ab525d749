// The Silero detector on real speech (espeak-ng) framed by silence, the trim
// of such a take, and a detector whose runtime cannot be loaded.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "audio/vad/silero_model.h"
#include "audio/vad/silero_session.h"
#include "audio/vad/silero_vad.h"
#include "core/dsp/audio_chain.h"
#include "core/dsp/speech_trim.h"
#include "support/vad_speech.h"
#include "testing/test_paths.h"

namespace kelo {
namespace {

constexpr std::size_t kRate = 16000;
constexpr std::size_t kChunk = dsp::kVadChunk;
constexpr std::size_t kLead = 2 * kRate;   // silence before the speech
constexpr std::size_t kTrail = 2 * kRate;  // and after it

// A take: room tone, a spoken sentence, room tone. Remembers where the
// voice is (first and last sample above -40 dBFS).
struct Take {
    std::vector<float> samples;
    std::size_t voice_begin = 0;
    std::size_t voice_end = 0;
};

const Take& sentence_take() {
    static const Take take = [] {
        const auto voice =
            test_audio::spoken("Please send the quarterly report to the finance team before Friday.");
        Take t;
        t.samples = test_audio::room_tone(kLead + voice.size() + kTrail, 0.0005, 11);  // about -66 dBFS
        for (std::size_t i = 0; i < voice.size(); ++i) t.samples[kLead + i] += voice[i];
        auto loud = [](float x) { return std::fabs(x) > 0.01f; };
        t.voice_begin = kLead + (std::find_if(voice.begin(), voice.end(), loud) - voice.begin());
        t.voice_end = kLead + (voice.rend() - std::find_if(voice.rbegin(), voice.rend(), loud));
        return t;
    }();
    return take;
}

// The detector's answer for every chunk of `samples`, from a fresh state.
std::vector<bool> answers(SileroVad& detector, std::span<const float> samples) {
    detector.reset();
    std::vector<bool> out;
    for (std::size_t from = 0; from < samples.size(); from += kChunk) {
        const auto speech =
            detector.is_speech(samples.subspan(from, std::min(kChunk, samples.size() - from)));
        EXPECT_TRUE(speech.has_value()) << (speech ? "" : speech.error().display());
        out.push_back(speech.value_or(false));
    }
    return out;
}

TEST(SileroVad, CarriesTheSileroModelInItsOwnData) {
    std::ifstream file(KELO_SILERO_MODEL, std::ios::binary);
    const std::vector<char> on_disk{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    const auto embedded = vad::silero_model();
    ASSERT_EQ(embedded.size(), 2327524u);
    ASSERT_EQ(on_disk.size(), embedded.size());
    EXPECT_TRUE(std::equal(on_disk.begin(), on_disk.end(), embedded.begin(),
                           [](char a, std::byte b) { return static_cast<std::byte>(a) == b; }));
}

TEST(SileroVad, MarksSpeechWhereItIsAndNotInTheSilences) {
    const Take& take = sentence_take();
    auto detector = SileroVad::create();
    ASSERT_TRUE(detector.available()) << detector.unavailable_reason();
    const auto marks = answers(detector, take.samples);

    std::size_t speech_in_voice = 0, chunks_in_voice = 0;
    for (std::size_t i = 0; i < marks.size(); ++i) {
        const std::size_t begin = i * kChunk, end = begin + kChunk;
        if (end <= take.voice_begin) {
            EXPECT_FALSE(marks[i]) << "chunk " << i << " lies in the leading silence";
        } else if (begin >= take.voice_end + kRate / 4) {
            // A quarter second after the last word the model has let go.
            EXPECT_FALSE(marks[i]) << "chunk " << i << " lies in the trailing silence";
        } else if (begin >= take.voice_begin && end <= take.voice_end) {
            ++chunks_in_voice;
            speech_in_voice += marks[i];
        }
    }
    ASSERT_GT(chunks_in_voice, 50u);
    EXPECT_GT(double(speech_in_voice) / chunks_in_voice, 0.8)
        << speech_in_voice << " of " << chunks_in_voice << " chunks of the sentence were heard as speech";
}

TEST(SileroVad, TrimKeepsTheSpeechWithMarginsOf448Milliseconds) {
    const Take& take = sentence_take();
    auto detector = SileroVad::create();
    ASSERT_TRUE(detector.available()) << detector.unavailable_reason();
    const auto marks = answers(detector, take.samples);
    const auto speech = dsp::trim_to_speech(take.samples, detector);
    ASSERT_TRUE(speech.has_value());

    // The sentence is one stretch of speech, so the trim is one piece of the
    // take: find where it starts by its first samples (the room tone is unique).
    const auto at =
        std::search(take.samples.begin(), take.samples.end(), speech->begin(), speech->begin() + 64);
    ASSERT_NE(at, take.samples.end());
    const std::size_t begin = at - take.samples.begin();
    const std::size_t end = begin + speech->size();
    ASSERT_LE(end, take.samples.size());
    EXPECT_TRUE(std::equal(speech->begin(), speech->end(), at)) << "the trim is not one piece of the take";

    // 14 chunks (448 ms) before the first and after the last chunk heard as speech.
    const std::size_t first = std::find(marks.begin(), marks.end(), true) - marks.begin();
    const std::size_t last = marks.rend() - std::find(marks.rbegin(), marks.rend(), true);
    EXPECT_EQ(begin, (first - 14) * kChunk);
    EXPECT_EQ(end, std::min((last + 14) * kChunk, take.samples.size()));

    // Every word is kept, and most of the two seconds of silence on each side goes.
    EXPECT_LE(begin, take.voice_begin);
    EXPECT_GE(begin + 7168 + kChunk, take.voice_begin);
    EXPECT_GE(end, take.voice_end);
    EXPECT_LE(end, take.voice_end + 7168 + kRate / 4);
}

TEST(SileroVad, WithoutItsRuntimeItReportsAndTheTakeIsKeptWhole) {
    const Take& take = sentence_take();
    // A missing library, a library that is not ONNX Runtime, and a bare name
    // that would have to be searched for.
    for (const char* runtime : {"/nonexistent/onnxruntime/libonnxruntime.so.1",
                                "/usr/lib/x86_64-linux-gnu/libm.so.6", "libonnxruntime.so.1"}) {
        auto detector = SileroVad::create_with_runtime(runtime);
        EXPECT_FALSE(detector.available()) << runtime;
        EXPECT_EQ(detector.unavailable_reason(), "ONNX Runtime failed to initialize");
        for (int attempt = 0; attempt < 2; ++attempt) {
            detector.reset();
            const auto answer = detector.is_speech(std::span<const float>(take.samples).first(kChunk));
            ASSERT_FALSE(answer.has_value());
            EXPECT_EQ(answer.error(), CoreError::vad("ONNX Runtime failed to initialize"));
            EXPECT_EQ(answer.error().display(),
                      "voice-activity detection failed: ONNX Runtime failed to initialize");
        }
        // Dictation goes on: the take reaches the engine untrimmed.
        const auto speech = dsp::trim_to_speech(take.samples, detector);
        ASSERT_TRUE(speech.has_value());
        EXPECT_EQ(*speech, take.samples);
    }
}

TEST(SileroVad, ARuntimeThatRefusesTheModelIsReported) {
    const std::vector<std::byte> not_a_model(4096, std::byte{0x5a});
    const auto session = vad::SileroSession::create(KELO_ORT_LIBRARY, not_a_model);
    ASSERT_FALSE(session.has_value());
    EXPECT_TRUE(session.error().message().starts_with("creating the Silero session failed: "))
        << session.error();
}

TEST(SileroVad, ResetForgetsTheSpeechJustHeard) {
    const Take& take = sentence_take();
    auto detector = SileroVad::create();
    const auto marks = answers(detector, take.samples);
    // Just after the last word the model still hears speech in room tone...
    std::size_t echo = take.voice_end / kChunk + 1;
    while (echo < marks.size() && !marks[echo]) ++echo;
    ASSERT_LT(echo, marks.size());
    ASSERT_TRUE(marks[echo]);
    // ...which a fresh state does not.
    detector.reset();
    const auto alone =
        detector.is_speech(std::span<const float>(take.samples).subspan(echo * kChunk, kChunk));
    ASSERT_TRUE(alone.has_value());
    EXPECT_FALSE(*alone);
}

TEST(SileroVad, DetectorsShareTheSessionButNotTheirState) {
    const Take& take = sentence_take();
    const std::span<const float> all(take.samples);
    auto first = SileroVad::create();
    auto second = SileroVad::create();
    const auto alone = answers(second, all);

    // Interleaved with another stream, `second` hears exactly what it heard alone.
    first.reset();
    second.reset();
    std::vector<bool> interleaved;
    for (std::size_t from = 0; from < all.size(); from += kChunk) {
        const std::size_t n = std::min(kChunk, all.size() - from);
        ASSERT_TRUE(
            first.is_speech(all.subspan(all.size() - from - n, n)).has_value());  // the take backwards
        interleaved.push_back(second.is_speech(all.subspan(from, n)).value());
    }
    EXPECT_EQ(interleaved, alone);

    // The same from two threads at once, through the one session.
    std::vector<bool> from_thread_a, from_thread_b;
    std::thread a([&] {
        auto d = SileroVad::create();
        from_thread_a = answers(d, all);
    });
    std::thread b([&] {
        auto d = SileroVad::create();
        from_thread_b = answers(d, all);
    });
    a.join();
    b.join();
    EXPECT_EQ(from_thread_a, alone);
    EXPECT_EQ(from_thread_b, alone);
}

TEST(SileroVad, OddChunkLengthsAreJudgedOnTheFirst512SamplesPaddedWithZeros) {
    const Take& take = sentence_take();
    const std::span<const float> all(take.samples);
    const std::size_t at = (take.voice_begin / kChunk + 10) * kChunk;  // inside the sentence
    auto detector = SileroVad::create();

    // Answers for the chunk given in two forms, then for the 30 chunks after it.
    auto run = [&](std::span<const float> chunk) {
        detector.reset();
        std::vector<bool> out{detector.is_speech(chunk).value()};
        for (std::size_t i = 1; i <= 30; ++i)
            out.push_back(detector.is_speech(all.subspan(at + i * kChunk, kChunk)).value());
        return out;
    };
    std::vector<float> padded(kChunk, 0.0f);
    std::copy_n(all.begin() + at, 300, padded.begin());
    EXPECT_EQ(run(all.subspan(at, 300)), run(padded));
    EXPECT_EQ(run(all.subspan(at, 600)), run(all.subspan(at, kChunk)));
    EXPECT_EQ(run({}), run(std::vector<float>(kChunk, 0.0f)));
}

TEST(SileroVad, TheTrimOfATakeFedAsItArrivesIsTheWholeTakesTrim) {
    const Take& take = sentence_take();
    const std::span<const float> all(take.samples);
    const std::size_t middle = (take.voice_begin + take.voice_end) / 2;
    const std::vector<float> tone_only = test_audio::room_tone(3 * kRate, 0.0005, 12);
    struct Case {
        const char* name;
        std::span<const float> samples;
        bool speech;  // whether some speech is found
    };
    const Case cases[] = {
        {"a sentence between silences", all, true},
        {"room tone only", tone_only, false},
        {"speech to the last sample", all.first(middle), true},
        {"shorter than one window", all.subspan(take.voice_begin + 4000, 300), false},
    };
    const std::vector<AudioStage> chains[] = {{},
                                              {AudioStage::HighPass{true, 80.0f}, AudioStage::DeClip{true}}};
    auto whole_detector = SileroVad::create();
    auto detector = SileroVad::create();
    ASSERT_TRUE(detector.available()) << detector.unavailable_reason();
    for (const auto& chain : chains) {
        for (const auto& c : cases) {
            const auto whole = dsp::trim_to_speech(dsp::apply_audio_chain(c.samples, chain), whole_detector);
            EXPECT_EQ(whole.has_value(), c.speech) << c.name;
            // As a microphone delivers it: pieces of about 20 ms, through the chain, into the trim.
            dsp::AudioChainStream stream(chain);
            dsp::SpeechTrim trim(detector);
            std::vector<float> processed;
            for (std::size_t at = 0; at < c.samples.size(); at += 333) {
                processed.clear();
                stream.push(c.samples.subspan(at, std::min<std::size_t>(333, c.samples.size() - at)),
                            processed);
                trim.push(processed);
            }
            processed.clear();
            stream.finish(processed);
            trim.push(processed);
            EXPECT_EQ(trim.finish(), whole) << c.name << " through " << chain.size() << " stages";
        }
    }
}

}  // namespace
}  // namespace kelo
