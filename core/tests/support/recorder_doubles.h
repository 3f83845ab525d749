// Doubles of the recorder's ports for tests: a scripted microphone, detector
// and engine, and delivery ports that record what they were asked, in order,
// in one shared call log.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/dsp/voice_activity.h"
#include "core/recorder/audio_capture.h"
#include "core/recorder/delivery.h"
#include "core/recorder/transcriber.h"

namespace kelo::testing {

using CallLog = std::vector<std::string>;

// start answers `start_result`; each stop answers the next of `takes`, then
// an empty take. Unless `feeds_sink` is off, a stop first hands the take it
// answers to the start's sink, in pieces of `piece` samples, as a
// microphone does while it records.
class ScriptedCapture : public recorder::AudioCapture {
public:
    Expected<void, CoreError> start(recorder::TakeSink take_sink) override {
        ++starts;
        sink = std::move(take_sink);
        return start_result;
    }
    Expected<std::vector<float>, CoreError> stop() override {
        ++stops;
        recorder::TakeSink fed = std::exchange(sink, nullptr);
        if (takes.empty()) return std::vector<float>{};
        auto take = std::move(takes.front());
        takes.pop_front();
        if (take && fed && feeds_sink) {
            const std::span<const float> all(*take);
            for (std::size_t at = 0; at < all.size(); at += piece)
                fed(all.subspan(at, std::min(piece, all.size() - at)));
        }
        return take;
    }

    Expected<void, CoreError> start_result;
    std::deque<Expected<std::vector<float>, CoreError>> takes;
    recorder::TakeSink sink;  // the running take's
    bool feeds_sink = true;
    std::size_t piece = 700;
    int starts = 0;
    int stops = 0;
};

// Chunk i is speech when it is in `speech`; the chunk `fail_at` fails.
class ScriptedVoiceActivity : public VoiceActivity {
public:
    Expected<bool, CoreError> is_speech(std::span<const float> chunk) override {
        const std::size_t index = chunk_sizes.size();
        chunk_sizes.push_back(chunk.size());
        if (fail_at && *fail_at == index) return std::unexpected(CoreError::vad("detector unavailable"));
        return speech.contains(index);
    }
    void reset() override {
        ++resets;
        chunk_sizes.clear();
    }

    std::set<std::size_t> speech;
    std::optional<std::size_t> fail_at;
    std::vector<std::size_t> chunk_sizes;
    int resets = 0;
};

// Answers `answer` and keeps what it was given.
class ScriptedTranscriber : public recorder::Transcriber {
public:
    Expected<std::string, CoreError> transcribe(std::span<const float> samples) override {
        heard.emplace_back(samples.begin(), samples.end());
        if (during) during();
        return answer;
    }
    Expected<recorder::TranscribeOutcome, CoreError> transcribe_detailed(
        std::span<const float> samples) override {
        auto text = transcribe(samples);
        if (!text) return std::unexpected(text.error());
        return recorder::TranscribeOutcome{*text, false};
    }
    std::string model_id() const override { return "scripted"; }

    Expected<std::string, CoreError> answer = std::string();
    std::vector<std::vector<float>> heard;
    std::function<void()> during;  // runs inside the engine call
};

class RecordingInjector : public recorder::TextInjector {
public:
    explicit RecordingInjector(CallLog& log) : log_(log) {}
    Expected<void, CoreError> paste(const std::string& text) override {
        log_.push_back("paste " + text);
        if (during_paste) during_paste();
        return paste_result;
    }
    bool secure_input_active() override {
        log_.push_back("secure_input_active");
        return secure_input;
    }
    bool lacks_post_event_access() override {
        log_.push_back("lacks_post_event_access");
        return lacks_access;
    }
    std::optional<std::chrono::steady_clock::time_point> keystroke_sent_at() const override {
        return keystroke_at;
    }

    Expected<void, CoreError> paste_result;
    std::optional<std::chrono::steady_clock::time_point> keystroke_at;  // what keystroke_sent_at answers
    bool secure_input = false;
    bool lacks_access = false;
    std::function<void()> during_paste;

private:
    CallLog& log_;
};

class FakeFocus : public recorder::FocusProbe {
public:
    explicit FakeFocus(CallLog& log) : log_(log) {}
    bool own_app_frontmost() override {
        log_.push_back("own_app_frontmost");
        return frontmost;
    }
    bool frontmost = false;

private:
    CallLog& log_;
};

class RecordingClipboard : public recorder::Clipboard {
public:
    explicit RecordingClipboard(CallLog& log) : log_(log) {}
    Expected<std::optional<std::string>, CoreError> read_text() override { return held; }
    Expected<void, CoreError> write_text(const std::string& text) override {
        log_.push_back("write_text " + text);
        if (!write_result) return write_result;
        held = text;
        return {};
    }

    std::optional<std::string> held;
    Expected<void, CoreError> write_result;

private:
    CallLog& log_;
};

}  // namespace kelo::testing
