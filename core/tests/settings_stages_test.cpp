// The stage types as data: kinds, names, equality and the filler word lists.
#include <gtest/gtest.h>

#include "core/settings/stages.h"

namespace kelo {
namespace {

TEST(Stages, NamesFollowTheKindOrder) {
    EXPECT_EQ(AudioStage(AudioStage::HighPass{}).name(), "high_pass");
    EXPECT_EQ(AudioStage(AudioStage::NoiseSuppress{}).name(), "noise_suppress");
    EXPECT_EQ(TextStage(TextStage::FindReplace{}).name(), "find_replace");
    EXPECT_EQ(TextStage(TextStage::Vocabulary{}).name(), "vocabulary");
}

TEST(Stages, EqualityComparesKindAndParameters) {
    AudioStage a = AudioStage::HighPass{true, 80.0f};
    EXPECT_EQ(a, AudioStage(AudioStage::HighPass{true, 80.0f}));
    EXPECT_NE(a, AudioStage(AudioStage::HighPass{false, 80.0f}));
    // Both are built from the same lone value, true, so the inequality has to come from the kind.
    EXPECT_NE(AudioStage(AudioStage::DeClip{true}), AudioStage(AudioStage::NoiseSuppress{true}));
    TextStage f = TextStage::Filler{true, {"um"}};
    EXPECT_TRUE(f.enabled());
    EXPECT_NE(f, TextStage(TextStage::Filler{true, {"uh"}}));
}

TEST(Stages, FillerWords) {
    auto words = FillerSettings::default_words();
    ASSERT_EQ(words.size(), 11u);
    EXPECT_EQ(words.front(), "um");
    EXPECT_EQ(words.back(), "mmm");
    // Exactly these five words, spelled this way, are swapped for the eleven default words. The
    // lists below differ from them by one capital letter, by a sixth word or by being empty, and
    // each comes back as it was given. A list that a user has edited therefore survives the
    // migration, and an empty one is not filled again.
    EXPECT_EQ(FillerSettings::migrate_words({"um", "uh", "er", "like", "you know"}), words);
    std::vector<std::string> capital = {"Um", "uh", "er", "like", "you know"};
    EXPECT_EQ(FillerSettings::migrate_words(capital), capital);
    std::vector<std::string> six = {"um", "uh", "er", "like", "you know", "so"};
    EXPECT_EQ(FillerSettings::migrate_words(six), six);
    EXPECT_TRUE(FillerSettings::migrate_words({}).empty());
}

}  // namespace
}  // namespace kelo
