// Shutdown closes the engine for the rest of the process, so it has a program
// of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <vector>

#include "engine-adapter/transcribe_engine.h"
#include "fake_engine.h"

namespace kelo {
namespace {

namespace fs = std::filesystem;

TEST(TranscribeEngineShutdown, WaitsForTheRunInFlightThenRefusesEverything) {
    fake_engine_reset();
    const fs::path path =
        fs::temp_directory_path() / ("kelo-shutdown-" + std::to_string(::getpid()) + ".bin");
    std::ofstream(path) << "GGUF";
    std::vector<float> audio(16000, 0.1f);

    fake_engine_script()->block_run = true;
    auto engine = TranscribeEngine::create("tiny-en", path.string(), std::nullopt, std::nullopt);
    auto other = TranscribeEngine::create("base-en", path.string(), std::nullopt, std::nullopt);
    EXPECT_EQ(fake_engine_seen().models_alive, 2);

    auto in_flight = std::async(std::launch::async, [&] { return engine->transcribe(audio); });
    ASSERT_TRUE(fake_engine_wait_runs_started(1, 5000));

    auto closing = std::async(std::launch::async, [] { TranscribeEngine::shutdown(); });
    // Shutdown waits while the run is in flight ...
    EXPECT_EQ(closing.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    EXPECT_TRUE(TranscribeEngine::is_shutting_down());
    // ... and a request made meanwhile is refused at once.
    auto refused = other->transcribe(audio);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "transcription failed: kelo is shutting down");

    fake_engine_release_run();
    ASSERT_EQ(closing.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // The run that was in flight still delivers its text.
    auto delivered = in_flight.get();
    ASSERT_TRUE(delivered);
    EXPECT_EQ(*delivered, "hello world");
    EXPECT_EQ(fake_engine_seen().models_alive, 0);

    auto after = engine->transcribe(audio);
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().display(), "transcription failed: kelo is shutting down");
    auto detailed = engine->transcribe_detailed(audio);
    ASSERT_FALSE(detailed);
    EXPECT_EQ(detailed.error().display(), "transcription failed: kelo is shutting down");
    EXPECT_EQ(engine->transcribe(audio, std::make_shared<std::atomic<bool>>(false)).value_or("(error)"), "");
    EXPECT_EQ(fake_engine_seen().runs_started, 1);

    // A model loaded after shutdown never loads.
    auto late = TranscribeEngine::create("small", path.string(), std::nullopt, std::nullopt);
    EXPECT_FALSE(late->model());
    EXPECT_EQ(late->transcribe(audio).error().display(), "transcription failed: kelo is shutting down");
    EXPECT_EQ(fake_engine_seen().models_alive, 0);
    TranscribeEngine::shutdown();  // a second call returns at once
    fs::remove(path);
}

}  // namespace
}  // namespace kelo
