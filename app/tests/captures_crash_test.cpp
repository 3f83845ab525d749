// A capture killed with SIGKILL in the middle: a helper program records the
// fake microphone and a system-audio tone into a temporary library and is
// killed; recovery then measures what the files hold and marks the capture
// interrupted, and a second recovery changes nothing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "app/captures/finalize.h"
#include "app/captures/recovery.h"
#include "support/capture_fixture.h"
#include "testing/test_paths.h"

namespace kelo {
namespace {

// Starts the helper over `folder`; its pid and the capture id it printed.
std::pair<pid_t, std::string> start_helper(const std::filesystem::path& folder) {
    int out[2];
    if (pipe(out) != 0) return {-1, ""};
    const std::string helper = std::string(KELO_BINARY_DIR) + "/app/app_capture_crash_helper";
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        execl(helper.c_str(), helper.c_str(), folder.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    std::string line;
    char c = 0;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    const std::string prefix = "recording ";
    return {pid, line.starts_with(prefix) ? line.substr(prefix.size()) : ""};
}

struct Row {
    std::uint32_t duration_ms;
    bool heard;
    std::optional<std::string> peaks;
    bool operator==(const Row&) const = default;
};

TEST(CapturesCrash, AKilledCaptureIsRecoveredFromItsFiles) {
    testing::VaultDir dir;
    auto [pid, id] = start_helper(dir.root);
    ASSERT_GT(pid, 0);
    ASSERT_FALSE(id.empty()) << "the helper did not start its capture";
    const auto started = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    const double recorded_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));

    auto app = std::make_shared<AppStates>();
    auto slot = dir.open_slot();
    library::register_vault_slot(app, slot);
    auto vault = slot->vault_arc();
    ASSERT_EQ(vault->get_capture_session(id).value().value().state,
              capture_model::CaptureSessionState::Recording);

    captures::recover_interrupted(app);

    const auto session = vault->get_capture_session(id).value().value();
    EXPECT_EQ(session.state, capture_model::CaptureSessionState::Interrupted);
    const auto tracks = vault->list_tracks(id).value();
    ASSERT_EQ(tracks.size(), 2u);
    std::uint32_t longest = 0;
    std::vector<Row> rows;
    for (const auto& t : tracks) {
        SCOPED_TRACE(t.audio_filepath);
        // The length the file holds, which trails the time recorded by at
        // most what the writer had not yet handed to the file.
        auto measured = captures::scan_measure(dir.root / t.audio_filepath, t.archive_format);
        ASSERT_TRUE(measured) << measured.error().display();
        EXPECT_EQ(t.duration_ms, measured->frames / 16);
        EXPECT_GT(t.duration_ms, recorded_ms - 1500.0);
        EXPECT_LT(t.duration_ms, recorded_ms + 200.0);
        EXPECT_TRUE(t.heard_audio);
        const auto peaks = vault->read_peaks(t.id).value();
        ASSERT_TRUE(peaks);
        EXPECT_EQ(captures::parse_peaks_cache(*peaks).value().size(), 800u);
        longest = std::max(longest, t.start_offset_ms + t.duration_ms);
        rows.push_back({t.duration_ms, t.heard_audio, peaks});
    }
    EXPECT_EQ(vault->get_recording(id).value()->recording.duration_ms, longest);

    captures::recover_interrupted(app);
    std::vector<Row> again;
    const auto relisted = vault->list_tracks(id).value();
    for (const auto& t : relisted)
        again.push_back({t.duration_ms, t.heard_audio, vault->read_peaks(t.id).value()});
    EXPECT_EQ(again, rows);
    EXPECT_EQ(vault->get_capture_session(id).value().value(), session);
}

}  // namespace
}  // namespace kelo
