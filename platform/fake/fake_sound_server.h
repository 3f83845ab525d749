// A scripted sound server for tests. The test sets the default output and the
// playing and recording streams, and drives every open record stream itself:
// deliver() hands it samples and end() ends it, on the test's thread, which
// stands in for the server's loop thread (one callback at a time). Faults are
// injected per call: a failure, a stall that blocks the caller until
// release(), a delivered format other than the one asked for. Every call is
// logged.
//
// Thread-safe: the test thread and the code under test may call in at once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/app_catalog.h"
#include "platform/sound_server.h"

namespace kelo::platform {

enum class SoundOp { default_output, playback_streams, capture_streams, record };

// One record stream the fake has built, open or released.
struct FakeRecord {
    std::uint64_t id = 0;  // 1, 2, ... in the order they were built
    RecordRequest request;
    bool open = false;   // not yet released by its owner
    bool ended = false;  // ended by the server (end(), or its playing stream left)
};

class FakeSoundServer final : public SoundServer {
public:
    FakeSoundServer();
    ~FakeSoundServer() override;

    // --- scripting --------------------------------------------------------
    void set_default_output(std::optional<DefaultOutput> output);
    // Adds or replaces (by index) a playing stream.
    void put_playback(PlaybackStream stream);
    // The stream goes away; record streams of it are ended.
    void remove_playback(std::uint32_t index);
    void put_capture(CaptureStream stream);
    void remove_capture(std::uint32_t index);
    // The next `times` calls of `op` fail (times < 0: every call).
    void fail_next(SoundOp op, Error error, int times = 1);
    // Calls of `op` block until release().
    void stall(SoundOp op);
    void release();
    std::size_t stalled_calls() const;
    // Record streams built from now on deliver this layout (none: the one asked for).
    void set_record_format(std::optional<InputConfig> format);

    // Hands samples to an open record stream's data callback; false when it is not open.
    bool deliver(std::uint64_t record, std::span<const float> samples);
    // Ends an open record stream as the server would.
    bool end(std::uint64_t record, const std::string& why = "stream killed");

    // --- observation ------------------------------------------------------
    std::vector<FakeRecord> records() const;
    std::vector<std::uint64_t> open_records() const;
    std::size_t calls(SoundOp op) const;
    // "default_output", "record <source>", "record <source> stream <n>", ...
    std::vector<std::string> call_log() const;

    // --- SoundServer ------------------------------------------------------
    Result<DefaultOutput> default_output() override;
    Result<std::vector<PlaybackStream>> playback_streams() override;
    Result<std::vector<CaptureStream>> capture_streams() override;
    Result<std::unique_ptr<RecordStream>> record(const RecordRequest& request, RecordDataCallback on_data,
                                                 RecordEndedCallback on_ended) override;

    struct Shared;  // kept alive by every record stream

private:
    std::shared_ptr<Shared> s_;
};

// A fixed application list.
class FakeAppCatalog final : public AppCatalog {
public:
    explicit FakeAppCatalog(std::vector<DesktopApp> apps = {});
    void set(std::vector<DesktopApp> apps);
    std::vector<DesktopApp> installed() override;
    std::size_t reads() const;

private:
    mutable std::mutex mu_;
    std::vector<DesktopApp> apps_;
    std::size_t reads_ = 0;
};

}  // namespace kelo::platform
